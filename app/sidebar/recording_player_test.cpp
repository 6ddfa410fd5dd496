/*
 * Checks which file a record's playback loads, what the player publishes while it runs, and how it
 * reports audio it cannot play. The fixture writes small WAV files and makes records whose
 * timestamps span 30 seconds, a length that differs from the files', so a test can tell which of
 * the two was published. Time and sound are simulated: `pump` moves the output and `advance` moves
 * the clock, and a tick must come before the file's length or failure becomes visible.
 */
#include "app/sidebar/recording_player.h"

#include <fstream>

#include "app/audio/sim_system_fixture_test.h"
#include "platform/audio/audio_file.h"
#include "testing/support/run_program.h"

namespace ondrel {
namespace {

namespace audio = platform::audio;
using namespace std::chrono_literals;

class RecordingPlayerTest : public audio_test::SimSystemTest {
protected:
    RecordingPlayerTest() { system->setDefaultOutput(output("spk", "Speakers")); }

    // A WAV of `seconds` of a quiet tone.
    std::filesystem::path wav(const std::string& name, double seconds = 12) {
        const auto path = dirs.root() / name;
        audio::FileSettings settings;
        settings.type = audio::FileType::wav;
        auto file = audio::AudioFile::openForWriting(path, settings, audio::AudioFormat::float32Mono(48000));
        std::vector<float> samples(static_cast<size_t>(seconds * 48000));
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * float(std::sin(i * 0.05));
        file->write(*audio::PCMBuffer::fromFloats(48000, samples));
        // Closed before the path is handed out, so the player opens a finished file.
        file->close();
        return path;
    }
    Session record(std::string id, std::optional<std::string> source = std::nullopt) {
        Session s;
        s.id = std::move(id);
        // Starts ten minutes before the test clock's now, which gives 600 seconds when a test
        // removes the end.
        s.startedAt = loop().date() - 600s;
        s.endedAt = s.startedAt + 30s;
        s.sourcePath = std::move(source);
        for (double t : {0.0, 5.0, 10.0})
            s.lines.push_back(TranscriptLine{"l" + std::to_string(int(t)), t, "them", "x", std::nullopt, "en", "zh", std::nullopt, std::nullopt});
        return s;
    }
    RecordingPlayer player;
};

TEST_F(RecordingPlayerTest, LoadChoosesTheFileAndKnowsMissingAndUnfinishedRecordings) {
    const auto imported = wav("imported.wav");
    const auto folder = dirs.root() / "rec";
    std::filesystem::create_directories(folder);
    const auto own = folder / "system.m4a";

    // An imported file: its source path, not the recording.
    player.load(record("a", imported.string()), own);
    EXPECT_EQ(player.sessionID.peek(), "a");
    EXPECT_FALSE(player.own.peek());
    EXPECT_TRUE(player.player);
    // Still the timestamps' 30 seconds, as no tick has yet taken the file's own 12.
    EXPECT_EQ(player.length.peek(), 30);
    EXPECT_FALSE(player.playing.peek()) << "loading does not start playing";

    // A meeting still being recorded: only its ".aac" form exists.
    std::ofstream(folder / "system.aac") << "x";
    player.load(record("b"), own);
    EXPECT_EQ(player.sessionID.peek(), "b");
    EXPECT_TRUE(player.own.peek());
    EXPECT_FALSE(player.missing.peek());
    EXPECT_FALSE(player.player);
    std::filesystem::copy_file(wav("finished.wav"), own);
    // Neither a media player nor a flag was set for "b", so the same id does not stop the second
    // load.
    player.load(record("b"), own);
    EXPECT_TRUE(player.player) << "loading the same record again opens the finished recording";

    // Neither a source path nor audio: nothing is loaded.
    player.load(record("c"), std::nullopt);
    // The load of "b" was dropped before the lack of a file was noticed.
    EXPECT_EQ(player.sessionID.peek(), std::nullopt);
    EXPECT_FALSE(player.missing.peek());

    // A source file that is gone: missing, and not looked for again until another record was loaded.
    const auto gone = wav("gone.wav");
    std::filesystem::remove(gone);
    Session lost = record("d", gone.string());
    lost.endedAt.reset();
    player.load(lost, std::nullopt);
    EXPECT_TRUE(player.missing.peek());
    EXPECT_FALSE(player.own.peek());
    EXPECT_EQ(player.sessionID.peek(), "d");
    EXPECT_NEAR(player.length.peek(), 600, 0.001) << "no end: up to now";
    // The file is back, but `missing` still holds for this id, so the next load returns early.
    wav("gone.wav");
    player.load(lost, std::nullopt);
    EXPECT_FALSE(player.player);
    // Loading no record clears the flag, and the load after it looks at the disk again.
    player.load(std::nullopt, std::nullopt);
    player.load(lost, std::nullopt);
    EXPECT_TRUE(player.player);
    EXPECT_FALSE(player.missing.peek());
}

TEST_F(RecordingPlayerTest, PlayingPublishesThePlayheadEachQuarterSecondAndUnloadingResets) {
    const auto path = wav("meeting.wav", 90);
    const Session s = record("m", path.string());
    player.load(s, std::nullopt);
    player.play(83.25);
    EXPECT_TRUE(player.playing.peek());
    EXPECT_EQ(player.time.peek(), 83.25);
    // 83.25 s is 49,950 steps of 1/600 s, a whole number, so rounding leaves it as it is.
    EXPECT_EQ(player.player->currentTime(), 83.25) << "the seek is exact";
    EXPECT_EQ(player.player->rate(), 1.f);
    ASSERT_TRUE(player.player->waitUntilReady(0.1));
    // Ten blocks of 480 frames are 4,800, or 0.1 s at 48 kHz, which takes the playhead from 83.25
    // to 83.35.
    for (int i = 0; i < 10; ++i) system->pump(480);
    // Lets the periodic observer fire. The clock's own 250 ms do not move the playhead; the pumped
    // sound does.
    advance(250ms);
    EXPECT_NEAR(player.time.peek(), 83.35, 0.001);
    EXPECT_EQ(player.length.peek(), 90) << "the file's own length once known";
    // The same record again leaves playback alone.
    player.load(s, std::nullopt);
    EXPECT_TRUE(player.playing.peek());
    EXPECT_NEAR(player.time.peek(), 83.35, 0.001);
    // Leaves the speed at 1.5, so that the check after unloading can tell it from the default 1.
    player.nextRate();
    player.load(std::nullopt, std::nullopt);
    EXPECT_EQ(player.sessionID.peek(), std::nullopt);
    EXPECT_FALSE(player.playing.peek());
    EXPECT_EQ(player.time.peek(), 0);
    EXPECT_FALSE(player.player);
    EXPECT_EQ(player.length.peek(), 90) << "length and rate stay";
    EXPECT_EQ(player.rate.peek(), 1.5f);
}

TEST_F(RecordingPlayerTest, RatesCycleAndReachThePlayerOnlyWhilePlaying) {
    player.load(record("r", wav("r.wav").string()), std::nullopt);
    const std::vector<float> expected{1.5f, 2.f, 1.f};
    for (float rate : expected) {
        player.nextRate();
        EXPECT_EQ(player.rate.peek(), rate);
        EXPECT_EQ(player.player->rate(), 0.f) << "paused: the speed waits for the next start";
    }
    // The cycle has come back to 1, so this step makes 1.5, which `play` hands to the media
    // player.
    player.nextRate();
    player.play(0);
    EXPECT_EQ(player.player->rate(), 1.5f);
    player.nextRate();
    EXPECT_EQ(player.player->rate(), 2.f);
}

TEST_F(RecordingPlayerTest, TheLineUnderThePlayhead) {
    const Session s = record("l", wav("l.wav").string());
    player.load(s, std::nullopt);
    struct Case {
        bool playing;
        double time;
        std::optional<std::string> line;
    };
    // A line counts from 0.2 s before its start: 4.85 reaches 5.05 and takes the line at 5, while
    // 4.7 reaches 4.9 and stays with the line at 0. At time 0 a line is named only while playing.
    const std::vector<Case> cases{{true, 4.85, "l5"}, {true, 4.7, "l0"}, {false, 12, "l10"}, {false, 0, std::nullopt}, {true, 0, "l0"}};
    for (const auto& c : cases) {
        // Set directly, with no tick in between to overwrite them from the media player.
        player.playing.set(c.playing);
        player.time.set(c.time);
        EXPECT_EQ(player.lineID(s), c.line) << c.time;
    }
    Session other = s;
    other.id = "other";
    EXPECT_EQ(player.lineID(other), std::nullopt);
}

// A file from which no audio can be read gets no player, once that is known at its opening: the record
// says it cannot be played, and loading it again does not try again.
TEST_F(RecordingPlayerTest, AnUnplayableFileStopsAtTheNextTickWithTheTimestampsLengthAndALogLine) {
    const auto m4a = dirs.root() / "whole.m4a";
    {
        audio::FileSettings settings;
        settings.type = audio::FileType::m4aAAC;
        auto file = audio::AudioFile::openForWriting(m4a, settings, audio::AudioFormat::float32Mono(48000));
        ASSERT_TRUE(file);
        file->write(*audio::PCMBuffer::fromFloats(48000, std::vector<float>(96000, 0.1f)));
        file->close();
    }
    struct Case {
        std::string id;
        std::function<std::filesystem::path()> make;
    };
    const std::vector<Case> cases{
        {"corrupt", [&] {
             std::ofstream(dirs.root() / "corrupt.m4a") << std::string(3000, '\x07');
             return dirs.root() / "corrupt.m4a";
         }},
        {"truncated", [&] {
             std::ifstream in(m4a, std::ios::binary);
             std::string bytes((std::istreambuf_iterator<char>(in)), {});
             std::ofstream(dirs.root() / "truncated.m4a", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
             return dirs.root() / "truncated.m4a";
         }},
        {"soundless", [&] {
             const auto video = dirs.root() / "soundless.mp4";
             // Two seconds of black video without a sound track; the test needs `ffmpeg` to be on
             // the machine.
             EXPECT_TRUE(ondrel::testing::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=2",
                                                     "-c:v", "mpeg4", video.string()}));
             return video;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        player.load(record(c.id, c.make().string()), std::nullopt);
        player.play(0);
        ASSERT_TRUE(player.player->waitUntilReady(0));
        advance(250ms);
        EXPECT_FALSE(player.playing.peek());
        // No duration was read from the file, so the 30 seconds from the timestamps stay.
        EXPECT_EQ(player.length.peek(), 30);
        EXPECT_NE(log.text().find("playback: cannot play the audio of " + c.id), std::string::npos);
        // The tick only posts the drop, so the loop has to run it before the media player is gone.
        loop().runUntilIdle();
        EXPECT_TRUE(player.unplayable.peek());
        EXPECT_FALSE(player.missing.peek());
        EXPECT_FALSE(player.player) << "no player without readable audio";
        EXPECT_EQ(player.sessionID.peek(), c.id);
        // The new path names no file; a real second attempt would have cleared `unplayable` and
        // set `missing`.
        player.load(record(c.id, (dirs.root() / "elsewhere.m4a").string()), std::nullopt);
        EXPECT_TRUE(player.unplayable.peek()) << "the same record is not loaded again";
        EXPECT_FALSE(player.player);
    }
    player.load(std::optional<Session>(), std::nullopt);
    EXPECT_FALSE(player.unplayable.peek());
}

}  // namespace
}  // namespace ondrel
