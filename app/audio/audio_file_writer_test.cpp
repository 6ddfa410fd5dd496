/*
 * Runs recordings through the writer in a temporary folder and checks what `finish` leaves on
 * disk: which of the two files exists, how long the final one is, and what was logged. The working
 * ".aac" comes from `record`, from a `MeetingRecorder` or from junk bytes, and is then finished
 * into the ".m4a" beside it. The last test kills a forked recorder process and finishes what it
 * had written. Lengths are compared with a slack counted in AAC frames.
 */
#include "app/audio/audio_file_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/audio/audio_test_support.h"
#include "app/audio/meeting_recorder.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/media_info.h"
#include "platform/runtime/clock.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using audio_test::kMono16;
// An AAC frame holds 1024 samples, which is 0.064 s at 16 kHz.
constexpr double kAacFrame = 1024.0 / 16000;

class AudioFileWriterTest : public ondrel::testing::TempDirTest {
protected:
  // Not created here: `record` has it made by `open`, and a test that writes a file itself must
  // create it first.
  fs::path folder() const { return dirs.dataHome() / "Sessions" / "20260101-000000"; }
  fs::path m4a() const { return folder() / "system.m4a"; }
  fs::path aac() const { return folder() / "system.aac"; }

  // A recording of `seconds` in 1 s buffers, as the recorder writes it.
  void record(double seconds) {
    // The last buffer is shorter when needed: 2.5 s gives 1, 1 and 0.5. The file closes when the
    // method returns, so the caller can finish it at once.
    auto file = AudioFileWriter::open(aac(), kMono16);
    ASSERT_TRUE(file);
    for (double at = 0; at < seconds; at += 1.0)
      ASSERT_TRUE(file->write(*audio_test::sine(kMono16, std::min(1.0, seconds - at), 440, at)));
  }
  double decodedSeconds(const fs::path& path) {
    auto reader = platform::audio::AudioFileReader::open(path);
    // -1 tells a file that can't be opened from one without audio, which gives 0.
    return reader ? reader->readAll()->frameLength() / 16000.0 : -1;
  }
  audio_test::CapturedLog log{dirs.tmp() / "debug.log"};
};

TEST_F(AudioFileWriterTest, OpenCreatesFoldersAndWritesAacWhateverTheExtension) {
  const fs::path odd = folder() / "deep" / "take.wav";
  {
    // The block closes the file before its bytes are read back.
    auto file = AudioFileWriter::open(odd, kMono16);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(*audio_test::sine(kMono16, 0.5)));
  }
  std::ifstream in(odd, std::ios::binary);
  unsigned char header[2] = {0, 0};
  in.read(reinterpret_cast<char*>(header), 2);
  EXPECT_EQ(header[0], 0xFF);  // an ADTS sync word, not "RI"FF
  // The sync word is 12 bits long; the low four bits of the second byte belong to other header
  // fields and are masked out.
  EXPECT_EQ(header[1] & 0xF0, 0xF0);
}

TEST_F(AudioFileWriterTest, OpenFailsWhereNoFolderCanBeMade) {
  fs::create_directories(folder().parent_path());
  // A plain file with the folder's name keeps the folder from being created.
  std::ofstream(folder()) << "blocking file";
  EXPECT_FALSE(AudioFileWriter::open(aac(), kMono16));
}

TEST_F(AudioFileWriterTest, FinishTrimsToTheEndTimeAndRemovesTheWorkingFile) {
  record(70);
  ASSERT_TRUE(AudioFileWriter::finish(m4a(), 65.5));
  EXPECT_FALSE(fs::exists(aac()));
  ASSERT_TRUE(fs::exists(m4a()));
  EXPECT_NEAR(decodedSeconds(m4a()), 65.5, kAacFrame);
  ASSERT_TRUE(platform::audio::mediaDuration(m4a()));
  EXPECT_NEAR(*platform::audio::mediaDuration(m4a()), 65.5, kAacFrame);
}

TEST_F(AudioFileWriterTest, FinishWithoutEndTimeKeepsEverythingAndReplacesAnEarlierFile) {
  fs::create_directories(folder());
  std::ofstream(m4a()) << "stale";
  record(3);
  ASSERT_TRUE(AudioFileWriter::finish(aac(), m4a(), std::nullopt));
  EXPECT_NEAR(decodedSeconds(m4a()), 3.0, 2 * kAacFrame);
  EXPECT_FALSE(fs::exists(aac()));
}

