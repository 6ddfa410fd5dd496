/*
 * Tests the interpreter from its small value types up to a running session. The plain TEST cases
 * call static helpers and nested types directly with chosen samples, times, texts and errors, so
 * they need no devices or servers. The TEST_F cases work on the fixture's `interp`: the microphone
 * test swaps its `micDevice` hook and the system's default input, and the session test goes
 * through start, a second start and stop. Turns and their clock are handed their times as values,
 * so the expected differences can be worked out by hand.
 */
#include "app/interpreting/interpreter_test_fixture.h"

namespace ondrel::interpreting_test {
namespace {

// ---- small pieces --------------------------------------------------------------------------------------

TEST(InterpreterMeter, LevelIsDecibelsAboveMinusSixty) {
    struct Case {
        std::vector<float> samples;
        float level;
    };
    // The level is (dB + 60) / 60, held between 0 and 1. An amplitude of 0.1 is -20 dB, giving
    // 40/60, and 0.01 is -40 dB, giving 20/60. At 0.001 the signal sits right on -60 dB and gives
    // 0, while 2.0 would pass 1 and is capped. Empty and silent buffers have no finite decibel
    // value and must still give 0.
    std::vector<Case> cases{
        {{}, 0}, {{0, 0, 0}, 0}, {std::vector<float>(100, 0.001f), 0}, {std::vector<float>(100, 1.0f), 1},
        {std::vector<float>(100, 0.1f), 40.0f / 60}, {std::vector<float>(100, 2.0f), 1}, {{0.01f, -0.01f}, 20.0f / 60},
    };
    for (const auto& c : cases) EXPECT_NEAR(Interpreter::meterLevel(c.samples), c.level, 1e-5) << c.samples.size();
}

TEST(InterpreterTurnClock, TimingNeedsAllFourMarksAndNeverGoesNegative) {
    using Date = Interpreter::Date;
    Date t0{std::chrono::seconds(1000)};
    Interpreter::TurnClock clock;
    clock.translated(t0);
    EXPECT_FALSE(clock.firstOut) << "output before any speech does not count";
    clock.spoke(t0);
    clock.spoke(t0 + std::chrono::seconds(2));
    // Speech alone yields no timing: the early `translated` call was dropped, so both output marks
    // are still unset.
    EXPECT_FALSE(clock.timing("them", 5));
    clock.translated(t0 + std::chrono::milliseconds(1500));
    // Speech now spans 0 s to 2 s and output 1.5 s to 2.8 s. `firstAudio` runs from first speech
    // to first output, 1.5 - 0 = 1.5, and `translate` from last speech to last output, 2.8 - 2 =
    // 0.8. `at` is the time of the last output.
    clock.translated(t0 + std::chrono::milliseconds(2800));
    auto timing = clock.timing("them", 5);
    ASSERT_TRUE(timing);
    EXPECT_EQ(timing->via, "live");
    EXPECT_EQ(timing->side, "them");
    EXPECT_EQ(timing->chars, 5);
    EXPECT_EQ(timing->at, t0 + std::chrono::milliseconds(2800));
    EXPECT_DOUBLE_EQ(*timing->firstAudio, 1.5);
    EXPECT_NEAR(timing->translate, 0.8, 1e-9);
    EXPECT_FALSE(timing->recognize);
    EXPECT_FALSE(timing->voice);
    EXPECT_TRUE(timing->fallbacks.empty());
    // The last speech moves to 9 s, past the last output at 2.8 s, so the raw difference of -6.2 s
    // has to come out as 0.
    clock.spoke(t0 + std::chrono::seconds(9));
    EXPECT_EQ(clock.timing("me", 1)->translate, 0) << "speech after the last output";
}

TEST(InterpreterTurn, PiecesJoinAsTheyArrive) {
    Interpreter::Turn turn;
    Interpreter::Date at{std::chrono::seconds(5)};
    turn.add(Kind::source, "Hel", at);
    // The trailing blank matters while a turn grows: `text()` keeps it so that the next piece
    // joins correctly, and `trimmed()` drops it for display. The later times, 6 s and 7 s, must
    // not move `startedAt`.
    turn.add(Kind::source, "lo ", at + std::chrono::seconds(1));
    turn.add(Kind::translation, "你好", at + std::chrono::seconds(2));
    EXPECT_EQ(turn.src.text(), "Hello ");
    EXPECT_EQ(turn.src.trimmed(), "Hello");
    EXPECT_EQ(turn.dst.text(), "你好");
    EXPECT_EQ(turn.startedAt, at);
    EXPECT_FALSE(turn.isEmpty());
    Interpreter::Turn blank;
    // Pieces have arrived on both sides here, yet a turn holding nothing but whitespace still
    // counts as empty.
    blank.add(Kind::source, " \n", at);
    blank.add(Kind::translation, "\t", at);
    EXPECT_TRUE(blank.isEmpty());
}

TEST(InterpreterTurn, ShownTextFollowsEveryPiece) {
    struct Piece {
        Kind kind;
        std::string text;
    };
    // Blanks before the first word, a scalar split over pieces that turns out to be a blank (U+3000) or a
    // letter, and both sides growing in turn.
    std::vector<std::vector<Piece>> cases{
        {{Kind::source, " "}, {Kind::source, "\n"}, {Kind::source, "Hi"}, {Kind::source, " there "}, {Kind::source, "!"}},
        {{Kind::source, "a\xE3"}, {Kind::source, "\x80\x80"}, {Kind::source, "b"}},
        {{Kind::translation, "\xE3"}, {Kind::translation, "\x80"}, {Kind::translation, "\x80"}, {Kind::translation, "x"}},
        {{Kind::translation, "\xE4"}, {Kind::translation, "\xBD"}, {Kind::translation, "\xA0 "}, {Kind::translation, "好"}},
        {{Kind::source, "one "}, {Kind::translation, " 一"}, {Kind::source, "two"}, {Kind::translation, "二\t"}, {Kind::source, ""}},
    };
    Interpreter::Date at{std::chrono::seconds(5)};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        Interpreter::Turn turn;
        Interpreter::LiveText live;
        std::string src, dst;
        for (std::size_t i = 0; i < cases[c].size(); ++i) {
            // `src` and `dst` rebuild the full text the slow way, so the incremental result can be
            // compared after each piece and not just at the end.
            const auto& piece = cases[c][i];
            (piece.kind == Kind::source ? src : dst) += piece.text;
            turn.add(piece.kind, piece.text, at);
            // `show` updates `live` in place, so the old text has to be copied first. Shown text
            // can also shrink: once the split U+3000 after "a" is complete it is trimmed away,
            // leaving "a", and `srcKept` may then be at most 1.
            const auto before = live;
            turn.show(live);
            EXPECT_EQ(live.src, platform::text::trimWhitespaceAndNewlines(src)) << "case " << c << " piece " << i;
            EXPECT_EQ(live.dst, platform::text::trimWhitespaceAndNewlines(dst)) << "case " << c << " piece " << i;
            // What a follower keeps of the text before must be its start.
            EXPECT_EQ(live.src.substr(0, live.srcKept), before.src.substr(0, live.srcKept)) << "case " << c << " piece " << i;
            EXPECT_EQ(live.dst.substr(0, live.dstKept), before.dst.substr(0, live.dstKept)) << "case " << c << " piece " << i;
            // `substr` quietly stops at the end of a string, so the prefix checks alone would
            // accept a kept length larger than the old text.
            EXPECT_LE(live.srcKept, before.src.size());
            EXPECT_LE(live.dstKept, before.dst.size());
        }
    }
}

TEST(InterpreterTurn, ShownTextSetElsewhereIsWrittenWhole) {
    Interpreter::Date at{std::chrono::seconds(5)};
    Interpreter::Turn turn;
    Interpreter::LiveText live;
    turn.add(Kind::source, "Hello", at);
    turn.show(live);
    // "other" has five bytes, just like "Hello", so a length comparison can't tell that the text
    // was replaced. `forget()` makes the next `show` write the whole text instead of adding "
    // world" to "other", and the stale "x" on the other side must go too.
    live = {"other", "x"};  // a caption line shown meanwhile, as long as the turn's text
    turn.forget();
    turn.add(Kind::source, " world", at);
    turn.show(live);
    EXPECT_EQ(live, (Interpreter::LiveText{"Hello world", ""}));
    // This text has 13 bytes against the 11 of "Hello world", so the mismatch alone is enough to
    // force a full rewrite.
    live = {"a longer text", ""};  // set without forget(): its length gives it away
    turn.add(Kind::source, "!", at);
    turn.show(live);
    EXPECT_EQ(live, (Interpreter::LiveText{"Hello world!", ""}));
}

TEST(InterpreterOnce, ResumesOnlyTheFirstTime) {
    ondrel::testing::ScopedMainLoop loop;
    auto [promise, future] = platform::runtime::makePromise<bool>();
    Interpreter::Once once(promise);
    EXPECT_TRUE(once.resume(true));
    // The return value tells a caller whether it won. A later resume reports false and does not
    // throw or complete the promise again.
    EXPECT_FALSE(once.resume(false));
    EXPECT_TRUE(future.isReady());
}

TEST(InterpreterErrors, TransientAndFinalFailures) {
    struct Case {
        std::exception_ptr error;
        bool transient;
    };
    // The result goes by the kind of error: a rate limit counts as final although it comes from
    // the relay, as server failures do. The two TransportErrors carry different flags, and the
    // expected result follows the flag. An exception of an unrelated type, like the runtime_error,
    // is final.
    std::vector<Case> cases{
        {std::make_exception_ptr(RelayError::server("x")), true},
        {std::make_exception_ptr(RelayError::rateLimited()), false},
        {std::make_exception_ptr(RelayError::transcriberNotEnabled()), false},
        {std::make_exception_ptr(RelayError::notSignedIn()), false},
        {std::make_exception_ptr(RelayError::unavailable("x")), false},
        {std::make_exception_ptr(GeminiError::timeout()), true},
        {std::make_exception_ptr(GeminiError::closedDuringSetup("bye")), true},
        {std::make_exception_ptr(TransportError("The network connection was lost.", true)), true},
        {std::make_exception_ptr(TransportError("SSL certificate problem: self-signed certificate", false)), false},
        {std::make_exception_ptr(std::runtime_error("player")), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Interpreter::isTransient(cases[i].error), cases[i].transient) << i;
}

// Adds nothing to the fixture; it gives the microphone tests a suite name of their own.
class PhysicalMicTest : public InterpreterTest {};

TEST_F(PhysicalMicTest, PreferredUnlessVirtualThenDefaultThenFirstPhysical) {
    auto blackhole = input("bh", "BlackHole 2ch");
    auto ondrelMic = input("om", "Ondrel Microphone");
    auto ondrelOther = input("oo", "Ondrel Headset");
    auto second = input("m2", "Desk Mic");
    // Looks the device up afresh by id, so the hooks below return the same record the system
    // lists. An unknown id gives a default record.
    auto device = [&](uint32_t id) {
        for (auto& d : AudioDevices::devices(kAudioObjectPropertyScopeInput))
            if (d.id == id) return d;
        return OutputDevice{};
    };
    // The fixture has made `mic` the default input, so it is the fallback when the preferred
    // device is virtual.
    interp->micDevice = [&] { return std::optional<OutputDevice>(device(blackhole)); };
    EXPECT_EQ(interp->physicalMic()->id, mic) << "a virtual preference gives way to the default input";
    interp->micDevice = [&] { return std::optional<OutputDevice>(device(second)); };
    EXPECT_EQ(interp->physicalMic()->id, second);
    interp->micDevice = [&] { return std::optional<OutputDevice>(device(ondrelOther)); };
    EXPECT_EQ(interp->physicalMic()->id, ondrelOther) << "\"ondrel\" without \"microphone\" is physical";
    // With no preference, the choice falls to the default input, which is made virtual on the next
    // line. `mic` was added by the fixture before the inputs above, so it is the first physical
    // one.
    interp->micDevice = [] { return std::optional<OutputDevice>(); };
    system->setDefaultInput(ondrelMic);
    EXPECT_EQ(interp->physicalMic()->id, mic) << "the default is virtual: the first physical input";
}

// ---- sessions ------------------------------------------------------------------------------------------

TEST_F(InterpreterTest, GoesLiveWithTheRelayPlanAndLogsIt) {
    startLive();
    EXPECT_EQ(sessionRequests(), 1u);
    // The request names the user's language and the remote one separately; the log line below
    // shows them as a direction, from remote to user.
    auto body = nlohmann::json::parse(relayServer.requests("/api/desktop/translation-sessions")[0].body);
    EXPECT_EQ(body["userLanguage"], "zh-CN");
    EXPECT_EQ(body["remoteLanguage"], "en");
    EXPECT_TRUE(log.contains("interpreter: live (en \u2192 zh-CN, speak false, voice false)")) << log.text();
    EXPECT_TRUE(interp->audioRunning());
    EXPECT_TRUE(interp->tap().isRunning());
    // The two feeds are tuned separately: the tap has the lower gate and the longer quiet tail, so
    // swapping them would fail here.
    EXPECT_EQ(interp->tapFeed().gate, 0.004f);
    EXPECT_EQ(interp->tapFeed().quietTail, 2.0);
    EXPECT_EQ(interp->micFeed().gate, 0.01f);
    EXPECT_EQ(interp->micFeed().quietTail, 1.0);
    // Both flags differ from the running session's, so options taken over by mistake would show in
    // the comparison.
    interp->start(options(true, true));
    EXPECT_EQ(interp->options(), options()) << "start while running changes nothing";
    // The checks below run without pumping the loop, so `stop` must have reached idle, ended the
    // audio and tap and dropped the leg by the time it returns.
    interp->stop();
    EXPECT_EQ(interp->phase.peek(), Phase::idle());
    EXPECT_FALSE(interp->audioRunning());
    EXPECT_FALSE(interp->tap().isRunning());
    EXPECT_FALSE(interp->themLeg());
}

}  // namespace
}  // namespace ondrel::interpreting_test
