#include "platform/net/websocket_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <mutex>
#include <thread>

#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/support/loopback_listener.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/proxy_stand_ins.h"
#include "testing/support/temp_dir_fixture.h"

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

// Reads exactly `n` bytes; false when the peer stops first.
bool readExactly(int fd, std::string& into, size_t n) {
    char c;
    for (size_t i = 0; i < n; ++i) {
        if (::read(fd, &c, 1) != 1) return false;
        into += c;
    }
    return true;
}

// What a proxy in these tests speaks: `request` reads the client's opening (recording it) and answers the
// target port on 127.0.0.1 to tunnel to, or nothing after sending its refusal; `accepted` then answers the
// client once the target is connected.
struct ProxyProtocol {
    std::function<std::optional<int>(int client, std::string& record)> request;
    std::function<void(int client)> accepted;
};

ProxyProtocol httpConnect(bool refuse) {
    return {[refuse](int client, std::string& head) -> std::optional<int> {
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
                if (refuse) {
                    const std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
                    (void)::write(client, no.data(), no.size());
                    return std::nullopt;
                }
                // "CONNECT 127.0.0.1:<port> HTTP/1.1"
                return std::stoi(head.substr(head.find(':') + 1));
            },
            [](int client) {
                const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
                (void)::write(client, ok.data(), ok.size());
            }};
}

// SOCKS5 as RFC 1928 and 1929 have it. The record holds the opening bytes as read; `login` is the
// user and password it takes (none: no log-in), `refusal` a reply code to refuse the connect request with.
ProxyProtocol socks5(std::optional<std::string> login, unsigned char refusal = 0) {
    return {[login, refusal](int client, std::string& record) -> std::optional<int> {
                if (!readExactly(client, record, 2) || !readExactly(client, record, uint8_t(record[1]))) return {};
                const char method = login ? 2 : 0;
                const bool offered = record.find(method, 2) != std::string::npos;
                const std::string choice{5, offered ? method : char(0xff)};  // 0xff: no method it takes
                (void)::write(client, choice.data(), choice.size());
                if (!offered) return {};
                if (login) {
                    if (!readExactly(client, record, 2)) return {};  // version, user name length
                    const size_t userAt = record.size();
                    if (!readExactly(client, record, uint8_t(record.back()))) return {};
                    const std::string user = record.substr(userAt);
                    if (!readExactly(client, record, 1)) return {};
                    const size_t passwordAt = record.size();
                    if (!readExactly(client, record, uint8_t(record.back()))) return {};
                    const std::string password = record.substr(passwordAt);
                    const std::string status{1, char(user + ":" + password == *login ? 0 : 1)};
                    (void)::write(client, status.data(), status.size());
                    if (status[1] != 0) return {};
                }
                const size_t head = record.size();
                if (!readExactly(client, record, 4)) return {};
                const unsigned char type = uint8_t(record[head + 3]);
                size_t address = type == 1 ? 4 : type == 4 ? 16 : 0;
                if (type == 3) {
                    if (!readExactly(client, record, 1)) return {};
                    address = uint8_t(record.back());
                }
                if (!readExactly(client, record, address + 2)) return {};
                if (refusal) {
                    const std::string no{5, char(refusal), 0, 1, 0, 0, 0, 0, 0, 0};
                    (void)::write(client, no.data(), no.size());
                    return {};
                }
                return uint8_t(record[record.size() - 2]) * 256 + uint8_t(record.back());
            },
            [](int client) {
                // Bound to a name, to show the client reads a reply of that form whole.
                const std::string ok = std::string{5, 0, 0, 3, 9} + "127.0.0.1" + std::string{0, 80};
                (void)::write(client, ok.data(), ok.size());
            }};
}

