/*
 * Tests the settings pane and the shortcut recorder by rendering them in a host without a real
 * window and looking up elements by id, role or text. The first fixture builds the whole pane over
 * a test model; the second derives from it and hosts a single shortcut field. Recorder tests feed
 * key events through the event monitor and then compare the stored key, the registered hot keys
 * and the number of monitors. A host's builder refers to the model, so the host has to go before
 * the model does.
 */
#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/settings/ondrel_settings.h"
#include "app/settingswindow/settings_view.h"
#include "app/settingswindow/shortcut_field.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ui::Event;
using ui::Query;

// Stand-ins for the hosted views that do not exist yet: a text naming each.
SettingsHosts standIns(AppModel& m) {
    // Starts from the real hosts and replaces only the application rows, so the other hosted pages
    // are drawn for real.
    SettingsHosts h = realHosts(m);
    h.appRows = [] { return ui::Text("app rows stand-in"); };
    return h;
}

// Gives each test the pane over the model that make() returns. The view is made anew at each
// build, which is possible because it keeps no state.
class SettingsViewTest : public AppModelTest {
protected:
    SettingsView view(AppModel& m) { return SettingsView(m, m.settings(), m.installer(), standIns(m)); }
    std::unique_ptr<ui::Host> host(AppModel& m, ui::Size size = {720, 1400}) {
        auto h = std::make_unique<ui::Host>([this, &m] { return ui::View(view(m)); }, size);
        // Rendered once here, so a test can look up elements at once. After changing the model a
        // test renders again before it looks.
        h->render();
        return h;
    }
};

TEST_F(SettingsViewTest, EachSectionShowsItsTitleAndPage) {
    AppModel& m = make();
    struct Case {
        SettingsSection section;
        std::string title;
        std::string onPage;
    };
    const Case cases[] = {{SettingsSection::account, "账号", "翻译服务"},
                          {SettingsSection::interpret, "翻译", "翻译我的声音"},
                          {SettingsSection::overlay, "显示", "显示或隐藏字幕条"},
                          {SettingsSection::language, "语言", "纪要语言"},
                          {SettingsSection::speak, "同声传译", "按住说话"},
                          {SettingsSection::records, "通用", "保存会议录音"},
                          {SettingsSection::ai, "AI 服务", ""},
                          {SettingsSection::diagnostics, "诊断", "开始同传后，这里会显示每句话的耗时"}};
    auto h = host(m);
    for (const auto& c : cases) {
        // One host goes through all the sections, so this also covers replacing one page with
        // another.
        m.setSettingsSection(c.section);
        h->render();
        EXPECT_EQ(h->get(Query::id("title")).text(), c.title);
        if (c.onPage.empty()) continue;  // the AI service page is its own subsystem's
        EXPECT_TRUE(h->find(Query::text(c.onPage))) << c.title;
        EXPECT_TRUE(h->find(Query::id(std::string(rawValue(c.section)))));
    }
}

TEST_F(SettingsViewTest, EachPageOpensAtItsTop) {
    AppModel& m = make();
    m.setSettingsSection(SettingsSection::interpret);
    // A height of 300 is too little for the page, which leaves something to scroll.
    auto h = host(m, {720, 300});
    const double top = h->get(Query::id("title")).frame().y;
    ASSERT_TRUE(h->get(Query::role("scrollView")).scroll(200));
    h->render();
    ASSERT_LT(h->get(Query::id("title")).frame().y, top) << "scrolled down the page";
    // Coming back to the first section matters: it was left scrolled, and an offset kept for it
    // would show here.
    for (SettingsSection next : {SettingsSection::records, SettingsSection::interpret}) {
        m.setSettingsSection(next);
        h->render();
        EXPECT_NEAR(h->get(Query::id("title")).frame().y, top, 1) << rawValue(next);
        // Scrolls the new page too, so the next change again starts from a page that is not at its
        // top.
        ASSERT_TRUE(h->get(Query::role("scrollView")).scroll(200));
        h->render();
    }
}

TEST_F(SettingsViewTest, OutputsAreReadOnEachAppearanceNotOnASectionChange) {
    AppModel& m = make();
    // Emptied before the host exists, so the one device found afterwards must have been read when
    // the pane appeared.
    m.outputs.set({});
    auto h = host(m);
    EXPECT_EQ(m.outputs.peek().size(), 1u) << "the speakers";
    // Added while the pane is up. The count stays at 1 through the section change and becomes 2
    // only with the new host.
    output("usb-out", "USB Out");
    m.setSettingsSection(SettingsSection::records);
    h->render();
    EXPECT_EQ(m.outputs.peek().size(), 1u);
    h.reset();
    auto again = host(m);
    EXPECT_EQ(m.outputs.peek().size(), 2u);
}

