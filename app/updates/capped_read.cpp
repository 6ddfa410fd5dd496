/*
 * Streams an HTTP response into memory up to a byte cap. The stream handlers and the cancel hook
 * share one Read record, and the end handler resolves the promise the coroutine waits on, so the
 * result is assembled after the stream has ended.
 */
#include "app/updates/capped_read.h"

#include <memory>

#include "platform/runtime/cancel_hook.h"

namespace ondrel::updates {

namespace net = platform::net;
namespace rt = platform::runtime;

rt::Task<CappedBody> readCapped(net::HttpRequest request, net::HttpClient& client, std::size_t maxBytes) {
    struct Read {
        CappedBody result;
        std::string body;
        net::HttpTask task;
    };
    auto read = std::make_shared<Read>();
    auto [promise, future] = rt::makePromise<bool>();
    net::StreamHandlers handlers;
    handlers.onHead = [read](const net::HttpResponse& head) { read->result.status = head.status; };
    handlers.onData = [read, maxBytes](std::string bytes) {
        if (read->result.tooLarge) return;
        // Exactly `maxBytes` still fits: with a cap of 10 and 8 bytes held, 2 more are kept, while
        // 3 cancel the request.
        if (read->body.size() + bytes.size() > maxBytes) {
            read->result.tooLarge = true;
            read->task.cancel();
            return;
        }
        read->body += bytes;
    };
    handlers.onEnd = [read, promise = promise](std::optional<net::HttpError> error) {
        // An error that arrives after the cap was passed is dropped, so the caller sees `tooLarge`
        // alone.
        if (error && !read->result.tooLarge) read->result.error = error->description;
        promise.resolve(true);
    };
    read->task = client.stream(std::move(request), std::move(handlers));
    rt::CancelHook onCancel([read]() { read->task.cancel(); });
    co_await future;
    if (!read->result.error && !read->result.tooLarge) read->result.body = std::move(read->body);
    co_return std::move(read->result);
}

}  // namespace ondrel::updates
