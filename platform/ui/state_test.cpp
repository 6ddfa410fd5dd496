#include <gtest/gtest.h>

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
        auto count = useState(0);
        return Button(Text(name + " " + std::to_string(*count)), [count] { count.set(*count + 1); });
    }
};

class StateTest : public testing::MainLoopTest {};

TEST_F(StateTest, StateSurvivesRerendersAndResetsWhenTheIdChanges) {
    std::string id = "a";
    int other = 0;
    Host host([&] { return VStack({Text("other " + std::to_string(other)), View(Counter{"c"}).id(id)}); });
    host.get(Query::role("button")).tap();
    host.get(Query::role("button")).tap();
    EXPECT_TRUE(host.find(Query::text("c 2")));
    other = 5;  // an unrelated change re-renders; the counter keeps its identity
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("other 5")));
    EXPECT_TRUE(host.find(Query::text("c 2")));
    id = "b";
    host.invalidate();
    EXPECT_TRUE(host.find(Query::text("c 0"))) << host.dump();
}

TEST_F(StateTest, StateIsKeptPerPositionAndDroppedWhenTheViewLeaves) {
    bool showFirst = true;
    Host host([&] {
        return VStack({showFirst ? View(Counter{"first"}) : View(Text("gone")), View(Counter{"second"})});
    });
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
    reader.render();
    other.render();
    int readerRenders = reader.renderCount(), otherRenders = other.renderCount();
    title.set("two");
    EXPECT_TRUE(reader.needsRender());
    EXPECT_FALSE(other.needsRender());
    EXPECT_TRUE(reader.find(Query::text("two")));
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
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(d - start).count();
            return Text("t=" + std::to_string(secs));
        });
    });
    EXPECT_TRUE(host.find(Query::text("t=0")));
    advance(999ms);
    EXPECT_EQ(bodies, 1);
    advance(1ms);
    EXPECT_TRUE(host.find(Query::text("t=1")));
    advance(3s);
    EXPECT_TRUE(host.find(Query::text("t=4")));
    EXPECT_EQ(bodies, 5);
}

TEST_F(StateTest, AppearChangeAndDisappearRunOncePerTransition) {
    bool shown = true;
    int value = 1;
    std::vector<std::string> log;
    Host host([&] {
        return VStack({shown ? Text("x").onAppear([&] { log.push_back("appear"); }).onDisappear([&] { log.push_back("disappear"); })
                             : View(),
                       Text("v").onChange<int>(value, [&](const int& o, const int& n) {
                           log.push_back("change " + std::to_string(o) + "->" + std::to_string(n));
                       })});
    });
    host.render();
    host.invalidate();
    host.render();
    value = 2;
    host.invalidate();
    host.render();
    shown = false;
    host.invalidate();
    host.render();
    EXPECT_EQ(log, (std::vector<std::string>{"appear", "change 1->2", "disappear"}));
}

}  // namespace
}  // namespace ondrel::platform::ui
