/*
 * Runs whole interpreter sessions against a scripted live service, a fake relay and simulated
 * audio devices, and checks the lines, phases, requests and log text that come out. A test first
 * queues service scripts and relay replies, because starting consumes them, then starts a session
 * and feeds it audio chunks, transcript pieces or caption events. Time moves through `advance`, so
 * back-off waits and timeouts can be checked to the millisecond, while `waitFor` covers work whose
 * finish is not tied to that clock. `lines`, `late`, `timings` and `log` gather results over a
 * test, so later checks count on from earlier ones. The speaking tests at the end add a virtual
 * microphone and a delayed answer from the echo-cancelling one.
 */
#include "app/interpreting/interpreter_test_fixture.h"

#include <cmath>
#include <fstream>

#include "app/audio/cloud_hearing.h"
#include "app/relay/zuzi_caption_leg.h"
#include "testing/support/closed_port.h"
#include "testing/support/untrusted_tls_server.h"

namespace ondrel::interpreting_test {
namespace {

// One feed chunk each, 100 ms at 16 kHz. They are handed straight to the interpreter together with
// a loudness flag, so no gate decides here what is loud.
const std::vector<float> kLoud(1600, 0.2f);
const std::vector<float> kQuiet(1600, 0.0f);

// A chunk of speech-like audio: its loudness changes every 30 ms.
std::vector<float> speech(int n) {
    // `n` is the chunk's number, so that the levels run on from chunk to chunk instead of
    // repeating. For n = 0 the 480-sample steps give (0, 37, 74, 111) % 11 = 0, 4, 8, 1, hence
    // levels 0.05, 0.13, 0.21 and 0.07, the last for only 160 samples. Neighbouring steps always
    // differ, since 37 leaves 4 when divided by 11.
    std::vector<float> out(1600);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float level = 0.05f + 0.02f * static_cast<float>(((n * 4 + static_cast<int>(i / 480)) * 37) % 11);
        // The sign flips at every sample, so the RMS of a step equals its level.
        out[i] = (i % 2) ? level : -level;
    }
    return out;
}

// A live-service session that waits for the first audio before it speaks.
ondrel::testing::LiveScript afterAudio(std::vector<std::string> messages) {
    // Holding the messages back until one audio frame has come lets a test finish its setup after
    // the session is live, then set the script off with a single chunk.
    ondrel::testing::LiveScript script{LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()),
                                       LiveStep::awaitAudio(1)};
    for (auto& m : messages) script.push_back(LiveStep::text(std::move(m)));
    return script;
}

// The other side's leg is chosen in a fixed order: translated voice, then the transcriber, then
// the caption model, then a translation leg that asks for no audio. Each case offers more than its
// winner where that matters, so a changed order shows up as a wrong model or a wrong leg. The
// user's leg depends on `speak` alone.
TEST_F(InterpreterTest, TheLegsFollowVoiceCaptionOffersAndSpeaking) {
    struct Case {
        const char* name;
        bool voice;
        bool speak;
        bool transcriber;
        bool captionModel;
        bool expectTranscriber;
        const char* themModel;  // nullptr: no live leg for the other side
        bool themCaptions;
    };
    std::vector<Case> cases{
        {"voice wins over every caption offer", true, false, true, true, false, "live-model", false},
        {"transcriber first", false, false, true, true, true, nullptr, false},
        {"caption model next", false, false, false, true, false, "cap-model", true},
        {"translation leg without speech", false, false, false, false, false, "live-model", false},
        {"speaking adds the user's leg", false, true, false, false, false, "live-model", false},
    };
    for (const auto& c : cases) {
        // The transcriber's name is passed in every case, even without a transcriber path, so the
        // name by itself must not bring up a caption leg.
        relayServer.setCaptions(c.captionModel ? std::optional<std::string>("cap-model") : std::nullopt,
                                c.transcriber ? std::optional<std::string>("/api/desktop/zuzi") : std::nullopt,
                                std::string("zuzi-asr"));
        startLive(options(c.voice, c.speak));
        EXPECT_EQ(bool(interp->captionLeg()), c.expectTranscriber) << c.name;
        ASSERT_EQ(bool(interp->themLeg()), c.themModel != nullptr) << c.name;
        if (c.themModel) {
            const auto& plan = interp->themLeg()->plan();
            EXPECT_EQ(plan.model, c.themModel) << c.name;
            EXPECT_EQ(plan.captions, c.themCaptions) << c.name;
            EXPECT_EQ(plan.wantsAudio, c.voice) << c.name;
            EXPECT_EQ(plan.targetLanguageCode, "zh-CN") << c.name;
        }
        ASSERT_EQ(bool(interp->meLeg()), c.speak) << c.name;
        if (c.speak) {
            EXPECT_TRUE(interp->meLeg()->plan().wantsAudio);
            EXPECT_EQ(interp->meLeg()->plan().targetLanguageCode, "en");
        }
        // Caption tracking exists only when captions are really in use: an offer from the relay
        // does not count while the voice is translated.
        EXPECT_EQ(bool(interp->captions()), !c.voice && (c.transcriber || c.captionModel)) << c.name;
        EXPECT_EQ(interp->tap().mutesOthers, c.voice) << c.name;
        // The next case starts the same interpreter again, so each session has to end before the
        // relay's offers change.
        interp->stop();
    }
    EXPECT_TRUE(log.contains("interpreter: live (en \u2192 zh-CN, speak false, voice false, captions by zuzi-asr)"))
        << log.text();
    // The user's leg was still there in the speaking case: a refused microphone costs the voice,
    // not the leg. `micDenied` is read after the stop, so stopping must not clear it.
    EXPECT_TRUE(log.contains("interpreter: microphone not allowed, not translating my voice"));
    EXPECT_TRUE(interp->micDenied.peek());
}

