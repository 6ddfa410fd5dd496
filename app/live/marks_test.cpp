/*
 * Checks the drawn values of the live views under a main loop whose time the tests move by hand. A
 * test builds a Host around a view, advances the loop, and reads opacity, scale, frame or symbol
 * from elements found by id, role or text. Because the fixture starts at the shared reference
 * date, the absolute-time marks begin at phase zero and their expected values can be worked out
 * exactly. A timeline redraws at its own steps, so a test that needs the value at an exact moment
 * calls invalidate first. Beyond the marks it covers the breathing views, level meter, avatar,
 * page scroll, application icon, pointers, pinned header and scroll edges.
 */
#include <gtest/gtest.h>

#include "app/live/avatar.h"
#include "app/live/breathing.h"
#include "app/live/live_test_support.h"
#include "app/live/marks.h"
#include "app/live/od.h"
#include "app/live/palette.h"
#include "app/live/view_extensions.h"
#include <cstdlib>
#include <fstream>

#include "platform/ui/host.h"
#include "platform/ui/image_loader.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using ui::Host;
using ui::Query;
using ui::View;

using live_test::reference;

// Runs a test on a main loop that stands at the reference date until advance moves it. A view
// built before any advance is therefore drawn at phase zero of the periods 1.2, 1.4, 1.1 and 0.9.
class Marks : public ::testing::Test {
protected:
    Marks() : mainLoop(reference()) {}
    testing::ScopedMainLoop mainLoop;
    void advance(platform::runtime::Duration d) { mainLoop.advance(d); }
};

TEST_F(Marks, PhaseHelpers) {
    // -0.3 is 0.3 before the end of a 1.2 cycle, so the phase is 0.9 / 1.2.
    EXPECT_DOUBLE_EQ(MarkTime::frac(-0.3, 1.2), 0.75);
    EXPECT_DOUBLE_EQ(MarkTime::rise(0.5), 1);
    EXPECT_NEAR(MarkTime::rise(0), 0, 1e-12);
    // The periods have no exact binary form, so the remainder at the reference could fall just
    // under a full period and read as nearly 1. The added microsecond pushes it past the wrap, and
    // the tolerance absorbs it.
    for (double p : {1.2, 1.4, 1.1, 0.9}) EXPECT_NEAR(MarkTime::frac(MarkTime::seconds(reference()) + 1e-6, p), 0, 1e-5) << p;
}

TEST_F(Marks, AnimatedDotsAtTheStartOfACycle) {
    Host host([] { return View(AnimatedDots{}); });
    // The phases are 0, then -0.2 and -0.4 s wrapped into 1.2 s, or 0.833 and 0.667. Their rises
    // are 0, 0.25 and 0.75, and 0.3 + 0.7 times each gives the three opacities.
    EXPECT_NEAR(host.get(Query::id("dot0")).opacity(), 0.3, 1e-9);
    EXPECT_NEAR(host.get(Query::id("dot1")).opacity(), 0.475, 1e-6);
    EXPECT_NEAR(host.get(Query::id("dot2")).opacity(), 0.825, 1e-6);
}

