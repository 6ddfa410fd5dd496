/*
 * Runs the HTTP client, the TCP probe and the awaitable fetch against local servers. In the client
 * tests, replies are queued in an Inbox and run only while the test thread is inside runUntil, so
 * handlers write to plain locals without locks. A typical test scripts the server's reply, sends,
 * pumps the inbox until its condition holds, then checks the result and sometimes what the server
 * saw. The fetch tests use a main loop fixture in place of the inbox.
 */
#include "platform/net/http_client.h"
#include "platform/net/tcp_probe.h"
#include "testing/ai_service/ai_service.h"
#include "testing/support/closed_port.h"
#include "testing/support/untrusted_tls_server.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace ondrel::platform::net {
namespace {

using namespace std::chrono_literals;
using testing::AIServiceStandIn;
using testing::closedPort;
using testing::ScriptedReply;

// Delivers on the test thread, like the main run loop does.
class Inbox {
public:
    // The returned function keeps a pointer to this Inbox, so the Inbox must outlive whatever
    // posts through it. The mutex lets other threads post while the test thread is pumping.
    Executor executor() {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(fn));
            cv_.notify_all();
        };
    }
    // Runs queued callbacks one at a time and checks `done` again before each, so callbacks left
    // over when it turns true stay queued for the next call. The limit is checked only between
    // callbacks: one that blocks is not interrupted.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::unique_lock lock(mutex_);
            // Short waits: some conditions change on other threads without posting anything.
            if (!cv_.wait_for(lock, 5ms, [&] { return !work_.empty(); })) continue;
            auto fn = std::move(work_.front());
            work_.pop_front();
            // Unlocked before the call because the callback may post again, and the executor takes
            // this same non-recursive mutex.
            lock.unlock();
            fn();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
};

// Members are destroyed in reverse order, so the client goes first, while the inbox it posts to
// and the server it talks to still exist. Keep the client declared last.
class HttpClientTest : public ::testing::Test {
protected:
    HttpRequest request(const std::string& path, const std::string& method = "GET") {
        HttpRequest r;
        r.method = method;
        r.url = *Url::parse(server.url(path));
        r.timeout = 5s;
        return r;
    }

    AIServiceStandIn server;
    Inbox inbox;
    // Default proxy settings are passed so that the desktop's own, which the constructor would
    // otherwise read, play no part.
    HttpClient client{inbox.executor(), ProxySettings{}};
};

TEST_F(HttpClientTest, PostsBodyAndHeadersAndReturnsTheReply) {
    server.enqueue("POST", "/v1/echo", ScriptedReply::json(201, R"({"ok":true})").withHeader("Retry-After", "7"));
    auto r = request("/v1/echo", "POST");
    r.body = R"({"x":1})";
    r.setHeader("Content-Type", "application/json");
    r.setHeader("Authorization", "Bearer k");
    std::optional<HttpResult> result;
    client.send(r, [&](HttpResult res) { result = std::move(res); });
    ASSERT_TRUE(inbox.runUntil([&] { return result.has_value(); }));
    auto* reply = std::get_if<HttpReply>(&*result);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->response.status, 201);
    // The header was scripted as "Retry-After"; asking in lower case also checks that lookup
    // ignores case.
    EXPECT_EQ(reply->response.header("retry-after"), "7");
    EXPECT_EQ(reply->body, R"({"ok":true})");
    auto seen = server.lastRequest();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->body, R"({"x":1})");
    EXPECT_EQ(seen->header("Authorization"), "Bearer k");
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    // libcurl can add "Expect: 100-continue" to a POST on its own; the request must arrive without
    // it.
    EXPECT_FALSE(seen->header("Expect"));
}

