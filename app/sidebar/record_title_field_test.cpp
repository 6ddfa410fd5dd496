/*
 * Drives the title field in a test window and checks what its edits leave in the session store.
 * The fixture begins a live record, gives it a known title and shows the field below a plain text
 * that serves as the place to click outside. A test focuses the field with a click, types through
 * the window's host, ends the edit and runs the loop until idle, because an outside press is acted
 * on a turn later. A subscription to the store's list tells a saved edit from a dropped one.
 */
#include "app/sidebar/record_title_field.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/palette.h"
#include "app/records/record_list.h"
#include "app/records/test_support.h"
#include "app/sidebar/sidebar_test_support.h"
#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using sidebar_test::windowOptions;
using ui::Query;
using platform::runtime::Published;

class RecordTitleFieldTest : public coordinator_test::AppModelTest {
protected:
    RecordTitleFieldTest() {
        make(false);
        store().begin();
        id = *store().liveID.peek();
        store().rename(id, "周会");
        window = std::make_unique<ui::Window>(
            [this] {
                std::vector<ui::View> views{ui::Text("elsewhere").frame(200.0, 40.0).id("elsewhere")};
                // Reading `shown` in the builder lets a test take the field away and bring it
                // back. The record is dereferenced here, so it must be in the store while the
                // field is shown.
                if (shown.get()) views.push_back(ui::View(RecordTitleField{*store().session(id), store()}).id(id));
                return ui::VStack(ui::HorizontalAlignment::leading, 20.0, views).padding(40);
            },
            windowOptions("main", {700, 400}));
        window->show();
        renames = store().sessions.sink([this](const auto&) { ++edits; });
    }
    // The builder reads `shown`, `id` and the store, so the window goes while they all still
    // exist.
    ~RecordTitleFieldTest() override { window.reset(); }
    SessionStore& store() { return *model->store(); }
    std::string title() { return RecordList::rowTitle(*store().session(id)); }
    ui::Element field() { return window->host().get(Query::id("title.box")); }
    // A press and release as the window layer delivers them.
    static ui::Event press(ui::Event::Type type, ui::Point p, ui::Window* w) {
        ui::Event e;
        e.type = type;
        e.location = p;
        e.window = w;
        return e;
    }
    // Drains the loop before rendering, so what an outside press put off to the next turn has
    // happened when this returns.
    void click(ui::Window& w, ui::Point p) {
        for (auto type : {ui::Event::Type::leftMouseDown, ui::Event::Type::leftMouseUp}) w.sendEvent(press(type, p, &w));
        runUntilIdle();
        w.host().render();
    }
    void clickField() {
        auto f = field().frame();
        click(*window, {f.x + 20, f.y + f.height / 2});
    }
    bool editing() { return window->host().focusedIdentity().has_value(); }

    std::string id;
    Published<bool> shown{true};
    std::unique_ptr<ui::Window> window;
    // Counts changes of the store's session list, not of titles, so tests compare it with zero
    // instead of an exact number.
    int edits = 0;
    platform::runtime::Subscription renames;
};