TEST_F(Marks, LiveDotsPulseInStepAndSpinnerAngleDependsOnlyOnTime) {
    Host first([] { return View(LiveDot{}); });
    EXPECT_NEAR(first.get(Query::role("shape")).opacity(), 1.0, 1e-6);
    // Half of the 1.4 s period, where the cosine is -1 and the opacity is at its lowest, 0.35.
    advance(700ms);
    Host second([] { return View(LiveDot{}); });
    EXPECT_NEAR(second.get(Query::role("shape")).opacity(), 0.35, 1e-6);
    // At 15 steps a second, 700 ms holds about ten redraws. The moment itself falls between two
    // steps, so the first host still shows a slightly older phase until it is invalidated.
    EXPECT_GT(first.renderCount(), 5) << "the first one redraws on its timeline";
    first.invalidate();  // drawn at the same moment as the second one
    EXPECT_NEAR(first.get(Query::role("shape")).opacity(), 0.35, 1e-6);
    Host spin([] { return View(Spinner{16, Palette::line}); });
    double angle = spin.get(Query::id("arc")).rotation();
    // A second spinner made at the same moment must show the same angle, which it would not if the
    // turn counted from its own creation.
    Host again([] { return View(Spinner{16, Palette::line}); });
    EXPECT_EQ(again.get(Query::id("arc")).rotation(), angle);
    // 0.7 s of a 0.9 s turn is 280 degrees.
    EXPECT_NEAR(angle, 360 * MarkTime::frac(MarkTime::seconds(reference()) + 0.7, 0.9), 1e-6);
    EXPECT_TRUE(spin.get(Query::id("arc")).isAccessibilityHidden());
}

TEST_F(Marks, SoundBarsBounceInTurnWithContinuousCorners) {
    Host host([] { return View(SoundBars{14}); });
    auto bars = host.findAll(Query::role("shape"));
    ASSERT_EQ(bars.size(), 4u);
    // Read from the same clock the host was drawn with. Bar 1 lags 0.15 s, so its phase is 0.95 /
    // 1.1 and its scale about 0.42.
    double t = MarkTime::seconds(reference());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto shape = bars[size_t(i)].shape();
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->name(), "Capsule(continuous)");
        // The frame is the laid-out 3 by 14 whatever the current scale is, so the gaps checked
        // below stay at 3 as well.
        EXPECT_EQ(bars[size_t(i)].frame().size(), (ui::Size{3, 14}));
        if (i) {
            EXPECT_EQ(bars[size_t(i)].frame().x - bars[size_t(i - 1)].frame().maxX(), 3);
        }
        auto bar = host.get(Query::id("bar" + std::to_string(i)));
        EXPECT_NEAR(bar.scaleY(), 0.3 + 0.7 * MarkTime::rise(MarkTime::frac(t - 0.15 * i, 1.1)), 1e-6);
        EXPECT_EQ(bar.scaleX(), 1);
    }
    EXPECT_EQ(host.rootElement().frame().height, 14);
    EXPECT_TRUE(bars[0].isAccessibilityHidden());
    // The continuous curve keeps closer to the straight sides than half circles do, and stays inside them.
    ui::Rect r{0, 0, 3, 14};
    ui::Path continuous = ui::Capsule(true).pathFor(r), round = ui::Capsule().pathFor(r);
    // The half circle has radius 1.5 around (1.5, 1.5). This point is about 1.84 away from there,
    // so it lies outside.
    EXPECT_FALSE(round.contains({0.1, 0.3}));
    EXPECT_TRUE(continuous.bounds().width <= 3 + 1e-9 && continuous.bounds().height <= 14 + 1e-9);
    // Samples the top 3 by 3 square every 0.1 and counts the points that lie in one outline but
    // not in the other. One such point is enough to show that the two curves differ.
    int differ = 0;
    for (double y = 0.05; y < 3; y += 0.1)
        for (double x = 0.05; x < 3; x += 0.1) differ += continuous.contains({x, y}) != round.contains({x, y});
    EXPECT_GT(differ, 0) << "the corners follow another curve";
}

TEST_F(Marks, BlinkingCaretTogglesEachHalfSecond) {
    Host host([] { return View(BlinkingCaret{}); });
    // The reference is a whole number of seconds, so its count of half seconds is even and the
    // caret shows. Each further 500 ms flips the parity.
    EXPECT_EQ(host.get(Query::role("shape")).opacity(), 1);
    advance(500ms);
    EXPECT_EQ(host.get(Query::role("shape")).opacity(), 0);
    advance(500ms);
    EXPECT_EQ(host.get(Query::role("shape")).opacity(), 1);
    EXPECT_EQ(host.get(Query::role("shape")).frame().size(), (ui::Size{2, 17}));
}