TEST_F(HttpClientTest, StreamsHeadThenChunksInOrder) {
    ScriptedReply reply = ScriptedReply::sse({"1", "2", "3"}, 20ms);
    server.enqueue("POST", "/v1/audio/speech", reply);
    std::vector<std::string> events;
    bool ended = false;
    std::optional<HttpError> error;
    StreamHandlers h;
    h.onHead = [&](const HttpResponse& head) {
        events.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or(""));
    };
    h.onData = [&](std::string bytes) { events.push_back(bytes); };
    h.onEnd = [&](std::optional<HttpError> e) {
        ended = true;
        error = e;
    };
    client.stream(request("/v1/audio/speech", "POST"), h);
    ASSERT_TRUE(inbox.runUntil([&] { return ended; }));
    EXPECT_FALSE(error);
    // How the body is cut into pieces depends on timing, so three events may arrive as one piece
    // or several. Only the head's place at the front and the joined bytes are fixed, hence at
    // least two entries and not exactly four.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "head 200 text/event-stream");
    std::string body;
    for (size_t i = 1; i < events.size(); ++i) body += events[i];
    EXPECT_EQ(body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST_F(HttpClientTest, CancelClosesTheConnectionAndEndsOnceAsCancelled) {
    ScriptedReply reply = ScriptedReply::sse({"first"});
    // The reply stays open after "first", so the stream cannot finish by itself and the end must
    // come from cancel().
    reply.hangAfterBody = true;
    server.enqueue("POST", "/v1/audio/speech", reply);
    int ends = 0;
    std::optional<HttpError> error;
    std::string body;
    StreamHandlers h;
    h.onData = [&](std::string b) { body += b; };
    h.onEnd = [&](std::optional<HttpError> e) {
        ends++;
        error = e;
    };
    HttpTask task = client.stream(request("/v1/audio/speech", "POST"), h);
    ASSERT_TRUE(inbox.runUntil([&] { return !body.empty(); }));
    task.cancel();
    // The second call checks that cancelling again does not report a second end.
    task.cancel();
    // The end arrives through the inbox while the server notices the closed connection on its own,
    // in either order, so both are awaited before counting.
    ASSERT_TRUE(inbox.runUntil([&] { return ends > 0 && server.abandonedReplies() == 1; }));
    EXPECT_EQ(ends, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HttpError::Kind::cancelled);
}

TEST_F(HttpClientTest, SilenceLongerThanTheTimeoutFailsAsTimedOut) {
    ScriptedReply hang;
    hang.hangBeforeHead = true;
    server.enqueue("GET", "/v1/models", hang);
    auto r = request("/v1/models");
    // Far below the 5 s that runUntil waits, so the request's own timeout is what ends it.
    r.timeout = 150ms;
    std::optional<HttpResult> result;
    client.send(r, [&](HttpResult res) { result = std::move(res); });
    ASSERT_TRUE(inbox.runUntil([&] { return result.has_value(); }));
    auto* err = std::get_if<HttpError>(&*result);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind, HttpError::Kind::timedOut);
    EXPECT_TRUE(err->transient);
    EXPECT_TRUE(inbox.runUntil([&] { return server.abandonedReplies() == 1; }));
}

// Whether a failure may pass by itself follows curl's own reason: a refused connection or a peer that hangs
// up may, an untrusted certificate or an address of another scheme never does.
TEST_F(HttpClientTest, FailuresAreTransientByTheirCause) {
    // One server covers three cases: plain HTTP sent to its TLS port is hung up on, HTTPS meets
    // its untrusted certificate, and the ftp address merely borrows its port number.
    testing::UntrustedTlsServer tls;
    struct Case {
        std::string name, url;
        HttpError::Kind kind;
        bool transient;
    };
    const std::vector<Case> cases{
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1/models", HttpError::Kind::cannotConnect,
         true},
        {"hung up without a reply", "http://127.0.0.1:" + std::to_string(tls.port()) + "/v1/models",
         HttpError::Kind::network, true},
        {"untrusted certificate", tls.url() + "/v1/models", HttpError::Kind::network, false},
        {"another scheme", "ftp://127.0.0.1:" + std::to_string(tls.port()) + "/v1/models", HttpError::Kind::network,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r;
        r.url = *Url::parse(c.url);
        std::optional<HttpResult> result;
        client.send(r, [&](HttpResult res) { result = std::move(res); });
        ASSERT_TRUE(inbox.runUntil([&] { return result.has_value(); }));
        auto* err = std::get_if<HttpError>(&*result);
        ASSERT_NE(err, nullptr);
        // The description is printed on failure, since the kind alone does not tell which curl
        // error occurred.
        EXPECT_EQ(err->kind, c.kind) << err->description;
        EXPECT_EQ(err->transient, c.transient) << err->description;
    }
}

TEST_F(HttpClientTest, SideBySideRequestsAllComplete) {
    int done = 0;
    // The eight handlers share one plain counter; this works because they run one after another on
    // the test thread inside runUntil.
    for (int i = 0; i < 8; ++i) client.send(request("/v1/models"), [&](HttpResult) { done++; });
    ASSERT_TRUE(inbox.runUntil([&] { return done == 8; }));
    EXPECT_EQ(server.requestCount(), 8u);
}

