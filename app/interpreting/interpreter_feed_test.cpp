#include "app/interpreting/interpreter_feed.h"

#include <gtest/gtest.h>

#include "app/audio/feed_level.h"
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