// A proxy on loopback that tunnels to 127.0.0.1 (or refuses), written for these tests.
class TunnelingProxy {
public:
    explicit TunnelingProxy(ProxyProtocol protocol = httpConnect(false)) : protocol_(std::move(protocol)) {
        listener_ = ondrel::testing::listenOnLoopback(port_, 4);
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
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://user%40corp:p%3Ass@" + address(); }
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
            std::string record;
            auto port = protocol_.request(client, record);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(record);
            }
            if (!port) {
                ::shutdown(client, SHUT_RDWR);
                continue;
            }
            int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            keep(upstream);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(*port));
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
            protocol_.accepted(client);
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

    ProxyProtocol protocol_;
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
    TunnelingProxy proxy(httpConnect(/*refuse=*/true));
    WebSocketOptions options;
    options.proxy = ProxySettings{};
    options.proxy.https = proxy.url();
    auto client = std::make_unique<WebSocketClient>(*Url::parse("wss://127.0.0.1:9/ws"), recorder.handlers(), options);
    client->connect();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }));
    EXPECT_FALSE(recorder.opened);
    EXPECT_EQ(recorder.closure->code, 0);
    EXPECT_EQ(recorder.closure->error, "the proxy refused the tunnel (407 Proxy Authentication Required)");
    // The proxy records the request once it has answered, so the client may have its answer first.
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return !proxy.requests().empty(); }));
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT 127.0.0.1:9 HTTP/1.1\r\n"));
}

std::string port16(int port) { return {char(port >> 8), char(port & 0xff)}; }

struct SocksCase {
    const char* name;
    const char* scheme;
    std::optional<std::string> login;  // the proxy's, and the client's in the proxy address
    const char* host;                  // the target's host in the WebSocket address
    std::string addressBytes;          // how the connect request names it
};

class WebSocketSocksTest : public WebSocketClientTest, public ::testing::WithParamInterface<SocksCase> {};

