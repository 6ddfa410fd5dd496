#include "app/onboarding/sample_player.h"

#include <cmath>
#include <fstream>

#include "app/onboarding/sample_call_card.h"
#include "app/settings/captured_log.h"
#include "platform/audio/audio_file.h"
#include "platform/storage/paths.h"
#include "platform/system/process_launcher.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using platform::system::ProcessLauncher;
using platform::system::RecordingProcessLauncher;
using ui::Query;
using ui::View;

TEST(SamplePlayerTurns, SpeakerAtTheTurnEdges) {
    // Covers both sides of the edges: 2.33 still belongs to the first turn, 2.34 to none, and 2.56
    // already to the second.
    const std::vector<std::pair<double, std::optional<int>>> cases{
        {0.0, std::nullopt}, {0.25, 0}, {2.33, 0}, {2.34, std::nullopt}, {2.56, 1}, {6.96, 1},
        {6.97, std::nullopt}, {7.17, 0}, {8.44, 0}, {8.45, std::nullopt}, {9.0, std::nullopt}, {NAN, std::nullopt}};
    for (const auto& [at, who] : cases) EXPECT_EQ(SamplePlayer::speakerAt(at), who) << at;
}

class SamplePlayerTest : public ondrel::testing::MainLoopTest {
protected:
    SamplePlayerTest() {
        ProcessLauncher::setShared(launcher);
        std::ofstream(dirs.root() / "sample.wav") << "RIFF";
        // A player on the path: a file that only has to be executable.
        std::filesystem::create_directories(dirs.root() / "bin");
        std::ofstream(dirs.root() / "bin" / "paplay") << "#!/bin/sh\n";
        std::filesystem::permissions(dirs.root() / "bin" / "paplay", std::filesystem::perms::owner_all);
    }
    ~SamplePlayerTest() override { ProcessLauncher::setShared(nullptr); }

    // Comes first because the log, the search path and the player below all take their folders
    // from it.
    ondrel::testing::ScopedTempDirs dirs;
    CapturedLog log{dirs.tmp() / "debug.log"};
    // Replaces the whole search path, so a player installed on the machine cannot be picked up.
    ondrel::testing::ScopedEnv path{"PATH", (dirs.root() / "bin").c_str()};
    std::shared_ptr<RecordingProcessLauncher> launcher = std::make_shared<RecordingProcessLauncher>();
    SamplePlayer sample{dirs.root()};
};

TEST_F(SamplePlayerTest, PlaysOnceInItsOwnProcessAndStopsAtTheLimit) {
    EXPECT_FALSE(sample.playing.peek());
    EXPECT_FALSE(sample.played.peek());
    EXPECT_EQ(sample.speaker(), std::nullopt);
    sample.play();
    ASSERT_EQ(launcher->launches.size(), 1u);
    EXPECT_EQ(launcher->launches[0], (std::vector<std::string>{(dirs.root() / "bin" / "paplay").string(), (dirs.root() / "sample.wav").string()}));
    EXPECT_TRUE(sample.playing.peek());
    EXPECT_TRUE(sample.played.peek());
    advance(300ms);
    EXPECT_EQ(sample.speaker(), 0);
    // Returns early because playback is under way, so the launch count stays at 1.
    sample.play();
    EXPECT_EQ(launcher->launches.size(), 1u) << "a second play starts no process";
    advance(2300ms);  // 2.6 s
    EXPECT_EQ(sample.speaker(), 1);
    // The process ending by itself changes nothing before the limit.
    launcher->processes[0]->running = false;
    advance(4500ms);  // 7.1 s
    // 7.1 s falls between the turns that end at 6.97 and start at 7.17: still playing, but with no
    // speaker.
    EXPECT_TRUE(sample.playing.peek());
    EXPECT_EQ(sample.speaker(), std::nullopt);
    // Set back to running because stop() terminates only a process that still runs, and the check
    // below expects that call.
    launcher->processes[0]->running = true;
    advance(1700ms);  // 8.8 s
    EXPECT_FALSE(sample.playing.peek());
    EXPECT_TRUE(sample.played.peek());
    EXPECT_GE(sample.elapsed.peek(), 8.8);
    EXPECT_TRUE(launcher->processes[0]->terminated);
    EXPECT_EQ(sample.speaker(), std::nullopt);
    const double last = sample.elapsed.peek();
    advance(1s);
    EXPECT_EQ(sample.elapsed.peek(), last) << "no tick after the stop";
    // Again: from 0, in a new process.
    sample.play();
    EXPECT_EQ(sample.elapsed.peek(), 0);
    EXPECT_EQ(launcher->launches.size(), 2u);
    sample.stop();
    EXPECT_TRUE(launcher->processes[1]->terminated);
    EXPECT_FALSE(sample.playing.peek());
    sample.stop();  // nothing plays: harmless
}

