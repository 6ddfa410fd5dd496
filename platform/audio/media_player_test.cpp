/*
 * Plays generated files through the media player and checks what comes out: when the sound starts,
 * where the playhead stands, which pitch is heard and how unplayable files end. A burst at a known
 * time is written to disk, a player opens it, and the simulated output is pumped by hand in 10 ms
 * cycles, each after the decoder reports its sound ready. The recorded samples are then searched
 * for the tone's start or its zero crossings. The last test runs in real time against a PulseAudio
 * server instead and reads the sound back from a recorder on the output's monitor.
 */
#include "platform/audio/media_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "platform/audio/audio_file.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/pulse_daemon_fixture.h"
#include "platform/audio/sim_audio_system.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::audio {
namespace {

using namespace std::chrono_literals;
constexpr double kRate = 48000;

// Silence, then a 1 kHz tone at half scale from exactly 5.000 s to 8 s, then 0.5 s of silence.
std::vector<float> burst(double rate = kRate) {
    // At 48 kHz this is 408000 samples, with the tone in indices 240000 up to but not including
    // 384000.
    std::vector<float> out(static_cast<size_t>(8.5 * rate), 0.f);
    // The phase counts from the tone's own first sample, so the tone starts at a zero and rises
    // without a jump.
    for (size_t i = static_cast<size_t>(5 * rate); i < static_cast<size_t>(8 * rate); ++i)
        out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * (i - 5 * rate) / rate));
    return out;
}

// Writes mono samples in blocks and gives up with false at the first step that fails.
bool writeFile(const std::filesystem::path& path, FileType type, const std::vector<float>& samples, double rate = kRate) {
    FileSettings settings;
    settings.type = type;
    settings.sampleRate = rate;
    settings.bitRate = 96000;
    auto file = AudioFile::openForWriting(path, settings, AudioFormat::float32Mono(rate));
    if (!file) return false;
    for (size_t at = 0; at < samples.size(); at += 4096) {
        // The last block may be shorter: 408000 samples make 99 full blocks and one of 2496.
        const size_t n = std::min<size_t>(4096, samples.size() - at);
        if (!file->write(*PCMBuffer::fromFloats(rate, std::span<const float>(samples.data() + at, n)))) return false;
    }
    // The result of closing counts too: a file that could not be finished must not reach a player
    // as a good one.
    return file->close();
}

// The first sample at or above half the tone's level, from `from` on.
std::optional<size_t> onset(const std::vector<float>& x, size_t from = 0) {
    // A 1 kHz tone at 48 kHz advances 7.5 degrees a sample and passes half its peak at 30 degrees,
    // so the hit comes about 4 samples after the true start, far inside the 48 the tests allow.
    for (size_t i = from; i < x.size(); ++i)
        if (std::fabs(x[i]) >= 0.25f) return i;
    return std::nullopt;
}

// Measures pitch by upward zero crossings: n of them enclose n - 1 whole periods. Crossings 48
// samples apart at 48 kHz give 48000 / 48 = 1000 Hz, whatever the level of the sound.
double meanFrequency(const std::vector<float>& x, double rate) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            // 0 can stand for "none yet" because the loop starts at 1, so no crossing has index 0.
            if (!first) first = i;
            last = i;
            ++crossings;
        }
    // Fewer than two crossings enclose no period; 0 is returned instead of dividing by zero.
    return crossings > 1 ? rate * double(crossings - 1) / double(last - first) : 0;
}

// Gives each test a fresh simulated sound system with one device, and the base class's loop on
// which the player's main-thread work runs.
class MediaPlayerTest : public ondrel::testing::MainLoopTest {
protected:
    MediaPlayerTest() {
        speakers = sim->addDevice({"spk", "Speakers", 0, 2, kRate});
        // The player plays through the default output, so this has to be set before a test starts
        // one.
        sim->setDefaultOutput(speakers);
    }
    std::unique_ptr<MediaPlayer> open(const std::filesystem::path& path) {
        return std::make_unique<MediaPlayer>(path, sim, loop());
    }
    // Output cycles of 10 ms, each once the decoder has its sound ready, as a real device takes them in time.
    std::vector<float> pump(MediaPlayer& player, double seconds) {
        // Drops what earlier cycles played, so index 0 of the result is the first sample of this
        // call.
        sim->clearPlayed();
        // Rounded, not cut: a product such as 0.29 * 100 is just below 29 as a double and would
        // lose a cycle.
        for (int i = 0; i < int(std::lround(seconds * 100)); ++i) {
            // An EXPECT, since the ASSERT macros need a function that returns void; after a
            // failure the pumping goes on.
            EXPECT_TRUE(player.waitUntilReady(0.01)) << "no sound decoded";
            sim->pump(480);
            // Work that a cycle left on the main loop, such as the stop at the end, is done before
            // the next cycle.
            runUntilIdle();
        }
        return sim->played(speakers);
    }
    void playFrom(MediaPlayer& player, double seconds, float rate = 1) {
        player.seek(seconds);
        player.play(rate);
    }

