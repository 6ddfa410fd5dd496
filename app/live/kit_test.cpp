/*
 * Checks the popover controls, the settings controls and the status views by hosting each one and
 * reading sizes, colours, fonts and traits from the resulting tree. Many tests run a table of
 * cases, with a new host for each row, so no state passes from one row to the next. Interaction is
 * simulated through the host or its elements, and callbacks write into local variables that are
 * compared afterwards. After a change the tests usually look elements up again before reading
 * them.
 */
#include <gtest/gtest.h>

#include "app/live/od.h"
#include "app/live/settings_kit.h"
#include "app/live/status_views.h"
#include "app/settings/app_settings.h"
#include "platform/storage/defaults.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Color;
using ui::Host;
using ui::Query;
using ui::View;

// Long enough to need several lines at the widths of about 300 points used below; the wrapping
// tests depend on that.
const std::string kLong =
    "这是一段很长的说明文字，它会在行里换行，而不是被截断，因为设置页需要把所有的说明都显示出来给用户看。";

class KitTest : public testing::MainLoopTest {};

// ---- Popover kit ----

TEST_F(KitTest, FilledButtonPaddingRadiusAndOpacity) {
    struct Case {
        double height;
        bool disabled, pressed;
        double padding, radius, alpha;
    };
    // The looks switch just above a height of 28: 28 gives padding 10 and radius 7, and 28.5
    // already gives 16 and 10. The last row shows that disabled wins over pressed, as the opacity
    // is 0.35 and neither 0.8 nor the product of both.
    for (const auto& c : std::vector<Case>{{28, false, false, 10, 7, 1.0},
                                           {28.5, false, false, 16, 10, 1.0},
                                           {36, false, true, 16, 10, 0.8},
                                           {36, true, false, 16, 10, 0.35},
                                           {36, true, true, 16, 10, 0.35}}) {
        Host host([c] {
            return ui::buttonStyle(ui::Button(ui::Text("开始"), [] {}), OD::Filled(Palette::accent, c.height)).disabled(c.disabled);
        });
        // The press comes before the button is fetched, so the fill read below is that of the
        // pressed state.
        if (c.pressed) host.get(Query::role("button")).press(true);
        auto button = host.get(Query::role("button"));
        auto text = host.get(Query::text("开始"));
        SCOPED_TRACE(c.height);
        EXPECT_EQ(button.frame().height, c.height);
        EXPECT_NEAR(text.frame().x - button.frame().x, c.padding, 0.01);
        EXPECT_EQ(button.shape()->cornerRadius, c.radius);
        EXPECT_EQ(*button.fill(), Palette::accent.opacity(c.alpha));
        EXPECT_EQ(*text.foreground(), Color::whiteColor());
    }
}

TEST_F(KitTest, MeterLightsBarsAboveTheirThresholds) {
    // The values sit close around two thresholds. A level of 0.05 lights nothing and 0.06 lights
    // the first bar; 0.85 lights four bars and 0.86 the fifth.
    for (auto [level, lit] : std::vector<std::pair<float, int>>{{0.0f, 0}, {0.05f, 0}, {0.06f, 1}, {0.85f, 4}, {0.86f, 5}, {1.0f, 5}}) {
        // The capture with an initialiser copies level, because a structured binding cannot be
        // captured by its plain name before C++20.
        Host host([level = level] { return View(OD::Meter{level, OD::live}); });
        int count = 0;
        for (int i = 0; i < 5; ++i) {
            auto bar = host.get(Query::id("bar" + std::to_string(i)));
            // The bars rise in steps of 2.5 points: 4, 6.5, 9, 11.5 and 14.
            EXPECT_EQ(bar.frame().height, 4 + 2.5 * i);
            EXPECT_EQ(bar.frame().width, 3);
            // Lit bars are recognised by the colour handed to the meter, so the unlit colour must
            // differ from OD::live for the count to mean anything.
            if (*bar.fill() == OD::live) ++count;
        }
        EXPECT_EQ(count, lit) << level;
        EXPECT_TRUE(host.get(Query::id("bar0")).isAccessibilityHidden());
    }
}

