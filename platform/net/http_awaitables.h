#pragma once

#include "platform/net/http_client.h"
#include "platform/runtime/task.h"

namespace ondrel::platform::net {

// co_await fetch(request): the whole reply, or the transport error; resumes on the main loop.
runtime::Task<HttpResult> fetch(HttpRequest request, HttpClient& client = HttpClient::shared());

}  // namespace ondrel::platform::net
