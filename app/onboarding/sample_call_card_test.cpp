/*
 * Renders the card in a test host and checks what it shows before, during and after a run of the
 * sample, with a recording launcher in place of real processes. The fixture's show() builds a card
 * whose play callback counts the taps and starts the real SamplePlayer, so a tap goes through the
 * player and back into the next render. Tests move time with advance() and render again before
 * looking. The last two tests cover the progress share and the teaser without the fixture.
 */
#include "app/onboarding/sample_call_card.h"

#include "app/ai/rivo_zuvizo.h"
#include "app/live/palette.h"
#include "app/onboarding/sample_player.h"
#include "platform/system/process_launcher.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

#include <fstream>

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using platform::system::ProcessLauncher;
using platform::system::RecordingProcessLauncher;
using ui::Query;
using ui::View;

class SampleCallCardTest : public ondrel::testing::MainLoopTest {
protected:
    SampleCallCardTest() {
        ProcessLauncher::setShared(launcher);
        // Four bytes are enough: the player only checks that a regular file is there, and the
        // launcher records the command instead of running it.
        std::ofstream(dirs.root() / "sample.wav") << "RIFF";
    }
    ~SampleCallCardTest() override { ProcessLauncher::setShared(nullptr); }
    ui::Host& show(std::string source = "", std::string translation = "") {
        SampleCallCard card{sample, std::move(source), std::move(translation), [this] {
                                ++plays;
                                sample.play();
                            }};
        // The closure keeps its own copy of the card, so the two texts stay as given here, while
        // the sample is a reference to the fixture's player and its state shows up in later
        // renders.
        host = std::make_unique<ui::Host>([card] { return View(card); }, ui::Size{600, 260});
        host->render();
        return *host;
    }
    // The tile whose border is lit, if any.
    std::optional<std::string> lit() {
        for (const char* name : {"Emma", "George"}) {
            auto tile = host->get(Query::id(std::string("tile") + name));
            // The level bars are drawn only in the talking tile, so finding them stands for the
            // lit border.
            if (tile.find(Query::id("levels"))) return std::string(name);
        }
        return std::nullopt;
    }

    ondrel::testing::ScopedTempDirs dirs;
    std::shared_ptr<RecordingProcessLauncher> launcher = std::make_shared<RecordingProcessLauncher>();
    SamplePlayer sample{dirs.root()};
    // Declared after the sample so that it is destroyed first, since its card refers to that
    // player.
    std::unique_ptr<ui::Host> host;
    int plays = 0;
};

TEST_F(SampleCallCardTest, FreshPlayingAndPlayed) {
    show();
    EXPECT_TRUE(host->find(Query::text("播放示例 · 0:09")));
    EXPECT_FALSE(host->find(Query::id("replay")));
    EXPECT_FALSE(host->find(Query::id("progress")));
    EXPECT_EQ(lit(), std::nullopt);
    EXPECT_EQ(host->get(Query::id("sampleCall")).frame().height, 210);
    // The tap runs the callback, which starts the player; the render after it picks up the new
    // state.
    host->get(Query::text("播放示例 · 0:09")).tap();
    EXPECT_EQ(plays, 1);
    host->render();
    EXPECT_FALSE(host->find(Query::text("播放示例 · 0:09")));
    EXPECT_EQ(host->get(Query::id("source")).text(), "正在听…");
    EXPECT_EQ(host->get(Query::id("translation")).text(), "");
    EXPECT_FALSE(host->find(Query::id("replay")));
    // Who is lit and how far the bar has come, along the recording.
    const std::vector<std::tuple<double, std::optional<std::string>>> marks{
        {0.3, "Emma"}, {2.4, std::nullopt}, {2.6, "George"}, {7.0, std::nullopt}, {7.2, "Emma"}, {8.5, std::nullopt}};
    double at = 0;
    for (const auto& [when, who] : marks) {
        // The marks count from the start, but advance() takes a step, so the difference is passed:
        // from 0.3 to 2.4 it is 2,100,000 µs. Rounding keeps floating-point error from cutting a
        // microsecond off and missing a tick.
        advance(std::chrono::microseconds(std::llround((when - at) * 1e6)));
        at = when;
        host->render();
        EXPECT_EQ(lit(), who) << when;
        const double width = host->get(Query::id("sampleCall")).frame().width;
        // Compared with the player's own elapsed time, which moves in ticks of 100 ms, and not
        // with the mark.
        EXPECT_NEAR(host->get(Query::id("progress")).frame().width, width * sample.elapsed.peek() / 8.8, 0.01) << when;
    }
    // 8.5 s plus 0.3 s reaches the length of 8.8 s, where the tick stops the player.
    advance(300ms);
    host->render();
    EXPECT_FALSE(sample.playing.peek());
    EXPECT_FALSE(host->find(Query::id("progress")));
    EXPECT_TRUE(host->find(Query::id("replay")));
    host->get(Query::text("重播")).tap();
    EXPECT_EQ(plays, 2);
    EXPECT_EQ(launcher->launches.size(), 2u);
}

