#include "platform/net/websocket_client.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ondrel::platform::net