TEST_F(Marks, SkeletonBarCoversItsFractionWithItsRadius) {
    // One height on each side of the radius cap: 20 would give 10 and is held to 6, while 8 gives
    // its half, 4. Half of the 300-point host makes the bar 150 wide.
    for (auto [h, radius] : std::vector<std::pair<double, double>>{{20, 6}, {8, 4}}) {
        Host host([h = h] { return View(SkeletonBar{0.5, h, false}); }, {300, 100});
        auto bar = host.get(Query::id("bar"));
        EXPECT_EQ(bar.frame().width, 150);
        EXPECT_EQ(bar.frame().x, 0) << "starts at the leading edge";
        EXPECT_EQ(bar.frame().height, h);
        EXPECT_EQ(bar.shape()->cornerRadius, radius);
    }
}

TEST_F(Marks, CapturableMarkStates) {
    bool on = false;
    // The flag is captured by reference, so changing it and invalidating rebuilds the same mark
    // with its state kept.
    Host host([&] { return View(CapturableMark{on, 14}); });
    EXPECT_EQ(*host.get(Query::role("shape")).strokeColor(), CapturableMark::off);
    EXPECT_FALSE(host.nextFrameDate()) << "off draws nothing by itself";
    on = true;
    host.invalidate();
    EXPECT_TRUE(host.find(Query::id("ring")));
    // No time has passed since the mark was switched on, so the ring is at the start of its run
    // with its full 0.7.
    EXPECT_NEAR(host.get(Query::id("ring")).opacity(), 0.7, 1e-9);
    advance(350ms);
    // 350 ms lies between two steps of the 30-a-second timeline. Drawing now puts the ring exactly
    // half-way, at 1 + 1.6 * 0.5.
    host.invalidate();
    EXPECT_NEAR(host.get(Query::id("ring")).scaleX(), 1.8, 1e-6);
    // 750 ms in all, past the ring's end. The halo goes on because its 2.4 s loop has no end.
    advance(400ms);
    EXPECT_FALSE(host.find(Query::id("ring"))) << "the intro ring is gone after 0.7 s";
    EXPECT_TRUE(host.find(Query::id("halo")));
    // With reduced motion the halo has a fixed size and opacity, and with no timeline there is no
    // next frame to wait for.
    Host still([] { return View(CapturableMark{true, 14}).environment(&ui::Environment::reduceMotion, true); });
    EXPECT_NEAR(still.get(Query::id("halo")).opacity(), 0.25, 1e-9);
    EXPECT_EQ(still.get(Query::id("halo")).scaleX(), 1.6);
    EXPECT_FALSE(still.nextFrameDate());
}

TEST_F(Marks, FadeInRevealsOnlyWhenActive) {
    Host active([] { return fadeIn(ui::Text("新"), true); });
    // Taken before any time passes, so this frame includes the 4-point drop that the last position
    // is compared with.
    auto lowered = active.get(Query::text("新")).frame();
    EXPECT_EQ(active.get(Query::text("新")).opacity(), 0) << "starts transparent";
    EXPECT_EQ(active.lastAnimation()->duration, 0.6);
    advance(300ms);
    double mid = active.get(Query::text("新")).opacity();
    // An ease-out is past half its way at half its time, so the opacity must be above 0.5 but not
    // yet complete.
    EXPECT_GT(mid, 0.5);
    EXPECT_LT(mid, 1);
    advance(300ms);
    EXPECT_EQ(active.get(Query::text("新")).opacity(), 1);
    EXPECT_NEAR(active.get(Query::text("新")).frame().y, lowered.y - 4, 1e-9) << "rose 4 points into place";
    // Inactive content is shown at once, and no animation may be recorded for it.
    Host inactive([] { return fadeIn(ui::Text("旧"), false); });
    EXPECT_EQ(inactive.get(Query::text("旧")).opacity(), 1);
    EXPECT_FALSE(inactive.lastAnimation());
}