TEST_F(SamplePlayerTest, WithoutTheSampleNothingPlays) {
    // The file is looked up at each play(), so removing it after the player was built still
    // counts.
    std::filesystem::remove(dirs.root() / "sample.wav");
    sample.play();
    EXPECT_FALSE(sample.playing.peek());
    EXPECT_FALSE(sample.played.peek());
    EXPECT_TRUE(launcher->launches.empty());
    EXPECT_NE(log.text().find("sample: no sample in "), std::string::npos);
}

TEST_F(SamplePlayerTest, WithoutAPlayerOrAStartThePlaybackRunsInSilence) {
    for (bool player : {false, true}) {
        SCOPED_TRACE(player ? "the player cannot start" : "no player");
        // The first pass points at a folder that does not exist, so no command is found; the
        // second finds paplay and fails at the launch. The old search path returns at the end of
        // each pass.
        ondrel::testing::ScopedEnv empty{"PATH", player ? (dirs.root() / "bin").c_str() : (dirs.root() / "none").c_str()};
        launcher->onLaunch = [](const auto&, auto&) { return false; };
        sample.play();
        EXPECT_TRUE(sample.playing.peek());
        // The full 8.8 s pass without any process, which shows that the timer alone ends the run.
        advance(8800ms);
        EXPECT_FALSE(sample.playing.peek());
        EXPECT_TRUE(sample.played.peek());
    }
    EXPECT_NE(log.text().find("sample: no player (paplay, pw-play)"), std::string::npos);
    EXPECT_NE(log.text().find("paplay did not start"), std::string::npos);
}

TEST(SamplePlayerCommand, PaplayFirstElsePwPlay) {
    ondrel::testing::ScopedTempDirs dirs;
    const auto bin = dirs.root() / "bin";
    std::filesystem::create_directories(bin);
    ondrel::testing::ScopedEnv path{"PATH", ("relative:" + bin.string()).c_str()};
    EXPECT_EQ(SamplePlayer::playerCommand("/s.wav"), std::nullopt);
    // The order matters: pw-play is first there alone and gets chosen, then paplay joins it and
    // wins although both are present.
    for (const char* name : {"pw-play", "paplay"}) {
        std::ofstream(bin / name) << "#!/bin/sh\n";
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
        EXPECT_EQ(SamplePlayer::playerCommand("/s.wav"), (std::vector<std::string>{(bin / name).string(), "/s.wav"}));
    }
}

// ---- The built recording ----

