#include "app/relay/gemini_live_leg.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/relay/gemini_live_messages.h"
#include "app/relay/relay_errors.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "app/settings/debug_log.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::GeminiLiveStandIn;
using ondrel::testing::LiveConnection;
using ondrel::testing::LiveStep;
namespace live = ondrel::testing::live;
using Conns = std::vector<LiveConnection>;
using ondrel::testing::LiveScript;

// GoogleTest builds a new fixture object for each test, so the server, the recorders and the log
// path start afresh every time.
class LegTest : public ondrel::testing::MainLoopTest {
protected:
    ondrel::testing::ScopedTempDirs dirs;
    LegTest() { setDebugLogPathOverride((dirs.tmp() / "debug.log").string()); }
    // This body runs before the members are destroyed, so the path override is gone before dirs
    // is.
    ~LegTest() override { setDebugLogPathOverride(std::nullopt); }
    // The token holds /, + and =, which must be escaped in a query value. make() puts the same
    // string into the plan.
    GeminiLiveStandIn server{"tok/+="};
    std::shared_ptr<GeminiLiveLeg> leg;
    std::vector<std::string> logs, lost, captions;
    std::vector<std::tuple<GeminiLiveLeg::TextKind, std::string, bool>> texts;
    std::vector<std::vector<float>> audio;
    int turns = 0;
    // Outcome of the latest attempt: connected turns true when connect() returns, connectError
    // keeps whatever it threw. make() resets both.
    bool connected = false;
    std::exception_ptr connectError;
    platform::runtime::TaskHandle connecting;

    // Replaces the leg and wires every hook to a recorder. Only the connect outcome is reset:
    // logs, lost, texts, audio, captions and turns keep what an earlier leg of the same test left
    // there.
    void make(bool captionMode = false, bool wantsAudio = true,
              std::optional<platform::runtime::Date> expiresAt = std::nullopt) {
        GeminiLiveLeg::Plan plan;
        plan.leg = GeminiLiveLeg::Leg::remoteToUser;
        // The address already has a query, so the token has to be joined to it rather than start
        // one.
        plan.wsURL = *platform::net::Url::parse(server.url("/ws/live?key=1"));
        plan.model = "live-1";
        plan.targetLanguageCode = "zh-Hans";
        plan.ephemeralToken = "tok/+=";
        plan.expiresAt = expiresAt;
        plan.wantsAudio = wantsAudio;
        plan.captions = captionMode;
        leg = GeminiLiveLeg::make(plan);
        connected = false;
        connectError = nullptr;
        leg->onLog = [this](const std::string& m) { logs.push_back(m); };
        leg->onLost = [this](const std::string& r) { lost.push_back(r); };
        leg->onTranscript = [this](GeminiLiveLeg::TextKind k, const std::string& t, bool f) { texts.emplace_back(k, t, f); };
        leg->onAudio = [this](std::vector<float> s) { audio.push_back(std::move(s)); };
        leg->onTurnComplete = [this] { ++turns; };
        leg->onCaption = [this](bool final, const std::string& t) { captions.push_back((final ? "F:" : "I:") + t); };
    }

    // Starts connect() as a task of its own and lets the loop run until it is idle. A connect that
    // needs neither the network nor time is therefore done when this returns; any other is still
    // pending.
    void startConnect() {
        connecting = platform::runtime::spawn([this]() -> platform::runtime::Task<void> {
            try {
                co_await leg->connect();
                connected = true;
            } catch (...) {
                // Everything is caught, so that GeminiError and CancellationError alike are kept
                // and a test can later ask for the type it expects.
                connectError = std::current_exception();
            }
        });
        runUntilIdle();
    }

    // Connects and expects success. The return type must be void, because ASSERT_TRUE leaves the
    // function with a plain return.
    void connectOK() {
        startConnect();
        ASSERT_TRUE(ondrel::testing::runUntil([&] { return connecting.isDone(); }));
        // The stored exception is rethrown only to reach its what() text, which goes into the
        // failure message along with the last log line.
        if (connectError) {
            try {
                std::rethrow_exception(connectError);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "connect failed: " << e.what() << " " << (logs.empty() ? "" : logs.back());
            }
        }
        ASSERT_TRUE(connected);
    }

