#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/http_client.h"
#include "platform/runtime/task.h"

namespace ondrel::platform::net {

struct DownloadOutcome {
    int status = 0;                   // the reply's status; 0 when none arrived
    std::optional<HttpError> error;   // the transport failed
    std::optional<std::string> fileError;  // the destination could not be written
    bool tooLarge = false;                 // the body passed `maxBytes`; the transfer was stopped there
    bool succeeded() const { return !error && !fileError && !tooLarge && status == 200; }
};

// Streams the reply to `destination` (created or replaced), writing on the transfer's own thread so large
// files never pass through the main loop. `progress` gets the written fraction of Content-Length, 0 to 1,
// on the main loop (not called when the length is unknown). Only a 200 reply's body is written. A reply
// announcing more than `maxBytes`, or a body growing past it, is stopped as soon as that shows.
runtime::Task<DownloadOutcome> downloadToFile(HttpRequest request, std::filesystem::path destination,
                                              std::function<void(double)> progress,
                                              std::optional<std::uint64_t> maxBytes = std::nullopt);

}  // namespace ondrel::platform::net
