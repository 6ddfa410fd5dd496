/*
 * Builds the status text for updates. An available update takes precedence, and within it a
 * download in progress comes before a failure, then the plain notice. Without one, the state of
 * the check decides, and an idle state falls back to the time of the last check.
 */
#include "app/updates/update_rows.h"

#include <cmath>
#include <ctime>

#include "app/settings/localization.h"
#include "app/updates/updates.h"
#include "platform/text/localization.h"

namespace ondrel::updates {

using platform::text::localized;

namespace {

bool sameLocalDay(platform::runtime::Date a, platform::runtime::Date b) {
    auto day = [](platform::runtime::Date d) {
        std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(d));
        std::tm local{};
        localtime_r(&t, &local);
        // The year is needed because tm_yday repeats every year.
        return std::tuple(local.tm_year, local.tm_yday);
    };
    return day(a) == day(b);
}

}  // namespace

std::optional<std::string> versionDetail(const Updates& updates, platform::runtime::Date now) {
    if (const auto& found = updates.update.get()) {
        // floor keeps 100% for a finished download: 0.999 shows as 99.
        if (auto fraction = updates.progress.get())
            return localized("正在下载 %@：%lld%%", found->version, static_cast<long long>(std::floor(*fraction * 100)));
        if (const auto& failure = updates.failure.get()) return localized("没能自动更新：%@", *failure);
        return localized("有新版本 %@", found->version);
    }
    switch (updates.check.get()) {
        case Updates::Check::checking: return localized("正在检查…");
        case Updates::Check::upToDate: return localized("已是最新版本");
        case Updates::Check::failed: return localized("连不上 GitHub，请稍后再试");
        case Updates::Check::idle: break;
    }
    auto last = updates.lastChecked.get();
    // With no check recorded there is no text to show.
    if (!last) return std::nullopt;
    return localized("上次检查 %@", dateText(*last, sameLocalDay(*last, now) ? "HHmm" : "MMMdHHmm"));
}

}  // namespace ondrel::updates