struct Recording {
    std::vector<float> samples;
    double rate = 0;
    // Loudness of 10 ms blocks.
    double rms(double from, double to) const {
        // Gives one root mean square for the whole span. The start is held at 0 and the end at the
        // last sample, so a span past the recording is cut short, and an empty one gives 0. At
        // 48000 Hz a start of 0.25 s is sample 12000.
        const size_t a = size_t(std::max(0.0, from) * rate), b = std::min(samples.size(), size_t(to * rate));
        double sum = 0;
        for (size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
        return b > a ? std::sqrt(sum / double(b - a)) : 0;
    }
    // The median pitch of the voiced 40 ms frames between two times (autocorrelation, 70–400 Hz).
    double pitch(double from, double to) const {
        std::vector<double> found;
        const size_t frame = size_t(0.04 * rate);
        // Frames start 20 ms apart and so overlap by half. The end must lie within the recording,
        // because the samples are read without a bounds check.
        for (double t = from; t + 0.04 < to; t += 0.02) {
            // Quiet frames, such as pauses between words, have no dependable pitch and would
            // distort the median.
            if (rms(t, t + 0.04) < 0.02) continue;
            const size_t a = size_t(t * rate);
            double best = 0;
            size_t lag = 0;
            // A lag is a period in samples. At 48000 Hz the search runs from 120 (400 Hz) to 685
            // (about 70 Hz), and a best lag of 240 means 200 Hz.
            for (size_t l = size_t(rate / 400); l <= size_t(rate / 70); ++l) {
                double c = 0;
                // The sum is not normalised: longer lags add fewer products, which favours the
                // shorter period over its multiples.
                for (size_t i = 0; i + l < frame; ++i) c += double(samples[a + i]) * samples[a + i + l];
                if (c > best) best = c, lag = l;
            }
            // The lag stays 0 when no sum is positive, and such a frame is left out, which also
            // avoids a division by zero.
            if (lag) found.push_back(rate / double(lag));
        }
        if (found.empty()) return 0;
        std::sort(found.begin(), found.end());
        // With an even count this takes the upper of the two middle values: the third of four.
        return found[found.size() / 2];
    }
};

Recording builtSample() {
    Recording out;
    auto reader = platform::audio::AudioFileReader::open(platform::storage::resourcesFolder() / "sample.wav");
    // The rate of 0 in the empty result tells the caller that the file could not be opened.
    if (!reader) return out;
    auto all = reader->readAll();
    out.rate = reader->processingFormat().sampleRate();
    // Only the first channel is measured.
    out.samples.assign(all->floatChannelData(0), all->floatChannelData(0) + all->frameLength());
    return out;
}

TEST(SampleRecording, SpeaksInsideEachTurnOnlyInTwoVoices) {
    const Recording sample = builtSample();
    // Must be fatal, since the checks below divide by the rate.
    ASSERT_GT(sample.rate, 0) << "the build makes share/ondrel/resources/sample.wav";
    EXPECT_NEAR(sample.samples.size() / sample.rate, SamplePlayer::kLength, 0.05);
    double previousEnd = 0;
    for (const auto& turn : SamplePlayer::turns) {
        SCOPED_TRACE(turn.start);
        // Checks the gap before each turn, beginning with 0 to 0.25 s; the tail after the last
        // turn is checked after the loop.
        EXPECT_LT(sample.rms(previousEnd, turn.start), 1e-4) << "silence before the turn";
        EXPECT_GT(sample.rms(turn.start, turn.end), 0.03) << "speech in the turn";
        // Speech fills most of its window, so the line was fitted, not just cut short.
        EXPECT_GT(sample.rms(turn.start, turn.start + 0.3), 0.01);
        EXPECT_GT(sample.rms(turn.end - 0.5, turn.end), 0.005);
        previousEnd = turn.end;
    }
    EXPECT_LT(sample.rms(previousEnd, SamplePlayer::kLength), 1e-4);
    const double emma = sample.pitch(0.25, 2.34), george = sample.pitch(2.56, 6.97), emmaAgain = sample.pitch(7.17, 8.45);
    // Tells the voices apart by ratio: against 120 Hz, the first voice must be above 180 Hz.
    EXPECT_GT(emma, george * 1.5) << emma << " Hz against " << george << " Hz";
    // The third turn must return to the first voice: for 200 Hz, anything from 150 to 250 Hz
    // passes.
    EXPECT_NEAR(emmaAgain, emma, emma * 0.25);
}

}  // namespace
}  // namespace ondrel
