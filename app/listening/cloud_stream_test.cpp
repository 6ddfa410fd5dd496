/*
 * Drives a CloudStream from recorded speech to delivered pieces, with the hearing answers and the
 * sound verdicts under the test's control. Samples go in by feed(), the stream cuts and judges
 * them, and what it sends appears in `hearing.calls`, where a test answers by index and reads the
 * outcome from `reader`. Work passes between the main loop and the stream's queue, so a test calls
 * settle() after feeding or answering and before it checks. Time moves by advance(), which lets
 * waits of 40 s and 120 s be tested. Call index 0 belongs to the first piece sent, which need not
 * be the first one cut.
 */
#include "app/listening/cloud_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/audio/cloud_hearing.h"
#include "app/settings/debug_log.h"
#include "app/listening/listening_fixtures_test.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"
#include "platform/text/c_format.h"

namespace ondrel {
namespace {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using Piece = Recognition::Piece;
using listening_test::feed;
using listening_test::Reader;
using listening_test::int16Buffer;
using listening_test::kRate;
using listening_test::speech;

// A hearing function whose answers the test gives, one call at a time.
struct ScriptedHearing {
    struct Call {
        std::vector<uint8_t> wav;
        double seconds = 0;
        runtime::Promise<std::optional<CloudHeard>> answer;
    };
    std::vector<Call> calls;  // main loop only

    CloudStream::Hear fn() {
        // The closure keeps a pointer to this object, so it must outlive the streams that were
        // given the function. The pointer is used before the suspension; afterwards the answer is
        // simply passed on.
        return [this](std::vector<uint8_t> wav, double seconds) -> runtime::Task<std::optional<CloudHeard>> {
            auto [promise, future] = runtime::makePromise<std::optional<CloudHeard>>();
            // The call keeps a copy of the promise, so the request stays suspended until a test
            // resolves it through answer().
            calls.push_back({std::move(wav), seconds, promise});
            co_return co_await future;
        };
    }
    // An index with no request behind it throws from at(), which fails the test at that point.
    // TearDown resolves answered calls once more and relies on that having no effect.
    void answer(std::size_t index, std::optional<CloudHeard> heard) { calls.at(index).answer.resolve(std::move(heard)); }
    static CloudHeard said(int n) { return CloudHeard{"en", "piece " + std::to_string(n), "第" + std::to_string(n) + "段"}; }
};

// Verdicts in order of the pieces judged; speech 0.9 once the list runs out.
struct ScriptedJudge {
    std::vector<std::optional<SoundKind::Verdict>> verdicts;
    // Shared by all copies, because open() takes the judge by value and fn() copies it again; the
    // test can still read the count through the judge it created. Atomic, so the count holds
    // whichever thread judges.
    std::shared_ptr<std::atomic<std::size_t>> judged = std::make_shared<std::atomic<std::size_t>>(0);
    CloudStream::Judge fn() const {
        return [verdicts = verdicts, judged = judged](std::span<const int16_t>) -> std::optional<SoundKind::Verdict> {
            // Takes the next position in the list, so a verdict is tied to the order of judging.
            // With three verdicts, a fourth piece would get i = 3 and the default.
            const std::size_t i = (*judged)++;
            return i < verdicts.size() ? verdicts[i] : SoundKind::Verdict{0.9, 0.1};
        };
    }
};

class CloudStreamTest : public ondrel::testing::MainLoopTest {
protected:
    void SetUp() override {
        // Tests index the second onset and expect three pieces, so without all three sentences a
        // failure here stops the test body from running.
        ASSERT_EQ(speech().onsets.size(), 3u) << "espeak-ng speech could not be made";
        setDebugLogPathOverride((dirs.root() / "debug.log").string());
    }
    // Requests a test left unanswered end (as not heard) while the stream and its reader still exist,
    // so no hearing stays suspended and no reader is resumed after it is gone.
    void TearDown() override {
        for (auto& call : hearing.calls) call.answer.resolve(std::nullopt);
        // A test may have released its stream already. Otherwise the cancel ends `results`, and
        // the run of the loop after it lets the reader see that end before it is destroyed.
        if (stream) runtime::spawn(stream->cancel());
        runUntilIdle();
        reader.reset();
        stream.reset();
        runUntilIdle();
        setDebugLogPathOverride(std::nullopt);
    }