TEST_F(Marks, BreathingMarkAndDotHonourReducedMotion) {
    Host moving([] { return View(BreathingMark{22}); });
    EXPECT_TRUE(moving.find(Query::id("ring1")));
    // Finds the ring by its id, then the shape inside it, which is where the scale and opacity are
    // read.
    auto ring = [&](const char* id) { return moving.get(Query::id(id)).get(Query::role("shape")); };
    EXPECT_EQ(ring("ring0").scaleX(), 1.0);
    advance(1100ms);
    // Half-way through the ease-out of 2.2 s the first ring has grown by 7/8 of its way; the second starts.
    EXPECT_NEAR(ring("ring0").scaleX(), 1 + 0.7 * 0.875, 1e-6);
    EXPECT_NEAR(ring("ring0").opacity(), 0.55 * 0.125, 1e-6);
    EXPECT_EQ(ring("ring1").scaleX(), 1.0);
    advance(1100ms);
    EXPECT_NEAR(ring("ring0").scaleX(), 1.0, 1e-6) << "starts again from the mark's size";
    EXPECT_NEAR(ring("ring1").scaleX(), 1 + 0.7 * 0.875, 1e-6);
    Host still([] { return View(BreathingMark{22}).environment(&ui::Environment::reduceMotion, true); });
    EXPECT_FALSE(still.find(Query::id("ring0")));
    // A radius of 11 on a mark of 22 clips the image to a circle.
    EXPECT_EQ(still.get(Query::role("image")).clipShape()->cornerRadius, 11);
    Host dot([] { return View(BreathingDot{6}).environment(&ui::Environment::reduceMotion, true); });
    EXPECT_FALSE(dot.find(Query::id("halo")));
    EXPECT_FALSE(dot.lastAnimation());
}

TEST_F(Marks, LevelMeterMapsAndScrolls) {
    // The pairs follow a logarithmic scale: 0.01 maps to 0, 0.1 to a half and 1.0 to 1. Peaks
    // below or above that range are held at the ends, so 0 gives 0 and 2.0 gives 1.
    for (auto [peak, v] : std::vector<std::pair<double, double>>{{0, 0}, {0.01, 0}, {0.1, 0.5}, {1.0, 1}, {2.0, 1}})
        EXPECT_NEAR(LevelMeter::map(peak), v, 1e-9) << peak;
    bool running = false;
    std::vector<float> peaks{0.1f, 1.0f, 0.1f};
    size_t next = 0;
    // The level function hands out one peak for each call and silence after the last, so a read
    // that comes too early would show up in the bar heights below.
    LevelMeter::Source src{[&] { return running; }, [&] { return next < peaks.size() ? peaks[next++] : 0.0f; }};
    Host host([&] { return View(LevelMeter{src, 8, 15, Palette::accent}); });
    // While the source is not running the bars stay at their floor of 3. None of the three peaks
    // may be used up here, since all of them are expected later.
    advance(800ms);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(host.get(Query::id("bar" + std::to_string(i))).frame().height, 3);
    running = true;
    advance(80ms);  // a level read
    ui::Date now = ui::Host::currentDate();
    ASSERT_GT(ui::nextAmbientStep(now), now);
    EXPECT_FALSE(host.needsRender()) << "shown from the ambient marks' next step, not before";
    advance(ui::nextAmbientStep(now) - now);
    EXPECT_TRUE(host.needsRender());
    advance(160ms);  // two more read
    // New levels become visible at an ambient step, so the loop is moved to the next one before
    // rendering.
    now = ui::Host::currentDate();
    advance(ui::nextAmbientStep(now) - now);
    host.render();   // the levels read so far start their 80 ms ease
    advance(100ms);  // past it (the level read meanwhile is silence)
    // Heights are the mapped level times 15: peaks 0.1, 1.0 and 0.1 give 7.5, 15 and 7.5. The
    // fourth bar has had no sound and stays at the floor.
    EXPECT_NEAR(host.get(Query::id("bar0")).frame().height, 7.5, 1e-6);
    EXPECT_NEAR(host.get(Query::id("bar1")).frame().height, 15, 1e-6);
    EXPECT_NEAR(host.get(Query::id("bar2")).frame().height, 7.5, 1e-6);
    EXPECT_EQ(host.get(Query::id("bar3")).frame().height, 3);
    EXPECT_EQ(host.get(Query::id("bar0")).frame().width, 2.5);
}