// Behind a SOCKS5 proxy (all_proxy), ws and wss tunnel through it, logging in when the address has credentials.
TEST_P(WebSocketSocksTest, TunnelsThroughTheSocksProxy) {
    const SocksCase& c = GetParam();
    TunnelingProxy proxy(socks5(c.login));
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(R"({"through":"socks"})")});
    WebSocketOptions options;
    options.proxy = ProxySettings{};
    options.proxy.all = std::string(c.scheme) + "://" + (c.login ? "us%40er:p%3Aw@" : "") + proxy.address();
    const std::string url = "ws://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/ws?access_token=tok";
    WebSocketClient client(*Url::parse(url), recorder.handlers(), options);
    client.connect();
    client.send({WebSocketMessage::Kind::text, R"({"setup":{}})"});
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.messages.size() == 1 || recorder.closure; }));
    ASSERT_EQ(recorder.messages.size(), 1u) << (recorder.closure ? recorder.closure->error : "");
    EXPECT_EQ(recorder.messages[0].data, R"({"through":"socks"})");
    ASSERT_EQ(proxy.requests().size(), 1u);
    std::string expected = c.login ? std::string("\x05\x01\x02\x01\x05", 5) + "us@er" + "\x03" + "p:w"
                                   : std::string("\x05\x01\x00", 3);
    expected += std::string("\x05\x01\x00", 3) + c.addressBytes + port16(server.port());
    EXPECT_EQ(proxy.requests()[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, WebSocketSocksTest,
    ::testing::Values(SocksCase{"AddressLiteral", "socks5", std::nullopt, "127.0.0.1", std::string("\x01\x7f\x00\x00\x01", 5)},
                      SocksCase{"NameForTheProxy", "socks5h", std::nullopt, "localhost", "\x03\x09localhost"},
                      SocksCase{"WithLogIn", "socks", "us@er:p:w", "127.0.0.1", std::string("\x01\x7f\x00\x00\x01", 5)}),
    [](const auto& info) { return std::string(info.param.name); });

struct SocksRefusalCase {
    const char* name;
    ProxyProtocol (*protocol)();
    const char* proxyLogin;  // in the proxy address
    const char* error;
};

class WebSocketSocksRefusalTest : public WebSocketClientTest, public ::testing::WithParamInterface<SocksRefusalCase> {};

TEST_P(WebSocketSocksRefusalTest, FailsTheConnectionWithTheReason) {
    const SocksRefusalCase& c = GetParam();
    TunnelingProxy proxy(c.protocol());
    WebSocketOptions options;
    options.proxy = ProxySettings{};
    options.proxy.all = std::string("socks5h://") + c.proxyLogin + proxy.address();
    WebSocketClient client(*Url::parse("wss://127.0.0.1:9/ws"), recorder.handlers(), options);
    client.connect();
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }));
    EXPECT_FALSE(recorder.opened);
    EXPECT_EQ(recorder.closure->error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, WebSocketSocksRefusalTest,
    ::testing::Values(
        SocksRefusalCase{"ConnectRefused", [] { return socks5(std::nullopt, 5); }, "",
                         "the SOCKS proxy refused the tunnel (connection refused)"},
        SocksRefusalCase{"WrongPassword", [] { return socks5("us@er:right"); }, "us%40er:wrong@",
                         "the SOCKS proxy refused the user name or password"},
        SocksRefusalCase{"LogInWanted", [] { return socks5("us@er:right"); }, "",
                         "the SOCKS proxy asks for a log-in"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a check running in a process of its own found wrong, told on its standard error; its exit code.
struct ChildExpectations {
    int failures = 0;
    void operator()(bool ok, const std::string& what) {
        if (ok) return;
        std::fprintf(stderr, "failed: %s\n", what.c_str());
        ++failures;
    }
    int exitCode() const { return failures == 0 ? 0 : 1; }
};

// With nothing in the environment and the desktop set to configure proxies automatically, a request and a
// WebSocket both go through the proxy that the PAC file names for their host, each looked up off the main
// thread. libproxy looks at the desktop once per process, so this runs in a process of its own.
TEST_F(WebSocketClientTest, HttpAndWebSocketTakeTheProxyThatAPacFileNames) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ondrel::testing::ScopedTempDirs dirs;
    ondrel::testing::AnsweringProxy httpProxy;
    TunnelingProxy tunnel;
    const auto pac = dirs.tmp() / "proxy.pac";
    std::ofstream(pac) << "function FindProxyForURL(url, host) {\n"
                          "  if (host == \"api.service.example\") return \"PROXY 127.0.0.1:" << httpProxy.port() << "\";\n"
                          "  if (host == \"live.service.example\") return \"PROXY " << tunnel.address() << "\";\n"
                          "  return \"DIRECT\";\n}\n";
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(R"({"through":"pac"})")});
    auto check = [&]() -> int {
        ondrel::testing::useGnomeProxySettings(dirs.configHome(),
                                               "[system/proxy]\nmode='auto'\nautoconfig-url='file://" + pac.string() + "'\n");
        ChildExpectations expect;

        const auto main = std::this_thread::get_id();
        // Written on the thread that answers, read here.
        std::atomic<std::thread::id> lookedUpOn{};
        lookUpProxy(ProxySettings::fromDesktop(), *Url::parse("https://api.service.example/"), std::chrono::seconds(5),
                    [&](std::optional<std::string>) { lookedUpOn = std::this_thread::get_id(); });
        expect(ondrel::testing::runUntil([&] { return lookedUpOn.load() != std::thread::id(); }) && lookedUpOn.load() != main,
               "the desktop's answer is looked up off the calling thread");

        HttpClient http{[](std::function<void()> fn) { runtime::RunLoop::main().post(std::move(fn)); }};
        std::optional<HttpResult> result;
        HttpRequest request;
        request.url = *Url::parse("http://api.service.example:9/v1/models");
        http.send(request, [&](HttpResult r) { result = std::move(r); });
        expect(ondrel::testing::runUntil([&] { return result.has_value(); }), "the request ends");
        const auto* reply = result ? std::get_if<HttpReply>(&*result) : nullptr;
        expect(reply && reply->body == "proxied", "the request is answered by the proxy");
        expect(httpProxy.requestLines() ==
                   std::vector<std::string>{"GET http://api.service.example:9/v1/models HTTP/1.1"},
               "the proxy saw the request");

        WebSocketClient live(*Url::parse("ws://live.service.example:" + std::to_string(server.port()) +
                                         "/ws?access_token=tok"),
                             recorder.handlers());
        live.connect();
        live.send({WebSocketMessage::Kind::text, R"({"setup":{}})"});
        expect(ondrel::testing::runUntil([&] { return recorder.messages.size() == 1 || recorder.closure; }),
               "the WebSocket answers");
        expect(recorder.messages.size() == 1 && recorder.messages[0].data == R"({"through":"pac"})",
               "the WebSocket reached the server" + (recorder.closure ? ": " + recorder.closure->error : ""));
        const auto tunnels = tunnel.requests();
        expect(tunnels.size() == 1 && tunnels[0].starts_with("CONNECT live.service.example:" +
                                                              std::to_string(server.port()) + " HTTP/1.1\r\n"),
               "the WebSocket tunnelled through the PAC file's proxy");
        return expect.exitCode();
    };
    EXPECT_EXIT(std::exit(check()), ::testing::ExitedWithCode(0), "");
}

