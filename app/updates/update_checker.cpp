/*
 * Fetches the release feed, picks the newest published release with an archive for this machine,
 * and passes it to the owner's callback when it beats the running version. start sets up an
 * immediate check, a poll and a wake watch; the last two go through checkIfDue, which looks at the
 * stored date of the last completed check. check lets one request run at a time, and runCheck
 * reads, decodes, chooses, stores the date and calls back. A failed read or decode stops before
 * the date is stored, so a later poll can retry.
 */
#include "app/updates/update_checker.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/settings/debug_log.h"
#include "app/updates/capped_read.h"
#include "platform/net/http_awaitables.h"
#include "platform/net/http_client.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"
#include "platform/system/system_sleep.h"

namespace ondrel::updates {

namespace net = platform::net;
namespace rt = platform::runtime;
using nlohmann::json;

namespace {

// Four hours is 16 polls of 900 s. A failed check leaves the stored date alone, so once due it is
// retried at the next poll.
constexpr auto pollInterval = std::chrono::seconds(900);
constexpr auto wakeDelay = std::chrono::seconds(15);
constexpr double pollDueAfter = 4 * 3600;
constexpr double wakeDueAfter = 3600;

// An absent or null size leaves the asset valid; a size of the wrong type rejects the asset, and
// with it the whole feed.
std::optional<ReleaseAsset> decodeAsset(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto name = j.find("name");
    auto url = j.find("browser_download_url");
    if (name == j.end() || !name->is_string() || url == j.end() || !url->is_string()) return std::nullopt;
    ReleaseAsset asset{name->get<std::string>(), url->get<std::string>(), std::nullopt};
    if (auto size = j.find("size"); size != j.end() && !size->is_null()) {
        if (!size->is_number_integer()) return std::nullopt;
        // Non-negative integers are parsed as unsigned, so 18446744073709551615 would convert to
        // -1 without this test.
        if (size->is_number_unsigned() && size->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
        asset.size = size->get<std::int64_t>();
    }
    return asset;
}

// A missing or null flag is false; any other non-boolean value rejects the release.
bool decodeFlag(const json& j, const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out = false, true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

std::optional<Release> decodeRelease(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto tag = j.find("tag_name");
    auto page = j.find("html_url");
    auto assets = j.find("assets");
    if (tag == j.end() || !tag->is_string() || page == j.end() || !page->is_string() || assets == j.end() ||
        !assets->is_array())
        return std::nullopt;
    Release release{tag->get<std::string>(), page->get<std::string>(), {}, false, false};
    if (!decodeFlag(j, "draft", release.draft) || !decodeFlag(j, "prerelease", release.prerelease))
        return std::nullopt;
    for (const auto& a : *assets) {
        auto asset = decodeAsset(a);
        if (!asset) return std::nullopt;
        release.assets.push_back(std::move(*asset));
    }
    return release;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Without the size test a longer suffix would wrap the subtraction and make substr throw.
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

// Gives {1, 2} for "1..2" and {1, 0} for "1.3-beta".
std::vector<std::int64_t> versionParts(std::string_view v) {
    std::vector<std::int64_t> parts;
    while (!v.empty()) {
        auto dot = v.find('.');
        auto piece = v.substr(0, dot);
        // npos + 1 is 0, so without the test the last piece would be read again forever.
        v = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
        if (piece.empty()) continue;
        // An optional sign, then digits only: from_chars takes "-" itself, "+" is ours, "+-1" is neither.
        std::string_view digits = piece;
        if (digits.front() == '+') digits.remove_prefix(1);
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A lone "+" leaves digits empty; from_chars then fails and the && stops before
        // digits.front() is read. A number too large for 64 bits fails too and becomes 0.
        bool whole = ec == std::errc{} && end == digits.data() + digits.size() &&
                     !(piece.front() == '+' && digits.front() == '-');
        parts.push_back(whole ? value : 0);
    }
    return parts;
}

namespace {

// Strips lower-case v from both ends, so "vV1.0v" gives "V1.0"; a tag of nothing but v gives an
// empty string.
std::string trimV(std::string tag) {
    auto first = tag.find_first_not_of('v');
    if (first == std::string::npos) return {};
    auto last = tag.find_last_not_of('v');
    return tag.substr(first, last - first + 1);
}

// Body of the feed, capped; nullopt on a transport failure, a status other than 200 or an oversized body.
rt::Task<std::optional<std::string>> readFeed(net::Url feed, net::HttpClient& client) {
    // A file has no status, so after reading only the size is tested; exactly maxFeedBytes still
    // passes.
    if (feed.scheme() == "file") {
        auto body = platform::storage::readFile(feed.path());
        if (!body || body->size() > UpdateChecker::maxFeedBytes) co_return std::nullopt;
        co_return body;
    }
    net::HttpRequest request;
    request.url = feed;
    request.timeout = std::chrono::seconds(60);
    request.setHeader("Accept", "application/vnd.github+json");
    auto read = co_await readCapped(std::move(request), client, UpdateChecker::maxFeedBytes);
    if (!read.body || read.status != 200) co_return std::nullopt;
    co_return std::move(read.body);
}

}  // namespace

// Shared so that callbacks can test a weak copy before using the checker, and check can hold its
// own copy across the await.
struct UpdateChecker::State {
    bool checking = false;
    std::vector<rt::Promise<bool>> waiters;  // manual checks awaiting the one in flight
};

UpdateChecker::UpdateChecker(OnUpdate onUpdate, platform::storage::Defaults& defaults, std::string runningVersion,
                             net::HttpClient* client)
    : feed(builtInFeed()),
      onUpdate_(std::move(onUpdate)),
      defaults_(defaults),
      runningVersion_(runningVersion.empty() ? "0" : std::move(runningVersion)),
      client_(client),
      state_(std::make_shared<State>()) {
    if (const char* value = std::getenv(feedVariable)) {
        if (auto url = net::Url::parse(value)) feed = *url;
    }
}

// Defined here because the header merely forward-declares SleepWatch, and destroying the
// unique_ptr needs the complete type.
UpdateChecker::~UpdateChecker() = default;

net::Url UpdateChecker::builtInFeed() { return *net::Url::parse("https://ondrel.app/updates/linux.json"); }

bool UpdateChecker::checking() const { return state_->checking; }

std::optional<rt::Date> UpdateChecker::lastChecked() const { return defaults_.date(lastCheckedKey); }

void UpdateChecker::setLastChecked(std::optional<rt::Date> date) {
    if (date) defaults_.setDate(lastCheckedKey, *date);
    else defaults_.remove(lastCheckedKey);
}

// The first check ignores the stored date, so it runs even if an earlier run checked minutes ago.
void UpdateChecker::start() {
    std::weak_ptr<State> alive = state_;
    rt::spawn([this, alive]() -> rt::Task<void> {
        if (alive.lock()) co_await check();
    });
    timer_ = rt::Timer::every(pollInterval, [this, alive] {
        rt::spawn([this, alive]() -> rt::Task<void> {
            if (alive.lock()) co_await checkIfDue(pollDueAfter);
        });
    });
    // Without a system bus there are no wake checks, only the poll.
    wakeWatch_ = platform::system::SleepWatch::logind(rt::RunLoop::main(), [this, alive] {
        if (alive.lock()) systemDidWake();
    });
}

void UpdateChecker::systemDidWake() {
    std::weak_ptr<State> alive = state_;
    rt::spawn([this, alive]() -> rt::Task<void> {
        co_await platform::system::sleepCountingSuspend(wakeDelay);  // time asleep counts
        if (alive.lock()) co_await checkIfDue(wakeDueAfter);
    });
}

rt::Task<bool> UpdateChecker::check() {
    if (state_->checking) {
        auto [promise, future] = rt::makePromise<bool>();
        state_->waiters.push_back(promise);
        co_return co_await future;
    }
    // Set before the await, so a call made while the request is pending joins the waiters above.
    state_->checking = true;
    auto state = state_;
    bool ok = co_await runCheck();
    // Cleared before the waiters are resolved, so one that calls check again starts a new request.
    // The exchange empties the list first, so a waiter added meanwhile cannot grow the vector
    // being walked.
    state->checking = false;
    for (auto& waiter : std::exchange(state->waiters, {})) waiter.resolve(ok);
    co_return ok;
}

// A feed that decodes but has nothing for this machine still completes: the date is stored and the
// callback gets nullopt.
rt::Task<bool> UpdateChecker::runCheck() {
    auto body = co_await readFeed(feed, client_ ? *client_ : net::HttpClient::shared());
    if (!body) co_return false;
    auto releases = decode(*body);
    if (!releases) co_return false;
    auto found = newest(*releases, platformSuffixes());
    setLastChecked(rt::RunLoop::main().date());
    // Logged before the version is moved out of found below.
    debugLog("update: checked, latest Linux " + (found ? found->version : std::string("none")) + ", running " +
             runningVersion_);
    std::optional<Update> result;
    if (found && isNewer(found->version, runningVersion_)) result = std::move(found);
    if (onUpdate_) onUpdate_(result);
    co_return true;
}

// Due when no date is stored, when the interval has passed, or when the stored date lies in the
// future because the clock went back. Without that last case, a date one hour ahead would hold off
// a four-hour check for five hours.
rt::Task<void> UpdateChecker::checkIfDue(double seconds) {
    auto last = lastChecked();
    auto now = rt::RunLoop::main().date();
    auto interval = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds));
    if (!last || now - *last >= interval || *last > now) co_await check();
}

// If uname fails, the generic suffix alone is returned.
std::vector<std::string> UpdateChecker::platformSuffixes() {
    struct utsname name {};
    std::string machine = uname(&name) == 0 ? name.machine : "";
    std::vector<std::string> suffixes;
    if (!machine.empty()) suffixes.push_back("-Linux-" + machine + ".zip");
    suffixes.push_back("-Linux.zip");
    return suffixes;
}

// Takes an array of releases or a single release object. An empty array gives an empty list, which
// still counts as a completed check, while one bad element gives nullopt for the whole feed.
std::optional<std::vector<Release>> UpdateChecker::decode(std::string_view bytes) {
    auto doc = platform::storage::decodeJsonOrDiscarded(bytes);
    if (doc.is_discarded()) return std::nullopt;
    std::vector<Release> releases;
    if (doc.is_array()) {
        for (const auto& element : doc) {
            auto release = decodeRelease(element);
            if (!release) return std::nullopt;
            releases.push_back(std::move(*release));
        }
        return releases;
    }
    auto one = decodeRelease(doc);
    if (!one) return std::nullopt;
    releases.push_back(std::move(*one));
    return releases;
}

std::optional<Update> UpdateChecker::newest(const std::vector<Release>& releases,
                                            const std::vector<std::string>& suffixes) {
    std::optional<Update> best;
    for (const auto& release : releases) {
        if (release.draft || release.prerelease) continue;
        const ReleaseAsset* archive = nullptr;
        // Suffixes are the outer loop, so the more specific archive wins wherever it stands in the
        // asset list.
        for (const auto& suffix : suffixes) {
            for (const auto& asset : release.assets) {
                if (startsWith(asset.name, "Ondrel-") && endsWith(asset.name, suffix)) {
                    archive = &asset;
                    break;
                }
            }
            if (archive) break;
        }
        if (!archive) continue;
        auto page = net::Url::parse(release.htmlUrl);
        if (!page) continue;
        // A missing checksum or signature asset leaves its field empty; the release is still a
        // candidate.
        auto named = [&](std::string_view name) -> std::optional<net::Url> {
            for (const auto& asset : release.assets)
                if (asset.name == name) return net::Url::parse(asset.downloadUrl);
            return std::nullopt;
        };
        Update candidate{trimV(release.tagName), *page, net::Url::parse(archive->downloadUrl),
                         named("checksums.txt"), named("checksums.txt.sig"), archive->size.value_or(0)};
        // Strictly newer, so of two equal versions such as 2.0 and 2.0.0 the one earlier in the
        // feed stays.
        if (!best || isNewer(candidate.version, best->version)) best = std::move(candidate);
    }
    return best;
}

// The first differing number decides, with the shorter list padded with 0: 1.10 beats 1.9 because
// 10 > 9, and 1.2 equals 1.2.0, so neither is newer.
bool UpdateChecker::isNewer(std::string_view a, std::string_view b) {
    auto pa = versionParts(a), pb = versionParts(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        auto x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace ondrel::updates