// Silence after the bars settled changes nothing: the meter's ticks build and draw nothing again.
TEST_F(Marks, LevelMeterAtASteadyLevelRendersNothingNew) {
    LevelMeter::Source src{[] { return true; }, [] { return 0.0f; }};
    Host host([&] { return View(LevelMeter{src, 8, 15, Palette::accent}); });
    host.render();
    advance(800ms);  // eight ticks of silence: the bars are full of floors
    host.render();
    // Counted after the bars have settled. The next 800 ms of ticks bring the same silence, so
    // neither a pending render nor a higher count may follow.
    const int renders = host.renderCount();
    advance(800ms);
    EXPECT_FALSE(host.needsRender());
    host.render();
    EXPECT_EQ(host.renderCount(), renders);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(host.get(Query::id("bar" + std::to_string(i))).frame().height, 3);
}

TEST_F(Marks, AvatarVariants) {
    using Acc = AccountAvatar::Account;
    // Without an account the disc is plain, shows the person glyph and has a ring of no width.
    Host none([] { return View(AccountAvatar{std::nullopt, false, 28}); });
    EXPECT_EQ(*none.get(Query::id("disc")).fill(), Palette::fill);
    EXPECT_EQ(none.get(Query::role("image")).symbolName(), "person.fill");
    EXPECT_EQ(*none.get(Query::id("ring")).strokeWidth(), 0);
    // An address gives its first letter in upper case, drawn at 0.43 of the diameter: 12.04 for
    // 28.
    Host letter([] { return View(AccountAvatar{Acc{std::string("ada@example.com"), std::nullopt, std::nullopt}, true, 28}); });
    auto a = letter.get(Query::text("A"));
    EXPECT_NEAR(a.font()->size, 0.43 * 28, 1e-9);
    EXPECT_EQ(a.font()->weight, ui::FontWeight::bold);
    EXPECT_EQ(*letter.get(Query::id("disc")).fill(), OD::accent);
    // An empty address has no letter to show, so the glyph stands in. The photo address is asked
    // for at 84 pixels, three times the 28-point disc.
    Host photo([] {
        return View(AccountAvatar{Acc{std::string(""), std::nullopt, std::string("https://lh3.googleusercontent.com/a/x=s96-c")}, true, 28});
    });
    EXPECT_EQ(photo.get(Query::role("image")).symbolName(), "person.fill");
    EXPECT_EQ(*photo.get(Query::id("ring")).strokeWidth(), 0.5);
    EXPECT_TRUE(photo.find(Query::id("https://lh3.googleusercontent.com/a/x=s84-c")));
    EXPECT_TRUE(photo.get(Query::id("ring")).isAccessibilityHidden());
    EXPECT_EQ(photo.findAll(Query::role("image")).size(), 1u) << "no loader: the glyph stays, no photo";
}

