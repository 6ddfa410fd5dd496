#include "platform/net/websocket_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::net {
namespace {

using ondrel::testing::GeminiLiveStandIn;
using ondrel::testing::LiveConnection;
using ondrel::testing::LiveScript;
using ondrel::testing::LiveStep;

struct Recorder {
    bool opened = false;
    std::vector<WebSocketMessage> messages;
    std::optional<WebSocketClosure> closure;
    int closes = 0;

    WebSocketHandlers handlers() {
        return {[this] { opened = true; }, [this](WebSocketMessage m) { messages.push_back(std::move(m)); },
                [this](const WebSocketClosure& c) {
                    closure = c;
                    ++closes;
                }};
    }
};

// An HTTP proxy on loopback that tunnels CONNECT requests (or refuses them), written for these tests.
class TunnelingProxy {
public:
    explicit TunnelingProxy(bool refuse = false) : refuse_(refuse) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        server_ = std::thread([this] { serve(); });
    }
    ~TunnelingProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        shutdownAll();
        server_.join();
        shutdownAll();
        for (auto& t : pumps_) t.join();
        for (int fd : open_) ::close(fd);
        ::close(listener_);
    }
    std::string url() const { return "http://user%40corp:p%3Ass@127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void shutdownAll() {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    void keep(int fd) {
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
    }
    void serve() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            keep(client);
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(head);
            }
            if (refuse_) {
                const std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
                (void)::write(client, no.data(), no.size());
                ::shutdown(client, SHUT_RDWR);
                continue;
            }
            // "CONNECT 127.0.0.1:<port> HTTP/1.1"
            auto colon = head.find(':');
            int port = std::stoi(head.substr(colon + 1));
            int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            keep(upstream);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            (void)::write(client, ok.data(), ok.size());
            pumps_.emplace_back([client, upstream] { pump(client, upstream); });
            pumps_.emplace_back([client, upstream] { pump(upstream, client); });
        }
    }
    static void pump(int from, int to) {
        char buffer[16384];
        ssize_t n;
        while ((n = ::read(from, buffer, sizeof buffer)) > 0)
            if (::write(to, buffer, static_cast<size_t>(n)) != n) break;
        ::shutdown(to, SHUT_WR);
    }

    bool refuse_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::thread server_;
    std::vector<std::thread> pumps_;  // the serving thread's until it is joined
};

class WebSocketClientTest : public ondrel::testing::MainLoopTest {
protected:
    GeminiLiveStandIn server{"tok"};
    Recorder recorder;

    std::unique_ptr<WebSocketClient> open(const std::string& query = "?access_token=tok",
                                          WebSocketOptions options = {}) {
        auto client =
            std::make_unique<WebSocketClient>(*Url::parse(server.url("/ws") + query), recorder.handlers(), options);
        client->connect();
        return client;
    }
};

TEST_F(WebSocketClientTest, SendsQueuedFramesAfterHandshakeAndReceivesTextAndBinary) {
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(R"({"a":1})"), LiveStep::binary(R"({"b":2})")});
    auto client = open();
    // Sent before the handshake is done: it waits and goes out first.
    client->send({WebSocketMessage::Kind::text, R"({"setup":{}})"});
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.messages.size() == 2; }));
    EXPECT_TRUE(recorder.opened);
    EXPECT_EQ(recorder.messages[0].kind, WebSocketMessage::Kind::text);
    EXPECT_EQ(recorder.messages[0].data, R"({"a":1})");
    EXPECT_EQ(recorder.messages[1].kind, WebSocketMessage::Kind::binary);
    EXPECT_EQ(recorder.messages[1].data, R"({"b":2})");
    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].target, "/ws?access_token=tok");
    EXPECT_EQ(connections[0].setup, R"({"setup":{}})");
}

struct EndCase {
    const char* name;
    LiveScript script;
    int code;
    std::string reason;
};

class WebSocketEndTest : public WebSocketClientTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WebSocketEndTest, ReportsHowThePeerEnded) {
    server.enqueue(GetParam().script);
    auto client = open();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }));
    EXPECT_TRUE(recorder.opened);
    EXPECT_EQ(recorder.closure->code, GetParam().code);
    EXPECT_EQ(recorder.closure->reason, GetParam().reason);
    runUntilIdle();
    EXPECT_EQ(recorder.closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WebSocketEndTest,
    ::testing::Values(EndCase{"closeFrame", {LiveStep::close(4001, "bye now")}, 4001, "bye now"},
                      EndCase{"normalClose", {LiveStep::close(1000)}, 1000, ""},
                      EndCase{"dropped", {LiveStep::drop()}, 1006, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketClientTest, RefusedHandshakeFailsWithoutOpening) {
    auto client = open("?access_token=wrong");
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }));
    EXPECT_FALSE(recorder.opened);
    EXPECT_EQ(recorder.closure->code, 0);
    EXPECT_FALSE(recorder.closure->error.empty());
    EXPECT_EQ(server.rejected(), 1);
}

