// The sample call through the desktop's real player on a private pulseaudio daemon: the system-output tap
// hears it as another application's sound, in each speaker's turn, and nothing once it is stopped.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "app/audio/desktop_audio.h"
#include "app/audio/system_audio_tap.h"
#include "app/onboarding/sample_player.h"
#include "app/settings/captured_log.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/pulse_daemon_fixture.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/paths.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

class SamplePulseTest : public ::testing::Test {
protected:
    SamplePulseTest() { previous_ = platform::runtime::RunLoop::setMain(&loop); }
    ~SamplePulseTest() override {
        tap.stop();
        pa::AudioSystem::setShared(nullptr);
        platform::runtime::RunLoop::setMain(previous_);
    }
    void SetUp() override {
        SKIP_WITHOUT_SOUND_SERVER(daemon);
        ASSERT_TRUE(daemon.ready()) << daemon.log();
        system = installDesktopAudio();
        tap.onAudio = [this](pa::PCMBuffer::Ptr buffer) {
            {
                std::lock_guard guard(mutex);
                heard.insert(heard.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
            }
            // Wakes the loop, so a wait for enough sound ends when it has arrived.
            loop.post([] {});
        };
        ASSERT_EQ(tap.start(), std::nullopt) << log.text();
    }
    std::vector<float> take() {
        std::lock_guard guard(mutex);
        return std::exchange(heard, {});
    }
    static double rms(const std::vector<float>& x, size_t from, size_t to) {
        to = std::min(to, x.size());
        double sum = 0;
        for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
        return to > from ? std::sqrt(sum / double(to - from)) : 0;
    }
    static size_t onset(const std::vector<float>& x, float level) {
        for (size_t i = 0; i < x.size(); ++i)
            if (std::fabs(x[i]) > level) return i;
        return x.size();
    }

    ondrel::testing::ScopedTempDirs dirs;
    CapturedLog log{dirs.tmp() / "debug.log"};
    ondrel::testing::ScopedEnv backend{"ONDREL_AUDIO", nullptr};
    pa::testing::PulseDaemon daemon;
    platform::runtime::RunLoop loop;
    platform::runtime::RunLoop* previous_ = nullptr;
    std::shared_ptr<pa::AudioSystem> system;
    SystemAudioTap tap;
    std::mutex mutex;
    std::vector<float> heard;
};

TEST_F(SamplePulseTest, TheTapHearsEachTurnAndSilenceAfterTheStop) {
    SamplePlayer sample;
    ASSERT_TRUE(sample.resource()) << "the build makes the sample";
    ASSERT_TRUE(SamplePlayer::playerCommand(*sample.resource())) << "paplay or pw-play";
    // Where speech begins in the file, to line the recording up with the turns.
    auto file = pa::AudioFileReader::open(*sample.resource())->readAll();
    const std::vector<float> original(file->floatChannelData(0), file->floatChannelData(0) + file->frameLength());
    const double fileRate = file->format().sampleRate();
    const double firstWords = double(onset(original, 0.05f)) / fileRate;

    // Collects what the tap hears until `enough` says so.
    std::vector<float> played;
    auto collect = [&](const std::function<bool()>& enough, platform::runtime::Duration limit) {
        return loop.runUntil([&] {
            auto block = take();
            played.insert(played.end(), block.begin(), block.end());
            return enough();
        }, limit);
    };
    const double rate = 48000;
    ASSERT_TRUE(collect([&] { return played.size() >= 4800; }, 5s)) << "the tap delivers nothing";
    played.clear();
    sample.play();
    size_t start = 0, last = 0;
    // Until the recording's whole length has arrived after the first words, or the player has ended and
    // half a second of quiet (more than any pause between turns) followed the sound.
    ASSERT_TRUE(collect([&] {
        start = onset(played, 0.05f);
        if (start >= played.size()) return false;
        last = played.size();
        while (last > start && std::fabs(played[last - 1]) < 0.02f) --last;
        return double(played.size() - start) / rate > SamplePlayer::kLength - firstWords ||
               (!sample.playing.peek() && double(played.size() - last) / rate >= 0.5);
    }, 20s)) << "heard " << played.size() << " samples: " << log.text();
    // The player is ended at 8.8 s after play(), however late the server started its sound, so under a
    // slow server the last turn may be cut: it counts up to where the sound ends.
    for (const auto& turn : SamplePlayer::turns) {
        // The middle of each turn, in the recording's time.
        const auto at = [&](double t) { return size_t(double(start) + (t - firstWords) * rate); };
        const size_t from = at(turn.start + 0.15), to = std::min(at(turn.end - 0.15), last);
        if (turn.speaker == 0 && turn.start > 7 && to <= from + size_t(0.1 * rate)) continue;
        EXPECT_GT(rms(played, from, to), 0.01) << "turn at " << turn.start;
    }
    ASSERT_TRUE(loop.runUntil([&] { return !sample.playing.peek(); }, 15s));

    // Stopped during the first line: the player process ends and the output goes quiet.
    played.clear();
    sample.play();
    ASSERT_TRUE(collect([&] { return rms(played, 0, played.size()) > 0.01; }, 10s));
    sample.stop();
    played.clear();
    ASSERT_TRUE(collect([&] { return played.size() >= size_t(0.3 * rate); }, 5s));  // what was under way
    played.clear();
    ASSERT_TRUE(collect([&] { return played.size() >= size_t(rate); }, 5s));
    EXPECT_LT(rms(played, 0, played.size()), 1e-3);
}

}  // namespace
}  // namespace ondrel