    // Has to stay above sim, whose initializer calls dirs.root(): members are initialized in the
    // order they are declared.
    ondrel::testing::ScopedTempDirs dirs;
    std::shared_ptr<SimAudioSystem> sim = std::make_shared<SimAudioSystem>(dirs.root() / "sim");
    AudioObjectID speakers = 0;
};

// The name doubles as the extension of the file that make writes.
struct Kind {
    std::string name;
    std::function<bool(const std::filesystem::path&)> make;
};

std::vector<Kind> kinds() {
    return {
        {"wav", [](const auto& p) { return writeFile(p, FileType::wav, burst()); }},
        {"m4a", [](const auto& p) { return writeFile(p, FileType::m4aAAC, burst()); }},
        {"aac", [](const auto& p) { return writeFile(p, FileType::adtsAAC, burst()); }},
        {"mp4", [](const auto& p) {
             // The burst goes into a WAV file beside the target first, then ffmpeg joins it as AAC
             // to a black picture of the same length. This kind therefore needs ffmpeg on the
             // machine.
             const auto wav = p.parent_path() / "for-video.wav";
             return writeFile(wav, FileType::wav, burst()) &&
                    ondrel::testing::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=8.5",
                                                 "-i", wav.string(), "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "96k", "-shortest",
                                                 p.string()}) ; }},
    };
}

// One player serves both start positions of a file, so the second round also covers seeking back
// after a pause.
TEST_F(MediaPlayerTest, PlayingFromASecondSoundsTheBurstAtItsExactTimeInEveryFileKind) {
    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const auto path = dirs.root() / ("burst." + kind.name);
        ASSERT_TRUE(kind.make(path));
        auto player = open(path);
        // From exactly the burst, and from 0.05 s before it: the tone starts within 1 ms of its place.
        for (double from : {5.0, 4.95}) {
            playFrom(*player, from);
            EXPECT_EQ(player->rate(), 1.f);
            // The length is known only once the file has been opened on the player's thread, so
            // the wait comes before the duration checks.
            ASSERT_TRUE(player->waitUntilReady(0));
            ASSERT_TRUE(player->duration());
            EXPECT_NEAR(*player->duration(), 8.5, 0.05);
            auto heard = pump(*player, 0.1);
            auto at = onset(heard);
            ASSERT_TRUE(at) << "from " << from;
            // From 4.95 s the tone is due at 0.05 * 48000 = 2400 samples, from 5.0 s at 0; 48
            // samples are 1 ms.
            EXPECT_NEAR(double(*at), (5.0 - from) * kRate, 48) << "from " << from;
            if (from < 5) {
                // Sample 2000 is 400 short of the tone's place, which leaves room for a lossy
                // codec that smears the onset forward a little.
                EXPECT_LT(*std::max_element(heard.begin(), heard.begin() + 2000), 0.02f) << "silence before the burst";
            }
            player->pause();
        }
    }
}

TEST_F(MediaPlayerTest, FasterSpeedsMoveThePlayheadFasterAndKeepThePitch) {
    const auto path = dirs.root() / "burst.m4a";
    ASSERT_TRUE(writeFile(path, FileType::m4aAAC, burst()));
    auto player = open(path);
    for (float rate : {1.5f, 2.f}) {
        SCOPED_TRACE(rate);
        // Even at double speed one second of output ends at 7.2 s, before the tone stops at 8 s,
        // so the whole recording is tone.
        playFrom(*player, 5.2, rate);
        auto heard = pump(*player, 1.0);
        EXPECT_NEAR(player->currentTime(), 5.2 + rate, 0.03);
        // Leaves out the first 0.1 s, where the time stretching starts up, and measures the next
        // 0.5 s, about 500 periods.
        std::vector<float> steady(heard.begin() + 4800, heard.begin() + 4800 + 24000);
        // Plain resampling would give 1500 or 2000 Hz here.
        EXPECT_NEAR(meanFrequency(steady, kRate), 1000, 10) << "the pitch holds within 1%";
        player->pause();
    }
}

