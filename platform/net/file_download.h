#pragma once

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
    bool succeeded() const { return !error && !fileError && status == 200; }
};

// Streams the reply to `destination` (created or replaced), writing on the transfer's own thread so large
// files never pass through the main loop. `progress` gets the written fraction of Content-Length, 0 to 1,
// on the main loop (not called when the length is unknown). Only a 200 reply's body is written.
runtime::Task<DownloadOutcome> downloadToFile(HttpRequest request, std::filesystem::path destination,
                                              std::function<void(double)> progress);

}  // namespace ondrel::platform::net
