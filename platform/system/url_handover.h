#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {

// A second process started with an app URL ("ondrel:...") hands it to the instance already running,
// over a Unix-domain socket in a private folder of the user's runtime folder, and exits.

// $XDG_RUNTIME_DIR/Ondrel when XDG_RUNTIME_DIR is an absolute path, else /tmp/ondrel-<uid>.
std::filesystem::path handoverFolder();
inline constexpr const char* kHandoverSocketName = "url.sock";
// Longest URL handed over; longer messages are dropped.
inline constexpr std::size_t kMaxHandedURL = 8192;

// Whether the text is an app URL worth delivering: the "ondrel" scheme (any letter case), printable
// ASCII without blanks, at most kMaxHandedURL bytes.
bool isAppURL(std::string_view text);

// The receiving end, in the running instance. Listens on its own thread and delivers each accepted URL
// on `loop` through `onURL`; refused peers and dropped messages are reported through `onLog` (on `loop`).
class URLHandoverServer {
public:
    struct Hooks {
        std::function<void(const std::string& url)> onURL;
        std::function<void(const std::string& message)> onLog;
    };
    // Creates the folder (0700, ours, not a symlink) and the socket (0600). Nothing, with `error` filled,
    // when the folder is unsafe, the socket cannot be made or another instance already listens there.
    static std::unique_ptr<URLHandoverServer> start(const std::filesystem::path& folder, runtime::RunLoop& loop,
                                                    Hooks hooks, std::string* error = nullptr);
    ~URLHandoverServer();
    URLHandoverServer(const URLHandoverServer&) = delete;
    URLHandoverServer& operator=(const URLHandoverServer&) = delete;

    const std::filesystem::path& socketPath() const;

    struct State;

private:
    explicit URLHandoverServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The sending end: hands `url` to the instance listening in `folder`. True when that instance took it;
// false when the URL is not an app URL, nobody listens, the listener is another user or it refused.
bool handOverURL(const std::string& url, const std::filesystem::path& folder = handoverFolder());

// The first argument after the program name that is an app URL, if any.
std::optional<std::string> appURLArgument(int argc, const char* const* argv);

}  // namespace ondrel::platform::system
