// Renders of the brand images and of the shared views at scales 1 and 2, compared with the PNGs kept in
// app/live/golden within a small tolerance, so that a change of corners, gloss or shadow shows.
// ONDREL_WRITE_GOLDEN=1 writes the renders there instead (after a change meant to be seen).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/live/avatar.h"
#include "app/live/brand.h"
#include "app/live/breathing.h"
#include "app/live/flow_layout.h"
#include "app/live/live_test_support.h"
#include "app/live/marks.h"
#include "app/live/od.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/live/status_views.h"
#include "platform/ui/host.h"
#include "testing/support/golden_image.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::View;

// One picture to compare. An entry fills either view and size or image, and render() decides by
// whether image is set.
struct Golden {
    // Serves as both the PNG's file name and the test's name, so it has to be unique in the table.
    const char* name;
    ui::Size size;  // points; an image is drawn at its own size
    std::function<View()> view;
    // Empty by default, so that view entries can stop after their third field.
    std::function<ui::Image()> image = {};
};

// The entries hold functions, not finished views, because the table is initialised at program
// start, before a fixture has set up its main loop. Each picture is therefore built inside its own
// test, once for each scale. Adding an entry also calls for its two PNGs, one for each scale.
const Golden kGoldens[] = {
    {"brand-mark", {}, {}, [] { return BrandImage::mark(); }},
    {"menubar-none", {}, {}, [] { return BrandImage::menuBar(false, BrandImage::Badge::none); }},
    {"menubar-update", {}, {}, [] { return BrandImage::menuBar(false, BrandImage::Badge::update); }},
    {"menubar-live", {}, {}, [] { return BrandImage::menuBar(true, BrandImage::Badge::live); }},
    {"menubar-problem", {}, {}, [] { return BrandImage::menuBar(false, BrandImage::Badge::problem); }},
    {"brand-mark-view", {48, 48}, [] { return View(BrandMark{40, true}); }},
    {"breathing-mark", {48, 48}, [] { return View(BreathingMark{22}); }},
    {"breathing-dot", {24, 24}, [] { return View(BreathingDot{6}); }},
    {"spinner", {24, 24}, [] { return View(Spinner{16, Palette::line}); }},
    {"animated-dots", {40, 24}, [] { return View(AnimatedDots{}); }},
    {"live-dot", {16, 16}, [] { return View(LiveDot{}); }},
    {"skeleton-bar", {160, 20}, [] { return View(SkeletonBar{0.7, 12, false}); }},
    {"sound-bars", {32, 20}, [] { return View(SoundBars{14}); }},
    {"blinking-caret", {8, 20}, [] { return View(BlinkingCaret{}); }},
    {"capturable-on", {24, 24}, [] { return View(CapturableMark{true, 14}); }},
    {"capturable-off", {24, 24}, [] { return View(CapturableMark{false, 14}); }},
    {"avatar-signed-out", {40, 40}, [] { return View(AccountAvatar{std::nullopt, false, 28}); }},
    {"avatar-initial", {40, 40}, [] { return View(AccountAvatar{AccountAvatar::Account{"ada@example.com", "Ada", std::nullopt}, true, 28}); }},
    {"tag", {120, 32}, [] { return View(Tag{"产品发布", true}); }},
    {"section-title", {160, 32}, [] { return View(SectionTitle{"要点"}); }},
    {"status-line", {320, 40}, [] { return View(StatusLine{StatusLine::Tone::waiting, "正在连接服务…", StatusLine::Action{"重试", {}}}); }},
    {"key-cap", {60, 32}, [] { return View(KeyCap{"⌘K"}); }},
    {"settings-card", {420, 200}, [] {
         // Shows the settings parts together, so that a change in spacing between header, card and
         // rows appears as well as a change in a single part. The grey background makes the edge
         // of the white card visible.
         return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                           {View(SettingsHeader{"通用"}),
                            View(SettingsCard{ui::VStack(ui::HorizontalAlignment::center, 0.0,
                                                         {View(SettingsRow{"开机时启动", std::string("登录后自动打开 Ondrel，在菜单栏待命。"), true,
                                                                           View(HealthMark{true, true, false}), View(SoftButton{"打开", true, false, {}})}),
                                                          View(SettingsRow{"界面语言", std::nullopt, false, std::nullopt,
                                                                           View(Segments{{{"zh", "中文"}, {"en", "English"}}, "zh", false, Palette::fill, {}})})})})})
             .padding(16)
             .background(ui::Color::srgb(0.96, 0.96, 0.97));
     }},
    {"od-card", {300, 120}, [] {
         return View(OD::Card{ui::VStack({View(OD::Row{std::string("wifi"), "网络", std::string("已连接"), true, View()}),
                                           View(OD::Meter{0.6f, Palette::accent})})})
             .padding(10);
     }},
};

using live_test::reference;

// Returns a bitmap owned by the caller. The scale multiplies pixels, not points: the 48 by 48
// point "breathing-mark" keeps its layout at scale 2 and is drawn with more detail.
std::unique_ptr<ui::Bitmap> render(const Golden& g, double scale) {
    // An image entry leaves view empty, and calling an empty std::function throws, so this check
    // has to come before the host is made.
    if (g.image) return g.image().render(scale);
    ui::Host host(g.view(), g.size);
    return host.snapshot(scale);
}

class Goldens : public ::testing::TestWithParam<Golden> {
protected:
    // A member of the fixture, so the loop exists before the test body builds its views and
    // outlives the hosts made there. Each test gets a new one made from the same reference()
    // value, which keeps entries from sharing loop state.
    testing::ScopedMainLoop loop{reference()};
};

TEST_P(Goldens, MatchTheKeptRenders) {
    for (int scale : {1, 2}) {
        // Names the scale in a failure message, since both scales run within one test.
        SCOPED_TRACE(scale);
        testing::expectMatchesGolden(*render(GetParam(), scale), "app/live/golden",
                                     std::string(GetParam().name) + "@" + std::to_string(scale) + "x.png");
    }
}

INSTANTIATE_TEST_SUITE_P(Views, Goldens, ::testing::ValuesIn(kGoldens), [](const auto& info) {
    std::string n = info.param.name;
    // Hyphens are not allowed in test names, so "brand-mark" becomes "brand_mark" here while its
    // PNG keeps the hyphen. Two entries that differ only in a hyphen and an underscore would
    // clash.
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

// The comparison itself catches a change of a few corner pixels.
TEST(GoldenComparison, ACornerChangeCounts) {
    auto round = ui::Image::drawn({40, 40}, [](ui::GraphicsContext& c, ui::Rect r) {
        c.fill(ui::Path::roundedRect(r, 10, true), ui::Fill(ui::Color::black()));
        return true;
    });
    // The same square and colour with a radius of 6 instead of 10, so the two images differ only
    // near the four corners.
    auto square = ui::Image::drawn({40, 40}, [](ui::GraphicsContext& c, ui::Rect r) {
        c.fill(ui::Path::roundedRect(r, 6, true), ui::Fill(ui::Color::black()));
        return true;
    });
    // The first image is rendered twice, to show that drawing it again gives identical pixels;
    // without that, a difference between a and b would prove little.
    auto a = round.render(1), b = square.render(1), c = round.render(1);
    EXPECT_EQ(testing::differingPixels(*a, *c), 0);
    // 40 * 40 / 1000 is 1 in whole numbers, so the bound is 2 and at least three pixels have to
    // differ.
    EXPECT_GT(testing::differingPixels(*a, *b), std::max(2, 40 * 40 / 1000));
}

}  // namespace
}  // namespace ondrel