TEST_F(WebSocketClientTest, CloseSendsCodeAndSilencesHandlers) {
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text("{}"), LiveStep::text("{}")});
    auto client = open();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.opened; }));
    client->send({WebSocketMessage::Kind::text, R"({"setup":1})"});
    ASSERT_TRUE(server.waitFor([](const auto& c) { return !c.empty() && c[0].setup; }));
    client->close(1000);
    ASSERT_TRUE(server.waitFor([](const auto& c) { return c[0].ended; }));
    runUntilIdle();
    EXPECT_EQ(server.connections()[0].clientCloseCode, 1000);
    EXPECT_FALSE(recorder.closure.has_value());
}

// The frames in flight must stay readable until their writes end: dropping the client frees the queue
// while a large masked frame is still being copied out piece by piece (the address sanitizer job sees it).
TEST_F(WebSocketClientTest, DroppedWhileLargeFramesAreWrittenTheirBytesStayValid) {
    auto client = open();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.opened; }));
    for (int i = 0; i < 16; ++i) client->send({WebSocketMessage::Kind::text, std::string(256 * 1024, 'a' + i % 26)});
    ASSERT_TRUE(server.waitFor([](const auto& c) { return !c.empty() && c[0].texts.size() >= 1; }));
    client.reset();
    ASSERT_TRUE(server.waitFor([](const auto& c) { return c[0].ended; }, std::chrono::seconds(30)));
    auto connections = server.connections();
    for (const auto& text : connections[0].texts) {
        ASSERT_EQ(text.size(), 256u * 1024);
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
}

TEST_F(WebSocketClientTest, MessageOverTheLimitEndsTheConnection) {
    server.enqueue({LiveStep::text(std::string(2000, ' ') + "{}"), LiveStep::text("{}")});
    WebSocketOptions options;
    options.maxMessageSize = 1000;
    auto client = open("?access_token=tok", options);
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }));
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_FALSE(recorder.closure->error.empty());
}

TEST_F(WebSocketClientTest, UnreachablePortFails) {
    int port;
    {
        GeminiLiveStandIn gone;
        port = gone.port();
    }
    WebSocketClient client(*Url::parse("ws://127.0.0.1:" + std::to_string(port) + "/x"), recorder.handlers());
    client.connect();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }));
    EXPECT_EQ(recorder.closure->code, 0);
    EXPECT_FALSE(recorder.opened);
}

// Behind a proxy, ws goes through it as HTTP CONNECT, with the proxy's credentials; no_proxy hosts go direct.
TEST_F(WebSocketClientTest, TunnelsThroughTheHttpProxy) {
    TunnelingProxy proxy;
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(R"({"through":"proxy"})")});
    WebSocketOptions options;
    options.proxy = ProxySettings{};
    options.proxy.http = proxy.url();
    auto client = open("?access_token=tok", options);
    client->send({WebSocketMessage::Kind::text, R"({"setup":{}})"});
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.messages.size() == 1; }));
    EXPECT_EQ(recorder.messages[0].data, R"({"through":"proxy"})");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(requests[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                               "\r\nProxy-Authorization: Basic dXNlckBjb3JwOnA6c3M=\r\n\r\n");  // user@corp:p:ss

    Recorder direct;
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text("{}")});
    options.proxy.noProxy = {"127.0.0.1"};
    WebSocketClient bypassing(*Url::parse(server.url("/ws?access_token=tok")), direct.handlers(), options);
    bypassing.connect();
    bypassing.send({WebSocketMessage::Kind::text, R"({"setup":{}})"});
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return direct.messages.size() == 1; }));
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(WebSocketClientTest, AProxyThatRefusesTheTunnelFailsTheConnection) {
    TunnelingProxy proxy(/*refuse=*/true);
    WebSocketOptions options;
    options.proxy = ProxySettings{};
    options.proxy.https = proxy.url();
    auto client = std::make_unique<WebSocketClient>(*Url::parse("wss://127.0.0.1:9/ws"), recorder.handlers(), options);
    client->connect();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }));
    EXPECT_FALSE(recorder.opened);
    EXPECT_EQ(recorder.closure->code, 0);
    EXPECT_EQ(recorder.closure->error, "the proxy refused the tunnel (407 Proxy Authentication Required)");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT 127.0.0.1:9 HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace ondrel::platform::net