    // Waits for the attempt to end and returns a copy of the error if it is an E. Another type, or
    // no error at all, marks the test as failed and then throws, as there is no E to return.
    template <class E>
    E connectFailure() {
        EXPECT_TRUE(ondrel::testing::runUntil([&] { return connecting.isDone(); }));
        EXPECT_FALSE(connected);
        try {
            if (connectError) std::rethrow_exception(connectError);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        ADD_FAILURE() << "connect did not fail as expected";
        throw std::runtime_error("no error");
    }
};

TEST_F(LegTest, ConnectSendsTheSetupWithTheTokenAndWaitsForSetupComplete) {
    make();
    connectOK();
    auto c = server.connections();
    ASSERT_EQ(c.size(), 1u);
    // The token follows the existing query after an &, with / as %2F, + as %2B and = as %3D. Left
    // bare, a + is commonly read as a space.
    EXPECT_EQ(c[0].target, "/ws/live?key=1&access_token=tok%2F%2B%3D");
    // Both sides are parsed first, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(*c[0].setup), nlohmann::json::parse(gemini::translationSetup("live-1", "zh-Hans")));
    EXPECT_EQ(logs.front(), "connecting (live-1, target zh-Hans, audio true, captions false)");
    EXPECT_EQ(logs.back(), "setup complete");
}

// Chunking by the numbers: 1000 samples stay pending, 700 more make 1700, which gives one chunk of
// 1600 and leaves 100. Had the 3000 samples pushed before connect been kept, the first count would
// not be 0.
TEST_F(LegTest, AudioIsSentInChunksOf1600OnlyAfterTheSetup) {
    server.enqueue({LiveStep::text(live::setupComplete())});  // before the setup even arrives
    make();
    leg->push(std::vector<float>(3000, 0.25f));  // before connect: dropped
    connectOK();
    leg->push(std::vector<float>(1000, 0.5f));
    EXPECT_EQ(leg->sentChunks(), 0);
    leg->push(std::vector<float>(700, -1.0f));
    EXPECT_EQ(leg->sentChunks(), 1);
    // sentChunks() is the leg's own count; the frame still has to cross the socket, so the test
    // waits on the server's side before reading it.
    ASSERT_TRUE(server.waitFor([](const Conns& c) { return c[0].audio.size() == 1; }));
    auto frame = server.connections()[0].audio[0];
    ASSERT_EQ(frame.size(), 1600u);
    // 0.5 × 32767 is 16383.5, cut to 16383. Index 1000 is the first sample of the second push, so
    // the chunk joins both pushes without a gap.
    EXPECT_EQ(frame[0], 16383);
    EXPECT_EQ(frame[999], 16383);
    EXPECT_EQ(frame[1000], -32768);
    EXPECT_EQ(server.connections()[0].mimeTypes[0], "audio/pcm;rate=16000");
    leg->push(std::vector<float>(1500, 0.0f));  // 100 pending + 1500
    EXPECT_EQ(leg->sentChunks(), 2);
}

// The parameter is wantsAudio. Transcripts and turn ends must come out the same either way; only
// speech and its log lines depend on it.
class LegContentTest : public LegTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LegContentTest, DeliversTranscriptsSpeechAndTurnEnds) {
    bool wantsAudio = GetParam();
    // One frame carries both an output transcription and model text. Only the transcription may be
    // delivered, whereas the later frame with model text alone counts as an unfinished
    // translation.
    nlohmann::json both = nlohmann::json::parse(live::outputTranscription("你好", true));
    both["serverContent"]["modelTurn"] = {{"parts", {{{"text", "ignored"}}}}};
    // awaitAudio(1) holds back everything after the setup until the 1600 samples pushed below
    // arrive as one chunk. One transcription goes out as a binary frame, which must be read like a
    // text frame.
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(1),
                    LiveStep::text(live::inputTranscription("Hel")), LiveStep::binary(live::inputTranscription("lo", true)),
                    LiveStep::text(both.dump()), LiveStep::text(live::modelText("更多")),
                    LiveStep::text(live::modelAudio({-32768, 16384}, "")),
                    LiveStep::text(live::modelAudio({1, 2, 3}, "audio/wav")), LiveStep::text(live::modelAudio({4})),
                    LiveStep::text(live::modelAudio({5}, "")), LiveStep::text(live::interrupted()),
                    LiveStep::text(live::turnComplete())});
    make(false, wantsAudio);
    connectOK();
    leg->push(std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return turns == 1; }));
    using K = GeminiLiveLeg::TextKind;
    std::vector<std::tuple<K, std::string, bool>> expected = {
        {K::source, "Hel", false}, {K::source, "lo", true}, {K::translation, "你好", true}, {K::translation, "更多", false}};
    EXPECT_EQ(texts, expected);
    // Speech without a MIME type is announced only when it follows speech that had one.
    std::vector<std::string> audioLines;
    std::copy_if(logs.begin(), logs.end(), std::back_inserter(audioLines),
                 [](const std::string& l) { return l.starts_with("audio "); });
    // The speech before any announced type gets no line, and neither does the audio/wav part.
    // Sample 4 brings the 24000 line, and sample 5 after it the question mark.
    const std::vector<std::string> announced = {"audio audio/pcm;rate=24000", "audio ?"};
    EXPECT_EQ(audioLines, wantsAudio ? announced : std::vector<std::string>());
    // No hook carries an interruption, so the log line is what shows that it was noticed.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "server interrupted the turn"), logs.end());
    if (wantsAudio) {
        // Four audio parts were sent and the audio/wav one is not passed on. The first holds
        // -32768 / 32768 = -1 and 16384 / 32768 = 0.5.
        ASSERT_EQ(audio.size(), 3u);
        EXPECT_EQ(audio[0], (std::vector<float>{-1.0f, 0.5f}));
    } else {
        EXPECT_TRUE(audio.empty());
    }
}