// One script holds both ways a turn can end. The first turn is closed by the service's
// turn-complete message; the second gets no such message and can only be closed by the quiet
// timer.
TEST_F(InterpreterTest, TurnsBecomeLinesAtTurnEndAndAfterTwoAndAHalfQuietSeconds) {
    live.enqueue(afterAudio({live::inputTranscription("Hello,"), live::inputTranscription(" world "),
                             live::outputTranscription("你好,"), live::outputTranscription("世界"), live::turnComplete(),
                             live::inputTranscription("Just "), live::inputTranscription("this.")}));
    startLive();
    // Read before the first chunk goes in. Virtual time stands still between here and the first
    // piece, so the line's start must equal it exactly.
    auto started = platform::runtime::RunLoop::main().date();
    interp->fromThem(kLoud, true);
    ASSERT_TRUE(waitFor([&] { return lines.size() == 1 && interp->liveThem.peek().src == "Just this."; }));
    EXPECT_EQ(lines[0].side, "them");
    // The pieces are joined as they come and trimmed only at the end: "Hello," and " world " give
    // "Hello, world". In the Chinese text the ASCII comma also becomes a full-width one.
    EXPECT_EQ(lines[0].src, "Hello, world");
    EXPECT_EQ(lines[0].dst, "你好，世界");
    EXPECT_EQ(lines[0].srcLang, "en");
    EXPECT_EQ(lines[0].dstLang, "zh-CN");
    EXPECT_EQ(lines[0].startedAt, started);
    EXPECT_EQ(lines[0].captionID, std::nullopt);
    EXPECT_EQ(words, 6);
    ASSERT_EQ(timings.size(), 1u) << "the turn heard loud audio and brought a translation";
    EXPECT_EQ(timings[0].side, "them");
    // Counts the trimmed source text: "Hello, world" has 12 characters.
    EXPECT_EQ(timings[0].chars, 12);
    EXPECT_EQ(interp->liveThem.peek(), (Interpreter::LiveText{"Just this.", ""}));

    // 2.4 s stays below the 2.5 s limit, and the next step brings the total to 2.8 s, past it.
    advance(2400ms);
    EXPECT_EQ(lines.size(), 1u);
    advance(400ms);
    ASSERT_EQ(lines.size(), 2u) << "closed between 2.5 and 2.8 s after its last piece";
    EXPECT_EQ(lines[1].src, "Just this.");
    EXPECT_EQ(lines[1].dst, std::nullopt);
    EXPECT_EQ(lines[1].srcLang, "zh-CN") << "text without translation is taken as the user's language";
    EXPECT_EQ(lines[1].dstLang, "zh-CN");
    EXPECT_EQ(interp->liveThem.peek(), Interpreter::LiveText{});
    EXPECT_EQ(timings.size(), 1u) << "no loud audio since the last close";
    // With the turn closed and its text gone, a further quiet period must not produce an empty
    // line.
    advance(5s);
    EXPECT_EQ(lines.size(), 2u);
}

// The user's words go in first but come out second, so the order at stop is by kind of line and
// not by arrival. The caption still on show has not been delivered yet, and stopping is its last
// chance.
TEST_F(InterpreterTest, StopDeliversTheirTurnThenMineThenTheShownCaption) {
    relayServer.setCaptions("cap-model", std::nullopt);
    startLive();
    interp->transcript(Dir::userToRemote, Kind::source, "我的话");
    interp->transcript(Dir::remoteToUser, Kind::source, "their words");
    interp->transcript(Dir::remoteToUser, Kind::translation, "他们的话");
    interp->caption(CaptionTracker::Event::source(7, "a caption", false));
    // White space added to their open turn must not become a line of its own.
    interp->transcript(Dir::remoteToUser, Kind::source, "   ");
    interp->stop();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].side, "them");
    EXPECT_EQ(lines[1].side, "me");
    EXPECT_EQ(lines[1].srcLang, "en") << "the user's untranslated words count as the other side's language";
    EXPECT_EQ(lines[2].captionID, "c7");
    EXPECT_EQ(lines[2].src, "a caption");
    EXPECT_EQ(lines[2].dst, std::nullopt);
    EXPECT_EQ(lines[2].srcLang, "en");
    EXPECT_EQ(lines[2].dstLang, "zh-CN");
    EXPECT_FALSE(interp->captions());
    EXPECT_FALSE(interp->micMuted.peek());
}

