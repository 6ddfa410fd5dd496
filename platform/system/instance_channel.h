#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {

// One running instance per build kind and debug channel. A second start hands what it was started with
// to that instance over a Unix-domain socket in a private folder of the user's runtime folder, and ends.

// $XDG_RUNTIME_DIR/Ondrel when XDG_RUNTIME_DIR is an absolute path, else /tmp/ondrel-<uid>.
std::filesystem::path instanceFolder();
// "instance[-dev][-<channel>].sock"; bytes of the channel outside [A-Za-z0-9._-] appear as %XX, so two
// channels never share a socket and no channel names another path.
std::string instanceSocketName(bool development, const std::optional<std::string>& channel);
// Largest message handed over; longer ones are dropped.
inline constexpr std::size_t kMaxInstanceMessage = 65536;
// Longest app URL.
inline constexpr std::size_t kMaxHandedURL = 8192;

// Whether the text is an app URL worth delivering: the "ondrel" scheme (any letter case), printable
// ASCII without blanks, at most kMaxHandedURL bytes.
bool isAppURL(std::string_view text);

// What a second start hands over: a reopen (started without anything to open), or the app URLs and
// absolute file paths it was started with, in order.
struct InstanceMessage {
    enum class Kind { reopen, open };
    Kind kind = Kind::reopen;
    std::vector<std::string> items;
    bool operator==(const InstanceMessage&) const = default;

    // The message of a start with `args` (the program first): options ("--…", with the value that follows
    // those in `optionsWithValue`) are skipped, app URLs kept, "file://" URIs decoded to their paths,
    // anything else made absolute against `workingFolder`.
    static InstanceMessage of(const std::vector<std::string>& args, const std::filesystem::path& workingFolder,
                              const std::vector<std::string>& optionsWithValue = {});
    std::string encoded() const;
    // Nothing for a message that is not one: not UTF-8, an unknown kind, an item that is neither an app
    // URL nor an absolute path, or an open without items.
    static std::optional<InstanceMessage> decode(std::string_view bytes);
};

// The receiving end, in the running instance. Listens on its own thread and delivers each accepted
// message on `loop`; refused peers and dropped messages are reported through `onLog` (on `loop`).
class InstanceChannel {
public:
    struct Hooks {
        std::function<void()> onReopen;
        std::function<void(const std::vector<std::string>& items)> onOpen;
        std::function<void(const std::string& message)> onLog;
    };
    // Creates the folder (0700, ours, not a symlink) and the socket `name` in it (0600). Nothing, with
    // `error` filled, when the folder is unsafe, the socket cannot be made or another instance already
    // listens there.
    static std::unique_ptr<InstanceChannel> start(const std::filesystem::path& folder, const std::string& name,
                                                  runtime::RunLoop& loop, Hooks hooks, std::string* error = nullptr);
    ~InstanceChannel();
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    const std::filesystem::path& socketPath() const;

    struct State;

private:
    explicit InstanceChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The sending end: hands `message` to the instance listening at `socket`. True when that instance took
// it; false when nobody listens, the listener is another user or it refused the message.
bool handOver(const InstanceMessage& message, const std::filesystem::path& socket);

}  // namespace ondrel::platform::system