TEST_F(RecordTitleFieldTest, HowAnEditEnds) {
    enum class End { returnKey, esc, outside, away };
    struct Case {
        std::string what;
        std::string typed;  // after selecting everything
        End end;
        std::string title;  // afterwards
        bool saved;
    };
    auto finish = [this](End end) {
        switch (end) {
        case End::returnKey: window->host().pressReturn(); break;
        case End::esc: window->host().pressEscape(); break;
        case End::outside: {
            auto e = window->host().get(Query::id("elsewhere")).frame();
            click(*window, {e.x + 5, e.y + 5});
            break;
        }
        case End::away:
            // The tree is rendered without the field before it comes back, so the edit ends by the
            // field's removal; the checks below need it shown again.
            shown.set(false);
            runUntilIdle();
            window->host().render();
            shown.set(true);
            runUntilIdle();
            break;
        }
    };
    const std::vector<Case> cases{
        {"Return", "预算会", End::returnKey, "预算会", true},
        {"Esc", "不要", End::esc, "周会", false},
        {"a click outside in the key window", "季度会", End::outside, "季度会", true},
        {"the field going away", "离开", End::away, "离开", true},
        {"unchanged but padded", "  周会\n", End::returnKey, "周会", false},
        {"the same title composed otherwise", "e\xCC\x81", End::returnKey, "\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case is picked by the start of its label, so rewording the label would skip this
        // setup and the special check below.
        if (c.what.starts_with("the same")) {
            store().rename(id, "\xC3\xA9");  // é precomposed; then typed as e and a combining acute
            runUntilIdle();
        }
        // Reset after the setup rename, so that only the edit itself is counted.
        edits = 0;
        clickField();
        ASSERT_TRUE(editing());
        window->host().editKey("a", ui::KeyModifiers{.command = true});
        window->host().typeText(c.typed);
        finish(c.end);
        runUntilIdle();
        window->host().render();
        EXPECT_FALSE(editing());
        EXPECT_EQ(title(), c.title);
        // Typed as the bytes 65 CC 81 against a stored C3 A9: the forms are canonically equal, so
        // the store is left untouched and the title check above, which compares bytes, still finds
        // the precomposed form.
        if (c.what.starts_with("the same")) EXPECT_EQ(edits, 0) << "canonically equal";
        else EXPECT_EQ(edits > 0, c.saved);
        EXPECT_EQ(window->host().get(Query::id("title.field")).value(), c.title) << "the store's title again";
        store().rename(id, "周会");
        runUntilIdle();
    }
}

// Built once, the field reads the record from the store: a later rename shows, also after the store's
// list moved, and the title it was built with stays once the record is gone.
TEST_F(RecordTitleFieldTest, FollowsTheStoresRecordAfterItWasBuilt) {
    auto adopt = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            Session other = records_test::richSession();
            other.id = "other-" + std::to_string(i);
            other.title = "周会";
            ASSERT_TRUE(store().adopt(other));
        }
    };
    adopt(0, 2);
    const std::string shownID = "other-0";
    ui::Host host(ui::View(RecordTitleField{*store().find(shownID), store()}), {600, 100});
    host.setEnvironment([](ui::Environment& e) { e.flatRender = true; });
    auto shownTitle = [&] {
        host.render();
        return host.get(Query::id("title.text")).text();
    };
    ASSERT_EQ(shownTitle(), "周会");
    store().rename(shownID, "周报");
    EXPECT_EQ(shownTitle(), "周报");
    // Eight more records may make the list move its storage; the field still finds its record
    // because it looks it up by id.
    adopt(2, 10);
    EXPECT_EQ(shownTitle(), "周报") << "after the list moved";
    // The record's last title was 周报, but the field falls back to the one it kept when it was
    // built.
    store().remove(shownID);
    ASSERT_FALSE(store().find(shownID));
    EXPECT_EQ(shownTitle(), "周会") << "the title it was built with";
}

TEST_F(RecordTitleFieldTest, ClearedTitleGoesBackToTheDefault) {
    clickField();
    window->host().editKey("a", ui::KeyModifiers{.command = true});
    window->host().editKey(ui::Key::backspace);
    // The title may stand empty during the edit; the default is put in when the edit is saved.
    EXPECT_EQ(window->host().get(Query::id("title.field")).value(), "");
    window->host().pressReturn();
    runUntilIdle();
    const Session after = *store().session(id);
    EXPECT_EQ(after.title, Session::defaultTitle(after.startedAt)) << "the store's default title";
}

