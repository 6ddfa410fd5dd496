/*
 * Streams an HTTP reply into a file and reports the outcome to a coroutine. The handlers share one
 * FileDownload with the coroutine: onHead decides whether a file is opened, onData appends to it,
 * and onEnd closes it and settles the outcome. Progress and completion are posted back to the loop
 * that was current at the call. A file error or a passed size limit cancels the request, and onEnd
 * then still completes the wait.
 */
#include "platform/net/file_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/runtime/cancel_hook.h"
#include "platform/runtime/run_loop.h"

namespace ondrel::platform::net {

namespace {

// Handlers run on the client's worker thread, where the bytes are written.
HttpClient& writerClient() {
    // Never destroyed, so no static destructor has to join its thread at exit.
    static HttpClient* client = new HttpClient([](std::function<void()> fn) { fn(); });
    return *client;
}

struct FileDownload {
    std::FILE* file = nullptr;
    // The announced length; 0 stands for unknown and turns progress off.
    std::uint64_t expected = 0;
    std::uint64_t written = 0;
    DownloadOutcome outcome;
    std::mutex mutex;
    HttpTask task;  // set once the request is under way
    bool cancelled = false;  // a cancel that came before the task was set

    // With the inline executor, task.cancel() can run onEnd before it returns, while this mutex is
    // held, so onEnd must not lock it.
    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        task.cancel();
    }
    void started(HttpTask t) {
        std::lock_guard lock(mutex);
        task = std::move(t);
        // A handler can ask for a cancel before stream() has returned its task. The flag carries
        // that request over to here.
        if (cancelled) task.cancel();
    }
    ~FileDownload() {
        if (file) std::fclose(file);
    }
};

}  // namespace

runtime::Task<DownloadOutcome> downloadToFile(HttpRequest request, std::filesystem::path destination,
                                              std::function<void(double)> progress,
                                              std::optional<std::uint64_t> maxBytes) {
    auto transfer = std::make_shared<FileDownload>();
    auto [promise, future] = runtime::makePromise<bool>();
    // Posted through a weak handle: a loop that is gone gets nothing.
    auto loop = runtime::detail::currentLoopCore();
    StreamHandlers handlers;
    handlers.onHead = [transfer, destination, maxBytes](const HttpResponse& head) {
        transfer->outcome.status = head.status;
        // No file is opened for another status, so onData drops the body and the outcome carries
        // just the status.
        if (head.status != 200) return;
        if (auto length = head.header("Content-Length")) {
            try {
                transfer->expected = std::stoull(*length);
            } catch (...) {
                // An unreadable length counts as unknown; the limit then applies to the bytes as
                // they arrive.
                transfer->expected = 0;
            }
        }
        // Comes before fopen, so a reply announced as too large leaves an existing destination
        // untouched.
        if (maxBytes && transfer->expected > *maxBytes) {
            transfer->outcome.tooLarge = true;
            transfer->cancel();
            return;
        }
        transfer->file = std::fopen(destination.c_str(), "wb");
        if (!transfer->file) {
            transfer->outcome.fileError = std::strerror(errno);
            transfer->cancel();
        }
    };
    handlers.onData = [transfer, progress, loop, maxBytes](std::string bytes) {
        // No file means another status than 200, a failed open or a transfer already stopped; late
        // bytes are dropped.
        if (!transfer->file) return;
        // Tested before writing, so the file never passes the limit: with a limit of 1000 and 900
        // written, a chunk of 200 stops the transfer and 900 bytes stay on disk.
        if (maxBytes && transfer->written + bytes.size() > *maxBytes) {
            transfer->outcome.tooLarge = true;
            // Sets the pointer to null before the cancel, so that neither onEnd nor the destructor
            // closes the file again.
            std::fclose(std::exchange(transfer->file, nullptr));
            transfer->cancel();
            return;
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), transfer->file) != bytes.size()) {
            transfer->outcome.fileError = std::strerror(errno);
            std::fclose(std::exchange(transfer->file, nullptr));
            transfer->cancel();
            return;
        }
        transfer->written += bytes.size();
        if (progress && transfer->expected > 0) {
            // Capped because the body may turn out longer than the announced length.
            double fraction = std::min(1.0, double(transfer->written) / double(transfer->expected));
            runtime::detail::postToCore(loop, [progress, fraction] { progress(fraction); });
        }
    };
    handlers.onEnd = [transfer, promise = promise, loop](std::optional<HttpError> error) {
        // fclose writes out what is still buffered, so a full disk may show only here. An earlier
        // file error is kept, being the first cause.
        if (transfer->file && std::fclose(std::exchange(transfer->file, nullptr)) != 0 && !transfer->outcome.fileError)
            transfer->outcome.fileError = std::strerror(errno);
        // Stopping for a file error or the size limit ends the request as cancelled; that error is
        // left out so the outcome names the real cause.
        if (error && !transfer->outcome.fileError && !transfer->outcome.tooLarge) transfer->outcome.error = std::move(error);
        runtime::detail::postToCore(loop, [promise] { promise.resolve(true); });
    };
    // Handlers may already be running on the worker before this line is done.
    transfer->started(writerClient().stream(std::move(request), std::move(handlers)));
    runtime::CancelHook onCancel([transfer]() mutable { transfer->cancel(); });
    co_await future;
    co_return transfer->outcome;
}

}  // namespace ondrel::platform::net
