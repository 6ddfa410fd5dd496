#include "app/interpreting/interpreter_feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "app/audio/feed_level.h"
#include "app/relay/zuzi_caption_leg.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/pcm_buffer.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using platform::audio::PCMBuffer;

class FeedTest : public ondrel::testing::MainLoopTest {
protected:
    FeedTest() {
        feed.deliver = [this](std::vector<float> samples, bool loud) { got.emplace_back(std::move(samples), loud); };
    }

    void push(std::size_t samples, float value, double rate = 16000) {
        feed.push(PCMBuffer::fromFloats(rate, std::vector<float>(samples, value)));
    }
    void settle() {
        feed.drain();
        runUntilIdle();
    }

    ondrel::testing::ScopedTempDirs dirs;
    InterpreterFeed feed;
    std::vector<std::pair<std::vector<float>, bool>> got;
};

TEST_F(FeedTest, QuietTailPassesAsManyQuietChunksAsItsLengthHolds) {
    struct Case {
        float gate;
        double tail;
        std::size_t passing;
    } cases[] = {{0.004f, 2.0, 19}, {0.01f, 1.0, 10}};
    for (const auto& c : cases) {
        InterpreterFeed f;
        f.gate = c.gate;
        f.quietTail = c.tail;
        std::vector<bool> delivered;
        f.deliver = [&](std::vector<float> samples, bool loud) {
            EXPECT_EQ(samples.size(), InterpreterFeed::kChunk);
            delivered.push_back(loud);
        };
        auto chunk = [&](float v) { f.push(PCMBuffer::fromFloats(16000, std::vector<float>(1600, v))); };
        chunk(0.0f);  // nothing passes before the first loud chunk
        chunk(0.0f);
        chunk(0.5f);
        for (std::size_t i = 0; i < c.passing + 5; ++i) chunk(0.0f);
        chunk(0.5f);  // a loud chunk opens the gate again
        chunk(0.0f);
        f.drain();
        runUntilIdle();
        ASSERT_EQ(delivered.size(), 1 + c.passing + 2) << c.gate;
        EXPECT_TRUE(delivered.front());
        EXPECT_EQ(std::count(delivered.begin(), delivered.end(), true), 2) << c.gate;
        EXPECT_TRUE(delivered[c.passing + 1]) << "the chunk after the tail is the second loud one";
    }
}

TEST_F(FeedTest, AChunkExactlyAtTheGateIsLoud) {
    std::vector<float> chunk(1600, 0.0123f);
    feed.gate = feedRms(chunk);
    feed.push(PCMBuffer::fromFloats(16000, chunk));
    settle();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].second);
}

TEST_F(FeedTest, SamplesWaitUntilAWholeChunkIsThere) {
    push(1000, 0.5f);
    settle();
    EXPECT_TRUE(got.empty());
    push(600, 0.5f);
    settle();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first.size(), 1600u);
}

TEST_F(FeedTest, CaptureAt48kHzIsResampledTo16kHzChunks) {
    // One second at 48 kHz is 16000 samples at 16 kHz, less what the resampler still holds.
    for (int i = 0; i < 100; ++i) feed.take(PCMBuffer::fromFloats(48000, std::vector<float>(480, 0.3f)));
    settle();
    ASSERT_GE(got.size(), 9u);
    ASSERT_LE(got.size(), 10u);
    EXPECT_NEAR(got.back().first[800], 0.3f, 0.01f);
}