// Captions are keyed by id. A source event with the shown id replaces the text, and one with a new
// id delivers the shown line if that has not happened yet. A translation delivers the shown line
// at once, or is reported separately through `late` when its line has already gone out without
// one. One interpreter runs through the whole sequence, so every count builds on the steps before
// it.
TEST_F(InterpreterTest, CaptionEventSequences) {
    using Event = CaptionTracker::Event;
    relayServer.setCaptions("cap-model", std::nullopt);
    startLive();
    // 4, 4, 4 update one line; 5 delivers 4 without translation and starts a new line.
    interp->caption(Event::source(4, "Hel", false));
    interp->caption(Event::source(4, "Hello", false));
    interp->caption(Event::source(4, "Hello there?", true));
    // Even a final text is not delivered by itself: the line still waits for its translation or
    // for the next caption.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(interp->liveThem.peek().src, "Hello there?");
    interp->caption(Event::source(5, "Next", false));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].captionID, "c4");
    EXPECT_EQ(lines[0].src, "Hello there?");
    // 4's translation comes late: once through onLineTranslation, a second time nothing.
    interp->caption(Event::translation(4, " 你好?"));
    // The first translation ended the wait for id 4, so this one finds nothing to complete.
    interp->caption(Event::translation(4, "again"));
    ASSERT_EQ(late.size(), 1u);
    // The late translation is cleaned like a line's text: the leading space goes and "?" becomes
    // the full-width "？".
    EXPECT_EQ(late[0], (std::pair<std::string, std::string>{"c4", "你好？"}));
    // The shown line's translation delivers it whole; the next caption does not deliver it again.
    interp->caption(Event::translation(5, "下一个"));
    interp->caption(Event::translation(5, "下一个!"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].captionID, "c5");
    // The second translation of 5 changes neither the delivered line nor the shown text.
    EXPECT_EQ(lines[1].dst, "下一个");
    // A delivered caption stays on show until the next one replaces it, unlike a turn, whose live
    // text is emptied when it closes.
    EXPECT_EQ(interp->liveThem.peek(), (Interpreter::LiveText{"Next", "下一个"}));
    interp->caption(Event::source(6, "Six", false));
    interp->caption(Event::source(7, "Seven", false));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].captionID, "c6");
    // A failed translation of the shown line: in the other side's language without translation.
    interp->caption(Event::translation(7, std::nullopt));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].captionID, "c7");
    EXPECT_EQ(lines[3].dst, std::nullopt);
    EXPECT_EQ(lines[3].srcLang, "en");
    // A failed translation for a pending line only ends the wait; unknown ids are dropped.
    interp->caption(Event::translation(6, std::nullopt));
    // The failure just before has ended the wait for 6, so even a real translation is now dropped
    // and `late` keeps its single entry.
    interp->caption(Event::translation(6, "六"));
    interp->caption(Event::translation(99, "?"));
    EXPECT_EQ(late.size(), 1u);
    // White space only makes no line.
    interp->caption(Event::source(8, "  \n", false));
    // Caption 9 pushes out 8, which is blank after trimming, so the count stays at four.
    interp->caption(Event::source(9, "Nine", false));
    EXPECT_EQ(lines.size(), 4u);
    interp->stop();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].captionID, "c9");
}

// Here the events come from the live service instead of being passed in by hand. The interim
// "Good" and the final "Good morning" share id 1, so one line results, and it is delivered only
// with the translation the relay returns.
TEST_F(InterpreterTest, CaptionLegCaptionsArriveThroughTheTrackerAndTheRelayTranslates) {
    relayServer.setCaptions("cap-model", std::nullopt);
    live.enqueue(afterAudio({live::interimInputTranscription("Good"), live::inputTranscription("Good morning")}));
    startLive();
    interp->fromThem(kLoud, true);
    ASSERT_TRUE(waitFor([&] { return lines.size() == 1; })) << log.text();
    EXPECT_EQ(lines[0].captionID, "c1");
    EXPECT_EQ(lines[0].src, "Good morning");
    EXPECT_EQ(lines[0].dst, "译：Good morning");
    ASSERT_EQ(timings.size(), 1u);
}

// After a drop the waits run 0.5, 1, 2, 4, 8 and 15 s, and when the sixth attempt has failed as
// well the session gives up. `drops` counts the lost connection, not the failed attempts, and so
// stays at 1.
TEST_F(InterpreterTest, DropsReconnectWithGrowingWaitsThenGiveUp) {
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(1), LiveStep::drop()});
    startLive();
    interp->transcript(Dir::remoteToUser, Kind::source, "half a sentence");
    // Set only after the session is live: the first plan must succeed, and every later request
    // must fail.
    relayServer.setDefault("POST", "/api/desktop/translation-sessions", RelayReply::json(500, R"({"error":"down"})"));
    interp->fromThem(kLoud, true);
    ASSERT_TRUE(waitForPhase(Phase::Kind::reconnecting));
    EXPECT_EQ(interp->drops.peek(), 1);
    ASSERT_EQ(lines.size(), 1u) << "the half-finished turn is delivered";
    EXPECT_TRUE(interp->audioRunning()) << "capture runs on through a reconnect";
    const double waits[] = {0.5, 1, 2, 4, 8, 15};
    const char* written[] = {"0.5", "1.0", "2.0", "4.0", "8.0", "15.0"};
    for (int i = 0; i < 6; ++i) {
        std::string line = std::string("interpreter: reconnecting in ") + written[i] + " s (try " + std::to_string(i + 1) + ")";
        ASSERT_TRUE(waitFor([&] { return log.contains(line); })) << line << "\n" << log.text();
        // The count is taken once the wait has been logged, when the attempt before it is over.
        // The clock then stops 1 ms short of the wait, for 0.5 s at 499,000 µs, where no request
        // may have gone out, and the last millisecond must bring exactly one.
        auto asked = sessionRequests();
        advance(std::chrono::microseconds(static_cast<int64_t>(waits[i] * 1e6) - 1000));
        EXPECT_EQ(sessionRequests(), asked) << i;
        advance(1ms);
        ASSERT_TRUE(waitFor([&] { return sessionRequests() == asked + 1; })) << i;
    }
    ASSERT_TRUE(waitForPhase(Phase::Kind::failed));
    EXPECT_EQ(interp->phase.peek().message, "翻译连接一直断开，请检查网络后再开始");
    EXPECT_FALSE(interp->audioRunning());
    EXPECT_EQ(interp->drops.peek(), 1);
    EXPECT_EQ(logCount("interpreter: connect failed: "), 6);
}

