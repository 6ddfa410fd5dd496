#include "platform/net/http_awaitables.h"

#include "platform/runtime/cancel_hook.h"
#include "platform/runtime/run_loop.h"

namespace ondrel::platform::net {

HttpClient& HttpClient::shared() {
    static HttpClient* client =
        new HttpClient([](std::function<void()> fn) { runtime::RunLoop::main().post(std::move(fn)); });
    return *client;
}

runtime::Task<HttpResult> fetch(HttpRequest request, HttpClient& client) {
    auto [promise, future] = runtime::makePromise<HttpResult>();
    HttpTask task = client.send(std::move(request), [promise = promise](HttpResult result) { promise.resolve(std::move(result)); });
    // A cancelled task stops its request at once; the reply is then the cancelled error.
    runtime::CancelHook onCancel([task]() mutable { task.cancel(); });
    co_return co_await future;
}

}  // namespace ondrel::platform::net