// Bool() yields false and true, so the test runs once without and once with speech.
INSTANTIATE_TEST_SUITE_P(Audio, LegContentTest, ::testing::Bool());

// Frames are parsed where they arrive and handed over one by one: a burst, malformed frames among it and
// the server's close right behind it reach the leg each once, in the order sent, the close last.
TEST_F(LegTest, ABurstOfFramesArrivesOnceEachInOrderWithTheCloseLast) {
    constexpr int kTurns = 60;
    LiveScript script = {LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(1)};
    for (int i = 0; i < kTurns; ++i) {
        script.push_back(LiveStep::text(live::outputTranscription("t" + std::to_string(i))));
        // Sent for turns 0, 7, 14 up to 56, nine times in all: not JSON, so it must leave no event
        // and must not stop the frames behind it.
        if (i % 7 == 0) script.push_back(LiveStep::text("{not json"));
        // Valid JSON, but its data is not Base64, so it must not reach onAudio. An event from it
        // would break the comparison at the end.
        if (i % 11 == 0) script.push_back(LiveStep::text(R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"@@"}}]}}})"));
        // The turn number is coded into the sample: turn 59 sends 3776, which arrives as 3776 /
        // 32768, and the hook below turns it back into 59. Scaling by powers of two keeps this
        // exact.
        script.push_back(LiveStep::binary(live::modelAudio({static_cast<int16_t>(i * 64)})));
        script.push_back(LiveStep::text(live::turnComplete()));
    }
    script.push_back(LiveStep::close(1011, "done"));
    server.enqueue(std::move(script));
    make();
    std::vector<std::string> events;
    // These hooks replace the ones from make() and share one list, so the order between different
    // kinds of event can be checked too.
    leg->onTranscript = [&](GeminiLiveLeg::TextKind, const std::string& t, bool) { events.push_back(t); };
    leg->onAudio = [&](std::vector<float> s) {
        events.push_back("a" + std::to_string(s.empty() ? -1 : static_cast<int>(s[0] * 32768.0f / 64)));
    };
    leg->onTurnComplete = [&] { events.push_back("end"); };
    leg->onLost = [&](const std::string&) { events.push_back("lost"); };
    connectOK();
    leg->push(std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return !events.empty() && events.back() == "lost"; }));
    std::vector<std::string> expected;
    for (int i = 0; i < kTurns; ++i) {
        expected.push_back("t" + std::to_string(i));
        expected.push_back("a" + std::to_string(i));
        expected.push_back("end");
    }
    expected.push_back("lost");
    // Comparing the whole list catches a lost, doubled or misplaced event, not just a wrong total.
    EXPECT_EQ(events, expected);
}

