/*
 * Checks the About panel at three depths. The first test reads the credits as plain data, the
 * second renders the view in a host and taps its links, and the third drives the real window with
 * an Escape key event. The window tests run on a headless backend that records opened addresses,
 * so no browser is needed.
 */
#include "app/shell/about_panel.h"

#include <gtest/gtest.h>

#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;

// Collects the addresses in run order; runs without a link, such as the separators, are skipped.
std::vector<std::string> links(const std::vector<ui::TextRun>& line) {
    std::vector<std::string> out;
    for (const auto& run : line)
        if (run.link) out.push_back(*run.link);
    return out;
}

TEST(AboutPanelTest, TheCreditsHaveThreeLinksInOneLineAndNameTheModelThisBuildShips) {
    auto credits = AboutPanel::credits();
    // An assertion rather than an expectation, because the lines below index up to credits[2] and
    // must not run on a shorter list.
    ASSERT_GE(credits.size(), 3u);
    EXPECT_EQ(ui::text::plain(credits[0]), "把电脑正在播放的声音变成实时双语字幕和会议纪要");
    EXPECT_EQ(ui::text::plain(credits[1]), "网站  ·  GitHub  ·  反馈问题");
    EXPECT_EQ(links(credits[1]),
              (std::vector<std::string>{"https://ondrel.app", "https://github.com/ondrel-app/ondrel", "https://github.com/ondrel-app/ondrel/issues/new"}));
    EXPECT_NE(ui::text::plain(credits[2]).find("SpeakerEmbedding"), std::string::npos);
    for (const auto& line : {credits[0], credits[2]}) EXPECT_TRUE(links(line).empty());
    // Tests run from the build tree: a development build, whose credits end with its label.
    ASSERT_EQ(credits.size(), 4u);
    EXPECT_EQ(ui::text::plain(credits[3]), "DEV · local build");
}

class AboutWindowTest : public testing::MainLoopTest {
protected:
    std::shared_ptr<ui::HeadlessBackend> backend = std::make_shared<ui::HeadlessBackend>();
    // Initialized after backend, which it installs, and keeps the backend that was active before
    // so the destructor can put it back.
    std::shared_ptr<ui::Backend> previous = ui::Backend::install(backend);
    ~AboutWindowTest() override { ui::Backend::install(previous); }
};

TEST_F(AboutWindowTest, AClickOnALinkOpensItsAddress) {
    ui::Host host([] { return AboutPanel::view(); }, {340, 320});
    host.render();
    auto line = host.get(ui::Query::containing("GitHub"));
    auto frame = line.frame();
    // The middle of the line is "GitHub"; its start is "网站".
    EXPECT_TRUE(host.tapAt({frame.midX(), frame.midY()}));
    // Four points in from the left edge falls inside the first link, which begins the line.
    EXPECT_TRUE(host.tapAt({frame.x + 4, frame.midY()}));
    // The order matters: GitHub was tapped first, the website second.
    EXPECT_EQ(backend->openedURLs, (std::vector<std::string>{"https://github.com/ondrel-app/ondrel", "https://ondrel.app"}));
    EXPECT_TRUE(host.find(ui::Query::text("Ondrel")));
    EXPECT_TRUE(host.find(ui::Query::text("版本 0.1.0")));
}

TEST_F(AboutWindowTest, EscapeClosesThePanel) {
    AboutPanel::show();
    ui::Window* about = ui::Window::keyWindow();
    ASSERT_TRUE(about && about->isVisible());
    ASSERT_EQ(about->title(), "关于 Ondrel");
    ui::Event escape;
    escape.keyCode = 53;
    escape.characters = "\x1b";
    escape.window = about;
    about->sendEvent(escape);
    // Lets the main loop finish its pending work before the visibility is read.
    runUntilIdle();
    EXPECT_FALSE(about->isVisible());
    AboutPanel::show();
    EXPECT_TRUE(about->isVisible()) << "it opens again";
    // The window is a static inside show() and outlives this test, so it is closed again before
    // the fixture goes.
    about->performClose();
}

}  // namespace
}  // namespace ondrel