TEST_F(KitTest, SegmentedSelectsWithASpringAndShowsNoSelectionForAnUnknownValue) {
    // Holds the selection as view state, so that a tap can write through the binding and the view
    // is built again with the new value.
    struct Picker {
        View body() const {
            // "none" matches neither option, so the control starts with no segment selected.
            auto v = ui::useState(std::string("none"));
            return View(OD::Segmented<std::string>{{{"a", "中文"}, {"b", "English"}}, v.binding()});
        }
    };
    Host host([] { return View(Picker{}); });
    for (auto title : {"中文", "English"}) {
        auto t = host.get(Query::text(title));
        EXPECT_EQ(t.font()->weight, ui::FontWeight::regular);
        EXPECT_EQ(*t.foreground(), Color::secondary());
        EXPECT_FALSE(t.hasTrait(ui::Trait::isSelected));
        EXPECT_EQ(t.font()->size, 11);
    }
    for (auto& b : host.findAll(Query::role("button"))) EXPECT_EQ(b.frame().height, 22);
    host.get(Query::text("English")).tap();
    // Fetched after the tap, to read the segment in its selected look.
    auto picked = host.get(Query::text("English"));
    EXPECT_EQ(picked.font()->weight, ui::FontWeight::semibold);
    EXPECT_TRUE(picked.hasTrait(ui::Trait::isSelected));
    EXPECT_EQ(*picked.background(), OD::raised);
    // Stops here when no animation was recorded, as the next lines dereference it.
    ASSERT_TRUE(host.lastAnimation());
    EXPECT_EQ(host.lastAnimation()->curve, ui::Animation::Curve::spring);
    EXPECT_EQ(host.lastAnimation()->response, 0.18);
    EXPECT_EQ(host.lastAnimation()->dampingFraction, 0.85);
}

TEST_F(KitTest, RowDividerIndentAndWrappingDetail) {
    struct Case {
        std::optional<std::string> icon;
        double indent;
    };
    // Without an icon the divider starts 12 points in; with one it starts at 40.
    for (const auto& c : std::vector<Case>{{std::nullopt, 12}, {std::string("gearshape"), 40}}) {
        // The width is fixed and the height left open, so the long detail has to wrap and can make
        // the row taller.
        Host host([c] { return View(OD::Row{c.icon, "标题", kLong, true, ui::Text("右")}).frame(300.0, std::nullopt); }, {300, 400});
        auto divider = host.get(Query::id("divider"));
        auto row = host.get(Query::text("标题")).parent();
        // The drawn line is a shape inside the divider element, so the indent is the distance
        // between their left edges.
        EXPECT_EQ(divider.get(Query::role("shape")).frame().x - divider.frame().x, c.indent);
        EXPECT_EQ(divider.get(Query::role("shape")).frame().height, 1);
        auto detail = host.get(Query::text(kLong));
        EXPECT_GE(detail.lineCount(), 2);
        EXPECT_EQ(detail.shownText(), kLong) << "detail wraps instead of being cut";
        EXPECT_GT(divider.frame().y - 0, 44) << "the row grows past its 44-point minimum";
    }
}

TEST_F(KitTest, DynamicColoursFollowTheAppearanceAtDrawTime) {
    Host host([] { return View(OD::Card{ui::Text("x").foregroundColor(OD::accent)}); }, {100, 100});
    // The appearance changes after the view has been built with its colours, so a colour resolved
    // too early would still draw its light value.
    host.setAppearance(ui::Appearance::dark);
    auto px = host.snapshot(1);
    // One colour value carries both variants and picks one when resolved.
    EXPECT_EQ(OD::accent.resolve(ui::Appearance::dark), (ui::Rgba{0.4, 0.53, 1.0, 1}));
    EXPECT_EQ(OD::accent.resolve(ui::Appearance::light), (ui::Rgba{0.137, 0.286, 0.957, 1}));
    EXPECT_EQ(OD::raised.resolve(ui::Appearance::dark).a, 0.16);
    // The card fill in the dark appearance is the dark control background.
    auto bg = px->pixel(50, 50);
    EXPECT_LT(bg.r, 0.3);
}