// What was already parsed and on its way when the leg closes is dropped, not delivered.
TEST_F(LegTest, NothingIsDeliveredAfterCloseEvenWhatArrivedBefore) {
    LiveScript script = {LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(1)};
    // Forty turns go out back to back, so that more can already be on their way when the first
    // turn end closes the leg.
    for (int i = 0; i < 40; ++i) {
        script.push_back(LiveStep::text(live::outputTranscription("t" + std::to_string(i))));
        script.push_back(LiveStep::text(live::turnComplete()));
    }
    script.push_back(LiveStep::close(1011, "done"));
    server.enqueue(std::move(script));
    make();
    connectOK();
    // The leg is closed from inside its own hook, while it is still delivering that message.
    leg->onTurnComplete = [&] {
        ++turns;
        leg->close();
    };
    leg->push(std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return turns == 1; }));
    ASSERT_TRUE(server.waitFor([](const Conns& c) { return c[0].ended; }));
    // Anything still queued for the main loop gets its chance to run here; without this the checks
    // below could pass too early.
    runUntilIdle();
    EXPECT_EQ(turns, 1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(std::get<1>(texts[0]), "t0");
    // The server's close with 1011 must not count as a loss, because the owner closed the leg
    // first.
    EXPECT_TRUE(lost.empty());
}

// An address no WebSocket can open fails the connect at once: no lost report, no wait for the limit.
TEST_F(LegTest, ABadAddressFailsTheConnectAtOnce) {
    // Plain ws would carry the access token unencrypted off this machine.
    for (const char* address : {"https://127.0.0.1:9/live", "ftp://127.0.0.1/live", "ws://192.0.2.1:9/live",
                                "ws://127.attacker.example/live", "ws://127.0.0.1.nip.io/live"}) {
        // The addresses have either a scheme that is not WebSocket or a plain ws host that is not
        // loopback. Two of the hosts are names that merely begin like a loopback address, so
        // comparing prefixes would not be enough.
        SCOPED_TRACE(address);
        make();
        // plan() returns a reference and auto makes a copy, so the address can be changed before a
        // second leg is built from it. That leg gets only the onLost hook.
        auto plan = leg->plan();
        plan.wsURL = *platform::net::Url::parse(address);
        leg = GeminiLiveLeg::make(plan);
        leg->onLost = [this](const std::string& r) { lost.push_back(r); };
        startConnect();
        EXPECT_TRUE(connecting.isDone()) << "no time may pass";
        auto error = connectFailure<GeminiError>();
        EXPECT_EQ(error.kind(), GeminiError::Kind::closedDuringSetup);
        // No connection was opened, so there is no WebSocket close code to report, and the reason
        // carries 0.
        EXPECT_EQ(error.reason(), "code 0");
        EXPECT_TRUE(lost.empty());
    }
}

// Stopping a meeting cancels the task that connects; the connect ends without waiting for the limit.
TEST_F(LegTest, CancellingTheConnectingTaskEndsTheConnectPromptly) {
    // The script ends without accepting the setup, which leaves connect() waiting.
    server.enqueue({LiveStep::awaitSetup()});
    make();
    startConnect();
    // Waiting for the setup to arrive makes sure the cancel hits the wait for acceptance, not the
    // opening of the socket. The list is checked for emptiness first because the connection may
    // not exist yet.
    ASSERT_TRUE(server.waitFor([](const Conns& c) { return !c.empty() && c[0].setup; }));
    connecting.cancel();
    EXPECT_TRUE(ondrel::testing::runUntil([&] { return connecting.isDone(); }));
    EXPECT_FALSE(connected);
    bool cancelled = false;
    try {
        if (connectError) std::rethrow_exception(connectError);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(lost.empty());
}

TEST_F(LegTest, CloseDuringSetupFailsWithTheCloseCode) {
    server.enqueue({LiveStep::awaitSetup(), LiveStep::drop()});
    make();
    startConnect();
    auto error = connectFailure<GeminiError>();
    EXPECT_EQ(error.kind(), GeminiError::Kind::closedDuringSetup);
    // 1006 is the code WebSocket reserves for a connection that ended without a close frame. The
    // Chinese text checked next says that the translation service disconnected, with this reason
    // in brackets.
    EXPECT_EQ(error.reason(), "code 1006");
    EXPECT_STREQ(error.what(), "翻译服务断开了（code 1006）");
    EXPECT_TRUE(lost.empty());
}

TEST_F(LegTest, GoAwayDuringSetupFailsAndAfterSetupIsLostOnce) {
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::goAway())});
    make();
    startConnect();
    EXPECT_EQ(connectFailure<GeminiError>().kind(), GeminiError::Kind::goAwayDuringSetup);
    // A leg whose connect failed stays the owner's to close, so the test does it before make()
    // replaces the leg.
    leg->close();

    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(1),
                    LiveStep::text(live::goAway()), LiveStep::close(1011, "later")});
    make();
    connectOK();
    leg->push(std::vector<float>(1600, 0.0f));
    // The wait is for the log line of the close, not for the first report: the close behind the
    // goAway is what could cause a second one.
    ASSERT_TRUE(ondrel::testing::runUntil([&] {
        return std::find(logs.begin(), logs.end(), "websocket closed (code 1011, later)") != logs.end();
    }));
    // lost was not cleared between the two legs, so a single entry also shows that the goAway
    // during setup reported nothing.
    EXPECT_EQ(lost, std::vector<std::string>{"server goAway"});
}