// Buffers wait to go to the worker together, but never past the one that completes a chunk: after each
// buffer, a feed left to itself has delivered what a feed drained at every buffer has, the same samples.
TEST_F(FeedTest, WaitingBuffersNeverHoldBackAChunk) {
    struct Case {
        double rate;
        std::size_t frames;
    } cases[] = {{48000, 480}, {44100, 441}, {16000, 160}, {48000, 1024}, {22050, 512}, {16000, 1600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.rate)) + " Hz, " + std::to_string(c.frames) + " frames");
        std::vector<std::vector<float>> drained, alone;
        InterpreterFeed each, batched;
        each.deliver = [&](std::vector<float> s, bool) { drained.push_back(std::move(s)); };
        batched.deliver = [&](std::vector<float> s, bool) { alone.push_back(std::move(s)); };
        for (std::size_t i = 0; i * c.frames < std::size_t(3 * c.rate); ++i) {
            std::vector<float> samples(c.frames);
            for (std::size_t k = 0; k < c.frames; ++k)
                samples[k] = 0.3f * float(std::sin(double(i * c.frames + k) * 2 * 3.14159265 * 300 / c.rate));
            each.take(PCMBuffer::fromFloats(c.rate, samples));
            each.drain();
            batched.take(PCMBuffer::fromFloats(c.rate, samples));
            std::promise<void> done;
            batched.runOnQueue([&done] { done.set_value(); });  // the work posted, not what waits
            done.get_future().wait();
            runUntilIdle();
            ASSERT_EQ(alone.size(), drained.size()) << "after buffer " << i;
        }
        ASSERT_FALSE(drained.empty());
        EXPECT_TRUE(alone == drained);
    }
}

TEST_F(FeedTest, TheRecordingHoldsTheChunksTheGateDrops) {
    auto file = dirs.root() / "system.m4a";
    feed.setRecording(file);
    push(1600, 0.5f);
    for (int i = 0; i < 29; ++i) push(1600, 0.0f);
    feed.setRecording(std::nullopt);
    settle();
    EXPECT_EQ(got.size(), 20u);
    std::string error;
    auto reader = platform::audio::AudioFileReader::open(file.parent_path() / "system.aac", &error);
    ASSERT_TRUE(reader) << error;
    auto all = reader->readAll();
    ASSERT_TRUE(all);
    double seconds = all->frameLength() / all->format().sampleRate();
    EXPECT_NEAR(seconds, 3.0, 0.15);
    EXPECT_EQ(feed.stats(), "30 heard, 1 loud, peak 0.500");
}

// The other side's sound as the tap hands it over (48 kHz mono, 10 ms buffers): 3 s of silence, a 3.9 s
// sentence, 1 s of silence, a 2 s sentence, 2.5 s of silence. The sentences rise and fall like syllables.
std::vector<float> twoSentences() {
    constexpr double kRate = 48000;
    std::vector<float> out(static_cast<std::size_t>(12.4 * kRate), 0.0f);
    auto sentence = [&](double from, double seconds) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * kRate); ++i) {
            double t = double(i) / kRate;
            double envelope = 0.04 + 0.25 * std::fabs(std::sin(2 * M_PI * 2.3 * t));
            out[static_cast<std::size_t>(from * kRate) + i] = static_cast<float>(envelope * std::sin(2 * M_PI * 220 * t));
        }
    };
    sentence(3.0, 3.9);
    sentence(7.9, 2.0);
    return out;
}

float rms(std::span<const uint8_t> pcm16) {
    double sum = 0;
    for (std::size_t i = 0; i + 1 < pcm16.size(); i += 2) {
        double x = static_cast<int16_t>(pcm16[i] | (pcm16[i + 1] << 8)) / 32768.0;
        sum += x * x;
    }
    return static_cast<float>(std::sqrt(sum / double(pcm16.size() / 2)));
}