// ---- Settings kit ----

TEST_F(KitTest, SettingsRowIsAtLeast50AndGrowsWithADetail) {
    Host plain([] { return View(SettingsRow{"标题", std::nullopt, false, std::nullopt, ui::Text("开")}).frame(320.0, std::nullopt); });
    EXPECT_FALSE(plain.find(Query::id("divider")));
    // With no detail the row stays at its minimum height, and without a divider nothing is added
    // to it.
    EXPECT_EQ(plain.rootElement().children().front().frame().height, 50);
    Host tall([] { return View(SettingsRow{"标题", kLong, true, std::nullopt, ui::Text("开")}).frame(320.0, std::nullopt); });
    // The bound is 51 and not 50, so one extra point for a divider would not be enough to pass;
    // the detail itself must add height.
    EXPECT_GT(tall.rootElement().children().front().frame().height, 51);
    auto divider = tall.get(Query::id("divider"));
    EXPECT_EQ(divider.get(Query::role("shape")).frame().x - divider.frame().x, 16);
    EXPECT_EQ(*divider.get(Query::role("shape")).fill(), kSettingsHairline);
    EXPECT_GE(tall.get(Query::text(kLong)).lineCount(), 2);
}

TEST_F(KitTest, HealthMarkTable) {
    struct Case {
        bool ok, on, onTint;
        Color circle;
        std::string symbol;
        Color symbolColor;
    };
    // A failed check shows the exclamation mark whether on or off, so ok is decided before on;
    // "minus" needs ok without on. On a tint the circle turns white, while symbol and symbol
    // colour stay as they are.
    for (const auto& c : std::vector<Case>{
             {false, true, false, Palette::accentPale, "exclamationmark", Palette::accent},
             {true, true, false, Palette::okPale, "checkmark", Palette::ok},
             {true, false, false, Palette::fill, "minus", Palette::tertiary},
             {false, false, true, Color::whiteColor(), "exclamationmark", Palette::accent},
             {true, true, true, Color::whiteColor(), "checkmark", Palette::ok}}) {
        Host host([c] { return View(HealthMark{c.ok, c.on, c.onTint}); });
        auto circle = host.get(Query::role("shape"));
        auto image = host.get(Query::role("image"));
        EXPECT_EQ(*circle.fill(), c.circle);
        EXPECT_EQ(circle.frame().width, 20);
        EXPECT_EQ(image.symbolName(), c.symbol);
        EXPECT_EQ(*image.foreground(), c.symbolColor);
        EXPECT_EQ(image.font()->size, 9);
        EXPECT_EQ(image.font()->weight, ui::FontWeight::bold);
    }
}

TEST_F(KitTest, SoftButtonStyles) {
    struct Case {
        bool dark, onGrey;
        Color fill, text;
    };
    // dark decides first: its two rows are equal although onGrey differs. onGrey matters just for
    // the light button, which is white on grey and a light grey otherwise.
    for (const auto& c : std::vector<Case>{{true, false, Palette::ink, Color::whiteColor()},
                                           {true, true, Palette::ink, Color::whiteColor()},
                                           {false, true, Color::whiteColor(), Palette::ink},
                                           {false, false, Color::white(0.925), Palette::ink}}) {
        // Counted anew for each style, so each button must report exactly one tap.
        int taps = 0;
        Host host([&] { return View(SoftButton{"再试一次", c.dark, c.onGrey, [&] { ++taps; }}); });
        auto b = host.get(Query::role("button"));
        EXPECT_EQ(b.frame().height, 28);
        EXPECT_EQ(*b.fill(), c.fill);
        EXPECT_EQ(*host.get(Query::text("再试一次")).foreground(), c.text);
        EXPECT_NEAR(host.get(Query::text("再试一次")).frame().x - b.frame().x, 12, 0.01);
        // The whole rectangle takes the click, not only the text.
        EXPECT_TRUE(host.tapAt({b.frame().x + 2, b.frame().y + 2}));
        EXPECT_EQ(taps, 1);
    }
}

