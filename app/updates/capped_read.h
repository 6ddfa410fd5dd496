#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/net/http_client.h"
#include "platform/runtime/task.h"

namespace ondrel::updates {

// One response read into memory, never more than a cap of it.
struct CappedBody {
    std::optional<std::string> body;   // absent after a transport error or past the cap
    int status = 0;
    std::optional<std::string> error;  // the transport error's description
    bool tooLarge = false;
};

// Sends `request` and reads its body, cancelling the request once the body passes `maxBytes`.
platform::runtime::Task<CappedBody> readCapped(platform::net::HttpRequest request, platform::net::HttpClient& client,
                                               std::size_t maxBytes);

}  // namespace ondrel::updates