TEST_F(SettingsViewTest, ColumnIsCentredOnAWidePaneAndKeepsMarginsOnANarrowOne) {
    AppModel& m = make();
    m.setSettingsSection(SettingsSection::overlay);
    // At 1000 the column has its full 640 and starts at (1000 - 640) / 2 = 180. At 600 the two
    // margins of 40 leave 520, starting at 40.
    for (auto [width, column, x] : {std::tuple{1000.0, 640.0, 180.0}, std::tuple{600.0, 520.0, 40.0}}) {
        auto h = host(m, {width, 900});
        EXPECT_DOUBLE_EQ(h->get(Query::id("title")).frame().x, x) << width;
        EXPECT_DOUBLE_EQ(h->findAll(Query::kind("Overlay")).front().frame().width, column) << width << ": the first card";
    }
}

TEST_F(SettingsViewTest, FlatRenderHasNoScrollViewAndThePageDrawsAsAPng) {
    AppModel& m = make();
    m.setSettingsSection(SettingsSection::records);
    auto h = host(m, {720, 400});
    EXPECT_TRUE(h->find(Query::role("scrollView")));
    // The flag goes through the environment, so the same pane is drawn again without its scroll
    // container.
    h->setEnvironment([](ui::Environment& e) { e.flatRender = true; });
    h->render();
    EXPECT_FALSE(h->find(Query::role("scrollView")));

    // Hosts page() and not body(), at a placeholder height; the ideal height for a width of 530 is
    // then asked for and set, so the whole page fits the picture.
    ui::Host page([&] { return view(m).page(); }, {530, 100});
    auto size = page.idealSize(530);
    page.setSize(size);
    const auto png = dirs.root() / "records.png";
    ASSERT_TRUE(page.writePng(png.string(), 1));
    // A rough lower bound that shows something was drawn, without fixing the picture's exact
    // bytes.
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
    EXPECT_DOUBLE_EQ(size.width, 530);
}

// ---- shortcut recorder -------------------------------------------------------------------------------------

Event flagsEvent(int keyCode, std::uint64_t flags) {
    // A modifier key going down or up: flags holds the modifiers still held after the change, so 0
    // means all are released.
    Event e;
    e.type = Event::Type::flagsChanged;
    e.keyCode = keyCode;
    e.flags = flags;
    return e;
}
Event keyDown(int keyCode, std::uint64_t flags = 0) {
    Event e;
    e.type = Event::Type::keyDown;
    e.keyCode = keyCode;
    e.flags = flags;
    return e;
}

// Hosts one field by itself, without the pane, so ids such as "shortcut" and "reset" match a
// single element.
class ShortcutFieldTest : public SettingsViewTest {
protected:
    using Role = AppModel::ShortcutRole;
    std::unique_ptr<ui::Host> field(AppModel& m, Role role) {
        auto h = std::make_unique<ui::Host>([&m, role] { return ui::View(ShortcutField{m, role}); }, ui::Size{400, 80});
        h->render();
        return h;
    }
    // Feeds the events as the window layer would; each must be consumed.
    void send(ui::Host& h, std::initializer_list<Event> events) {
        // filterLocal() returns false for an event that a monitor consumed, which a recording
        // field must do to keep the keys from going further.
        for (const auto& e : events) EXPECT_FALSE(ui::EventMonitor::filterLocal(e)) << "consumed";
        h.render();
    }
    // Tells recording by the tip that offers Escape to cancel. The find comes first so that get is
    // not asked for an element that is absent.
    bool recording(ui::Host& h) { return bool(h.find(Query::id("shortcut"))) && h.get(Query::id("shortcut")).tooltip() == "按 esc 取消"; }
};