TEST_F(AudioFileWriterTest, FinishWithoutWorkingFileDoesNothing) {
  fs::create_directories(folder());
  std::ofstream(m4a()) << "finished earlier";
  EXPECT_FALSE(AudioFileWriter::finish(m4a(), 10.0));
  std::ifstream in(m4a());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "finished earlier");
  EXPECT_FALSE(log.contains("audio rewrap failed"));
}

TEST_F(AudioFileWriterTest, AFailedRewrapKeepsTheWorkingFileAndLeavesNoFinalFile) {
  fs::create_directories(folder());
  // Not empty, so it gets past the size check and fails in the rewrap itself.
  std::ofstream(aac()) << "this is not AAC";
  std::ofstream(m4a()) << "old";
  EXPECT_FALSE(AudioFileWriter::finish(m4a(), std::nullopt));
  EXPECT_TRUE(fs::exists(aac()));
  EXPECT_FALSE(fs::exists(m4a()));
  EXPECT_TRUE(log.contains("audio rewrap failed system.m4a: ")) << log.text();
}

TEST_F(AudioFileWriterTest, AZeroEndTimeKeepsTheRecording) {
  record(2);
  // Nothing lies before 0 s, so the rewrap fails and the two recorded seconds stay in the ".aac".
  EXPECT_FALSE(AudioFileWriter::finish(m4a(), 0.0));
  EXPECT_TRUE(fs::exists(aac()));
  EXPECT_FALSE(fs::exists(m4a()));
  EXPECT_TRUE(log.contains("audio rewrap failed system.m4a: no audio before the end time")) << log.text();
}

TEST_F(AudioFileWriterTest, ARecorderFileWithPaddingFinishesToTheMeetingLength) {
  auto clock = std::make_shared<platform::runtime::VirtualClock>();
  {
    MeetingRecorder recorder(m4a(), clock);
    clock->advance(1s);
    recorder.write(audio_test::sine(kMono16, 1.0));
    clock->advance(4s);  // a long pause, then one more second
    recorder.write(audio_test::sine(kMono16, 1.0));
  }
  // Only 2 s were written in a meeting of 5 s, so a length of 4.5 s shows that the pause was
  // filled in.
  ASSERT_TRUE(AudioFileWriter::finish(m4a(), 4.5));
  EXPECT_NEAR(decodedSeconds(m4a()), 4.5, kAacFrame);
}

// A meeting killed while it records (mostly quiet, a few words every ten seconds): what the next start
// finishes holds all of it but at most its last two seconds.
TEST_F(AudioFileWriterTest, AKilledRecordingKeepsAllButItsLastTwoSeconds) {
  for (double killAt : {0.4, 3.3, 12.0, 47.5}) {
    SCOPED_TRACE(killAt);
    const fs::path final = dirs.dataHome() / ("killed-at-" + std::to_string(killAt)) / "system.m4a";
    int ready[2];
    // The child sends one byte when its buffers are written, so the parent doesn't kill it too
    // early.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto clock = std::make_shared<platform::runtime::VirtualClock>();
      MeetingRecorder recorder(final, clock);
      auto silence = PCMBuffer::make(kMono16, 1600);
      silence->setFrameLength(1600);
      // The half step keeps rounding from adding or losing a buffer: 0.4 gives steps 0 to 3, four
      // buffers of 0.1 s.
      for (int step = 0; step * 0.1 + 0.05 < killAt; ++step) {
        clock->advance(100ms);
        recorder.write(step % 100 < 10 ? audio_test::sine(kMono16, 0.1, 440, step * 0.1) : silence);
      }
      const char written = 1;
      if (write(ready[1], &written, 1) != 1) _exit(1);
      // The recorder must still be open when the signal comes. Leaving by `_exit` would also skip
      // the destructors, and with them the fixture's cleanup, in the child.
      pause();
      _exit(0);
    }
    // With this end left open, the read below would wait forever if the child died before sending,
    // as the pipe would never report its end.
    close(ready[1]);
    char written = 0;
    const bool recorded = read(ready[0], &written, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ASSERT_TRUE(recorded);
    // As the next start finishes a crashed record's recordings.
    AudioFileWriter::finish(final, std::nullopt);
    EXPECT_FALSE(fs::exists(AudioFileWriter::workingPath(final)));
    // A missing final file counts as 0 s, which only the kill at 0.4 s allows: its lower bound is
    // -1.6 s, while 3.3 s already demands 1.3 s.
    const double kept = fs::exists(final) ? decodedSeconds(final) : 0;
    EXPECT_GE(kept, killAt - 2);
    EXPECT_LE(kept, killAt + 2 * kAacFrame);
  }
}

}  // namespace
}  // namespace ondrel
