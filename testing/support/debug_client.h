#pragma once

// Drives a running instance through its debug command channel: sends a line, then waits for a line of the
// channel's log, written after the send, that contains the expected text.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/debug_channel.h"
#include "testing/support/file_wait.h"

namespace ondrel::testing {

class DebugClient {
public:
    DebugClient(std::filesystem::path socket, std::filesystem::path log) : socket_(std::move(socket)), log_(std::move(log)) {}

    // Nothing when the line was delivered, else why not.
    std::optional<std::string> send(const std::string& line) const { return platform::system::sendDebugLines(socket_, {line}); }

    // Sends `line` and answers the first log line after the send that contains `match`; nothing when the
    // send failed or no such line came within `timeout`.
    std::optional<std::string> ask(const std::string& line, const std::string& match,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto from = size();
        if (send(line)) return std::nullopt;
        return await(from, match, timeout);
    }

    // The first line after byte `from` of the log that contains `match`.
    std::optional<std::string> await(std::uintmax_t from, const std::string& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::optional<std::string> found;
        waitForFile(
            log_,
            [&] {
                for (const auto& l : linesFrom(from))
                    if (l.find(match) != std::string::npos) {
                        found = l;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    // The log's lines after byte `from` (whole lines only).
    std::vector<std::string> linesFrom(std::uintmax_t from) const {
        std::ifstream in(log_, std::ios::binary);
        std::vector<std::string> lines;
        if (!in) return lines;
        in.seekg(std::streamoff(from));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    // Where the log stands now.
    std::uintmax_t size() const {
        std::error_code ec;
        auto n = std::filesystem::file_size(log_, ec);
        return ec ? 0 : n;
    }

    const std::filesystem::path& socket() const { return socket_; }
    const std::filesystem::path& log() const { return log_; }

private:
    std::filesystem::path socket_, log_;
};

}  // namespace ondrel::testing