TEST_F(Marks, AvatarPhotoArrivesOverTheGlyph) {
    std::vector<std::string> asked;
    ui::ImageLoader::setRemote([&](const std::string& url, auto done) {
        asked.push_back(url);
        done(ui::Bitmap(84, 84).png());
    });
    Host photo([] {
        return View(AccountAvatar{AccountAvatar::Account{std::nullopt, std::nullopt, std::string("https://lh3.googleusercontent.com/a/x=s96-c")},
                                  true, 28});
    });
    auto images = photo.findAll(Query::role("image"));
    // The loader refers to the local list of addresses, so it is removed before that list goes
    // away. This comes ahead of the ASSERT, which leaves the test when it fails.
    ui::ImageLoader::setRemote({});
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].symbolName(), "person.fill");
    EXPECT_EQ(images[1].frame().size(), (ui::Size{28, 28})) << "the photo fills the disc";
    EXPECT_TRUE(images[1].clipShape());
    // Exactly one request, and it carries the rewritten size, not the one in the account.
    EXPECT_EQ(asked, (std::vector<std::string>{"https://lh3.googleusercontent.com/a/x=s84-c"}));
}

TEST_F(Marks, AvatarUrlRewriting) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A size at the end is replaced with or without its -c. A size followed by more path is left
    // alone, and so is an address on another host.
    for (auto c : std::vector<Case>{{"https://lh3.googleusercontent.com/a/p=s96-c", "https://lh3.googleusercontent.com/a/p=s84-c"},
                                    {"https://lh3.googleusercontent.com/a/p=s64", "https://lh3.googleusercontent.com/a/p=s84-c"},
                                    {"https://lh3.googleusercontent.com/a/p=s64/more", "https://lh3.googleusercontent.com/a/p=s64/more"},
                                    {"https://example.com/p=s96-c", "https://example.com/p=s96-c"}})
        EXPECT_EQ(AccountAvatar::sized(c.in, 84), c.out);
    // Outside input of any length: 30,000 digits once overflowed the stack of a regular expression.
    const std::string photo = "https://lh3.googleusercontent.com/a/p";
    EXPECT_EQ(AccountAvatar::sized(photo + "=s" + std::string(30000, '7'), 84), photo + "=s84-c");
    // Without =s in front, a long run of digits is part of the path and must come back unchanged.
    EXPECT_EQ(AccountAvatar::sized(photo + std::string(30000, '7') + "-c", 84), photo + std::string(30000, '7') + "-c");
}

TEST_F(Marks, PageScrollFlatRenderCutsOffInsteadOfScrolling) {
    // The content is 900 high in a host of 400, so it has to scroll or be cut off.
    auto page = [] { return View(PageScroll{ui::VStack({View(ui::Color::black()).frame(100.0, 900.0).id("long")})}); };
    Host scrolling(page, {300, 400});
    EXPECT_TRUE(scrolling.find(Query::role("scrollView")));
    Host flat([&] { return page().environment(&ui::Environment::flatRender, true); }, {300, 400});
    EXPECT_FALSE(flat.find(Query::role("scrollView")));
    EXPECT_EQ(flat.get(Query::id("long")).frame().y, 0) << "shown from its top";
    // The root keeps the host's size although the content is taller, and its clip shape cuts off
    // the rest.
    EXPECT_EQ(flat.rootElement().frame(), (ui::Rect{0, 0, 300, 400}));
    EXPECT_TRUE(flat.rootElement().clipShape());
}

TEST_F(Marks, AppIconFallsBackToTheGenericIcon) {
    Host host([] { return View(AppIcon{"com.example.missing", 24}); });
    // No application has this id, so the image still takes the asked size and carries the generic
    // label.
    auto img = host.get(Query::role("image"));
    EXPECT_EQ(img.frame().size(), (ui::Size{24, 24}));
    EXPECT_EQ(img.accessibilityLabel(), "application");
}

