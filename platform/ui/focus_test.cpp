/*
 * Drives a headless Host with key presses and taps, then checks which control has the keyboard
 * focus, what the keys do to it, when its ring shows and how it scrolls into view. Form supplies
 * the view tree for three of the tests and records what the actions did in plain fields, so a test
 * reads results straight from it. Those tests make the form first, then a host over its body, and
 * then set the form's host pointer, which the bindings need before their first write. The fixture
 * turns focus identities back into the ids the form gave its views.
 */
#include <gtest/gtest.h>

#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

// A form with one control of each kind the keys reach, and some they must pass by.
struct Form {
    // The picker values start in the middle of their choices (b of a, b, c and m of s, m, l), so
    // an arrow can step either way.
    std::string name, segment = "b", size = "m";
    bool on = false, defaultEnabled = true;
    // Off by default, because a default button takes Return away from the focused one.
    bool withDefault = false;
    int applied = 0, defaulted = 0;
    // Not owned. It must be set before a bound control writes, since the setter below calls
    // through it.
    Host* host = nullptr;

    template <class T>
    Binding<T> bind(T& value) {
        // Both closures hold the value by reference, so the form has to outlive the host; the
        // tests declare it first for that reason. The setter asks for a new pass because a plain
        // field can't announce its own change.
        return {[&value] { return value; }, [this, &value](T v) {
                    value = std::move(v);
                    host->invalidate();
                }};
    }
    View body() {
        std::vector<View> rows{
            TextField("名字", bind(name)).id("field"),
            Button("应用", [this] { ++applied; }).id("apply"),
            Button("停用", [] {}).disabled(true).id("off"),
            Button("看不见", [] {}).opacity(0).id("invisible"),
            Toggle(bind(on), Text("开关")).id("toggle"),
            Picker("段", bind(segment), {{"a", "甲"}, {"b", "乙"}, {"c", "丙"}}, PickerStyle::segmented).id("segments"),
            Picker("大小", bind(size), {{"s", "小"}, {"m", "中"}, {"l", "大"}}).id("size"),
        };
        // Added last, so the other rows keep their places in the Tab order.
        if (withDefault)
            rows.push_back(Button("确定", [this] { ++defaulted; }).defaultAction().disabled(!defaultEnabled).id("default"));
        return VStack(HorizontalAlignment::leading, 8.0, rows).padding(10);
    }
};

class Focus : public testing::MainLoopTest {
protected:
    // Keeps what install returns so that TearDown can put it back for the tests that follow.
    void SetUp() override { previous = Backend::install(std::make_shared<HeadlessBackend>()); }
    void TearDown() override { Backend::install(previous); }
    std::shared_ptr<Backend> previous;

    // The control an element is or holds.
    static const Node* controlIn(const Node& n) {
        // Searches depth first with the node itself before its children, so a view wrapped by
        // padding or a frame gives the first control under it.
        if (n.type == NodeType::control) return &n;
        for (auto& c : n.children)
            if (auto* found = controlIn(*c)) return found;
        return nullptr;
    }
    // The query must lead to a view that holds a control: a null from controlIn would be
    // dereferenced here.
    static std::string identityOf(Host& host, const Query& q) { return controlIn(host.get(q).node())->identity; }
    // Which of the form's views has the focus, by its id ("segments/乙" for a segment's button).
    static std::string focused(Host& host) {
        auto id = host.focusedIdentity();
        if (!id) return "none";
        for (const char* name : {"field", "apply", "off", "invisible", "toggle", "size", "default"})
            if (host.find(Query::id(name)) && identityOf(host, Query::id(name)) == *id) return name;
        // The segments have no ids of their own, so they are matched by identity among the
        // picker's buttons and named by their label.
        for (auto& segment : host.get(Query::id("segments")).findAll(Query::role("button")))
            if (segment.node().identity == *id) return "segments/" + segment.text();
        // Something has the focus, but nothing the form names.
        return "?";
    }
};

