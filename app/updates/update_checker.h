#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/url.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

namespace ondrel::platform::storage {
class Defaults;
}
namespace ondrel::platform::net {
class HttpClient;
}
namespace ondrel::platform::system {
class SleepWatch;
}

namespace ondrel::updates {

// An available release: what the installer downloads and checks.
struct Update {
    std::string version;
    platform::net::Url url;                         // the release's web page
    std::optional<platform::net::Url> zip;          // the application archive
    std::optional<platform::net::Url> checksums;    // "checksums.txt"
    std::optional<platform::net::Url> signature;    // "checksums.txt.sig", Ed25519 over its exact bytes
    std::int64_t size = 0;                          // the archive's size as the feed states it

    bool operator==(const Update&) const = default;
};

struct ReleaseAsset {
    std::string name;
    std::string downloadUrl;  // "browser_download_url"
    std::optional<std::int64_t> size;
};

struct Release {
    std::string tagName;
    std::string htmlUrl;
    std::vector<ReleaseAsset> assets;
    bool draft = false;
    bool prerelease = false;
};

// The numbers of a dotted version: empty pieces dropped, a piece that is not a decimal integer (an
// optional sign, then digits) read as 0.
std::vector<std::int64_t> versionParts(std::string_view version);

// Polls the release feed and tells its owner whether a newer version is offered. Main thread only.
class UpdateChecker {
public:
    // The product's source repository.
    static constexpr const char* repository = "https://github.com/ondrel-app/ondrel";
    using OnUpdate = std::function<void(const std::optional<Update>&)>;
    static constexpr const char* lastCheckedKey = "updateLastChecked";
    static constexpr const char* feedVariable = "ONDREL_UPDATE_FEED";

    // `runningVersion` empty reads as "0". The feed is $ONDREL_UPDATE_FEED when it parses, else the
    // built-in one.
    UpdateChecker(OnUpdate onUpdate, platform::storage::Defaults& defaults, std::string runningVersion,
                  platform::net::HttpClient* client = nullptr);
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    static platform::net::Url builtInFeed();

    platform::net::Url feed;

    // First check at once, then every 900 s a check when the last success is four hours old, and a
    // wake check each time logind reports the machine woke.
    void start();
    // The system woke: after 15 s on the boot-time clock, a check when the last success is an hour old.
    void systemDidWake();

    // One feed check: true when it completed. A check while another is in flight awaits that one and
    // gives its outcome (no second request, no second callback): answering true at once would show a
    // manual check as up to date before the check in flight has found anything, or when it fails.
    platform::runtime::Task<bool> check();
    platform::runtime::Task<void> checkIfDue(double seconds);

    bool checking() const;
    std::optional<platform::runtime::Date> lastChecked() const;

    // The archive suffixes of this machine, most specific first: "-Linux-<machine>.zip", "-Linux.zip".
    static std::vector<std::string> platformSuffixes();
    static std::optional<Update> newest(const std::vector<Release>& releases,
                                        const std::vector<std::string>& suffixes);
    static bool isNewer(std::string_view a, std::string_view b);
    static std::optional<std::vector<Release>> decode(std::string_view bytes);
    // Longest feed body read.
    static constexpr std::size_t maxFeedBytes = 4 * 1024 * 1024;

private:
    struct State;
    platform::runtime::Task<bool> runCheck();
    void setLastChecked(std::optional<platform::runtime::Date> date);

    OnUpdate onUpdate_;
    platform::storage::Defaults& defaults_;
    std::string runningVersion_;
    platform::net::HttpClient* client_;
    std::shared_ptr<State> state_;
    platform::runtime::Timer timer_;
    std::unique_ptr<platform::system::SleepWatch> wakeWatch_;
};

}  // namespace ondrel::updates