TEST_F(ShortcutFieldTest, EventSequences) {
    using F = Event::Flags;
    // Right Option sets both the general flag and the one for its side; releasing it clears both.
    const auto roDown = flagsEvent(61, F::option | F::rightOption), roUp = flagsEvent(61, 0);
    // One recording from tap to end. A stored value of "1:2304" afterwards means the key was left
    // as the test set it.
    struct Case {
        std::string name;
        Role role;
        std::vector<Event> events;
        std::string stored;  // the role's key afterwards
        bool stillRecording;
        std::optional<std::string> error;
    };
    // Right Option alone is accepted for talking but not for the bar, and pressing Shift with it
    // spoils it. Control-Option with key 1 is stored as "1:6144". A bare letter ends the recording
    // with an error, Escape ends it without one.
    const Case cases[] = {
        {"right Option alone", Role::talk, {roDown, roUp}, "61:0", false, std::nullopt},
        {"right Option then Shift", Role::talk, {roDown, flagsEvent(56, F::option | F::rightOption | F::shift), flagsEvent(56, F::option | F::rightOption), roUp},
         "1:2304", true, std::nullopt},
        {"Control-Option-S for the bar", Role::toggle, {flagsEvent(59, F::control), flagsEvent(58, F::control | F::option), keyDown(1, F::control | F::option)},
         "1:6144", false, std::nullopt},
        {"a letter alone", Role::talk, {keyDown(0)}, "1:2304", false, "请包含 Ctrl 或 Super，否则会影响正常打字"},
        {"Escape", Role::talk, {keyDown(53)}, "1:2304", false, std::nullopt},
        {"right Option alone for the bar", Role::toggle, {roDown, roUp}, "1:2304", true, std::nullopt},
        {"a key without a code", Role::talk, {keyDown(-1, F::command)}, "1:2304", true, std::nullopt},
    };
    for (const auto& c : cases) {
        AppModel& m = make();
        // The edited role starts on 1:2304, not its default (so the reset button shows); the other on 2:2304.
        (c.role == Role::talk ? m.settings().talkKey : m.settings().toggleKey).set(Shortcut(1, 2304));
        (c.role == Role::talk ? m.settings().toggleKey : m.settings().talkKey).set(Shortcut(2, 2304));
        auto h = field(m, c.role);
        // Counted before the tap, so the checks below measure just what the recording adds: one
        // monitor while it runs and none after.
        const size_t monitors = ui::EventMonitor::count();
        h->get(Query::id("shortcut")).tap();
        EXPECT_TRUE(m.shortcutsSuspended) << c.name;
        EXPECT_FALSE(h->find(Query::id("reset"))) << c.name;
        EXPECT_TRUE(keys->hotKeys.empty()) << c.name << ": nothing registered while recording";
        std::vector<Event> events = c.events;
        for (const auto& e : events) EXPECT_FALSE(ui::EventMonitor::filterLocal(e)) << c.name;
        h->render();
        const auto& key = c.role == Role::talk ? m.settings().talkKey : m.settings().toggleKey;
        EXPECT_EQ(key.peek().stored(), c.stored) << c.name;
        EXPECT_EQ(recording(*h), c.stillRecording) << c.name;
        EXPECT_EQ(m.shortcutsSuspended, c.stillRecording) << c.name;
        EXPECT_EQ(ui::EventMonitor::count(), monitors + (c.stillRecording ? 1u : 0u)) << c.name;
        auto error = h->find(Query::id("error"));
        EXPECT_EQ(error ? std::optional(error->text()) : std::nullopt, c.error) << c.name;
        // Outside a recording the reset button shows only for a key that differs from its role's
        // default, "61:0" for talking and "1:6144" for the bar.
        if (!c.stillRecording) {
            EXPECT_EQ(bool(h->find(Query::id("reset"))), key.peek().stored() != (c.role == Role::talk ? "61:0" : "1:6144"))
                << c.name;
        }
        h.reset();  // disappearing ends a recording
        EXPECT_FALSE(m.shortcutsSuspended) << c.name;
        EXPECT_EQ(ui::EventMonitor::count(), monitors) << c.name;
        // Each case calls make() again, so the model is stopped and dropped here, after the host
        // that refers to it.
        model->stop(std::nullopt);
        model.reset();
    }
}

TEST_F(ShortcutFieldTest, ResigningActiveEndsTheRecordingAndRegistersBothKeysAgain) {
    AppModel& m = make();
    auto h = field(m, Role::toggle);
    // Made active first, so that the later call is a real change to inactive.
    ui::Application::setActive(true);
    // A copy, because the tap empties the live list; the end of the test compares against it.
    const auto registered = keys->hotKeys;
    const size_t monitors = ui::EventMonitor::count();
    // With nothing registered to begin with, the final comparison would prove nothing.
    ASSERT_FALSE(registered.empty());
    h->get(Query::id("shortcut")).tap();
    EXPECT_TRUE(keys->hotKeys.empty());
    ui::Application::setActive(false);
    h->render();
    EXPECT_FALSE(recording(*h));
    EXPECT_FALSE(m.shortcutsSuspended);
    EXPECT_EQ(keys->hotKeys, registered);
    EXPECT_EQ(ui::EventMonitor::count(), monitors);
}

TEST_F(ShortcutFieldTest, ResetRestoresTheDefaultAndItsTipListsTheKeys) {
    AppModel& m = make();
    // Moves the key off its default, without which there would be no reset button to press.
    m.settings().toggleKey.set(Shortcut(1, 2304));
    auto h = field(m, Role::toggle);
    auto reset = h->get(Query::id("reset"));
    EXPECT_EQ(reset.tooltip(), "恢复默认（" + Shortcut(1, 6144).display() + "）");
    reset.tap();
    EXPECT_EQ(m.settings().toggleKey.peek(), Shortcut(1, 6144));
    EXPECT_FALSE(h->find(Query::id("reset")));
    EXPECT_FALSE(h->find(Query::id("error")));
}

TEST_F(ShortcutFieldTest, AKeyAnotherApplicationHoldsIsRefusedWithItsKeys) {
    AppModel& m = make();
    // Marks the combination as held elsewhere before the field tries to take it.
    keys->takenByOthers.insert({1, 2304});
    auto h = field(m, Role::toggle);
    h->get(Query::id("shortcut")).tap();
    // Command and Option with key 1 is the combination stored as 1:2304, the one marked as taken
    // above.
    send(*h, {keyDown(1, Event::Flags::command | Event::Flags::option)});
    auto error = h->find(Query::id("error"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), Shortcut(1, 2304).display() + " 已被其他应用占用，换一个吧");
    // The refused key is not stored: the role keeps its default.
    EXPECT_EQ(m.settings().toggleKey.peek(), Shortcut(1, 6144));
}

}  // namespace
}  // namespace ondrel::coordinator_test