    // The test's stream, with a reader of its results.
    CloudStream& open(ScriptedJudge judge = {}) { return open(hearing.fn(), judge); }
    // The reader is attached before audio is fed, so it is waiting when the first piece arrives.
    CloudStream& open(CloudStream::Hear hear, ScriptedJudge judge = {}) {
        stream = CloudStream::create(std::nullopt, std::move(hear), judge.fn());
        reader = std::make_unique<Reader>(stream->results());
        return *stream;
    }
    // A stream fed the three sentences: three pieces in flight.
    void sendSpeech() {
        open();
        feed(*stream, speech().samples);
        settle(*stream);
        ASSERT_EQ(hearing.calls.size(), 3u);
    }
    // Lets queued audio, hearing tasks and deliveries run: the stream's queue is served in order, so a
    // synchronous call on it comes after everything handed to it before.
    void settle(CloudStream& stream) {
        // A piece needs several hops: audio on the queue, the hearing on the main loop, the answer
        // back on the queue, delivery to the reader. Each round gives both sides a turn, and the
        // last run takes what the queue handed over at the end.
        for (int i = 0; i < 3; ++i) {
            runUntilIdle();
            (void)stream.backlog();
        }
        runUntilIdle();
    }
    std::string log() {
        // A log that was never written reads as an empty string, so a search in it finds nothing.
        std::ifstream in(dirs.root() / "debug.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    ondrel::testing::ScopedTempDirs dirs;
    // Declared before `stream`, so it is destroyed after it: the stream's hearing function points
    // here.
    ScriptedHearing hearing;
    std::shared_ptr<CloudStream> stream;
    std::unique_ptr<Reader> reader;
};

TEST_F(CloudStreamTest, SendsEachSpeechPieceAsWavAndDeliversFinalPiecesWithTheirTimes) {
    // What the segmenter cuts from the whole audio at once is what the stream sends from 100 ms buffers.
    std::vector<CloudSegmenter::Piece> expected;
    CloudSegmenter reference;
    reference.feed(speech().samples, [&](CloudSegmenter::Piece p) { expected.push_back(std::move(p)); });
    ASSERT_EQ(expected.size(), 3u);

    sendSpeech();
    // All three count as backlog because none has been answered, although their audio is fully
    // processed.
    EXPECT_EQ(stream->backlog(), 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hearing.calls[i].wav, CloudHearing::wav(expected[i].samples)) << i;
        // The length comes from the samples sent, pre-roll included: 32000 samples at 16 kHz are 2
        // s.
        EXPECT_DOUBLE_EQ(hearing.calls[i].seconds, static_cast<double>(expected[i].samples.size()) / kRate);
        // Each piece starts with 150 ms of pre-roll before its sentence.
        EXPECT_NEAR(expected[i].start, speech().onsets[i], 0.4) << i;
        // Narrows the upper side of the check before it: for an onset at 2.0 s the start may lie
        // between 1.6 s and 2.3 s.
        EXPECT_LE(expected[i].start, speech().onsets[i] + 0.3) << i;
    }
    for (std::size_t i = 0; i < 3; ++i) hearing.answer(i, ScriptedHearing::said(static_cast<int>(i) + 1));
    settle(*stream);
    ASSERT_EQ(reader->pieces.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Piece& p = reader->pieces[i];
        EXPECT_EQ(p.text, "piece " + std::to_string(i + 1));
        EXPECT_TRUE(p.isFinal);
        EXPECT_FALSE(p.confidence);
        EXPECT_EQ(p.language, "en");
        EXPECT_EQ(p.translation, "第" + std::to_string(i + 1) + "段");
        EXPECT_DOUBLE_EQ(p.start, expected[i].start);
        // The end is the start plus the length of the samples sent, so a piece starting at 1.5 s
        // with 32000 samples ends at 3.5 s.
        EXPECT_DOUBLE_EQ(p.end, expected[i].start + static_cast<double>(expected[i].samples.size()) / kRate);
    }
    EXPECT_EQ(stream->backlog(), 0);
    EXPECT_FALSE(reader->ended) << "the stream is still open";
}

TEST_F(CloudStreamTest, AnswersArrivingOutOfOrderAreDeliveredInCutOrder) {
    sendSpeech();
    hearing.answer(1, ScriptedHearing::said(2));
    hearing.answer(2, ScriptedHearing::said(3));
    settle(*stream);
    EXPECT_TRUE(reader->pieces.empty());
    // Backlog counts missing answers, not undelivered pieces: two of the three are answered and
    // held, which leaves 1.
    EXPECT_EQ(stream->backlog(), 1);
    hearing.answer(0, ScriptedHearing::said(1));
    settle(*stream);
    EXPECT_EQ(reader->texts(), (std::vector<std::string>{"piece 1", "piece 2", "piece 3"}));
}

// A nil answer still settles its place in the order. Pieces 2 and 3 wait behind piece 1 and come
// out once it is known to yield nothing.
TEST_F(CloudStreamTest, ANothingHeardAnswerReleasesTheLaterPieces) {
    sendSpeech();
    hearing.answer(2, ScriptedHearing::said(3));
    hearing.answer(1, ScriptedHearing::said(2));
    settle(*stream);
    EXPECT_TRUE(reader->pieces.empty());
    hearing.answer(0, std::nullopt);
    settle(*stream);
    EXPECT_EQ(reader->texts(), (std::vector<std::string>{"piece 2", "piece 3"}));
}

TEST_F(CloudStreamTest, PiecesBelowThirtyPercentSpeechAreNotSentAndLeaveNoGap) {
    ScriptedJudge judge;
    // The verdicts sit around the limit: 0.29 speech is dropped, 0.30 is sent even with music at
    // 0.9, and a piece without a verdict is sent too.
    judge.verdicts = {SoundKind::Verdict{0.29, 0.61}, SoundKind::Verdict{0.30, 0.9}, std::nullopt};
    std::vector<CloudSegmenter::Piece> cut;
    CloudSegmenter reference;
    reference.feed(speech().samples, [&](CloudSegmenter::Piece p) { cut.push_back(std::move(p)); });

    open(judge);
    feed(*stream, speech().samples);
    settle(*stream);
    // All three pieces are judged although two are sent, so the dropping happens after the
    // verdict.
    EXPECT_EQ(*judge.judged, 3u);
    // The second and third pieces are sent: exactly 0.3, and no verdict at all.
    ASSERT_EQ(hearing.calls.size(), 2u);
    EXPECT_EQ(hearing.calls[0].wav, CloudHearing::wav(cut[1].samples));
    // The length in the log line is that of the dropped piece, the first one cut.
    const std::string line = platform::text::cFormat(" hear: not speech, not sent (speech 0.29, music 0.61, %.1f s)\n",
                                                     static_cast<double>(cut[0].samples.size()) / kRate);
    EXPECT_NE(log().find(line), std::string::npos) << log();
    // The first piece sent has id 1: answering it delivers at once.
    hearing.answer(0, ScriptedHearing::said(2));
    settle(*stream);
    EXPECT_EQ(reader->texts(), (std::vector<std::string>{"piece 2"}));
}

TEST_F(CloudStreamTest, CancelEndsResultsAtOnceAndDropsLateAnswers) {
    sendSpeech();
    auto cancelling = runtime::spawn(stream->cancel());
    runUntilIdle();
    EXPECT_TRUE(cancelling.isDone());
    EXPECT_TRUE(reader->ended);
    // Cancelling empties the backlog at once, without waiting for the three requests to be
    // answered.
    EXPECT_EQ(stream->backlog(), 0);
    for (std::size_t i = 0; i < 3; ++i) hearing.answer(i, ScriptedHearing::said(static_cast<int>(i) + 1));
    feed(*stream, speech().samples);  // ignored: the stream has ended
    settle(*stream);
    EXPECT_TRUE(reader->pieces.empty());
    EXPECT_EQ(stream->heldAnswers(), 0u);
    // Still the three requests from before the cancel: the audio fed afterwards produced no new
    // one.
    EXPECT_EQ(hearing.calls.size(), 3u);
}

// The clock is not advanced here, so finish() has to return without sleeping a single finishStep
// when no piece is outstanding.
TEST_F(CloudStreamTest, FinishWithNothingSentEndsAtOnce) {
    open();
    auto finishing = runtime::spawn(stream->finish());
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    EXPECT_TRUE(reader->ended);
}

TEST_F(CloudStreamTest, FinishSendsTheOpenPieceAndWaitsForAnAnswerThatTakesFortySeconds) {
    // A hearing that answers after 40 s, as one queued behind others and retried may.
    open([](std::vector<uint8_t>, double) -> runtime::Task<std::optional<CloudHeard>> {
        co_await runtime::sleepFor(40s);
        co_return ScriptedHearing::said(1);
    });
    // The first sentence without its trailing pause: the piece is still open when finish() comes.
    const auto& s = speech();
    // Stops one second before the second sentence. With that onset at 4.0 s, (4.0 - 1.0) * 16000
    // gives the first 48000 samples.
    const auto end = static_cast<std::size_t>((s.onsets[1] - 1.0) * kRate);
    feed(*stream, std::span<const int16_t>(s.samples).first(end));
    settle(*stream);
    // Nothing is sent yet, which shows the piece is still open; the backlog of 1 further down
    // therefore comes from finish().
    EXPECT_EQ(stream->backlog(), 0);
    auto finishing = runtime::spawn(stream->finish());
    settle(*stream);
    EXPECT_EQ(stream->backlog(), 1);
    // 39.9 s is just short of the 40 s answer. The next 0.2 s passes it and leaves finish() room
    // for another 100 ms step to notice.
    advance(39900ms);
    EXPECT_FALSE(finishing.isDone());
    EXPECT_TRUE(reader->pieces.empty());
    advance(200ms);
    settle(*stream);
    EXPECT_TRUE(finishing.isDone());
    EXPECT_EQ(reader->texts(), (std::vector<std::string>{"piece 1"}));
    EXPECT_TRUE(reader->ended);
}

TEST_F(CloudStreamTest, FinishGivesUpOnANeverAnsweredPieceAtItsBoundAndCountsIt) {
    open();
    std::vector<int> reported;
    stream->onUnanswered = [&](int n) { reported.push_back(n); };
    feed(*stream, speech().samples);
    settle(*stream);
    ASSERT_EQ(hearing.calls.size(), 3u);
    // Pieces 2 and 3 are answered but held behind piece 1, so the count reported at the bound must
    // be 1, not 3.
    hearing.answer(1, ScriptedHearing::said(2));
    hearing.answer(2, ScriptedHearing::said(3));
    auto finishing = runtime::spawn(stream->finish());
    settle(*stream);
    // The bound is finishRounds * finishStep = 1200 * 100 ms = 120 s. At 119 s finish() must still
    // wait; 1.1 s more brings the clock to 120.1 s, past it.
    advance(119s);
    EXPECT_FALSE(finishing.isDone()) << "15 s is not enough for a slow service";
    EXPECT_TRUE(reader->pieces.empty());
    advance(1100ms);
    settle(*stream);
    EXPECT_TRUE(finishing.isDone());
    EXPECT_EQ(reported, (std::vector<int>{1}));
    // The pieces behind the lost one still come through.
    EXPECT_EQ(reader->texts(), (std::vector<std::string>{"piece 2", "piece 3"}));
    EXPECT_TRUE(reader->ended);
    EXPECT_NE(log().find(" hear: 1 pieces unanswered after 120 s, given up\n"), std::string::npos) << log();
    hearing.answer(0, ScriptedHearing::said(1));  // too late
    settle(*stream);
    EXPECT_EQ(reader->pieces.size(), 2u);
    EXPECT_EQ(stream->heldAnswers(), 0u) << "a late answer is dropped, not kept";
}

TEST_F(CloudStreamTest, FinalizeSendsTheOpenPieceWithoutWaitingForQuiet) {
    open();
    const auto& s = speech();
    // Into the middle of the second sentence.
    const auto end = static_cast<std::size_t>((s.onsets[1] + 1.0) * kRate);
    feed(*stream, std::span<const int16_t>(s.samples).first(end));
    settle(*stream);
    // The first sentence was closed by the pause after it, so its request is already out; the
    // second is still being collected.
    ASSERT_EQ(hearing.calls.size(), 1u);
    // The position passed does not matter, since the whole open piece is settled.
    runtime::spawn(stream->finalize(0));
    settle(*stream);
    ASSERT_EQ(hearing.calls.size(), 2u);
    // About one second of the second sentence was fed, and pre-roll adds a little; 0.9 leaves room
    // for an onset that is slightly off.
    EXPECT_GT(hearing.calls[1].seconds, 0.9);
}

TEST_F(CloudStreamTest, BuffersItCannotTakeAreIgnored) {
    open();
    auto floats = PCMBuffer::fromFloats(kRate, std::vector<float>(16000, 0.5f));
    // Twenty buffers of one second at half scale: loud audio that is refused for its sample type,
    // not for being quiet.
    for (int i = 0; i < 20; ++i) stream->append(floats);
    stream->append(nullptr);
    stream->append(PCMBuffer::make(AudioFormat::int16Mono(kRate), 1600));  // no frames
    // finish() sends whatever has been collected, so the absence of requests shows that none of
    // these buffers was taken in.
    runtime::spawn(stream->finish());
    settle(*stream);
    EXPECT_TRUE(hearing.calls.empty());
    EXPECT_TRUE(reader->ended);
    EXPECT_TRUE(reader->pieces.empty());
}

TEST_F(CloudStreamTest, ASteadyToneIsNotSent) {
    open();
    // A constant tone, loud enough to open a piece: its levels are steady.
    std::vector<int16_t> steady(48000);
    for (std::size_t i = 0; i < steady.size(); ++i)
        steady[i] = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / kRate));
    feed(*stream, steady);
    feed(*stream, std::vector<int16_t>(16000, 0));
    settle(*stream);
    EXPECT_TRUE(hearing.calls.empty());
}

TEST_F(CloudStreamTest, TheGivenFormatIsUsedOnlyWhenItIsSixteenKilohertzMonoInt16) {
    using platform::audio::CommonFormat;
    const AudioFormat own = AudioFormat::int16Mono(kRate);
    // The second case gets back the very format it gave, its last argument still false. The three
    // after it each break one condition, the rate, the sample type or the channel count, and get
    // the stream's own format.
    const std::pair<std::optional<AudioFormat>, AudioFormat> cases[] = {
        {std::nullopt, own},
        {AudioFormat(CommonFormat::int16, kRate, 1, false), AudioFormat(CommonFormat::int16, kRate, 1, false)},
        {AudioFormat(CommonFormat::int16, 48000, 1, true), own},
        {AudioFormat::float32Mono(kRate), own},
        {AudioFormat(CommonFormat::int16, kRate, 2, true), own},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(CloudStream::create(given, hearing.fn())->format(), expected);
}

TEST_F(CloudStreamTest, TheRealClassifierLetsSpokenSentencesThrough) {
    // Created without open(), which would supply a scripted judge; with none given, the stream
    // uses SoundKind::judge.
    stream = CloudStream::create(std::nullopt, hearing.fn());
    reader = std::make_unique<Reader>(stream->results());
    feed(*stream, speech().samples);
    settle(*stream);
    EXPECT_EQ(hearing.calls.size(), 3u);
}

TEST_F(CloudStreamTest, ReleasingTheStreamWhileRequestsRunDiscardsTheirAnswers) {
    sendSpeech();
    // Drops the last strong reference while three requests are suspended. The hearing tasks hold
    // the stream weakly, so they do not keep it alive, and its destruction ends `results` for the
    // reader.
    stream.reset();
    runUntilIdle();
    EXPECT_TRUE(reader->ended);
    hearing.answer(0, ScriptedHearing::said(1));
    runUntilIdle();
    EXPECT_TRUE(reader->pieces.empty());
}

}  // namespace
}  // namespace ondrel
