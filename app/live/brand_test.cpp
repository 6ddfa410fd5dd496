/*
 * Checks the logo's path reader, the status-item image with its badges, and the brand mark. The
 * drawing tests render to bitmaps and probe single pixels, so their coordinates depend on the
 * layout constants in the drawing code. Tests that host views first set up a main loop. The last
 * test compares nothing: it writes PNG files for viewing, and only when an environment variable
 * names a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/live/brand.h"
#include "app/live/settings_kit.h"
#include "app/live/status_views.h"
#include "app/settings/localization.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;

TEST(OndrelLogoTest, TokenizerSplitsCommandsSignsAndKeepsExponents) {
    EXPECT_EQ(OndrelLogo::tokenize("M1-2"), (std::vector<std::string>{"M", "1", "-2"}));
    EXPECT_EQ(OndrelLogo::tokenize("L1e-5,3"), (std::vector<std::string>{"L", "1e-5", "3"}));
    // The double space gives no empty token, and "10-5" splits without a separator.
    EXPECT_EQ(OndrelLogo::tokenize("C-1 -2  10-5Z"), (std::vector<std::string>{"C", "-1", "-2", "10", "-5", "Z"}));
}

TEST(OndrelLogoTest, ParserScalesTheDesignSquareAndTreatsBadNumbersAsZero) {
    auto p = OndrelLogo::parse("M180 90 90 180 Z");  // further pairs after M are lines
    // One move, one line and the close.
    ASSERT_EQ(p.elements().size(), 3u);
    EXPECT_EQ(p.elements()[0].op, ui::Path::Op::move);
    EXPECT_EQ(p.elements()[0].p[0], (ui::Point{100, 50}));
    EXPECT_EQ(p.elements()[1].op, ui::Path::Op::line);
    EXPECT_EQ(p.elements()[1].p[0], (ui::Point{50, 100}));
    auto bad = OndrelLogo::parse("M1.2.3 18");
    // "1.2.3" is not a whole number and reads as 0, while 18 scales to 18 × 100 / 180 = 10. A bad
    // number doesn't end the path.
    EXPECT_EQ(bad.elements()[0].p[0], (ui::Point{0, 10}));
}

TEST(OndrelLogoTest, GlyphHasThreeSubpathsWithHolesAndTheExtentOfTheArtwork) {
    const auto& g = OndrelLogo::glyph();
    int moves = 0;
    // Every subpath opens with a move, so counting moves counts the body and its two holes.
    for (auto& e : g.elements()) moves += e.op == ui::Path::Op::move;
    EXPECT_EQ(moves, 3);
    auto b = g.bounds();
    // The expected edges are the extreme design coordinates, 43…136 across and 32…150 down, scaled
    // by 100/180 to about 23.9…75.6 and 17.8…83.3.
    EXPECT_NEAR(b.x, 43 * 100 / 180.0, 0.5);
    EXPECT_NEAR(b.maxX(), 136 * 100 / 180.0, 0.5);
    EXPECT_NEAR(b.y, 32 * 100 / 180.0, 0.5);
    EXPECT_NEAR(b.maxY(), 150 * 100 / 180.0, 0.5);
    // The holes stay empty under the non-zero rule; the body around them is filled.
    EXPECT_FALSE(g.contains({71 * 100 / 180.0, 79.5 * 100 / 180.0}));
    // This point lies in the body below the holes, so a path that lost its body would fail here.
    EXPECT_TRUE(g.contains({90 * 100 / 180.0, 110 * 100 / 180.0}));
}

TEST(OndrelLogoTest, GradientStopsFromRgbValues) {
    auto g = OndrelLogo::gradient({{0x3D62FF, 1}, {0x1B3BD9, 0.5}}, {0, 1});
    ASSERT_EQ(g.stops.size(), 2u);
    // The last component is 0xFF / 255, which is 1.
    EXPECT_EQ(g.stops[0].color, ui::Color::srgb(0x3D / 255.0, 0x62 / 255.0, 1));
    EXPECT_EQ(g.stops[1].color.resolve().a, 0.5);
    EXPECT_EQ(g.stops[1].location, 1);
}

// The first two fields are the inputs of menuBar, the other two what it should show: the effective
// badge and the text that follows the app name. The suffixes are the source strings' own text, so
// the cases expect them untranslated.
struct BadgeCase {
    bool live;
    BrandImage::Badge badge;
    BrandImage::Badge shown;
    const char* suffix;
};

class MenuBarIcon : public ::testing::TestWithParam<BadgeCase> {};

TEST_P(MenuBarIcon, ShowsTheEffectiveBadge) {
    const auto c = GetParam();
    auto image = BrandImage::menuBar(c.live, c.badge);
    EXPECT_EQ(image.size(), (ui::Size{18, 16}));
    EXPECT_EQ(image.accessibilityDescription(), appDisplayName() + c.suffix);
    // Only the image without a badge may be a template, since tinting would take the dot's colour.
    EXPECT_EQ(image.isTemplate(), c.shown == BrandImage::Badge::none);
    auto bm = image.render(4);
    // The centre of the dot: it is 7.5 wide in the top right corner, so its centre is 3.75 from
    // both edges, which at scale 4 is pixel (57, 15).
    auto dot = bm->pixel(int((18 - 3.75) * 4), int(3.75 * 4));
    if (c.shown == BrandImage::Badge::none) {
        EXPECT_LT(dot.a, 0.5) << "no dot in the corner";
    } else {
        // Compares with the colour from dotColor, so changing a badge's colour needs no change
        // here.
        auto want = BrandImage::dotColor(c.shown).resolve();
        EXPECT_NEAR(dot.r, want.r, 0.02);
        EXPECT_NEAR(dot.g, want.g, 0.02);
        EXPECT_NEAR(dot.b, want.b, 0.02);
        // The ring around the dot is cut out of the glyph.
        EXPECT_LT(bm->pixel(int((18 - 8.25) * 4), int(4.5 * 4)).a, 0.6);
    }
}

// The cases cover the precedence: live replaces none and update, and a problem stays a problem
// whether live or not.
INSTANTIATE_TEST_SUITE_P(Badges, MenuBarIcon,
                         ::testing::Values(BadgeCase{false, BrandImage::Badge::none, BrandImage::Badge::none, ""},
                                           BadgeCase{true, BrandImage::Badge::none, BrandImage::Badge::live, "（正在同传）"},
                                           BadgeCase{true, BrandImage::Badge::update, BrandImage::Badge::live, "（正在同传）"},
                                           BadgeCase{false, BrandImage::Badge::update, BrandImage::Badge::update, "（有新版本）"},
                                           BadgeCase{false, BrandImage::Badge::problem, BrandImage::Badge::problem, "（需要处理）"},
                                           BadgeCase{true, BrandImage::Badge::problem, BrandImage::Badge::problem, "（需要处理）"}));

// Needs a badged image, because only there is the glyph filled with the label colour.
TEST(MenuBarIconColours, BadgedGlyphTakesTheLabelColourOfTheAppearance) {
    // Live alone is enough to bring up a badge.
    auto image = BrandImage::menuBar(true, BrandImage::Badge::none);
    // A point inside the glyph body, away from the dot.
    auto light = image.render(4, ui::Appearance::light)->pixel(int(6.5 * 4), int(11 * 4));
    // The same image is rendered again, so the label colour has to be resolved at render time and
    // not when the image is made.
    auto dark = image.render(4, ui::Appearance::dark)->pixel(int(6.5 * 4), int(11 * 4));
    EXPECT_GT(light.a, 0.5);
    // The label colour is dark in the light appearance and bright in the dark one.
    EXPECT_LT(light.r, 0.2);
    EXPECT_GT(dark.r, 0.8);
}

TEST(BrandMarkTest, SameGeometryAtAnyScaleAndRoundClipping) {
    // 22 points at two pixels each make 44 pixels from the 100-point image; the large one below
    // has 512.
    auto small = BrandImage::mark().render(22.0 / 100 * 2);
    auto big = BrandImage::mark().render(512.0 / 100);
    // The glyph's body is white and the corner is the gradient at both sizes.
    auto at = [](const ui::Bitmap& b, double fx, double fy) { return b.pixel(int(fx * b.width()), int(fy * b.height())); };
    // Fractions of the bitmap's size pick the same spot in both renders; this one is in the body
    // below the holes.
    EXPECT_GT(at(*small, 0.5, 0.62).r, 0.85);
    EXPECT_GT(at(*big, 0.5, 0.62).r, 0.95);
    // Outside the bubble but inside the rounded square, so the blue gradient with its low red
    // shows.
    EXPECT_LT(at(*big, 0.25, 0.2).r, 0.4);
    // The corner radius is 23 of 100, which leaves this point outside the square.
    EXPECT_LT(at(*big, 0.01, 0.01).a, 0.1) << "the mark has its own rounded corners";

    // Declared before the hosts, so it is destroyed after them.
    testing::ScopedMainLoop loop;
    for (bool round : {true, false}) {
        ui::Host host([round] { return ui::View(BrandMark{40, round}); });
        auto img = host.get(ui::Query::role("image"));
        EXPECT_EQ(img.frame().width, 40);
        // The round form clips with half of 40, a circle; the other adds no rounding to what the
        // image already has.
        EXPECT_EQ(img.clipShape()->cornerRadius, round ? 20 : 0);
        EXPECT_TRUE(img.isAccessibilityHidden());
    }
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

// Renders for looking at by eye: ONDREL_UI_SNAPSHOT_DIR=<folder> writes them there.
TEST(BrandSnapshots, WriteWhenAsked) {
    const char* dir = std::getenv("ONDREL_UI_SNAPSHOT_DIR");
    // The skip also leaves the test body, so dir is never null below.
    if (!dir) GTEST_SKIP() << "set ONDREL_UI_SNAPSHOT_DIR to write the renders";
    std::filesystem::path out(dir);
    // Scale 2 gives 200 × 200 pixels.
    BrandImage::mark().render(2)->writePng((out / "brand-mark.png").string());
    const std::pair<const char*, BrandImage::Badge> badges[] = {{"none", BrandImage::Badge::none},
                                                                 {"update", BrandImage::Badge::update},
                                                                 {"live", BrandImage::Badge::live},
                                                                 {"problem", BrandImage::Badge::problem}};
    // Live is false so that each badge is drawn as given; with true, none and update would both
    // come out as live.
    for (auto [name, badge] : badges)
        BrandImage::menuBar(false, badge).render(8)->writePng((out / (std::string("menubar-") + name + ".png")).string());
    testing::ScopedMainLoop loop;
    // A sample of the settings parts at a fixed 420 × 260: a header, a card with two rows, and a
    // status line with an action.
    ui::Host card([] {
        return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                          {ui::View(SettingsHeader{"通用"}),
                           ui::View(SettingsCard{ui::VStack(ui::HorizontalAlignment::center, 0.0,
                                                            {ui::View(SettingsRow{"开机时启动", std::string("登录后自动打开 Ondrel，在菜单栏待命。"), true,
                                                                                  ui::View(HealthMark{true, true, false}), ui::View(SoftButton{"打开", true, false, {}})}),
                                                             ui::View(SettingsRow{"界面语言", std::nullopt, false, std::nullopt,
                                                                                  ui::View(Segments{{{"zh", "中文"}, {"en", "English"}}, "zh", false, Palette::fill, {}})})})}),
                           ui::View(StatusLine{StatusLine::Tone::waiting, "正在连接服务…", StatusLine::Action{"重试", {}}})})
            .padding(16)
            .background(ui::Color::srgb(0.96, 0.96, 0.97));
    }, {420, 260});
    card.writePng((out / "settings-card.png").string());
}

}  // namespace
}  // namespace ondrel
