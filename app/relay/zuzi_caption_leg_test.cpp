#include "app/relay/zuzi_caption_leg.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using Transcription = RelayClient::CaptionTranscription;
using Answer = std::optional<Transcription>;

// Turns the future into the Task that Transcribe must return. It is taken by value so that it
// lives in the coroutine's frame while the request is suspended.
runtime::Task<Answer> awaitAnswer(runtime::Future<Answer> answer) { co_return co_await answer; }

// `frames` 30 ms frames of varying speech loudness, then `quiet` silent frames.
std::vector<float> utterance(int frames, int quiet = 20) {
    std::vector<float> out;
    for (int i = 0; i < frames + quiet; ++i) {
        // The loudness steps through 0.05, 0.13, 0.21, 0.07 and so on, at most 0.25, so the speech
        // frames are not one steady level.
        float level = i < frames ? 0.05f + 0.02f * static_cast<float>((i * 37) % 11) : 0.0f;
        // 480 samples are 30 ms at 16 kHz. The sign flips on each sample, so a frame averages zero
        // while its amplitude stays at `level`.
        for (int k = 0; k < 480; ++k) out.push_back(k % 2 ? level : -level);
    }
    return out;
}

// WAV bytes of a piece of `frames` frames.
std::size_t wavSize(int frames) { return 44 + 2 * 480 * static_cast<std::size_t>(frames); }

class ZuziLegTest : public ondrel::testing::MainLoopTest {
protected:
    // One request as the leg made it, with the promise that decides when and how it ends.
    struct Call {
        std::vector<uint8_t> wav;
        runtime::Promise<Answer> answer;
    };
    std::vector<Call> calls;
    std::vector<std::string> logs, lines;
    int disabled = 0;
    // Declared after the vectors its callbacks write to, so this pointer is released before they
    // are destroyed.
    std::shared_ptr<ZuziCaptionLeg> leg = ZuziCaptionLeg::make([this](std::vector<uint8_t> wav) {
        auto [promise, future] = runtime::makePromise<Answer>();
        // The stored copy shares its state with the local promise, so settling it later completes
        // the future handed to the leg.
        calls.push_back({std::move(wav), promise});
        return awaitAnswer(std::move(future));
    });

    ZuziLegTest() {
        leg->onLog = [this](const std::string& m) { logs.push_back(m); };
        leg->onLine = [this](const std::string& o, const std::optional<std::string>& t,
                             const std::optional<std::string>& l) {
            lines.push_back(o + "|" + t.value_or("-") + "|" + l.value_or("-"));
        };
        leg->onDisabled = [this] { ++disabled; };
    }

    void push(const std::vector<float>& samples) {
        // The feed hands over 100 ms chunks.
        for (std::size_t at = 0; at < samples.size(); at += 1600)
            leg->push(std::span<const float>(samples.data() + at, std::min<std::size_t>(1600, samples.size() - at)));
        // Runs the work the chunks have queued, so a piece that ended is in `calls` when push()
        // returns.
        runUntilIdle();
    }
    void answer(std::size_t call, Answer a) {
        calls.at(call).answer.resolve(std::move(a));
        runUntilIdle();
    }
    void fail(std::size_t call, std::exception_ptr e) {
        calls.at(call).answer.reject(std::move(e));
        runUntilIdle();
    }
};

// Piece 1 is sent at once and pieces 2 to 9 make eight for a queue of six, hence two drops.
TEST_F(ZuziLegTest, PiecesGoOneAtATimeAndTheOldestWaitingAreDropped) {
    for (int i = 0; i < 9; ++i) push(utterance(10 + i));
    ASSERT_EQ(calls.size(), 1u);
    // The default 20 quiet frames (600 ms) end the piece, but only 5 of them (150 ms) are kept: 15
    // frames give 44 + 960 * 15 = 14444 bytes.
    EXPECT_EQ(calls[0].wav.size(), wavSize(10 + 5));
    EXPECT_EQ(leg->dropped(), 2);
    EXPECT_EQ(leg->waiting(), 6u);
    EXPECT_EQ(logs, std::vector<std::string>(2, "zuzi captions: dropped a stretch, 6 waiting"));
    for (std::size_t k = 0; k < 7; ++k) {
        // Each answer releases exactly one more request, so the count grows by one per round.
        ASSERT_EQ(calls.size(), k + 1);
        answer(k, Transcription{"line " + std::to_string(k), std::nullopt, std::nullopt});
    }
    // Pieces 2 and 3 were dropped; 4 to 9 followed in order.
    for (int k = 1; k < 7; ++k) EXPECT_EQ(calls[static_cast<std::size_t>(k)].wav.size(), wavSize(12 + k + 5));
    EXPECT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines.back(), "line 6|-|-");
    EXPECT_FALSE(leg->isSending());
    EXPECT_EQ(leg->stats(), "zuzi 7 sent, 7 heard, 0 failed, 2 dropped");
}