TEST_F(KitTest, SegmentsReportPicksAndKeepTheirValue) {
    std::vector<std::string> picks;
    std::string value = "x";
    // Returns the function that builds the view. It copies fill, a parameter that is gone once
    // make returns, but refers to value and picks, so a later change of value is seen at the next
    // build.
    auto make = [&](bool fill) {
        return [&, fill] {
            return View(Segments{{{"a", "自动"}, {"b", "手动"}}, value, fill, Palette::fill, [&](const std::string& id) { picks.push_back(id); }});
        };
    };
    // The value is still "x" here, which matches no option, so neither segment is selected.
    Host host(make(false), {600, 100});
    for (auto t : {"自动", "手动"}) {
        EXPECT_EQ(*host.get(Query::text(t)).foreground(), Palette::secondary);
        EXPECT_FALSE(host.get(Query::text(t)).hasTrait(ui::Trait::isSelected));
    }
    value = "a";
    // The host cannot notice a change to a plain local variable, so it has to be told to build the
    // view again.
    host.invalidate();
    auto sel = host.get(Query::text("自动"));
    EXPECT_EQ(sel.font()->weight, ui::FontWeight::semibold);
    EXPECT_EQ(*sel.foreground(), Palette::ink);
    EXPECT_EQ(*sel.background(), Color::whiteColor());
    EXPECT_TRUE(sel.hasTrait(ui::Trait::isSelected));
    sel.tap();  // the selected one still reports
    host.get(Query::text("手动")).tap();
    EXPECT_EQ(picks, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(value, "a") << "the control never changes its value itself";
    // Kept from the first host to compare with the second one, where fill makes the control take
    // the full 600 points.
    double narrow = host.rootElement().frame().width;
    Host wide(make(true), {600, 100});
    EXPECT_EQ(wide.rootElement().frame().width, 600);
    EXPECT_LT(narrow, 200);
}

TEST_F(KitTest, PillMenuListsOptionsAndPicksIds) {
    std::string picked;
    Host host([&] { return View(PillMenu{"中文", {{"zh", "中文"}, {"en", "English"}}, [&](const std::string& id) { picked = id; }}); });
    auto pill = host.get(Query::role("menu"));
    EXPECT_EQ(pill.frame().height, 28);
    EXPECT_EQ(*pill.fill(), Palette::ground);
    EXPECT_EQ(pill.get(Query::role("image")).symbolName(), "chevron.up.chevron.down");
    pill.tap();
    EXPECT_EQ(host.openMenu()->titles(), (std::vector<std::string>{"中文", "English"}));
    // Items are chosen by title, yet the callback receives the id: "English" yields "en".
    host.chooseMenuItem("English");
    EXPECT_EQ(picked, "en");
    // With no options the menu still opens, with an empty list, and the pill keeps its title. The
    // empty callback is fine here because nothing can be chosen.
    Host empty([] { return View(PillMenu{"无", {}, {}}); });
    empty.get(Query::role("menu")).tap();
    EXPECT_TRUE(empty.openMenu()->items.empty());
    EXPECT_TRUE(empty.find(Query::text("无")));
}

TEST_F(KitTest, CardIsWhiteWithAHairline) {
    Host host([] { return View(SettingsCard{ui::Text("内容")}); });
    auto card = host.get(Query::kind("Overlay"));
    EXPECT_EQ(*card.background(), Color::whiteColor());
    EXPECT_EQ(*card.strokeColor(), kSettingsHairline);
    EXPECT_EQ(card.shape()->cornerRadius, 12);
    Host header([] { return View(SettingsHeader{"通用"}); });
    auto t = header.get(Query::text("通用"));
    EXPECT_EQ(t.font()->weight, ui::FontWeight::semibold);
    // The title is set in 4 points from the header's left edge.
    EXPECT_EQ(t.frame().x - header.rootElement().frame().x, 4);
}

// ---- Status views ----

TEST_F(KitTest, StatusLineToneDotsAndWrapping) {
    // Each tone has its own dot colour; the text and the missing action stay the same, so the tone
    // alone accounts for the difference.
    for (auto [tone, colour] : std::vector<std::pair<StatusLine::Tone, Color>>{
             {StatusLine::Tone::waiting, StatusLine::waitingDot},
             {StatusLine::Tone::needsYou, Palette::error},
             {StatusLine::Tone::info, Palette::tertiary}}) {
        Host host([tone = tone] { return View(StatusLine{tone, "短", std::nullopt}); });
        EXPECT_EQ(*host.get(Query::id("dot")).fill(), colour);
    }
    Host plain([] { return View(StatusLine{StatusLine::Tone::info, "短", std::nullopt}).frame(300.0, std::nullopt); }, {300, 100});
    auto text = plain.get(Query::text("短")).parent()->parent();  // the stretched frame
    // The right padding is 12, so the text's frame ends at 300 - 12 = 288.
    EXPECT_EQ(text->frame().maxX(), 300 - 12) << "without an action the text reaches the right padding";
    EXPECT_EQ(plain.rootElement().frame().height, 36);
    int runs = 0;
    Host busy([&] {
        return View(StatusLine{StatusLine::Tone::waiting, kLong, StatusLine::Action{"重新连接服务", [&] { ++runs; }}}).frame(260.0, std::nullopt);
    }, {260, 300});
    // The long text wraps and lifts the line above its 36 points, while the action's title keeps
    // to one line and so is not squeezed by it.
    EXPECT_GT(busy.rootElement().frame().height, 36);
    EXPECT_EQ(busy.get(Query::text("重新连接服务")).lineCount(), 1);
    busy.get(Query::text("重新连接服务")).tap();
    EXPECT_EQ(runs, 1);
}

TEST_F(KitTest, ChoiceRowHeightsBadgeAndIds) {
    std::string picked;
    // Builds the view function for one variant. compact and badge are copied because the function
    // outlives this call, while picked is shared by reference so the test can read the choice.
    auto row = [&](bool compact, std::optional<std::string> badge) {
        return [&, compact, badge] {
            // The first group has no heading and the second has one; in the opened menu the
            // heading appears as its own entry, "# 其他", between the items.
            return View(ChoiceRow{"引擎", "同传", badge, compact,
                                  {{std::nullopt, {{"interpret", "同传"}}}, {std::string("其他"), {{"free", "免费翻译"}}}},
                                  [&](const std::string& id) { picked = id; }})
                .frame(320.0, std::nullopt);
        };
    };
    Host compact(row(true, std::nullopt), {320, 100});
    EXPECT_EQ(compact.get(Query::role("menu")).frame().height, 40);
    EXPECT_FALSE(compact.find(Query::id("badge")));
    Host full(row(false, std::string("推荐")), {320, 100});
    EXPECT_EQ(full.get(Query::role("menu")).frame().height, 44);
    EXPECT_EQ(*full.get(Query::id("badge")).fill(), Palette::accentPale);
    // A minimum width for the label: the two characters used here could take less.
    EXPECT_GE(full.get(Query::id("label")).frame().width, 44);
    full.get(Query::role("menu")).tap();
    EXPECT_EQ(full.openMenu()->titles(), (std::vector<std::string>{"同传", "# 其他", "免费翻译"}));
    // The item comes from the second group, so the callback is shown to work beyond the first; it
    // reports the id "free".
    full.chooseMenuItem("免费翻译");
    EXPECT_EQ(picked, "free");
}

TEST_F(KitTest, MicButtonStatesAndColours) {
    // Declared before settings, which is built on it, so it is also destroyed after it.
    platform::storage::MemoryDefaults defaults;
    // The function returns a fixed language list, so the test does not depend on the languages of
    // the machine it runs on.
    AppSettings settings(defaults, false, [] { return std::vector<std::string>{"zh-Hans"}; });
    struct Case {
        std::string source;
        bool inHeader;
        std::string text;
        Color symbol, fill, border;
        double padding;
    };
    // "room" and "both" count as the microphone being on and offer to turn it off; "system" offers
    // to turn it on. The header variant uses a padding of 10, the other 12, with its own colours
    // for each state.
    for (const auto& c : std::vector<Case>{
             {"room", true, "关闭麦克风", Palette::accent, Palette::accentPale, Palette::accentPale, 10},
             {"system", true, "打开麦克风", Palette::ink, Color::clear(), Palette::line, 10},
             {"both", false, "关闭麦克风", Palette::accent, Color::whiteColor(), Palette::line, 12},
             {"system", false, "打开麦克风", Color::whiteColor(), Palette::ink, Palette::ink, 12}}) {
        // Set before the host is made, so the first build already shows the state of this row.
        settings.listenSource.set(c.source);
        std::vector<bool> calls;
        Host host([&] { return View(MicButton{&settings, [&](bool on) { calls.push_back(on); }, c.inHeader}); });
        auto b = host.get(Query::label(c.text));
        EXPECT_EQ(b.frame().height, 28);
        EXPECT_EQ(*host.get(Query::role("image")).foreground(), c.symbol) << c.source;
        EXPECT_EQ(*b.fill(), c.fill) << c.source;
        EXPECT_EQ(*b.strokeColor(), c.border);
        EXPECT_NEAR(host.get(Query::role("image")).frame().x - b.frame().x, c.padding, 0.01);
        b.tap();
        // The callback gets the wanted state, not the current one: from "system" it is true, from
        // "room" or "both" false. Comparing the whole list also proves that one tap makes one
        // call.
        EXPECT_EQ(calls, std::vector<bool>{c.source == "system"});
    }
    // The button follows the setting when it changes.
    settings.listenSource.set("system");
    // The callback is left empty, as this button is never tapped.
    Host live([&] { return View(MicButton{&settings, {}, false}); });
    EXPECT_TRUE(live.find(Query::text("打开麦克风")));
    // No invalidate() follows, so the changed text proves that the view itself reacts to the
    // setting.
    settings.listenSource.set("both");
    EXPECT_TRUE(live.find(Query::text("关闭麦克风")));
}

TEST_F(KitTest, KeyCapAndLanguageNotice) {
    Host key([] { return View(KeyCap{"⌘"}); });
    auto cap = key.get(Query::kind("Overlay"));
    EXPECT_EQ(*cap.background(), Color::whiteColor());
    EXPECT_EQ(*cap.strokeColor(), Color::white(0.82));
    Host host([] {
        return ui::VStack(ui::HorizontalAlignment::center, 10.0, {ui::Text("a"), View(LanguageNotice{}), ui::Text("b")});
    });
    // The notice takes up no room here: a and b are one spacing of 10 apart, where an empty view
    // that kept its place in the stack would make it 20.
    EXPECT_EQ(host.get(Query::text("b")).frame().y - host.get(Query::text("a")).frame().maxY(), 10);
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

TEST_F(KitTest, StatusLineActionTakesClicksOverItsWholeRectangle) {
    int runs = 0;
    ui::Host host([&] { return View(StatusLine{StatusLine::Tone::needsYou, "需要授权", StatusLine::Action{"去允许", [&] { ++runs; }}}); },
                  {360, 60});
    // Frames are taken before the tap, so the points below come from the real layout instead of
    // fixed numbers.
    auto button = host.get(ui::Query::role("button")).frame();
    auto title = host.get(ui::Query::text("去允许")).frame();
    // Without at least this much padding the tap would land on the title and say nothing about the
    // rest of the button, so the test stops.
    ASSERT_LT(button.y + 1, title.y) << "the padding above the title";
    EXPECT_TRUE(host.tapAt({title.midX(), button.y + 1}));
    EXPECT_EQ(runs, 1);
    // A point 30 to the left of the button, at the same height, must hit nothing; the count
    // staying at 1 confirms that the action did not run again.
    EXPECT_FALSE(host.tapAt({button.x - 30, button.y + 1})) << "the row around it is no button";
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ondrel