TEST(TcpProbe, ReportsListeningAndClosedPorts) {
    AIServiceStandIn server;
    EXPECT_EQ(probeTcp("127.0.0.1", server.port(), 300ms).outcome, TcpProbeResult::Outcome::ready);
    auto closed = probeTcp("127.0.0.1", closedPort(), 300ms);
    EXPECT_EQ(closed.outcome, TcpProbeResult::Outcome::failed);
    // Port 0 and 70000, which is above the 16-bit maximum of 65535, must come back as failed and
    // not as a timeout.
    EXPECT_EQ(probeTcp("127.0.0.1", 0, 300ms).outcome, TcpProbeResult::Outcome::failed);
    EXPECT_EQ(probeTcp("127.0.0.1", 70000, 300ms).outcome, TcpProbeResult::Outcome::failed);
}

// A name lookup that hangs (a ".local" host) is inside the probe's time limit.
TEST(TcpProbe, TheLimitCoversNameLookup) {
    AIServiceStandIn server;
    auto release = std::make_shared<std::promise<void>>();
    // A shared_future can be copied, which std::function requires of the lambda that captures it;
    // a plain future could not be.
    std::shared_future<void> released = release->get_future().share();
    setNameLookupForTesting([released](const char*, const char* service, const addrinfo* hints, addrinfo** out) {
        released.wait_for(5s);  // far past the limit; the test releases it once the probe has answered
        return ::getaddrinfo("127.0.0.1", service, hints, out);
    });
    auto result = probeTcp("meeting-room.local", server.port(), 100ms);
    // Lets the blocked lookup return now instead of sitting out its 5 s.
    release->set_value();
    setNameLookupForTesting(nullptr);
    EXPECT_EQ(result.outcome, TcpProbeResult::Outcome::timedOut);
    EXPECT_EQ(result.reason, "timeout");
    // With the hook removed, a normal probe must work again after one that timed out.
    EXPECT_EQ(probeTcp("127.0.0.1", server.port(), 300ms).outcome, TcpProbeResult::Outcome::ready);
}

}  // namespace
}  // namespace ondrel::platform::net

#include "platform/net/http_awaitables.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::net {
namespace {

// Nothing is scripted here, so the reply is the one the server gives to /v1/models by default.
TEST(Fetch, ResumesOnTheMainLoopWithTheReply) {
    testing::ScopedMainLoop mainLoop;
    AIServiceStandIn server;
    HttpRequest r;
    r.url = *Url::parse(server.url("/v1/models"));
    auto result = testing::runTask(fetch(r));
    ASSERT_TRUE(result);
    auto* reply = std::get_if<HttpReply>(&*result);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->response.status, 200);
    EXPECT_NE(reply->body.find("stand-in-text"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::platform::net

namespace ondrel::platform::net {
namespace {

// Cancelling the task that waits for a reply stops the request at once (a meeting stopped mid-connect).
TEST(Fetch, EndsAtOnceWhenItsTaskIsCancelled) {
    testing::ScopedMainLoop mainLoop;
    AIServiceStandIn server;
    ScriptedReply hang;
    hang.hangBeforeHead = true;
    server.enqueue("GET", "/v1/models", hang);
    HttpRequest r;
    r.url = *Url::parse(server.url("/v1/models"));
    // Long enough that the request does not time out by itself during the test, which would give
    // timedOut instead of cancelled.
    r.timeout = 60s;
    std::optional<HttpResult> result;
    auto handle = runtime::spawn([&]() -> runtime::Task<void> { result = co_await fetch(r); });
    // Waits until the server has the request, so the cancel hits one that is in flight and not one
    // still to be sent.
    ASSERT_TRUE(testing::runUntil([&] { return server.requestCount() == 1; }));
    handle.cancel();
    ASSERT_TRUE(testing::runUntil([&] { return handle.isDone(); }));
    // A value here shows that the coroutine was resumed: cancellation comes back from fetch as an
    // ordinary HttpError and does not abandon the coroutine at its co_await.
    ASSERT_TRUE(result);
    auto* err = std::get_if<HttpError>(&*result);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind, HttpError::Kind::cancelled);
}

}  // namespace
}  // namespace ondrel::platform::net
