/*
 * Runs HTTP requests through one libcurl multi handle per client, driven by a worker thread.
 * stream() looks up the proxy and then submits a Transfer; Worker::loop() takes in new and
 * cancelled transfers, drives curl, collects finished ones and ends silent ones. The curl
 * callbacks run inside that loop and hand closures to the client's Executor, which calls the
 * handlers. Both a normal end and a cancel go through State::end(), so whichever is delivered
 * first calls onEnd and the other does nothing.
 */
#include "platform/net/http_client.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/net/curl_library.h"

namespace ondrel::platform::net {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters because std::tolower is undefined for negative values, which
               // bytes above 127 are where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using Clock = std::chrono::steady_clock;

}  // namespace

// Gives the first match only; later headers of the same name are not joined to it.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name)) return v;
    return std::nullopt;
}

// Replaces the value of the first match and keeps the spelling of its name; adds a header when
// there is none.
void HttpRequest::setHeader(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (equalsIgnoringCase(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

// Shared between the caller's thread (main) and the worker.
struct HttpTask::State {
    uint64_t id = 0;
    StreamHandlers handlers;
    Executor deliver;
    // Weak, because a task may outlive its client; cancel() then skips the worker.
    std::weak_ptr<HttpClient::Worker> worker;
    std::atomic<bool> cancelRequested{false};
    std::shared_ptr<std::atomic<int>> open;  // the client's count of requests not yet ended
    bool ended = false;  // touched only on the delivering thread

    // On the delivering thread: true the first time only.
    bool end() {
        if (ended) return false;
        ended = true;
        --*open;
        return true;
    }
};

// One request on its way through the worker. curl holds pointers to this object, its error buffer
// and its request body, so it stays at one heap address until cleanup().
struct Transfer {
    std::shared_ptr<HttpTask::State> state;
    HttpRequest request;
    std::string proxy;  // looked up before the transfer reaches the worker; empty: direct
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpResponse head;
    bool headSent = false;
    // Start of the current silence: set in stream(), then moved on by headers, body bytes and
    // changed byte counts.
    Clock::time_point lastActivity;
    curl_off_t seenDown = 0, seenUp = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The mutex guards toAdd, toCancel and stopping. `running` and the curl handles belong to the
// worker thread until stop() has joined it. Other threads reach the worker through the two queues
// and curl_multi_wakeup().
struct HttpClient::Worker : std::enable_shared_from_this<HttpClient::Worker> {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> toAdd;
    std::vector<uint64_t> toCancel;
    bool stopping = false;
    std::map<uint64_t, std::unique_ptr<Transfer>> running;
    std::thread thread;
    std::atomic<uint64_t> nextId{1};

    Worker() {
        // curl's global setup must come before any handle is made; the static runs it once,
        // however many clients there are.
        static CurlGlobal global;
        multi = curl_multi_init();
    }

    void start() {
        thread = std::thread([this] { loop(); });
    }

    // The order matters: the flag and the wakeup make loop() return, and only after the join may
    // this thread touch `running` and the curl handles without a lock. The multi handle goes last,
    // once its transfers are removed.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        // Requests that never ended drop their handlers: those can own whoever waits on them, and nothing
        // will call them now.
        for (auto& [id, t] : running) {
            t->state->handlers = {};
            cleanup(*t);
        }
        running.clear();
        for (auto& t : toAdd) t->state->handlers = {};
        toAdd.clear();
        curl_multi_cleanup(multi);
        multi = nullptr;
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            if (stopping) {  // its proxy came after the client stopped: dropped as stop() drops the rest
                t->state->handlers = {};
                return;
            }
            toAdd.push_back(std::move(t));
        }
        // Without the wakeup, a new request could wait up to a second for the poll to return.
        curl_multi_wakeup(multi);
    }

    void cancel(uint64_t id) {
        {
            std::lock_guard lock(mutex);
            toCancel.push_back(id);
        }
        curl_multi_wakeup(multi);
    }

    static void post(const std::shared_ptr<HttpTask::State>& s, std::function<void()> fn) { s->deliver(std::move(fn)); }

    static void deliverHead(Transfer& t) {
        if (t.headSent) return;
        // Set on the worker when the head is posted, not when the handler runs, so the head goes
        // out at most once.
        t.headSent = true;
        auto s = t.state;
        post(s, [s, head = t.head] {
            // Tested again at delivery: a cancel may have come while the closure was waiting in
            // the executor.
            if (s->ended || s->cancelRequested) return;
            if (s->handlers.onHead) s->handlers.onHead(head);
        });
    }

    static void deliverEnd(const std::shared_ptr<HttpTask::State>& s, std::optional<HttpError> error) {
        post(s, [s, error = std::move(error)] {
            if (!s->end()) return;
            // onEnd is moved out first, so the other handlers and all they own are released before
            // it runs.
            auto onEnd = std::move(s->handlers.onEnd);
            s->handlers = {};
            if (onEnd) onEnd(error);
        });
    }

    // Gets one header line per call. A status line clears the collected headers, fields are
    // appended, and the empty line closes the head. Returning anything but the full length would
    // make curl abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t n, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        size_t len = size * n;
        t.lastActivity = Clock::now();
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            t.head.headers.clear();  // a new status line (after 1xx) starts a new head
            return len;
        }
        if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            // A 100 reply also ends with an empty line but is not the answer: its head is held
            // back, and the next status line clears it.
            if (code >= 200) {
                t.head.status = static_cast<int>(code);
                deliverHead(t);
            }
            return len;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            t.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return len;
    }

    static size_t onBody(char* data, size_t size, size_t n, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        size_t len = size * n;
        // Fewer bytes than were offered tells curl to abort.
        if (t.state->cancelRequested) return 0;
        t.lastActivity = Clock::now();
        if (!t.headSent) {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            t.head.status = static_cast<int>(code);
            deliverHead(t);
        }
        if (len == 0) return 0;
        auto s = t.state;
        // The bytes are copied because curl's buffer is valid only during this callback.
        post(s, [s, bytes = std::string(data, len)]() mutable {
            if (s->ended || s->cancelRequested) return;
            if (s->handlers.onData) s->handlers.onData(std::move(bytes));
        });
        return len;
    }

    // curl also calls this while nothing moves, so only changed counts are taken as activity;
    // otherwise the idle time-out would never be reached. A nonzero result aborts the transfer.
    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto& t = *static_cast<Transfer*>(user);
        if (t.state->cancelRequested) return 1;
        if (dlnow != t.seenDown || ulnow != t.seenUp) {
            t.seenDown = dlnow;
            t.seenUp = ulnow;
            t.lastActivity = Clock::now();
        }
        return 0;
    }

    void add(std::unique_ptr<Transfer> tp) {
        Transfer& t = *tp;
        t.easy = curl_easy_init();
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, t.request.url.absoluteString().c_str());
        // Keeps curl from using signals, which do not mix with a process that has several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Worker::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        // What the proxy lookup left of the limit.
        const auto left = t.request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.lastActivity);
        // With a limit of 10000 ms and a lookup that took 2500 ms, 7500 ms are left to connect. At
        // least 1 is passed because 0 would select curl's own default.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
        // An empty string turns proxies off, including those curl would take from environment
        // variables.
        curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        if (t.request.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            if (t.request.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
            else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
            // curl does not copy the body: it reads from the request inside the Transfer, which
            // therefore has to outlive the easy handle. The size is given apart, so the body may
            // hold zero bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        }
        bool hasType = false;
        for (const auto& [k, v] : t.request.headers) {
            if (equalsIgnoringCase(k, "Content-Type")) hasType = true;
            t.headerList = curl_slist_append(t.headerList, (k + ": " + v).c_str());
        }
        // A name with nothing after the colon removes the header: curl would otherwise label the
        // body as form data.
        if (!hasType && t.request.method != "GET") t.headerList = curl_slist_append(t.headerList, "Content-Type:");
        // Stops curl from asking for a 100 reply before it sends a larger body.
        t.headerList = curl_slist_append(t.headerList, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
        curl_easy_setopt(e, CURLOPT_PRIVATE, tp.get());
        uint64_t id = t.state->id;
        // Moves only the pointer; the Transfer stays where the curl options above point.
        running.emplace(id, std::move(tp));
        curl_multi_add_handle(multi, e);
    }

    void cleanup(Transfer& t) {
        if (t.easy) {
            curl_multi_remove_handle(multi, t.easy);
            curl_easy_cleanup(t.easy);  // an unfinished transfer's connection is closed here
            t.easy = nullptr;
        }
        // Freed after the easy handle, which uses the list until it is gone.
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
    }

    // Ends a transfer that completed, failed or fell silent. The Transfer leaves `running` first,
    // so by the time a handler runs the worker no longer knows the id.
    void finish(uint64_t id, std::optional<HttpError> error) {
        auto it = running.find(id);
        if (it == running.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        running.erase(it);
        // A successful reply whose head was not posted yet gets it now, so onHead comes before
        // onEnd.
        if (!error && !t->headSent) {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            t->head.status = static_cast<int>(code);
            deliverHead(*t);
        }
        cleanup(*t);
        // After a cancel, HttpTask::cancel() delivers the end itself.
        if (!t->state->cancelRequested) deliverEnd(t->state, std::move(error));
    }

    // The first switch picks the kind callers see, the second marks failures of connection or
    // transport as transient. A code in neither list is a plain network error that is not
    // transient.
    static HttpError errorFor(CURLcode code, const Transfer& t) {
        HttpError err;
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT: err.kind = HttpError::Kind::timedOut; break;
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY: err.kind = HttpError::Kind::cannotConnect; break;
            default: err.kind = HttpError::Kind::network; break;
        }
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
            case CURLE_PROXY: err.transient = true; break;
            default: break;
        }
        // The buffer holds curl's detailed message if it wrote one; otherwise the general text for
        // the code is used.
        err.description = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(code);
        return err;
    }

    void loop() {
        while (true) {
            std::deque<std::unique_ptr<Transfer>> adds;
            std::vector<uint64_t> cancels;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                // Swapped out so that curl and the handlers run with the mutex free: with an
                // inline executor, a handler may call cancel() on this very thread, which locks
                // it.
                adds.swap(toAdd);
                cancels.swap(toCancel);
            }
            // Adds come before cancels, so a request queued and cancelled in the same round is
            // found and removed below.
            for (auto& t : adds) add(std::move(t));
            for (uint64_t id : cancels) {
                auto it = running.find(id);
                // The request may have ended already or still be at its proxy lookup. If it is
                // submitted later all the same, onProgress() and onBody() see the flag and stop
                // it.
                if (it == running.end()) continue;
                cleanup(*it->second);
                running.erase(it);
            }
            int stillRunning = 0;
            curl_multi_perform(multi, &stillRunning);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                if (!t) continue;
                // Copied out before finish(), whose cleanup removes the handle and makes the
                // message invalid.
                CURLcode rc = msg->data.result;
                std::optional<HttpError> err;
                if (rc != CURLE_OK) err = errorFor(rc, *t);
                finish(t->state->id, std::move(err));
            }
            // Idle time-outs, measured by us so they work in milliseconds and count only silence.
            auto now = Clock::now();
            auto wait = std::chrono::milliseconds(1000);
            // Collected first, because finish() erases from the map this loop walks over.
            std::vector<uint64_t> expired;
            for (auto& [id, t] : running) {
                auto deadline = t->lastActivity + t->request.timeout;
                if (deadline <= now) {
                    expired.push_back(id);
                } else {
                    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin;
                    // the extra millisecond puts the wake-up past the deadline.
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                              std::chrono::milliseconds(1));
                }
            }
            for (uint64_t id : expired)
                finish(id, HttpError{HttpError::Kind::timedOut, "The request timed out.", true});
            // Handlers may have queued work or cancels meanwhile, so the queues are read again
            // before sleeping.
            if (!expired.empty()) continue;
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }
};

