/*
 * Renders small view trees through a Host and checks what a second render keeps: environment
 * values, useState slots, and the previous values and animations that modifiers store. The view
 * builders capture local variables by reference, so a test changes a variable, calls invalidate()
 * and looks at the next tree. A lookup such as find() brings a stale host up to date itself; an
 * explicit render() is used where an intermediate tree has to exist or callbacks have to run
 * before the next change. Counter is the usual probe, because its label shows its state: "c 2"
 * means two taps survived.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/runtime/published.h"
#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

using namespace std::chrono_literals;

// Counts its taps in view-local state.
struct Counter {
    std::string name;
    View body() const {
        // The 0 counts only while this slot has no value; later builds of the same view get the
        // stored one.
        auto count = useState(0);
        // The handler keeps its own copy of the state handle, as it runs after body() has
        // returned.
        return Button(Text(name + " " + std::to_string(*count)), [count] { count.set(*count + 1); });
    }
};

// Keeps the environment its body was built in.
struct EnvironmentProbe {
    // Shared with the test, because the view itself is handed over to the host and body() is
    // const. It must not be null: body() writes through it.
    std::shared_ptr<Environment> seen;
    View body() const {
        *seen = environment();
        return EmptyView();
    }
};

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores, as GoogleTest requires.
struct EnvironmentCase {
    const char* name;
    std::function<View(View)> modify;
};

class EnvironmentScope : public ::testing::TestWithParam<EnvironmentCase> {};

// A modifier changes the environment of what it wraps, and the views after it see it as it was.
TEST_P(EnvironmentScope, AppliesBelowOnly) {
    // All three start out equal, so the comparisons below mean something only once render() has
    // run every probe's body.
    auto plain = std::make_shared<Environment>(), inside = std::make_shared<Environment>(), after = std::make_shared<Environment>();
    auto modify = GetParam().modify;
    Host host([&] {
        // The third probe follows the modified one as a sibling, so a value that leaked out of the
        // modifier would show up in it.
        return VStack({View(EnvironmentProbe{plain}), modify(View(EnvironmentProbe{inside})), View(EnvironmentProbe{after})});
    });
    host.render();
    // A case has to set something that differs from the surrounding environment; a modifier given
    // the value already in force would fail here.
    EXPECT_FALSE(*inside == *plain);
    EXPECT_TRUE(*after == *plain);
}

INSTANTIATE_TEST_SUITE_P(
    Modifiers, EnvironmentScope,
    ::testing::Values(EnvironmentCase{"font", [](View v) { return v.font(Font::system(20)); }},
                      EnvironmentCase{"fontWeight", [](View v) { return v.fontWeight(FontWeight::bold); }},
                      EnvironmentCase{"monospacedDigit", [](View v) { return v.monospacedDigit(); }},
                      EnvironmentCase{"fontDesign", [](View v) { return v.fontDesign(FontDesign::monospaced); }},
                      EnvironmentCase{"foregroundColor", [](View v) { return v.foregroundColor(Color::systemRed()); }},
                      EnvironmentCase{"tint", [](View v) { return v.tint(Color::systemGreen()); }},
                      EnvironmentCase{"controlSize", [](View v) { return v.controlSize(ControlSize::small); }},
                      EnvironmentCase{"tracking", [](View v) { return v.tracking(2); }},
                      EnvironmentCase{"textSelection", [](View v) { return v.textSelection(); }},
                      EnvironmentCase{"lineSpacing", [](View v) { return v.lineSpacing(4); }},
                      EnvironmentCase{"minimumScaleFactor", [](View v) { return v.minimumScaleFactor(0.5); }},
                      EnvironmentCase{"lineLimit", [](View v) { return v.lineLimit(1); }},
                      EnvironmentCase{"truncationMode", [](View v) { return v.truncationMode(Truncation::middle); }},
                      EnvironmentCase{"multilineTextAlignment", [](View v) { return v.multilineTextAlignment(TextAlignment::center); }},
                      EnvironmentCase{"disabled", [](View v) { return v.disabled(true); }},
                      EnvironmentCase{"buttonStyle", [](View v) { return buttonStyle(v, ButtonStyles::plain()); }},
                      EnvironmentCase{"transformEnvironment", [](View v) {
                                          // Edits the environment in place instead of going
                                          // through a dedicated modifier; the scoping rule is the
                                          // same.
                                          return v.transformEnvironment([](Environment& e) { e.reduceMotion = true; });
                                      }}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& i) { return std::string(i.param.name); });

// The fixture supplies the main loop whose clock the timeline test reads with loop() and moves
// with advance().
class StateTest : public testing::MainLoopTest {};

TEST_F(StateTest, StateSurvivesRerendersAndResetsWhenTheIdChanges) {
    std::string id = "a";
    int other = 0;
    Host host([&] { return VStack({Text("other " + std::to_string(other)), View(Counter{"c"}).id(id)}); });
    host.get(Query::role("button")).tap();
    // The button is looked up anew, since the first tap changed the state the tree was built from.
    host.get(Query::role("button")).tap();
    EXPECT_TRUE(host.find(Query::text("c 2")));
    other = 5;  // an unrelated change re-renders; the counter keeps its identity
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("other 5")));
    EXPECT_TRUE(host.find(Query::text("c 2")));
    // Same position and same view type, but a new id: that alone makes it another view, so
    // useState(0) starts again.
    id = "b";
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("c 0"))) << host.dump();
}

TEST_F(StateTest, StateIsKeptPerPositionAndDroppedWhenTheViewLeaves) {
    bool showFirst = true;
    Host host([&] {
        // The placeholder text holds place 0 while the first counter is away, so the second stays
        // at place 1 throughout.
        return VStack({showFirst ? View(Counter{"first"}) : View(Text("gone")), View(Counter{"second"})});
    });
    // One tap here and two on the other counter leave 1 and 2, so mixed-up slots could not go
    // unnoticed. Each tap changes the label, hence the new text in the next query.
    host.get(Query::text("second 0")).tap();
    host.get(Query::text("first 0")).tap();
    host.get(Query::text("first 1")).tap();
    showFirst = false;
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("second 1")));
    showFirst = true;
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("first 0"))) << "state of a removed view must not come back";
}

TEST_F(StateTest, PublishedChangeRerendersOnlyTheHostsThatReadIt) {
    runtime::Published<std::string> title("one");
    runtime::Published<int> unrelated(0);
    Host reader([&] { return Text(title.get()); });
    Host other([&] { return Text(std::to_string(unrelated.get())); });
    // A host learns which published values it depends on by running its builder, so both must
    // render before the change.
    reader.render();
    other.render();
    int readerRenders = reader.renderCount(), otherRenders = other.renderCount();
    title.set("two");
    EXPECT_TRUE(reader.needsRender());
    EXPECT_FALSE(other.needsRender());
    // The lookup performs the pending render, which accounts for the one extra render counted
    // below.
    EXPECT_TRUE(reader.find(Query::text("two")));
    // With nothing stale, render() must not build again, so the count stays where it was.
    other.render();
    EXPECT_EQ(reader.renderCount(), readerRenders + 1);
    EXPECT_EQ(other.renderCount(), otherRenders);
}

TEST_F(StateTest, PeriodicTimelineRedrawsEverySecond) {
    Date start = loop().date();
    int bodies = 0;
    Host host([&] {
        return TimelineView(TimelineSchedule::periodic(start, 1), [&](Date d) {
            ++bodies;
            // The cast drops the fraction, so the label shows whole seconds since start.
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(d - start).count();
            return Text("t=" + std::to_string(secs));
        });
    });
    EXPECT_TRUE(host.find(Query::text("t=0")));
    // One millisecond short of the first tick: the body has run only for the initial render.
    advance(999ms);
    EXPECT_EQ(bodies, 1);
    advance(1ms);
    EXPECT_TRUE(host.find(Query::text("t=1")));
    // Crosses the ticks at 2, 3 and 4 seconds, each of which must build once: 1 initial + 1 + 3 =
    // 5 bodies. Ticks merged into one redraw would give 3.
    advance(3s);
    EXPECT_TRUE(host.find(Query::text("t=4")));
    EXPECT_EQ(bodies, 5);
}

TEST_F(StateTest, AppearChangeAndDisappearRunOncePerTransition) {
    bool shown = true;
    int value = 1;
    std::vector<std::string> log;
    Host host([&] {
        // The empty View takes the place of the text that leaves, so the onChange text stays
        // second and keeps its stored value.
        return VStack({shown ? Text("x").onAppear([&] { log.push_back("appear"); }).onDisappear([&] { log.push_back("disappear"); })
                             : View(),
                       Text("v").onChange<int>(value, [&](const int& o, const int& n) {
                           log.push_back("change " + std::to_string(o) + "->" + std::to_string(n));
                       })});
    });
    host.render();
    // A render in which nothing changed must log nothing: no second "appear" and no "change 1->1".
    host.invalidate();
    host.render();
    // The first render only stored 1 as the previous value; this is the first real change.
    value = 2;
    host.invalidate();
    host.render();
    shown = false;
    host.invalidate();
    host.render();
    EXPECT_EQ(log, (std::vector<std::string>{"appear", "change 1->2", "disappear"}));
}


// Conditional modifiers around a view with state, each with stored values of its own: toggling the
// condition must neither lose the state nor hand one slot's value to another (of another type).
TEST_F(StateTest, ConditionalModifiersKeepEveryOtherSlot) {
    struct Case {
        const char* name;
        std::function<View(View)> conditional;
    };
    std::string word = "a";
    int number = 1;
    std::vector<std::string> log;
    // The first two cases store a string between renders while the outer onChange stores an int,
    // so a slot passed to the wrong modifier would also have the wrong type.
    const Case cases[] = {
        {"onChange", [&](View v) { return v.onChange<std::string>(word, [&](const std::string&, const std::string& n) { log.push_back("word " + n); }); }},
        {"animation", [&](View v) { return v.animation(Animation::linear(1), word); }},
        {"opacity", [&](View v) { return v.opacity(0.5); }},
        {"onAppear", [&](View v) { return v.onAppear([] {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool on = false;
        // The cases share these variables, so each one starts from the same values, and with a
        // fresh host.
        number = 1;
        word = "a";
        log.clear();
        Host host([&] {
            View v = View(Counter{"c"});
            // The optional modifier sits between the counter and the outer onChange, so toggling
            // it changes the nesting around both.
            if (on) v = c.conditional(v);
            return v.onChange<int>(number, [&](const int& o, const int& n) {
                log.push_back("number " + std::to_string(o) + "->" + std::to_string(n));
            });
        });
        host.get(Query::role("button")).tap();
        host.get(Query::role("button")).tap();
        // An odd number of rounds goes on, off, on and leaves the modifier in place for the change
        // of word below.
        for (int round = 0; round < 3; ++round) {
            on = !on;
            host.invalidate();
            ASSERT_TRUE(host.find(Query::text("c 2"))) << host.dump();
        }
        // Both values change before one render, so the inner and the outer onChange each have to
        // compare with their own previous value.
        number = 2;
        word = "b";
        host.invalidate();
        host.render();
        EXPECT_TRUE(host.find(Query::text("c 2")));
        EXPECT_EQ(std::count(log.begin(), log.end(), "number 1->2"), 1) << "the outer onChange keeps its own previous value: " << ::testing::PrintToString(log);
        if (std::string(c.name) == "onChange") {
            EXPECT_EQ(std::count(log.begin(), log.end(), "word b"), 1);
        }
    }
}

// Two views at one place whose state slots hold different types: the slot starts over for the new type.
TEST_F(StateTest, ASlotWhoseTypeChangedStartsOver) {
    bool text = false;
    // Each branch makes its useState call first, so the string and the int compete for the same
    // slot.
    struct Either {
        bool text;
        View body() const {
            if (text) {
                auto s = useState(std::string("fresh"));
                return Text(*s);
            }
            auto n = useState(41);
            return Button(Text("n " + std::to_string(*n)), [n] { n.set(*n + 1); });
        }
    };
    Host host([&] { return View(Either{text}); });
    // Moves the int from its initial 41 to 42, so a revived slot would later read "n 42" and a new
    // one "n 41".
    host.get(Query::role("button")).tap();
    EXPECT_TRUE(host.find(Query::text("n 42")));
    text = true;
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("fresh"))) << host.dump();
    text = false;
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("n 41"))) << "the int slot was replaced, not revived";
}

// Children with ids keep their state when they move; without ids state stays with the place.
TEST_F(StateTest, ReorderedChildrenKeepTheirStateByIdentity) {
    std::vector<std::string> order{"x", "y", "z"};
    Host host([&] {
        std::vector<View> rows;
        for (auto& name : order) rows.push_back(View(Counter{name}).id(name));
        return VStack(rows);
    });
    // Leaves x at 0, y at 1 and z at 2, a different count for each row.
    host.get(Query::text("y 0")).tap();
    host.get(Query::text("z 0")).tap();
    host.get(Query::text("z 1")).tap();
    order = {"z", "x", "y"};
    host.invalidate();
    auto texts = host.rootElement().texts();
    // State kept by place would read "z 0", "x 1", "y 2" instead.
    EXPECT_EQ(texts, (std::vector<std::string>{"z 2", "x 0", "y 1"}));
    order = {"y"};
    host.invalidate();
    // The tree without z has to be built before the order changes again; otherwise z would never
    // have left and would keep its 2.
    host.render();
    order = {"z", "y"};
    host.invalidate();
    EXPECT_EQ(host.rootElement().texts(), (std::vector<std::string>{"z 0", "y 1"})) << "a view that left starts over";
}

// A control builds its label at its own place: the label's modifiers and the control's own must not share
// slots (two opacity animations at one place).
TEST_F(StateTest, AControlsLabelKeepsItsOwnKeys) {
    bool dim = false;
    Host host([&] {
        return Button(Text("b").opacity(dim ? 0.2 : 1), [] {}).opacity(dim ? 0.5 : 1).animation(Animation::linear(1), dim);
    });
    // Sets the opacities the animations start from; an animation needs an earlier value to move
    // away from.
    host.render();
    dim = true;
    host.invalidate();
    host.render();
    // The label goes from 1 to 0.2 and the button from 1 to 0.5, under the one animation modifier
    // outside both.
    EXPECT_EQ(host.runningAnimations(), 2u) << "each opacity animates on its own";
}

}  // namespace
}  // namespace ondrel::platform::ui
