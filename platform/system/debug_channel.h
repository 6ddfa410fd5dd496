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

// The debug command channel: lines from this user's own processes, one per packet of a sequenced-packet
// Unix socket (datagrams would carry no peer credentials), handed to the main loop in arrival order.

// Longest line a packet carries.
inline constexpr std::size_t kMaxDebugLine = 65536;

// "<channel>.sock"; bytes of the channel name outside [A-Za-z0-9._-] appear as %XX, so no name reaches
// another folder.
std::string debugSocketName(std::string_view channelName);

// A packet's line (its line feed dropped) as it is dispatched: invalid UTF-8 as U+FFFD.
std::string debugLineOf(std::string_view packet);

class DebugChannel {
public:
    struct Hooks {
        std::function<void(const std::string& line)> onLine;
        std::function<void(const std::string& message)> onLog;
    };
    // Creates the folder (0700, ours, not a link) and the socket `name` in it (0600); a socket left by an
    // instance that ended is replaced. Nothing, with `error` filled, when the folder is unsafe, the path is
    // too long or a live instance already listens there.
    static std::unique_ptr<DebugChannel> start(const std::filesystem::path& folder, const std::string& name,
                                               runtime::RunLoop& loop, Hooks hooks, std::string* error = nullptr);
    ~DebugChannel();
    DebugChannel(const DebugChannel&) = delete;
    DebugChannel& operator=(const DebugChannel&) = delete;

    const std::filesystem::path& socketPath() const;

    struct State;

private:
    explicit DebugChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The sending end. Each line is one packet, sent in order over one connection to a listener of this
// same user. Nothing when all were delivered, else why not.
std::optional<std::string> sendDebugLines(const std::filesystem::path& socket, const std::vector<std::string>& lines);

}  // namespace ondrel::platform::system