TEST_F(Focus, TabGoesThroughEveryEnabledControlInReadingOrderAndAroundAgain) {
    Form form;
    Host host([&] { return form.body(); }, {300, 400});
    form.host = &host;
    host.render();
    // A segmented control is one stop, at its chosen segment; disabled and invisible buttons are passed by.
    const std::vector<std::string> order{"field", "apply", "toggle", "segments/乙", "size", "field"};
    // The field stands at both ends of the list: the first Tab enters at it with no focus before,
    // and the sixth comes round to it.
    for (const auto& expected : order) {
        ASSERT_TRUE(host.pressKey(Key::tab));
        EXPECT_EQ(focused(host), expected);
    }
    std::vector<std::string> back;
    // One step fewer than the list, because the focus already stands on the field: five steps back
    // give size, segment, toggle, apply, field.
    for (size_t i = 0; i < order.size() - 1; ++i) {
        ASSERT_TRUE(host.pressKey(Key::tab, KeyModifiers{.shift = true}));
        back.push_back(focused(host));
    }
    EXPECT_EQ(back, (std::vector<std::string>{"size", "segments/乙", "toggle", "apply", "field"}));
}

TEST_F(Focus, KeysPressTheFocusedControlAndArrowsChooseWithinIt) {
    struct Case {
        const char* name;
        int tabs;  // from the field
        std::vector<std::string> keys;
        // Judges the form's fields once the last key has been pressed.
        std::function<bool(const Form&)> done;
        bool withDefault = false, defaultEnabled = true;
    };
    // The tab counts are stops after the field: 1 is apply, 2 the toggle, 3 the chosen segment, 4
    // the size picker. In "left and up go back", left goes from b to a, up finds nothing before a
    // and stays, and right returns to b.
    const Case cases[] = {
        {"Space presses a button", 1, {" ", " "}, [](const Form& f) { return f.applied == 2; }},
        {"Return presses a button when the window has no default", 1, {"\r"}, [](const Form& f) { return f.applied == 1; }},
        {"Return presses the default, not the focused button", 1, {"\r"},
         [](const Form& f) { return f.applied == 0 && f.defaulted == 1; }, true},
        {"Return does nothing while the default is disabled", 1, {"\r"},
         [](const Form& f) { return f.applied == 0 && f.defaulted == 0; }, true, false},
        {"Space switches a toggle", 2, {" "}, [](const Form& f) { return f.on; }},
        {"arrows choose the segment after and before", 3, {Key::rightArrow}, [](const Form& f) { return f.segment == "c"; }},
        {"the last segment stays chosen", 3, {Key::rightArrow, Key::rightArrow, Key::downArrow},
         [](const Form& f) { return f.segment == "c"; }},
        {"left and up go back", 3, {Key::leftArrow, Key::upArrow, Key::rightArrow}, [](const Form& f) { return f.segment == "b"; }},
        {"a pop-up picker steps from its checked choice", 4, {Key::downArrow}, [](const Form& f) { return f.size == "l"; }},
        {"and back", 4, {Key::upArrow, Key::leftArrow}, [](const Form& f) { return f.size == "s"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh form and host for each case, so no press count or choice carries over.
        Form form;
        form.withDefault = c.withDefault;
        form.defaultEnabled = c.defaultEnabled;
        Host host([&] { return form.body(); }, {300, 400});
        form.host = &host;
        // The tap puts the focus on the field, where the tab counts start.
        host.get(Query::id("field")).tap();
        for (int i = 0; i < c.tabs; ++i) host.pressKey(Key::tab);
        // Return has its own entry point and its result isn't checked, as one case expects it to
        // do nothing.
        for (const auto& key : c.keys)
            if (key == "\r") host.pressReturn();
            else EXPECT_TRUE(host.pressKey(key));
        EXPECT_TRUE(c.done(form));
    }
    // The segment chosen by the arrows keeps the focus, so Tab goes on from the control.
    Form form;
    Host host([&] { return form.body(); }, {300, 400});
    form.host = &host;
    host.get(Query::id("field")).tap();
    for (int i = 0; i < 3; ++i) host.pressKey(Key::tab);
    // The choice moves from b to a, and the focus has to move to the other segment's button with
    // it.
    host.pressKey(Key::leftArrow);
    EXPECT_EQ(focused(host), "segments/甲");
    host.pressKey(Key::tab);
    EXPECT_EQ(focused(host), "size");
    host.pressKey(Key::tab, KeyModifiers{.shift = true});
    EXPECT_EQ(focused(host), "segments/甲") << "back at the chosen segment";
    // Space opens a pop-up picker's menu.
    host.pressKey(Key::tab);
    EXPECT_TRUE(host.pressKey(" "));
    // Asserted, since the next line dereferences the menu.
    ASSERT_TRUE(host.openMenu());
    EXPECT_TRUE(host.openMenu()->find("大"));
}

TEST_F(Focus, TheKeysFocusShowsARingThatThePointerTakesAway) {
    Form form;
    Host host([&] { return form.body(); }, {300, 400});
    form.host = &host;
    // A ring is recognised as a shape under the view whose stroke is exactly the accent colour.
    auto ringAround = [&](const char* id) {
        for (auto& shape : host.get(Query::id(id)).findAll(Query::role("shape")))
            if (shape.strokeColor() == Color::accentColor()) return true;
        return false;
    };
    host.get(Query::id("field")).tap();
    EXPECT_FALSE(ringAround("field")) << "a click into a field shows its caret, no ring";
    host.pressKey(Key::tab);
    ASSERT_TRUE(ringAround("apply"));
    EXPECT_FALSE(ringAround("field"));
    // Drawn in the accent colour just outside the button.
    const Rect f = host.get(Query::id("apply")).frame();
    auto shot = host.snapshot(2);
    // The snapshot has two pixels to a point, hence the doubling. The sample lies two points left
    // of the button at mid-height: for f.x = 10 that is pixel column (10 - 2) * 2 = 16.
    const Rgba ring = shot->pixel(int((f.x - 2) * 2), int(f.midY() * 2)), accent = Color::accentColor().resolve();
    EXPECT_NEAR(ring.r, accent.r, 0.1);
    EXPECT_NEAR(ring.g, accent.g, 0.1);
    EXPECT_NEAR(ring.b, accent.b, 0.1);
    host.pressKey(Key::tab, KeyModifiers{.shift = true});
    EXPECT_TRUE(ringAround("field")) << "a field the keys reach shows the ring too\n";
    host.pressKey(Key::tab);
    // A click elsewhere ends the keys' focus; the click itself does what it does.
    host.tapAt({f.midX(), f.midY()});
    EXPECT_EQ(form.applied, 1);
    EXPECT_FALSE(ringAround("apply"));
    // The focus itself is gone, not just its ring.
    EXPECT_FALSE(host.focusedIdentity());
}

TEST_F(Focus, AControlTheKeysReachScrollsIntoView) {
    // Twelve rows of 40 points make 480 in a view 120 high, so three whole buttons fit and the
    // later ones must be scrolled to.
    Host host(
        [] {
            std::vector<View> rows;
            for (int i = 0; i < 12; ++i) rows.push_back(Button("第 " + std::to_string(i) + " 个", [] {}).frame(100.0, 40.0).id(std::to_string(i)));
            return ScrollView(VStack(HorizontalAlignment::leading, 0.0, rows));
        },
        {200, 120});
    // Looks the button up again at each call, because its frame changes as the view scrolls.
    auto button = [&](int i) { return host.get(Query::id(std::to_string(i))).get(Query::role("button")).frame(); };
    for (int i = 0; i < 12; ++i) {
        host.pressKey(Key::tab);
        // Half a point of slack at both ends leaves room for rounding.
        EXPECT_GE(button(i).y, -0.5) << i;
        EXPECT_LE(button(i).maxY(), 120.5) << i;
    }
    // Its bottom edge lies above the top of the view.
    EXPECT_LT(button(0).maxY(), 0) << "the first scrolled away";
    host.pressKey(Key::tab);
    EXPECT_GE(button(0).y, -0.5) << "around to the first, back in view";
}

}  // namespace
}  // namespace ondrel::platform::ui
