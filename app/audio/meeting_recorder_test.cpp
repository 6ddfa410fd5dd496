#include "app/audio/meeting_recorder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/audio/audio_test_support.h"
#include "platform/audio/audio_file.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::runtime::VirtualClock;

using audio_test::kMono16;

class MeetingRecorderTest : public ondrel::testing::TempDirTest {
protected:
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  fs::path url() const { return dirs.dataHome() / "Sessions" / "r1" / "system.m4a"; }
};

struct TimelineCase {
  const char* name;
  platform::runtime::Duration firstAfter;  // from creation to the first buffer
  platform::runtime::Duration pause;       // silence between the two 0.1 s buffers
  double expectedSeconds;                  // frames counted after both buffers: the clock, when padded
  friend void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }
};

class RecorderTimeline : public MeetingRecorderTest, public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(RecorderTimeline, PadsGapsLongerThanAQuarterSecond) {
  const TimelineCase& c = GetParam();
  MeetingRecorder recorder(url(), clock);
  clock->advance(c.firstAfter);
  recorder.write(audio_test::sine(kMono16, 0.1));
  clock->advance(100ms + c.pause);
  recorder.write(audio_test::sine(kMono16, 0.1));
  EXPECT_EQ(recorder.frames(), std::llround(c.expectedSeconds * 16000));
  EXPECT_FALSE(recorder.failed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderTimeline,
    ::testing::Values(
        // The first buffer ends at 2 s in the file: 1.9 s of silence before it.
        TimelineCase{"LateFirstBuffer", 2s, 0ms, 2.1},
        // Drift under a quarter second is left alone.
        TimelineCase{"EarlyFirstBuffer", 200ms, 0ms, 0.2},
        TimelineCase{"FiveSecondPause", 0ms, 5s, 5.1},
        TimelineCase{"ShortPause", 0ms, 240ms, 0.2},
        TimelineCase{"PauseOverAQuarterSecond", 0ms, 400ms, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeetingRecorderTest, WritesTheAacFileBesideTheFinalNameWithTheSilenceInIt) {
  {
    MeetingRecorder recorder(url(), clock);
    EXPECT_FALSE(fs::exists(recorder.writtenPath()));
    recorder.write(PCMBuffer::make(kMono16, 100));  // no frames: still nothing opened
    EXPECT_FALSE(recorder.isOpen());
    clock->advance(3s);
    recorder.write(audio_test::sine(kMono16, 0.5));
    clock->advance(500ms);
    recorder.write(audio_test::sine(kMono16, 0.5));
  }
  const fs::path aac = url().parent_path() / "system.aac";
  ASSERT_TRUE(fs::exists(aac));
  EXPECT_FALSE(fs::exists(url()));
  auto reader = platform::audio::AudioFileReader::open(aac);
  ASSERT_TRUE(reader);
  auto all = reader->readAll();
  // 2.5 s of silence, then the two buffers (AAC adds up to two frames of priming and padding).
  EXPECT_NEAR(all->frameLength(), 3.5 * 16000, 2048 + 64);
  auto samples = all->channelSamples();
  float early = 0, late = 0;
  for (size_t i = 0; i < 2 * 16000; ++i) early = std::max(early, std::abs(samples[i]));
  for (size_t i = 3 * 16000; i < 3 * 16000 + 4000; ++i) late = std::max(late, std::abs(samples[i]));
  EXPECT_LT(early, 0.01f);
  EXPECT_GT(late, 0.2f);
}

TEST_F(MeetingRecorderTest, NoAudioLeavesNoFile) {
  { MeetingRecorder recorder(url(), clock); }
  EXPECT_FALSE(fs::exists(url().parent_path()));
}

TEST_F(MeetingRecorderTest, AFolderThatCannotBeCreatedFailsOnceAndForAll) {
  const fs::path blocker = dirs.dataHome() / "Sessions";
  fs::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "a file where the folder should be";
  MeetingRecorder recorder(url(), clock);
  recorder.write(audio_test::sine(kMono16, 0.1));
  EXPECT_TRUE(recorder.failed());
  EXPECT_EQ(recorder.frames(), 0);
  fs::remove(blocker);  // even with the way clear, it never retries
  recorder.write(audio_test::sine(kMono16, 0.1));
  EXPECT_FALSE(recorder.isOpen());
  EXPECT_FALSE(fs::exists(url().parent_path()));
}

TEST_F(MeetingRecorderTest, AFailedWriteStillAdvancesTheTimeline) {
  MeetingRecorder recorder(url(), clock);
  recorder.write(audio_test::sine(kMono16, 0.1));
  // A buffer in another format cannot be written into this file, yet its frames count.
  recorder.write(audio_test::sine(AudioFormat::float32Mono(48000), 0.1));
  EXPECT_EQ(recorder.frames(), 1600 + 4800);
  EXPECT_FALSE(recorder.failed());
}

TEST_F(MeetingRecorderTest, AWallClockJumpDoesNotPadSilence) {
  MeetingRecorder recorder(url(), clock);
  recorder.write(audio_test::sine(kMono16, 0.1));
  clock->setDate(clock->date() + std::chrono::hours(2));
  recorder.write(audio_test::sine(kMono16, 0.1));
  EXPECT_EQ(recorder.frames(), 3200);
}

}  // namespace
}  // namespace ondrel