TEST_F(MediaPlayerTest, PauseRateChangeEndAndTheObserver) {
    const auto path = dirs.root() / "burst.wav";
    ASSERT_TRUE(writeFile(path, FileType::wav, burst()));
    auto player = open(path);
    std::vector<double> ticks;
    // Pumping the output does not move the loop's clock, so the second of sound played below adds
    // no ticks; only advance() does.
    auto token = player->addPeriodicTimeObserver(250ms, [&](double t) { ticks.push_back(t); });
    playFrom(*player, 5.0);
    pump(*player, 0.5);
    EXPECT_NEAR(player->currentTime(), 5.5, 0.011);
    // A speed change while playing goes on from where it is.
    player->setRate(2);
    pump(*player, 0.5);
    // Half a second at double speed adds 1 s to the 5.5 s reached before.
    EXPECT_NEAR(player->currentTime(), 6.5, 0.03);
    player->pause();
    EXPECT_EQ(player->rate(), 0.f);
    const double paused = player->currentTime();
    sim->clearPlayed();
    sim->pump(4800);
    auto quiet = sim->played(speakers);
    // The output may record nothing at all or record silence; both pass.
    EXPECT_TRUE(quiet.empty() || *std::max_element(quiet.begin(), quiet.end()) < 0.01f) << "nothing plays while paused";
    EXPECT_EQ(player->currentTime(), paused);
    // The observer reports on the run loop's clock, every quarter second.
    advance(1s);
    // 1 s holds four intervals of 250 ms. The ASSERT also keeps back() from being called on an
    // empty vector.
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks.back(), paused);
    player->removeTimeObserver(token);
    advance(1s);
    EXPECT_EQ(ticks.size(), 4u);
    // The end: playback stops by itself, the playhead at the end.
    playFrom(*player, 8.3);
    // Only 0.2 s of the file is left, so the last cycles run past its end; the wait in pump still
    // succeeds there, as ready() also holds when the file ends early.
    pump(*player, 0.3);
    EXPECT_EQ(player->rate(), 0.f);
    EXPECT_NEAR(player->currentTime(), 8.5, 0.011);
}

TEST_F(MediaPlayerTest, BadFilesNeverPlayAndNeverCrash) {
    const auto garbage = dirs.root() / "garbage.m4a";
    // The temporary stream is destroyed with the statement, which writes everything out before a
    // player opens the file.
    std::ofstream(garbage) << std::string(5000, 'x');
    const auto truncated = dirs.root() / "truncated.m4a";
    ASSERT_TRUE(writeFile(dirs.root() / "whole.m4a", FileType::m4aAAC, burst()));
    {
        std::ifstream in(dirs.root() / "whole.m4a", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    // A valid video without a sound track, so there is nothing to play though the file opens.
    const auto silentVideo = dirs.root() / "silent.mp4";
    ASSERT_TRUE(ondrel::testing::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=2",
                                           "-c:v", "mpeg4", silentVideo.string()}));
    for (const auto& path : {garbage, truncated, silentVideo, dirs.root() / "missing.m4a"}) {
        SCOPED_TRACE(path.filename().string());
        auto player = open(path);
        player->play(1);
        // A file that fails counts as ready too, otherwise this would wait out its limit.
        ASSERT_TRUE(player->waitUntilReady(0));
        EXPECT_TRUE(player->failed());
        EXPECT_EQ(player->rate(), 0.f);
        // One more output cycle must not bring a failed player back to a running rate.
        sim->pump(480);
        runUntilIdle();
        EXPECT_EQ(player->rate(), 0.f);
    }
}

TEST_F(MediaPlayerTest, AFileDeletedWhilePlayingPlaysOnWithoutCrashing) {
    const auto path = dirs.root() / "burst.aac";
    ASSERT_TRUE(writeFile(path, FileType::adtsAAC, burst()));
    auto player = open(path);
    playFrom(*player, 5.0);
    pump(*player, 0.1);
    std::filesystem::remove(path);
    auto heard = pump(*player, 0.2);
    EXPECT_TRUE(onset(heard));
    // 0.1 s before the removal and 0.2 s after it, from 5.0 s.
    EXPECT_NEAR(player->currentTime(), 5.3, 0.011);
}