// With automatic configuration every lookup reads the PAC file afresh, within its own connection's limit: an
// edited file counts at once, and one that does not come ends each request and WebSocket at its own limit
// on the main loop's clock. libproxy looks at the desktop once per process: a process of its own.
TEST_F(WebSocketClientTest, EveryPacLookupReadsTheFileAfreshWithinItsOwnLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [&]() -> int {
        ondrel::testing::ScopedTempDirs dirs;
        ondrel::testing::AnsweringProxy first, second;
        ondrel::testing::PacServer pac(
            ondrel::testing::pacSending("api.service.example", "127.0.0.1:" + std::to_string(first.port())));
        ondrel::testing::useGnomeProxySettings(dirs.configHome(),
                                               "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac.url() + "'\n");
        ChildExpectations expect;
        HttpClient http{[](std::function<void()> fn) { runtime::RunLoop::main().post(std::move(fn)); }};
        auto send = [&](std::chrono::milliseconds limit) {
            auto result = std::make_shared<std::optional<HttpResult>>();
            HttpRequest request;
            request.url = *Url::parse("http://api.service.example:9/v1/models");
            request.timeout = limit;
            http.send(request, [result](HttpResult r) { *result = std::move(r); });
            return result;
        };
        auto body = [](const std::optional<HttpResult>& r) {
            const auto* reply = r ? std::get_if<HttpReply>(&*r) : nullptr;
            return reply ? reply->body : std::string("(none)");
        };

        pac.hold();
        auto patient = send(60s);
        expect(ondrel::testing::runUntil([&] { return pac.held() == 1; }), "the PAC file is asked for");
        // Each limit runs on the main loop's clock.
        auto hasty = send(300ms);
        advance(299ms);
        expect(!hasty->has_value(), "a later request waits up to its own limit");
        advance(1ms);
        expect(ondrel::testing::runUntil([&] { return hasty->has_value(); }), "and ends by it");
        const auto* error = hasty->has_value() ? std::get_if<HttpError>(&**hasty) : nullptr;
        expect(error && error->kind == HttpError::Kind::timedOut && error->transient, "it timed out");
        WebSocketOptions options;
        options.connectTimeout = 300ms;
        WebSocketClient live(*Url::parse("ws://live.service.example:9/ws"), recorder.handlers(), options);
        live.connect();
        advance(300ms);
        expect(ondrel::testing::runUntil([&] { return recorder.closure.has_value(); }) &&
                   recorder.closure->error == "The proxy lookup timed out.",
               "a WebSocket ends by its connect limit");
        expect(!patient->has_value(), "the first request still waits");
        pac.release();
        expect(ondrel::testing::runUntil([&] { return patient->has_value(); }) && body(*patient) == "proxied" &&
                   first.requestLines().size() == 1,
               "the waiting request goes on through the PAC file's proxy once the file comes");

        pac.serve(ondrel::testing::pacSending("api.service.example", "127.0.0.1:" + std::to_string(second.port())));
        auto edited = send(5s);
        expect(ondrel::testing::runUntil([&] { return edited->has_value(); }) && body(*edited) == "proxied" &&
                   second.requestLines().size() == 1,
               "the edited PAC file's proxy answers");
        return expect.exitCode();
    };
    EXPECT_EXIT(std::exit(check()), ::testing::ExitedWithCode(0), "");
}

// This process's threads, and the processes it started that still run (their own children included).
int threadCount() {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

int descendantCount(pid_t of = ::getpid()) {
    int count = 0;
    for (pid_t child : childrenOf(of)) count += 1 + descendantCount(child);
    return count;
}

// However many lookups are made while the PAC file's server takes the request and never answers, one lookup
// waits for it, with one settings helper; every other lookup answers nothing by its own limit, on the main
// loop's clock. Once the server answers, lookups follow the file again, and the waiting thread and helper
// are gone. libproxy looks at the desktop once per process: a process of its own.
TEST_F(WebSocketClientTest, ASilentPacServerHoldsOneLookupAndOneHelperWhateverTheRequests) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [&]() -> int {
        ondrel::testing::ScopedTempDirs dirs;
        ondrel::testing::AnsweringProxy first;
        ondrel::testing::PacServer pac(
            ondrel::testing::pacSending("api.service.example", "127.0.0.1:" + std::to_string(first.port())));
        ondrel::testing::useGnomeProxySettings(dirs.configHome(),
                                               "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac.url() + "'\n");
        ChildExpectations expect;
        using Answer = std::optional<std::optional<std::string>>;
        auto lookUp = [](std::chrono::milliseconds limit) {
            auto answer = std::make_shared<Answer>();
            lookUpProxy(ProxySettings::fromDesktop(), *Url::parse("https://api.service.example/"), limit,
                        [answer](std::optional<std::string> proxy) {
                            runtime::RunLoop::main().post([answer, proxy] { *answer = proxy; });
                        });
            return answer;
        };
        const std::string viaPac = "http://127.0.0.1:" + std::to_string(first.port());

        auto warm = lookUp(60s);
        expect(ondrel::testing::runUntil([&] { return warm->has_value(); }) && **warm == viaPac,
               "a lookup answers the PAC file's proxy");
        expect(ondrel::testing::runUntil([&] { return descendantCount() == 0; }), "its settings helper ends with it");
        const int settled = threadCount();

        pac.hold();
        std::vector<std::shared_ptr<Answer>> hasty, patient;
        for (int i = 0; i < 10; ++i) {
            hasty.push_back(lookUp(200ms));
            patient.push_back(lookUp(2s));
        }
        auto answered = [](const std::vector<std::shared_ptr<Answer>>& all) {
            return std::all_of(all.begin(), all.end(), [](const auto& a) { return a->has_value() && !**a; });
        };
        auto untouched = [](const std::vector<std::shared_ptr<Answer>>& all) {
            return std::none_of(all.begin(), all.end(), [](const auto& a) { return a->has_value(); });
        };
        expect(ondrel::testing::runUntil([&] { return pac.held() == 1; }), "the PAC file is asked for");
        advance(199ms);
        expect(untouched(hasty) && untouched(patient), "no lookup answers before its limit");
        advance(1ms);
        expect(answered(hasty) && untouched(patient), "the short lookups answer nothing at their limit");
        advance(1800ms);
        expect(answered(patient), "the long ones at theirs");
        expect(pac.held() == 1, "one lookup waits for the PAC file");
        expect(threadCount() <= settled + 1, "one thread waits for it");
        expect(childrenOf(::getpid()).size() <= 1, "with one settings helper");

        pac.release();
        auto after = lookUp(60s);
        expect(ondrel::testing::runUntil([&] { return after->has_value(); }) && **after == viaPac,
               "once the server answers, lookups follow the PAC file again");
        expect(ondrel::testing::runUntil([&] { return threadCount() <= settled && descendantCount() == 0; }),
               "and no lookup thread or helper is left");
        return expect.exitCode();
    };
    EXPECT_EXIT(std::exit(check()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ondrel::platform::net