// Two numbers behave differently here. `drops` grows over the session, while the attempt count
// returns to 0 once a connection is live, so the second round again starts at 0.5 s and "try 1".
TEST_F(InterpreterTest, GoAwayReconnectsWithANewPlanAndASuccessResetsTheCount) {
    auto goAwayAfterAudio = afterAudio({live::goAway()});
    // Queued twice for the first connection and the first reconnect. The third connection finds no
    // go-away script and stays up.
    live.enqueue(goAwayAfterAudio);
    live.enqueue(goAwayAfterAudio);
    startLive();
    for (int round = 1; round <= 2; ++round) {
        interp->fromThem(kLoud, true);
        ASSERT_TRUE(waitForPhase(Phase::Kind::reconnecting)) << round;
        EXPECT_EQ(interp->drops.peek(), round);
        EXPECT_EQ(logCount("interpreter: reconnecting in 0.5 s (try 1)"), round);
        advance(500ms);
        ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << round << log.text();
        EXPECT_EQ(interp->reconnects(), 0);
    }
    // The start and the two reconnects each ask the relay for a new plan; the old one is not used
    // again.
    EXPECT_EQ(sessionRequests(), 3u);
    EXPECT_EQ(live.connections().size(), 3u);
}

TEST_F(InterpreterTest, AnExpiringTokenIsALostLegAndTheReconnectBringsANewOne) {
    // The expiry is in milliseconds since the epoch and is taken from the run loop's own clock,
    // which `advance` moves. With the machine's clock the limit would not match the virtual time.
    auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (platform::runtime::RunLoop::main().date() + 600s).time_since_epoch()).count();
    nlohmann::json leg = {{"ephemeralToken", "live-token"}, {"expiresAt", expires}};
    nlohmann::json plan = {{"provider", "gemini-live"}, {"model", "live-model"}, {"wsUrl", live.url("/live")},
                           {"sessions", {{"userToRemote", leg}, {"remoteToUser", leg}}}};
    plan["sessions"]["userToRemote"]["targetLanguageCode"] = "en";
    plan["sessions"]["remoteToUser"]["targetLanguageCode"] = "zh-CN";
    // Queued for one request only, so the reconnect gets the relay's default plan, which has no
    // expiry. The last check tells the two plans apart by that.
    relayServer.enqueue("POST", "/api/desktop/translation-sessions", RelayReply::json(200, plan.dump()));
    startLive();
    interp->transcript(Dir::remoteToUser, Kind::source, "before ");
    interp->transcript(Dir::remoteToUser, Kind::translation, "之前");
    // The leg counts as lost 120 s before its token ends, here at 600 - 120 = 480 s. At 479 s the
    // session must still be live, and the next second has to end it.
    advance(479s);
    EXPECT_TRUE(interp->phase.peek().is(Phase::Kind::live));
    EXPECT_EQ(lines.size(), 1u) << "the quiet turn closed on its own";
    // Opens a new turn just before the loss, so that delivering a half-finished turn is covered
    // too.
    interp->transcript(Dir::remoteToUser, Kind::source, "half");
    advance(1s);
    ASSERT_EQ(interp->phase.peek(), Phase::reconnecting()) << "two minutes before the token runs out";
    EXPECT_EQ(interp->drops.peek(), 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].src, "half");
    advance(500ms);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    EXPECT_EQ(sessionRequests(), 2u);
    EXPECT_FALSE(interp->themLeg()->plan().expiresAt) << "the new plan's token";
}

TEST_F(InterpreterTest, ALegLostWhileConnectingFailsThatAttempt) {
    // The user's leg waits for the microphone permission while the other side's leg is dropped.
    auto [allow, allowed] = platform::runtime::makePromise<bool>();
    // Shared with the callback below, which may still be waiting on it after the call that started
    // it has returned.
    auto gate = std::make_shared<platform::runtime::Future<bool>>(allowed);
    int asked = 0;
    interp->micAuthorized = [gate, &asked]() -> platform::runtime::Task<bool> {
        // Only the first attempt is held at the permission. Later ones get their answer at once,
        // so the retry can go live.
        if (++asked > 1) co_return false;
        co_return co_await *gate;
    };
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::pause(50ms), LiveStep::drop()});
    interp->start(options(false, true));
    // The loss has to be seen before the permission is answered. The other way round the session
    // could go live first, and the drop would count as a reconnect.
    ASSERT_TRUE(waitFor([&] { return interp->connectTroubled(); })) << log.text();
    allow.resolve(false);
    // The attempt falls under the rules of a first start: the wait is 1.0 s, not the 0.5 s of a
    // reconnect, and `drops` stays 0.
    ASSERT_TRUE(waitFor([&] { return log.contains("interpreter: start trying again in 1.0 s (try 1)"); })) << log.text();
    EXPECT_EQ(interp->phase.peek(), Phase::connecting()) << "not live with a dead leg";
    EXPECT_FALSE(interp->themLeg());
    advance(1s);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    EXPECT_EQ(sessionRequests(), 2u);
    EXPECT_EQ(interp->drops.peek(), 0);
}