// What a raw float recorder wrote so far, whole samples only.
std::vector<float> rawSamples(const std::filesystem::path& path) {
    // A file that does not exist yet reads as empty, so this can be polled before the recorder has
    // created it.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The division drops a sample still being written: 10 bytes give 2 floats.
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST(MediaPlayerPulseTest, PlaysThroughTheSoundServersDefaultOutput) {
    ondrel::testing::ScopedMainLoop mainLoop;
    ondrel::testing::ScopedTempDirs dirs;
    testing::PulseDaemon daemon;
    SKIP_WITHOUT_SOUND_SERVER(daemon);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    std::string error;
    auto pulse = PulseAudioSystem::connect("Ondrel Test", &error);
    ASSERT_TRUE(pulse) << error;
    const auto path = dirs.root() / "burst.wav";
    ASSERT_TRUE(writeFile(path, FileType::wav, burst()));
    // Raw samples, so the recording can be read while it grows.
    const auto recorded = daemon.folder() / "heard.raw";
    const pid_t recorder = daemon.run({"parecord", "-d", "speakers.monitor", "--raw", "--format=float32le", "--channels=1",
                                       "--rate=48000", "--latency-msec=10"},
                                      recorded);
    // The burst starts at once: the recorder has to be writing before it plays.
    size_t before = 0;
    // 480 samples are 10 ms of recording. The count from the successful poll stays in before and
    // marks where playback can begin.
    ASSERT_TRUE(testing::eventually([&] { return (before = rawSamples(recorded).size()) >= 480; }, 20s));
    const auto recording = std::chrono::steady_clock::now();
    {
        MediaPlayer player(path, pulse, mainLoop.loop());
        player.seek(5.0);
        player.play(1);
        EXPECT_EQ(player.rate(), 1.f);
        // The end stops playback on the main loop: the burst has been played out by then.
        ASSERT_TRUE(ondrel::testing::runUntil([&] { return player.rate() == 0.f; }, 30s)) << player.currentTime();
        EXPECT_NEAR(player.currentTime(), 8.5, 0.02);
    }
    // The server records in real time, but the recorder writes it out in its own time on a loaded machine:
    // the file is read once it reaches the end of playback.
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();
    std::vector<float> heard;
    // With 3.5 s of playback, the file must grow by 168000 samples beyond before.
    EXPECT_TRUE(testing::eventually([&] { return (heard = rawSamples(recorded)).size() >= before + played * kRate; }, 20s))
        << heard.size() / kRate << " s recorded, " << played << " s since playback started";
    daemon.terminate(recorder);
    auto at = onset(heard);
    ASSERT_TRUE(at) << "the tone reached the server's output";
    // Ends the count at the last loud sample, so the silence after the burst adds nothing.
    size_t last = *at;
    for (size_t i = *at; i < heard.size(); ++i)
        if (std::fabs(heard[i]) >= 0.25f) last = i;
    // The whole burst, counted in the tone's periods: a late block on a loaded machine delays the rest of
    // the sound, but none of it may be skipped.
    std::vector<size_t> crossings;
    for (size_t i = *at + 1; i <= last; ++i)
        if (heard[i - 1] < 0 && heard[i] >= 0) crossings.push_back(i);
    // 3 s at 1 kHz are 3000 periods; the 20 allow for cut edges and a few periods broken by a
    // delay.
    EXPECT_NEAR(double(crossings.size()), 3000, 20) << "the whole burst was played";
    // At its own speed: the mean length of the tone's periods, without those a delay broke.
    ASSERT_GE(crossings.size(), 100u);
    std::vector<size_t> lengths;
    for (size_t i = 1; i < crossings.size(); ++i) lengths.push_back(crossings[i] - crossings[i - 1]);
    std::vector<size_t> sorted = lengths;
    // Puts the median in the middle without sorting the rest; a few stretched periods hardly move
    // it, unlike a mean.
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double median = double(sorted[sorted.size() / 2]);
    double sum = 0;
    size_t whole = 0;
    // With a median of 48, lengths from 37 to 59 are kept.
    for (size_t n : lengths)
        if (std::fabs(double(n) - median) < median / 4) {
            sum += double(n);
            ++whole;
        }
    EXPECT_NEAR(kRate * double(whole) / sum, 1000, 10);
}

}  // namespace
}  // namespace ondrel::platform::audio