// A worker that runs late (a loaded machine) delays the other side's chunks but loses none: the gate counts
// quiet by the samples it has cut, not by the clock, so the caption transcriber gets the same pieces, each
// sentence whole from its first loud chunk, and the second with its 150 ms of pre-roll.
TEST_F(FeedTest, AStarvedWorkerLosesNoSpeechHead) {
    struct Case {
        const char* name;
        double holdFrom;  // seconds of sound taken before the worker stops running
        double holdFor;
        bool loopToo;  // the main loop does not run either meanwhile
    } cases[] = {{"on time", 0, 0, false},
                 {"worker held over the first sentence's head", 2.9, 2.0, false},
                 {"worker and loop held over both heads", 2.5, 6.0, true}};
    const auto sound = twoSentences();
    std::vector<std::vector<uint8_t>> onTime;
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> sent;
        auto leg = ZuziCaptionLeg::make([&sent](std::vector<uint8_t> wav) -> platform::runtime::Task<std::optional<RelayClient::CaptionTranscription>> {
            sent.push_back(std::move(wav));
            co_return std::nullopt;
        });
        InterpreterFeed f;
        f.deliver = [&leg](std::vector<float> samples, bool) { leg->push(samples); };
        std::promise<void> release;
        std::size_t heldAt = c.holdFor > 0 ? static_cast<std::size_t>(c.holdFrom * 100) : SIZE_MAX;
        std::size_t releasedAt = heldAt == SIZE_MAX ? SIZE_MAX : heldAt + static_cast<std::size_t>(c.holdFor * 100);
        for (std::size_t buffer = 0; buffer * 480 < sound.size(); ++buffer) {
            if (buffer == heldAt) f.runOnQueue([held = release.get_future().share()] { held.wait(); });
            if (buffer == releasedAt) release.set_value();
            f.take(PCMBuffer::fromFloats(48000, std::vector<float>(sound.begin() + long(buffer * 480),
                                                                   sound.begin() + long((buffer + 1) * 480))));
            bool holding = buffer >= heldAt && buffer < releasedAt;
            if (!holding) f.drain();  // on time: each buffer is done before the next comes
            if (!(holding && c.loopToo)) advance(std::chrono::milliseconds(10));
        }
        if (releasedAt * 480 >= sound.size() && heldAt != SIZE_MAX) release.set_value();
        f.drain();
        runUntilIdle();

        ASSERT_EQ(sent.size(), 2u) << c.name;
        std::vector<double> seconds;
        for (const auto& wav : sent) seconds.push_back(double(wav.size() - 44) / 2 / 16000);
        // The first loud chunk after the silence opens the first piece; the piece keeps 150 ms of its quiet end.
        EXPECT_NEAR(seconds[0], 3.9 + 0.15, 0.035) << c.name;
        EXPECT_GE(rms(std::span(sent[0]).subspan(44, 960)), 0.01f) << c.name << ": the first piece starts in speech";
        EXPECT_NEAR(seconds[1], 0.15 + 2.0 + 0.15, 0.035) << c.name;
        EXPECT_LT(rms(std::span(sent[1]).subspan(44, 4800)), 0.001f) << c.name << ": pre-roll before the second";
        EXPECT_GE(rms(std::span(sent[1]).subspan(44 + 4800 + 60, 960)), 0.01f) << c.name;
        if (onTime.empty()) {
            onTime = sent;
        } else {
            EXPECT_TRUE(sent == onTime) << c.name << ": the same pieces as on time";
        }
    }
}

TEST_F(FeedTest, CopyIsDeepAndRefusesBuffersWithoutFloats) {
    auto source = PCMBuffer::fromFloats(16000, std::vector<float>{0.1f, 0.2f, 0.3f});
    auto copy = InterpreterFeed::copy(source);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, source);
    source->floatChannelData(0)[0] = 0.9f;
    EXPECT_EQ(copy->frameLength(), 3u);
    EXPECT_FLOAT_EQ(copy->floatChannelData(0)[0], 0.1f);
    EXPECT_FLOAT_EQ(copy->floatChannelData(0)[2], 0.3f);
    auto ints = PCMBuffer::make(platform::audio::AudioFormat::int16Mono(16000), 10);
    ASSERT_TRUE(ints);
    EXPECT_EQ(InterpreterFeed::copy(ints), nullptr);
    EXPECT_EQ(InterpreterFeed::copy(nullptr), nullptr);
}

}  // namespace
}  // namespace ondrel