TEST_F(InterpreterTest, ARefusedTranscriberIsRememberedAndTheNextOptionTaken) {
    relayServer.setCaptions("cap-model", "/api/desktop/zuzi");
    relayServer.setDefault("POST", "/api/desktop/zuzi", RelayReply::json(403, R"({"reason":"transcriber_not_enabled"})"));
    startLive();
    ASSERT_TRUE(interp->captionLeg());
    // One second of speech followed by 1.2 s of quiet lets the caption leg close a sentence and
    // post it. The relay refuses only when something is posted, so without the quiet chunks
    // nothing would happen.
    for (int i = 0; i < 10; ++i) interp->fromThem(speech(i), true);
    for (int i = 0; i < 12; ++i) interp->fromThem(kQuiet, false);
    ASSERT_TRUE(waitFor([&] { return interp->transcriberRefused(); })) << log.text();
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    EXPECT_FALSE(interp->captionLeg());
    ASSERT_TRUE(interp->themLeg());
    EXPECT_TRUE(interp->themLeg()->plan().captions) << "the Gemini caption leg comes next";
    // One request for the start and one for the restart. The change of leg counts as neither a
    // drop nor a reconnect attempt.
    EXPECT_EQ(sessionRequests(), 2u);
    EXPECT_EQ(interp->drops.peek(), 0);

    // Without a caption model the translation leg without speech follows.
    interp->stop();
    relayServer.setCaptions(std::nullopt, "/api/desktop/zuzi");
    startLive();
    for (int i = 0; i < 10; ++i) interp->fromThem(speech(i), true);
    for (int i = 0; i < 12; ++i) interp->fromThem(kQuiet, false);
    // The phase alone would prove nothing, as a session with the transcriber is live too. Only the
    // presence of a live leg for the other side shows that the change has happened.
    ASSERT_TRUE(waitFor([&] { return interp->themLeg() && interp->phase.peek().is(Phase::Kind::live); }));
    EXPECT_FALSE(interp->themLeg()->plan().captions);
    EXPECT_FALSE(interp->themLeg()->plan().wantsAudio);
}

// The restart after a refusal is no reconnect attempt: when its connect fails, the first back-off follows.
TEST_F(InterpreterTest, ARefusedTranscriberRestartsTheLegsWithoutCountingAnAttempt) {
    relayServer.setCaptions("cap-model", "/api/desktop/zuzi");
    relayServer.setDefault("POST", "/api/desktop/zuzi", RelayReply::json(403, R"({"reason":"transcriber_not_enabled"})"));
    startLive();
    // Queued after the session is live, so it meets the restart that follows the refusal. It
    // serves one request, and the retry 0.5 s later gets the default plan again.
    relayServer.enqueue("POST", "/api/desktop/translation-sessions", RelayReply::json(500, R"({"error":"busy"})"));
    for (int i = 0; i < 10; ++i) interp->fromThem(speech(i), true);
    for (int i = 0; i < 12; ++i) interp->fromThem(kQuiet, false);
    ASSERT_TRUE(waitFor([&] { return log.contains("interpreter: reconnecting in"); })) << log.text();
    EXPECT_TRUE(log.contains("interpreter: reconnecting in 0.5 s (try 1)")) << log.text();
    EXPECT_EQ(interp->reconnects(), 1);
    advance(500ms);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    EXPECT_EQ(interp->drops.peek(), 0);
}

TEST_F(InterpreterTest, FirstStartRetriesTransientFailuresOnlyAfterOneThenTwoSeconds) {
    // The two forced failures happen before the relay is asked, which is why no session request is
    // counted until the third attempt.
    interp->debugFailConnects = 2;
    interp->start(options());
    ASSERT_TRUE(waitFor([&] { return log.contains("interpreter: start trying again in 1.0 s (try 1)"); }));
    EXPECT_EQ(sessionRequests(), 0u);
    // Stopping 1 ms early shows that the second attempt waits the full second.
    advance(999ms);
    EXPECT_FALSE(log.contains("try 2"));
    advance(1ms);
    ASSERT_TRUE(waitFor([&] { return log.contains("interpreter: start trying again in 2.0 s (try 2)"); }));
    advance(2s);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    EXPECT_EQ(sessionRequests(), 1u) << "the third attempt reaches the relay";
    EXPECT_TRUE(log.contains("interpreter: connect failed: The network connection was lost."));
}

TEST_F(InterpreterTest, FirstStartFailuresByKind) {
    struct Case {
        int status;
        const char* body;
        std::size_t attempts;
    } cases[] = {
        {500, R"({"error":"boom"})", 3},  // server: retried twice
        {401, R"({"error":"no"})", 1},    // signed out: final
        {503, R"({"error":"off"})", 1},   // unavailable: final
        {429, R"({"error":"slow"})", 1},  // rate limited: not transient
    };
    for (const auto& c : cases) {
        relayServer.setDefault("POST", "/api/desktop/translation-sessions", RelayReply::json(c.status, c.body));
        // Requests add up over the cases, so each case counts from its own starting point.
        auto before = sessionRequests();
        interp->start(options());
        ASSERT_TRUE(waitFor([&] { return sessionRequests() == before + 1; }));
        // Retry `i` comes after `i` seconds: a 500 is asked at once, again after 1 s and again
        // after 2 s, which makes three attempts. For the final errors `attempts` is 1 and the loop
        // does not run.
        for (std::size_t i = 1; i < c.attempts; ++i) {
            ASSERT_TRUE(waitFor([&] { return log.contains("(try " + std::to_string(i) + ")"); })) << c.status;
            advance(std::chrono::seconds(static_cast<int>(i)));
            ASSERT_TRUE(waitFor([&] { return sessionRequests() == before + 1 + i; })) << c.status;
        }
        ASSERT_TRUE(waitForPhase(Phase::Kind::failed)) << c.status;
        // Longer than either retry wait, so a retry still scheduled would show up in the count.
        advance(5s);
        EXPECT_EQ(sessionRequests(), before + c.attempts) << c.status;
        EXPECT_FALSE(interp->phase.peek().message.empty());
        EXPECT_FALSE(interp->audioRunning());
        interp->stop();
        // The log outlives a case. An old "(try 1)" would satisfy the next case's wait before its
        // own retry had been scheduled.
        std::filesystem::remove(log.path());
    }
}