void HttpTask::cancel() {
    if (!state_) return;
    auto s = state_;
    // Only the first cancel acts; later calls find the flag set.
    if (s->cancelRequested.exchange(true)) return;
    if (auto w = s->worker.lock()) w->cancel(s->id);
    // Posted without waiting for the worker to drop the transfer, so the caller hears of the
    // cancel at once. If the request has already ended, end() returns false and nothing is called.
    s->deliver([s] {
        if (!s->end()) return;
        auto onEnd = std::move(s->handlers.onEnd);
        s->handlers = {};
        if (onEnd) onEnd(HttpError{HttpError::Kind::cancelled, "cancelled"});
    });
}

HttpClient::HttpClient(Executor deliver, ProxySettings proxy)
    : proxy_(std::move(proxy)), worker_(std::make_shared<Worker>()) {
    deliver_ = std::move(deliver);
    // The thread starts last, once the multi handle and the executor are in place.
    worker_->start();
}

// Blocks until the worker has left its loop. Requests still under way are dropped without a call
// to onEnd.
HttpClient::~HttpClient() { worker_->stop(); }

HttpTask HttpClient::stream(HttpRequest request, StreamHandlers handlers) {
    auto state = std::make_shared<HttpTask::State>();
    state->id = worker_->nextId++;
    state->handlers = std::move(handlers);
    state->deliver = deliver_;
    state->worker = worker_;
    state->open = open_;
    ++*open_;
    auto t = std::make_unique<Transfer>();
    t->state = state;
    t->request = std::move(request);
    const Url url = t->request.url;
    const auto limit = t->request.timeout;
    // The lookup is the request's first silence: its time counts within the limit.
    t->lastActivity = Clock::now();
    // The desktop's answer may need a PAC file fetched: looked up off this thread and the worker's.
    lookUpProxy(proxy_, url, limit,
                [worker = std::weak_ptr<Worker>(worker_), raw = t.release()](std::optional<std::string> proxy) {
                    std::unique_ptr<Transfer> transfer(raw);
                    auto w = worker.lock();
                    if (!w) transfer->state->handlers = {};
                    if (!w || transfer->state->cancelRequested) return;
                    // No value means the lookup used up the limit, which is reported like any
                    // other time-out; an empty string means a direct connection.
                    if (!proxy)
                        return Worker::deliverEnd(transfer->state,
                                                  HttpError{HttpError::Kind::timedOut, "The request timed out.", true});
                    transfer->proxy = std::move(*proxy);
                    w->submit(std::move(transfer));
                });
    return HttpTask(state);
}

// Builds the whole reply from the stream. The three handlers share one Collect, which lives until
// they are released; on an error the part received so far is dropped and `done` gets only the
// error.
HttpTask HttpClient::send(HttpRequest request, std::function<void(HttpResult)> done) {
    struct Collect {
        HttpReply reply;
    };
    auto collect = std::make_shared<Collect>();
    StreamHandlers h;
    h.onHead = [collect](const HttpResponse& r) { collect->reply.response = r; };
    h.onData = [collect](std::string bytes) { collect->reply.body += bytes; };
    h.onEnd = [collect, done = std::move(done)](std::optional<HttpError> err) {
        if (err) done(*err);
        else done(std::move(collect->reply));
    };
    return stream(std::move(request), std::move(h));
}

}  // namespace ondrel::platform::net