TEST_F(ZuziLegTest, WavCarriesThePieceAsPcm) {
    push(utterance(12));
    ASSERT_EQ(calls.size(), 1u);
    const auto& wav = calls[0].wav;
    ASSERT_EQ(wav.size(), wavSize(17));
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // First sample: -0.05 as 16-bit (negatives scale by 32768, truncated).
    auto first = static_cast<int16_t>(wav[44] | (wav[45] << 8));
    // Sample 0 is -level, and -0.05 * 32768 = -1638.4 truncates to -1638. The bytes at 44 and 45
    // are the first after the header, low byte first.
    EXPECT_EQ(first, static_cast<int16_t>(-0.05f * 32768));
}

TEST_F(ZuziLegTest, EachOutcomeMovesTheCounters) {
    push(utterance(12));
    // An empty answer counts as sent, but neither as heard nor as failed, and gives no line.
    answer(0, std::nullopt);  // nothing heard
    EXPECT_TRUE(lines.empty());
    push(utterance(72));  // 77 frames: 2.31 s
    fail(1, std::make_exception_ptr(std::runtime_error("offline")));
    EXPECT_EQ(logs.back(), "zuzi captions: 2.3 s failed: offline");
    push(utterance(12));
    fail(2, std::make_exception_ptr(RelayError::server("busy")));
    // 12 loud and 5 quiet frames are 0.51 s, logged as 0.5 s.
    EXPECT_EQ(logs.back(), "zuzi captions: 0.5 s failed: busy");
    push(utterance(12));
    answer(3, Transcription{"hello", "你好", "en"});
    EXPECT_EQ(lines, std::vector<std::string>{"hello|你好|en"});
    EXPECT_EQ(leg->stats(), "zuzi 4 sent, 1 heard, 2 failed, 0 dropped");
}

// The retry resends the same bytes ahead of the waiting piece, and only its final outcome is
// counted: four requests here end as 2 sent, 1 heard, 1 failed.
TEST_F(ZuziLegTest, RateLimitedPieceIsTriedOnceMoreAfterASecond) {
    push(utterance(12));
    fail(0, std::make_exception_ptr(RelayError::rateLimited()));
    EXPECT_EQ(logs, std::vector<std::string>{"zuzi captions: rate limited, trying once more"});
    push(utterance(12));  // waits behind the retried piece
    advance(999ms);
    EXPECT_EQ(calls.size(), 1u);
    advance(1ms);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].wav, calls[0].wav);
    answer(1, Transcription{"ok", std::nullopt, std::nullopt});
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(leg->failed(), 0);

    ASSERT_EQ(calls.size(), 3u);  // the waiting piece
    fail(2, std::make_exception_ptr(RelayError::rateLimited()));
    advance(1s);
    // A second rate limit on the same piece is final: it counts as failed, and the leg goes on
    // with later audio.
    fail(3, std::make_exception_ptr(RelayError::rateLimited()));
    EXPECT_EQ(leg->stats(), "zuzi 2 sent, 1 heard, 1 failed, 0 dropped");
    EXPECT_EQ(logs.back(), "zuzi captions: 0.5 s failed: " + RelayError::rateLimited().description());
    push(utterance(12));
    EXPECT_EQ(calls.size(), 5u);
}

class ZuziStopTest : public ZuziLegTest, public ::testing::WithParamInterface<RelayError> {};

// A refusal is not a failed piece: it empties the queue, closes the leg and reports once, leaving
// the counters at zero. Audio and flushes after that have no effect.
TEST_P(ZuziStopTest, RefusedTranscriberClosesTheLeg) {
    push(utterance(12));
    push(utterance(12));
    EXPECT_EQ(leg->waiting(), 1u);
    fail(0, std::make_exception_ptr(GetParam()));
    EXPECT_EQ(disabled, 1);
    EXPECT_EQ(logs.back(), std::string("zuzi captions: stopping: ") + GetParam().caseName());
    EXPECT_TRUE(leg->isClosed());
    EXPECT_EQ(leg->waiting(), 0u);
    push(utterance(12));
    leg->flush();
    runUntilIdle();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(disabled, 1);
    EXPECT_EQ(leg->stats(), "zuzi 0 sent, 0 heard, 0 failed, 0 dropped");
}

INSTANTIATE_TEST_SUITE_P(Errors, ZuziStopTest,
                         ::testing::Values(RelayError::notSignedIn(), RelayError::transcriberNotEnabled()));

// close() empties the queue at once, but the running request still ends. Its late answer gives no
// line, is not counted and starts no further request.
TEST_F(ZuziLegTest, ClosingWhileARequestRunsDropsItsResult) {
    push(utterance(12));
    push(utterance(12));
    leg->close();
    EXPECT_EQ(leg->waiting(), 0u);
    answer(0, Transcription{"late", std::nullopt, std::nullopt});
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(leg->sent(), 0);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ZuziLegTest, FlushSendsTheSpeechStillHeld) {
    push(utterance(12, 3));  // no end of speech yet
    EXPECT_TRUE(calls.empty());
    leg->flush();
    runUntilIdle();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].wav.size(), wavSize(15));  // 12 loud and the 3 quiet frames, under the 150 ms kept
    // Nothing is held any more, so a second flush sends no empty piece.
    leg->flush();
    runUntilIdle();
    EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace ondrel