// A relay behind an untrusted certificate fails the first start at once; a refused connection is tried
// three times.
TEST_F(InterpreterTest, FirstStartTransportFailuresByCause) {
    ondrel::testing::UntrustedTlsServer tls;
    struct Case {
        std::string name, base;
        bool retried;
    };
    const std::vector<Case> cases{
        {"untrusted certificate", tls.url(), false},
        {"refused", "http://127.0.0.1:" + std::to_string(ondrel::testing::closedPort()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interp->stop();
        // Each case needs a relay client with its own base address, and with it a new interpreter.
        // The microphone permission has to be set again, because it belongs to the interpreter
        // that was replaced.
        relay = RelayClient::make(*platform::net::Url::parse(c.base), &http);
        relay->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        interp = Interpreter::make(relay, voiceMic);
        interp->micAuthorized = []() -> platform::runtime::Task<bool> { co_return false; };
        interp->start(options());
        if (c.retried) {
            ASSERT_TRUE(waitFor([&] { return log.contains("interpreter: start trying again in 1.0 s (try 1)"); }))
                << log.text();
            advance(1s);
            ASSERT_TRUE(waitFor([&] { return log.contains("interpreter: start trying again in 2.0 s (try 2)"); }))
                << log.text();
            advance(2s);
        }
        ASSERT_TRUE(waitForPhase(Phase::Kind::failed)) << log.text();
        // The refused connection logs three failures, one per attempt. The certificate failure
        // logs one, with no retry after it.
        EXPECT_EQ(logCount("interpreter: connect failed: "), c.retried ? 3 : 1) << log.text();
        interp->stop();
        std::filesystem::remove(log.path());
    }
}

// The stop comes during the first 1 s back-off. Five more seconds must bring neither another
// request nor a failed phase over the idle one, so the pending attempt has to end with the
// session.
TEST_F(InterpreterTest, StopWhileConnectingLeavesThePhaseToStop) {
    relayServer.setDefault("POST", "/api/desktop/translation-sessions", RelayReply::json(500, "{}"));
    interp->start(options());
    ASSERT_TRUE(waitFor([&] { return log.contains("(try 1)"); }));
    interp->stop();
    advance(5s);
    runUntilIdle();
    EXPECT_EQ(interp->phase.peek(), Phase::idle());
    EXPECT_EQ(sessionRequests(), 1u);
    interp->start(options());
    EXPECT_EQ(interp->drops.peek(), 0);
}

// The two directions are not alike. A caption leg brings no speech, so turning the voice on needs
// a new session; turning it off only tells the running leg that audio is no longer wanted.
TEST_F(InterpreterTest, RemoteVoiceOnRestartsACaptionLegAndOffKeepsTheLeg) {
    relayServer.setCaptions("cap-model", std::nullopt);
    startLive();
    interp->setRemoteVoice(false);
    EXPECT_EQ(sessionRequests(), 1u) << "unchanged value";
    interp->setRemoteVoice(true);
    EXPECT_TRUE(log.contains("interpreter: their voice translated"));
    ASSERT_TRUE(waitFor([&] { return sessionRequests() == 2u && interp->phase.peek().is(Phase::Kind::live); }));
    EXPECT_FALSE(interp->themLeg()->plan().captions);
    EXPECT_TRUE(interp->themLeg()->plan().wantsAudio);
    EXPECT_TRUE(interp->tap().mutesOthers);
    // A restart asked for by the user is counted neither as an attempt nor as a drop.
    EXPECT_EQ(interp->reconnects(), 0);
    EXPECT_EQ(interp->drops.peek(), 0);
    auto leg = interp->themLeg();
    interp->setRemoteVoice(false);
    EXPECT_TRUE(log.contains("interpreter: their voice original + text"));
    // The very same leg object, so no new plan was requested and nothing was interrupted.
    EXPECT_EQ(interp->themLeg(), leg);
    EXPECT_FALSE(leg->wantsAudio());
    EXPECT_FALSE(interp->tap().mutesOthers);
    interp->stop();
    // After a stop, neither the voice setting nor an audio reconnect may start the capture again.
    interp->setRemoteVoice(true);
    interp->reconnectAudio();
    EXPECT_FALSE(interp->tap().isRunning());
}

TEST_F(InterpreterTest, MuteAndPushToTalkSendSilenceOfTheSameLength) {
    relayServer.setCaptions(std::nullopt, "/api/desktop/zuzi");  // the other side has no live leg
    bool held = true;
    interp->talkHeld = [&] { return held; };
    startLive(options(false, true));
    ASSERT_TRUE(interp->meLeg());
    std::vector<float> voice(1600, 0.3f);
    // Three chunks with three outcomes: key held sends the voice, key up sends zeros but still
    // shows the level, and muted sends zeros and shows no level even with the key held. Each must
    // reach the service as 1600 samples, so a silenced chunk is replaced and not left out.
    interp->fromMe(voice, true);
    held = false;
    interp->fromMe(voice, true);
    EXPECT_GT(interp->meLevel.peek(), 0.5f) << "the key is up: the level still shows";
    held = true;
    interp->micMuted.set(true);
    interp->fromMe(voice, true);
    EXPECT_EQ(interp->meLevel.peek(), 0.0f);
    ASSERT_TRUE(live.waitFor([](const std::vector<LiveConnection>& c) { return c.size() == 1 && c[0].audio.size() == 3; }));
    auto frames = live.connections()[0].audio;
    for (const auto& f : frames) EXPECT_EQ(f.size(), 1600u);
    EXPECT_NE(frames[0][10], 0);
    EXPECT_TRUE(std::all_of(frames[1].begin(), frames[1].end(), [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::all_of(frames[2].begin(), frames[2].end(), [](int16_t s) { return s == 0; }));
}

TEST_F(InterpreterTest, SpeakingAFileNeedsAReadableFileAndARunningSession) {
    interp->debugSpeakFile(dirs.root() / "missing.wav");
    EXPECT_TRUE(log.contains("interpreter: cannot read " + (dirs.root() / "missing.wav").string()));
    auto text = dirs.root() / "notes.txt";
    std::ofstream(text) << "not audio";
    interp->debugSpeakFile(text);
    EXPECT_TRUE(log.contains("interpreter: cannot read " + text.string()));
    auto wav = dirs.root() / "voice.wav";
    {
        std::vector<int16_t> tone(8000, 3000);
        auto bytes = CloudHearing::wav(tone);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before it is read.
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    // Without a session there is no leg to send to. The file is read and reported as sent without
    // any pacing, and the log line this leaves is why the later check expects two.
    interp->debugSpeakFile(wav);
    runUntilIdle();
    EXPECT_TRUE(log.contains("interpreter: sent voice.wav as my voice")) << "nothing runs: done at once";

    relayServer.setCaptions(std::nullopt, "/api/desktop/zuzi");
    startLive(options(false, true));
    interp->debugSpeakFile(wav);
    // 35 steps of 100 ms cover the 3 s of silence (frames 0 to 29) and the file's 8000 samples
    // (frames 30 to 34).
    for (int i = 0; i < 35; ++i) advance(100ms);
    ASSERT_TRUE(waitFor([&] { return logCount("interpreter: sent voice.wav as my voice") == 2; })) << log.text();
    ASSERT_TRUE(live.waitFor([](const std::vector<LiveConnection>& c) { return c.size() == 1 && c[0].audio.size() == 35; }));
    auto frames = live.connections().at(0).audio;
    ASSERT_EQ(frames.size(), 35u) << "3 s of silence, then the half second of the file";
    EXPECT_TRUE(std::all_of(frames[29].begin(), frames[29].end(), [](int16_t s) { return s == 0; }));
    EXPECT_NE(frames[30][100], 0);
}

// Follows both directions of sound in one session: another program's tone goes through the tap and
// the feed to the leg, and the speech the service answers with goes to the speakers.
TEST_F(InterpreterTest, TheOtherSidesAudioTravelsFromTheTapToTheLegAndSpeechIsPlayed) {
    // A constant positive level, 12000 / 32768 = 0.37, instead of a wave. The checks on the output
    // can then tell it by its sign from the tone, which swings down to -0.3.
    std::vector<int16_t> speech(2400, 12000);
    live.enqueue(afterAudio({live::outputTranscription("好"), live::modelAudio(speech)}));
    startLive(options(true, false));
    EXPECT_TRUE(interp->tap().mutesOthers);
    // Shared because the source callback keeps its own copy, and the phase has to run on from one
    // call to the next for the tone to be continuous.
    auto phase = std::make_shared<double>(0);
    system->addSource(777, 0, [phase](float* out, UInt32 n, Float64 rate) {
        for (UInt32 i = 0; i < n; ++i) {
            out[i] = static_cast<float>(0.3 * std::sin(*phase));
            *phase += 2 * M_PI * 440 / rate;
        }
    });
    for (int i = 0; i < 30; ++i) system->pump(480);
    ASSERT_TRUE(waitFor([&] { return interp->themLevel.peek() > 0.5f; })) << interp->audioStats();
    ASSERT_TRUE(live.waitFor([](const std::vector<LiveConnection>& c) { return !c.empty() && !c[0].audio.empty(); }));
    auto frames = live.connections()[0].audio;
    for (const auto& frame : frames) EXPECT_EQ(frame.size(), 1600u);
    ASSERT_TRUE(waitFor([&] { return log.contains("gemini remoteToUser: audio audio/pcm;rate=24000"); })) << log.text();
    // Drops what was played while the speech was still on its way, so the counts below cover only
    // the ten pumps that follow.
    system->clearPlayed();
    for (int i = 0; i < 10; ++i) system->pump(480);
    auto played = system->played(speakers);
    EXPECT_GT(std::count_if(played.begin(), played.end(), [](float v) { return v > 0.3f; }), 1000)
        << "the translated speech plays while the other programs are muted";
    // The speech holds no negative samples, so values below -0.05 could only be the tone getting
    // through.
    EXPECT_EQ(std::count_if(played.begin(), played.end(), [](float v) { return v < -0.05f; }), 0)
        << "the other program's tone is not heard";
    EXPECT_EQ(interp->liveThem.peek().dst, "好");
    EXPECT_NE(interp->audioStats().find("tap "), std::string::npos);
}

TEST_F(InterpreterTest, AudioStatsNameBothFeedsAndTheTranscriberWhenThere) {
    EXPECT_EQ(interp->audioStats(), "tap 0 heard, 0 loud, peak 0.000; mic 0 heard, 0 loud, peak 0.000");
    relayServer.setCaptions(std::nullopt, "/api/desktop/zuzi");
    startLive();
    auto stats = interp->audioStats();
    // `rfind` from position 0 matches only at the start, so this checks a prefix. The prefix has
    // 66 characters, and the length check below asks for something after it from the transcriber.
    EXPECT_EQ(stats.rfind("tap 0 heard, 0 loud, peak 0.000; mic 0 heard, 0 loud, peak 0.000; ", 0), 0u) << stats;
    EXPECT_GT(stats.size(), 70u);
}

// Adds an output device that serves as virtual microphone, grants the permission and puts a delay
// of virtual time before the echo-cancelling microphone's answer. Tests set `delay` before
// starting and wait for `prepared` before they move the clock: until then the timer is not
// running, and advanced time would not count towards it.
class SpeakingTest : public InterpreterTest {
protected:
    SpeakingTest() {
        virtualMic = output("ondrel-mic", "Ondrel Microphone");
        relayServer.setCaptions(std::nullopt, "/api/desktop/zuzi");  // only the user's leg is a live one
        interp->micAuthorized = []() -> platform::runtime::Task<bool> { co_return true; };
        // The echo-cancelling microphone answers `delay` of virtual time after it is really ready.
        interp->prepareVoiceMic = [this](uint32_t input, std::function<void(bool)> ready) {
            // The real preparation still runs and its result is passed on. The answer is first
            // posted to the main loop, so that the flag and the timer are touched only there.
            voiceMic->prepare(input, [this, ready](bool ok) {
                platform::runtime::RunLoop::main().post([this, ready, ok] {
                    prepared = true;
                    answer = platform::runtime::Timer::after(delay, [ready, ok] { ready(ok); });
                });
            });
        };
    }

    uint32_t virtualMic = 0;
    platform::runtime::Duration delay = 2s;
    bool prepared = false;
    // Held by the fixture because the callback that creates the timer returns long before the
    // delay is over.
    platform::runtime::Timer answer;
};

// The start stays in the connecting phase until the microphone answers: at 1.9 s it is still
// waiting, and at 2 s it goes live with echo cancellation and without the plain microphone.
TEST_F(SpeakingTest, AnEchoCancellingMicReadyWithinSixSecondsIsUsedAndMySpeechGoesIntoTheVirtualMic) {
    std::vector<int16_t> speech(4800, 12000);
    live.enqueue(afterAudio({live::outputTranscription("Hello"), live::modelAudio(speech)}));
    interp->start(options(false, true));
    ASSERT_TRUE(waitFor([&] { return prepared; }));
    advance(1900ms);
    EXPECT_EQ(interp->phase.peek(), Phase::connecting());
    advance(100ms);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    EXPECT_TRUE(interp->micAttached());
    EXPECT_FALSE(interp->plainMicOpen());
    EXPECT_TRUE(log.contains("interpreter: mic USB Mic with echo cancellation")) << log.text();
    EXPECT_EQ(interp->speakingRoute.peek(), "Ondrel Microphone");
    interp->fromMe(std::vector<float>(1600, 0.2f), true);
    ASSERT_TRUE(waitFor([&] { return log.contains("gemini userToRemote: audio audio/pcm;rate=24000"); })) << log.text();
    // Cleared so that only the output of the next pumps is counted. The speech has a level of
    // 0.37, above the 0.3 looked for on the virtual microphone.
    system->clearPlayed();
    for (int i = 0; i < 10; ++i) system->pump(480);
    auto played = system->played(virtualMic);
    EXPECT_GT(std::count_if(played.begin(), played.end(), [](float v) { return v > 0.3f; }), 1000);
    EXPECT_EQ(interp->liveMe.peek().dst, "Hello");
    interp->stop();
    EXPECT_FALSE(interp->micAttached());
    EXPECT_EQ(interp->speakingRoute.peek(), "Ondrel Microphone") << "kept until the next start";
}

// The answer at 7 s is later than the 6 s the start is willing to wait, so the session goes live
// with the plain microphone. When the answer does come it must not switch microphones, hence the
// single log line.
TEST_F(SpeakingTest, AMicReadyOnlyAfterSevenSecondsLeavesThePlainMicInUse) {
    delay = 7s;
    interp->start(options(false, true));
    ASSERT_TRUE(waitFor([&] { return prepared; }));
    advance(6s);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    EXPECT_TRUE(log.contains("interpreter: echo-cancelling mic took over 6 s"));
    EXPECT_TRUE(log.contains("interpreter: mic USB Mic without echo cancellation")) << log.text();
    EXPECT_TRUE(interp->plainMicOpen());
    advance(1s);
    EXPECT_FALSE(interp->micAttached()) << "the late readiness is ignored";
    EXPECT_EQ(logCount("interpreter: mic USB Mic"), 1);
}

TEST_F(SpeakingTest, WithoutAVirtualMicMyLegStillRuns) {
    // The fixture's constructor has added the device, so it is taken away again before the start
    // looks for a route.
    system->removeDevice(virtualMic);
    delay = 0s;
    startLive(options(false, true));
    EXPECT_TRUE(interp->meLeg());
    EXPECT_EQ(interp->speakingRoute.peek(), std::nullopt);
    EXPECT_TRUE(log.contains("interpreter: no virtual mic, my translation has nowhere to go"));
}

}  // namespace
}  // namespace ondrel::interpreting_test
