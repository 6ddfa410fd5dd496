/*
 * Builds the one-row view of a sound test's outcome. The heard flag picks between a group of level
 * bars followed by the heard text, and a single explanatory message. Both branches fill the same
 * list of children, which then gets a trailing spacer and one padded background whose colour
 * follows the same flag.
 */
#include "app/onboarding/test_result_view.h"

#include <algorithm>
#include <cmath>

#include "app/live/palette.h"
#include "platform/text/localization.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

// NaN and infinite levels count as silence, because a NaN would pass straight through the clamp. A
// level of 0.2 gives a share of 0.5 and 12 points, 0.4 or more gives the full 24, and 0.01 gives
// 0.6, raised to 3.
double TestResultView::barHeight(float level) {
    const double share = std::isfinite(level) ? std::clamp(double(level) * 2.5, 0.0, 1.0) : 0.0;
    return std::max(3.0, share * 24);
}

View TestResultView::body() const {
    std::vector<View> row;
    if (result.heard) {
        std::vector<View> bars;
        for (size_t i = 0; i < result.levels.size(); ++i)
            bars.push_back(View(ui::Capsule(true).fill(Palette::accent))
                               .frame(3.0, barHeight(result.levels[i]))
                               .id("bar" + std::to_string(i)));
        row.push_back(ui::HStack(ui::VerticalAlignment::center, 2.0, std::move(bars)).frame(std::nullopt, 24.0).id("bars"));
        const std::string heard = result.text.empty() ? localized("一段声音") : "“" + result.text + "”";
        row.push_back(ui::Text({ui::Run(localized("对方会听到：")), ui::Run(heard, FontWeight::bold)})
                          .font(Font::system(12))
                          .foregroundColor(Palette::ink)
                          .id("message"));
    } else {
        row.push_back(ui::Text(result.problem ? *result.problem : localized("虚拟麦克风未收到声音，请再试一次"))
                          .font(Font::system(12))
                          .foregroundColor(Palette::accentInk)
                          .fixedSize(false, true)
                          .id("message"));
    }
    row.push_back(ui::Spacer());
    return ui::HStack(ui::VerticalAlignment::center, 12.0, std::move(row))
        .padding(ui::EdgeInsets{8, 12, 8, 12})
        .background(ui::RoundedRectangle(9), ui::Fill(result.heard ? Palette::ground : Palette::accentPale))
        .id("testResult");
}

}  // namespace ondrel