TEST_F(RecordTitleFieldTest, PressesThatKeepTheEdit) {
    // A baseline, since other watchers may exist; the edit should add exactly one and take it away
    // again.
    const size_t monitors = ui::EventMonitor::count();
    clickField();
    EXPECT_EQ(ui::EventMonitor::count(), monitors + 1);
    window->host().typeText("X");
    // Inside the field.
    clickField();
    EXPECT_TRUE(editing());
    // In another window of the application, which does not take the keyboard.
    ui::Window other([] { return ui::View(ui::Rectangle()).id("other"); },
                     windowOptions("other", {200, 200}, true));
    other.orderFrontRegardless();
    ASSERT_TRUE(window->isKey());
    // The point is outside the field's frame by its numbers as well, so only the check of the
    // window keeps the edit.
    ui::EventMonitor::filterLocal(press(ui::Event::Type::leftMouseDown, {5, 5}, &other));
    runUntilIdle();
    EXPECT_TRUE(editing());
    // In this window while another has the keyboard.
    window->resignKey();
    // Now the window is the right one and the point is outside, so what keeps the edit is that the
    // window is not key.
    ui::EventMonitor::filterLocal(press(ui::Event::Type::leftMouseDown, {5, 5}, window.get()));
    runUntilIdle();
    EXPECT_TRUE(editing());
    window->makeKey();
    window->host().pressReturn();
    runUntilIdle();
    EXPECT_EQ(ui::EventMonitor::count(), monitors) << "the watcher left with the edit";
}

TEST_F(RecordTitleFieldTest, TheOutsideClickStillReachesItsTarget) {
    int taps = 0;
    window->host().setContent([this, &taps] {
        return ui::VStack(ui::HorizontalAlignment::leading, 20.0,
                          std::vector<ui::View>{ui::Button("其他", [&taps] { ++taps; }).id("button"),
                                                ui::View(RecordTitleField{*store().session(id), store()}).id(id)})
            .padding(40);
    });
    clickField();
    // Moves the caret behind the title, so the mark is appended and 周会 becomes 周会!.
    window->host().editKey(ui::Key::end);
    window->host().typeText("!");
    auto b = window->host().get(Query::id("button")).frame();
    click(*window, {b.x + b.width / 2, b.y + b.height / 2});
    // One click does both: the button fires, and the edit is saved on the turn after.
    EXPECT_EQ(taps, 1);
    EXPECT_FALSE(editing());
    EXPECT_EQ(title(), "周会!");
}

TEST_F(RecordTitleFieldTest, HoverFocusAndFlatLooks) {
    auto box = [&] { return field(); };
    EXPECT_EQ(box().tooltip(), "点击改标题");
    EXPECT_FALSE(window->host().find(Query::id("title.pencil")));
    box().hover(true);
    EXPECT_TRUE(window->host().find(Query::id("title.pencil")));
    EXPECT_EQ(box().background(), Palette::fill);
    clickField();
    EXPECT_FALSE(window->host().find(Query::id("title.pencil"))) << "no pencil while editing";
    EXPECT_EQ(box().tooltip(), "回车保存，Esc 取消");
    window->host().pressEscape();
    runUntilIdle();

    // A flat render shows plain text in place of the text field, yet hovering still brings up the
    // pencil.
    ui::Host flat([this] { return ui::View(RecordTitleField{*store().session(id), store()}); }, {600, 100});
    flat.setEnvironment([](ui::Environment& e) { e.flatRender = true; });
    EXPECT_FALSE(flat.find(Query::role("textField")));
    EXPECT_EQ(flat.get(Query::id("title.text")).text(), "周会");
    flat.get(Query::id("title.box")).hover(true);
    EXPECT_TRUE(flat.find(Query::id("title.pencil")));
    EXPECT_EQ(flat.get(Query::id("title.box")).tooltip(), "点击改标题");
}

TEST_F(RecordTitleFieldTest, LongAndOddTitlesLayOutAndEdit) {
    for (const std::string& t : {std::string(2000, 'w'), std::string("第一行\n第二行"), std::string("   ")}) {
        SCOPED_TRACE(t.size());
        store().rename(id, t);
        runUntilIdle();
        auto f = field().frame();
        // 700 less the 40 of padding is 660; with 8 points of overhang and half a point of
        // tolerance the edge may reach 668.5.
        EXPECT_LE(f.maxX(), 700 - 40 + 8 + 0.5) << "wraps inside the window";
        clickField();
        window->host().editKey(ui::Key::end);
        window->host().typeText("Z");
        window->host().pressReturn();
        runUntilIdle();
        // Only the ending is compared, so the check holds whether or not the blanks before the Z
        // are trimmed.
        EXPECT_TRUE(title().ends_with("Z"));
    }
}

}  // namespace
}  // namespace ondrel