TEST_F(LegTest, SetupTimesOutAfterFifteenSeconds) {
    server.enqueue({LiveStep::awaitSetup()});
    make();
    startConnect();
    ASSERT_TRUE(server.waitFor([](const Conns& c) { return !c.empty() && c[0].setup; }));
    // The limit is checked from both sides: still waiting after 14 seconds, failed once the
    // fifteenth has passed.
    advance(14s);
    EXPECT_FALSE(connecting.isDone());
    advance(1s);
    EXPECT_EQ(connectFailure<GeminiError>().kind(), GeminiError::Kind::timeout);
}

TEST_F(LegTest, CloseWhileWaitingCancelsAndNeverReportsLost) {
    server.enqueue({LiveStep::awaitSetup()});
    make();
    startConnect();
    ASSERT_TRUE(server.waitFor([](const Conns& c) { return !c.empty() && c[0].setup; }));
    leg->close();
    connectFailure<CancellationError>();
    ASSERT_TRUE(server.waitFor([](const Conns& c) { return c[0].ended; }));
    // 1000 is the code for a normal closure, so the server sees a deliberate end and not a dropped
    // connection.
    EXPECT_EQ(server.connections()[0].clientCloseCode, 1000);
    runUntilIdle();
    EXPECT_TRUE(lost.empty());
}

TEST_F(LegTest, TokenExpiryIsReportedTwoMinutesEarly) {
    make(false, true, clock().date() + 30min);
    connectOK();
    // The token lasts 30 minutes, so the report is due at 28: nothing one second before, exactly
    // one entry at the mark.
    advance(28min - 1s);
    EXPECT_TRUE(lost.empty());
    advance(1s);
    EXPECT_EQ(lost, std::vector<std::string>{"ephemeral token expiring"});
    leg->close();

    lost.clear();
    // With only 60 seconds left, the point two minutes before expiry has already passed. No report
    // may come then, even long after the token ran out.
    make(false, true, clock().date() + 60s);
    connectOK();
    advance(2h);
    EXPECT_TRUE(lost.empty());
}

TEST_F(LegTest, CaptionLegReportsCaptionsAndEndsOfSpeech) {
    // The server answers only after two ends of speech have reached it, so captions arriving at
    // all depends on the detection.
    server.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitStreamEnds(2),
                    LiveStep::text(live::interimInputTranscription("hel")),
                    LiveStep::text(live::inputTranscription("hello")), LiveStep::text(live::turnComplete()),
                    LiveStep::text(live::outputTranscription("x"))});
    make(true, false);
    connectOK();
    EXPECT_EQ(nlohmann::json::parse(*server.connections()[0].setup), nlohmann::json::parse(gemini::captionSetup("live-1")));
    std::vector<float> loud(1600, 0.1f), quiet(1600, 0.0f);
    // At 16 kHz a block of 1600 is 0.1 s, so each round is 0.3 s of sound and 0.4 s of silence. It
    // must yield one end of speech, not one per quiet block.
    for (int utterance = 0; utterance < 2; ++utterance) {
        for (int i = 0; i < 3; ++i) leg->push(loud);
        for (int i = 0; i < 4; ++i) leg->push(quiet);
    }
    EXPECT_EQ(leg->streamEnds(), 2);
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return captions.size() == 2; }));
    // "hello" is not marked as finished, yet it is final: the field a text arrives in decides, not
    // the flag.
    EXPECT_EQ(captions, (std::vector<std::string>{"I:hel", "F:hello"}));
    // The script also sends a turn end and an output transcription; a caption leg is expected to
    // pass on neither.
    EXPECT_EQ(turns, 0);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(server.connections()[0].streamEnds, 2);
}

}  // namespace
}  // namespace ondrel
