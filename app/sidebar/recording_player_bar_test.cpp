/*
 * Tests the player bar through a rendered host: taps, slider moves and a click on the track go in,
 * and the published values, the media player and the labels are checked. Some tests run without a
 * media player, to show what the bar does on its own. The others put a short tone straight into
 * `player`, so they set the length themselves.
 */
#include "app/sidebar/recording_player_bar.h"

#include "app/audio/sim_system_fixture_test.h"
#include "app/sidebar/recording_player.h"
#include "platform/audio/audio_file.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
namespace audio = platform::audio;
using ui::Query;

class RecordingPlayerBarTest : public audio_test::SimSystemTest {
protected:
    std::unique_ptr<ui::Host> bar() {
        return std::make_unique<ui::Host>([this] { return ui::View(RecordingPlayerBar{player}); }, ui::Size{900, 60});
    }
    // Two seconds of a quiet tone as a WAV, loaded into a media player on the simulated output.
    void loadPlayer() {
        const auto path = dirs.root() / "two.wav";
        std::vector<float> x(96000);
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * std::sin(float(i) * 0.05f);
        auto file = audio::AudioFile::openForWriting(path, {audio::FileType::wav, 48000, 1, 0, audio::CommonFormat::float32},
                                                     audio::AudioFormat::float32Mono(48000));
        ASSERT_TRUE(file && file->write(*audio::PCMBuffer::fromFloats(48000, x)) && file->close());
        system->setDefaultOutput(output("spk", "Speakers"));
        // Bypasses `load`, so no periodic observer is registered and nothing but the bar and the
        // test changes the published time.
        player.player = std::make_unique<audio::MediaPlayer>(path, system, loop());
    }
    // The bar refers to this object, so it has to outlive the hosts, which the tests keep as
    // locals.
    RecordingPlayer player;
};

TEST_F(RecordingPlayerBarTest, SliderRangeTimesAndRate) {
    auto host = bar();
    auto slider = [&] { return host->get(Query::id("bar.slider")); };
    EXPECT_EQ(slider().range(), (std::pair<double, double>{0, 1})) << "no length yet";
    // The length shows as zero although the slider's range is kept at one second.
    EXPECT_EQ(host->get(Query::id("bar.length")).text(), "00:00");
    player.length.set(125);
    player.time.set(65);
    host->render();
    EXPECT_EQ(slider().range(), (std::pair<double, double>{0, 125}));
    EXPECT_EQ(host->get(Query::id("bar.time")).text(), "01:05");
    EXPECT_EQ(host->get(Query::id("bar.length")).text(), "02:05");
    // The published time stays 300; the slider's binding is what cuts it to 125.
    player.time.set(300);
    host->render();
    EXPECT_EQ(slider().number(), 125) << "past the length: at the end";
    std::vector<std::string> rates;
    // Three taps make the full round from 1 back to 1.
    for (int i = 0; i < 3; ++i) {
        host->get(Query::id("bar.rate")).get(Query::role("button")).tap();
        rates.push_back(host->get(Query::id("bar.rate")).text());
    }
    EXPECT_EQ(rates, (std::vector<std::string>{"1.5×", "2×", "1×"}));
    EXPECT_EQ(host->get(Query::id("bar.rate")).tooltip(), "播放速度");
}

TEST_F(RecordingPlayerBarTest, PlayWithoutAPlayerDoesNothing) {
    auto host = bar();
    host->get(Query::id("bar.play")).tap();
    // A flag flipped here would show a pause symbol with nothing playing.
    EXPECT_FALSE(player.playing.peek());
    EXPECT_EQ(host->get(Query::id("bar.play")).get(Query::role("image")).symbolName(), "play.fill");
    EXPECT_EQ(host->get(Query::id("bar.play")).accessibilityLabel(), "播放");
    // The slider still moves the published time.
    host->get(Query::id("bar.slider")).setNumber(0.5);
    // Half a second lies within the one-second range used while the length is unknown.
    EXPECT_EQ(player.time.peek(), 0.5);
}

TEST_F(RecordingPlayerBarTest, PlayPauseAndSeekDriveTheLoadedPlayer) {
    loadPlayer();
    player.length.set(2);
    auto host = bar();
    host->get(Query::id("bar.slider")).setNumber(1.25);
    EXPECT_EQ(player.time.peek(), 1.25);
    // 1.25 s is 750 steps of 1/600 s, so rounding to whole steps changes nothing.
    EXPECT_NEAR(player.player->currentTime(), 1.25, 1e-9) << "the position lands exactly";
    EXPECT_EQ(player.player->rate(), 0) << "a drag while paused does not start playback";
    // Raises the speed to 1.5 while paused; it reaches the media player with the tap below.
    player.nextRate();
    host->get(Query::id("bar.play")).tap();
    EXPECT_TRUE(player.playing.peek());
    EXPECT_TRUE(ondrel::testing::runUntil([&] { return player.player->rate() == 1.5f; })) << "playing at the rate";
    EXPECT_EQ(host->get(Query::id("bar.play")).get(Query::role("image")).symbolName(), "pause.fill");
    EXPECT_EQ(host->get(Query::id("bar.play")).tooltip(), "暂停");
    host->get(Query::id("bar.play")).tap();
    EXPECT_FALSE(player.playing.peek());
    EXPECT_TRUE(ondrel::testing::runUntil([&] { return player.player->rate() == 0; })) << "paused";
}

// A click on the track seeks there, as a desktop's slider does, without a drag of the knob.
TEST_F(RecordingPlayerBarTest, AClickOnTheTrackSeeksThere) {
    loadPlayer();
    player.length.set(2);
    auto host = bar();
    const ui::Rect track = host->get(Query::id("bar.slider")).frame();
    // The knob's centre travels the track less half a knob (8 points) at each end.
    host->tapAt({track.x + 8 + 0.75 * (track.width - 16), track.midY()});
    // Three quarters of a two-second range is 1.5 s.
    EXPECT_NEAR(player.time.peek(), 1.5, 1e-9);
    EXPECT_NEAR(player.player->currentTime(), 1.5, 1e-9);
}

}  // namespace
}  // namespace ondrel