TEST_F(SampleCallCardTest, TilesAreOneElementEachAndLongLinesKeepTheirEnd) {
    // Started before the card is shown, because the subtitle lines exist only once the sample has
    // played.
    sample.play();
    std::string longLine(400, 'a');
    longLine.append(" the newest words");  // append, not +: GCC 12 warns falsely on a moved temporary
    show(longLine, "最新的译文");
    for (const char* name : {"Emma", "George"}) {
        auto tile = host->get(Query::label(name));
        EXPECT_FALSE(tile.isAccessibilityHidden());
        EXPECT_TRUE(tile.get(Query::text(name)).isAccessibilityHidden());
        EXPECT_EQ(tile.frame().width, 168);
        EXPECT_EQ(tile.frame().height, 88);
    }
    auto source = host->get(Query::id("source"));
    EXPECT_EQ(source.lineCount(), 1);
    // An ellipsis in front and the last words intact show that the line is cut at its beginning.
    EXPECT_TRUE(source.shownText().starts_with("…")) << source.shownText();
    EXPECT_TRUE(source.shownText().ends_with("the newest words"));
    EXPECT_EQ(host->get(Query::id("translation")).text(), "最新的译文");
    EXPECT_LE(host->get(Query::id("subtitles")).frame().width, 600);
}

TEST(SampleCallProgress, NeverWiderThanTheCard) {
    EXPECT_EQ(SampleCallCard::progress(0), 0);
    EXPECT_DOUBLE_EQ(SampleCallCard::progress(4.4), 0.5);
    EXPECT_EQ(SampleCallCard::progress(12), 1);
    // Times before the start and NaN give an empty bar; times past the end and infinity give a
    // full one.
    EXPECT_EQ(SampleCallCard::progress(-1), 0);
    EXPECT_EQ(SampleCallCard::progress(INFINITY), 1);
    EXPECT_EQ(SampleCallCard::progress(NAN), 0);
}

TEST(OnboardingNotesTeaserTest, HintOrWarning) {
    ondrel::testing::ScopedMainLoop loop;
    auto dora = RivoZuvizo::create();
    for (bool relay : {true, false}) {
        dora->relayAvailable = [relay] { return relay; };
        ui::Host host(View(OnboardingNotesTeaser{*dora}), {600, 40});
        auto line = host.get(Query::id("teaser"));
        if (relay) {
            EXPECT_EQ(line.text(), "字幕条可任意拖动，拖拽右下角可调整大小。");
            EXPECT_EQ(*line.foreground(), Palette::secondary);
        } else if (!dora->key()) {
            // Checked only without a key, because a key found on the machine running the test
            // would bring up the hint instead of the warning.
            EXPECT_EQ(line.text(), "先在上一步接上 Dora key，示例会议才能识别出实时字幕。");
            EXPECT_EQ(*line.foreground(), Palette::accentInk);
        }
    }
}

}  // namespace
}  // namespace ondrel