TEST_F(Marks, AppIconShowsTheInstalledApplicationsIcon) {
    testing::ScopedTempDirs dirs;
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned.
    const char* saved = std::getenv("XDG_DATA_DIRS");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    // Points the system data directories at a folder this test does not create, so that icons
    // installed on the machine cannot be found in its place.
    setenv("XDG_DATA_DIRS", (dirs.root() / "none").c_str(), 1);
    auto apps = dirs.dataHome() / "applications";
    auto icons = dirs.dataHome() / "icons" / "hicolor" / "64x64" / "apps";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(icons);
    // The desktop entry is named after the application id, and its Icon key leads to meet.png in
    // the hicolor theme folder.
    std::ofstream(apps / "us.example.meet.desktop") << "[Desktop Entry]\nName=Meet\nIcon=meet\n";
    ui::Bitmap(64, 64).writePng((icons / "meet.png").string());
    Host host([] { return View(AppIcon{"us.example.meet", 24}); });
    auto img = host.get(Query::role("image"));
    EXPECT_EQ(img.frame().size(), (ui::Size{24, 24}));
    EXPECT_NE(img.accessibilityLabel(), "application");
    // A variable that was unset before is unset again, not left empty, so later tests see the same
    // environment.
    if (previous) setenv("XDG_DATA_DIRS", previous->c_str(), 1);
    else unsetenv("XDG_DATA_DIRS");
}

TEST_F(Marks, PointersPinnedHeaderAndScrollEdges) {
    Host link([] { return linkPointer(ui::Text("open")); });
    link.get(Query::text("open")).hover(true);
    EXPECT_EQ(link.pointer(), ui::PointerStyle::link);
    // A 200-high scroll view with a 50-high header over 550 of content. The header writes to the
    // away state, which the text above shows as pinned or inline, and each edge change is added to
    // the caller's list.
    struct Page {
        std::vector<ScrollEdge>* edges;
        View body() const {
            auto away = ui::useState(false);
            // The handler captures a copy of the pointer, so it does not refer to this view value
            // after body returns.
            auto* e = edges;
            return ui::VStack({ui::Text(*away ? "pinned" : "inline"),
                               onScrollEdgeChange(pageSpace(ui::ScrollView(ui::VStack(ui::HorizontalAlignment::center, 0.0,
                                                                                      {pinnedHeader(View(ui::Color::black()).frame(100.0, 50.0), away.binding()),
                                                                                       View(ui::Color::black()).frame(100.0, 550.0)}))),
                                                  [e](const ScrollEdge&, const ScrollEdge& n) { e->push_back(n); })
                                   .frame(std::nullopt, 200.0)});
        }
    };
    std::vector<ScrollEdge> edges;
    Host host([&] { return View(Page{&edges}); }, {300, 300});
    EXPECT_TRUE(host.find(Query::text("inline")));
    ASSERT_FALSE(edges.empty());
    // The content is 600 high and 200 of it is visible, which leaves 400 below at the start.
    EXPECT_EQ(edges.back(), (ScrollEdge{400, 600, 200}));
    // Puts the header's lower edge exactly on the top of the view. The next scroll adds to this
    // one, so 51 points in all leave 349 below.
    host.get(Query::role("scrollView")).scroll(50);
    EXPECT_TRUE(host.find(Query::text("inline"))) << "lower edge exactly at the top is not above it";
    host.get(Query::role("scrollView")).scroll(1);
    EXPECT_TRUE(host.find(Query::text("pinned")));
    EXPECT_EQ(edges.back(), (ScrollEdge{349, 600, 200}));
    size_t n = edges.size();
    host.invalidate();
    host.render();
    EXPECT_EQ(edges.size(), n) << "an unchanged edge reports nothing";
}

// The kit always reports scroll geometry: the marker road adds nothing to the tree and calls nothing.
TEST_F(Marks, TheMarkerRoadLeavesViewsUnchanged) {
    int calls = 0;
    // The same view without the marker calls, as the tree to compare with.
    Host plain([] { return ui::ScrollView(ui::Text("x")); });
    Host marked([&] {
        return onLegacyBottomDistance(ui::ScrollView(bottomMarker(ui::Text("x"))), [&](double) { ++calls; });
    });
    EXPECT_EQ(marked.dump(), plain.dump());
    // Scrolling is what would change the bottom distance, so the callback has had its chance
    // before the count is checked.
    marked.get(Query::role("scrollView")).scroll(10);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ondrel
