#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

class NodePoolTest : public testing::MainLoopTest {};

// The texts and accessibility labels of a subtree, in walk order.
std::vector<std::string> textsBelow(const Node& n) {
    std::vector<std::string> out;
    std::function<void(const Node&)> read = [&](const Node& m) {
        if (m.attrs->accessibilityLabel) out.push_back("label " + *m.attrs->accessibilityLabel);
        if (const auto* t = nodeAs<TextNode>(&m)) out.push_back(t->text());
        for (const auto& c : m.children) read(*c);
    };
    read(n);
    return out;
}

struct Labelled {
    std::string label;
    bool operator==(const Labelled&) const = default;
    View body() const { return HStack({Text(label), Text(label + " too")}).padding(2); }
};

std::vector<View> lazyRows(int n) {
    std::vector<View> out;
    for (int i = 0; i < n; ++i) out.push_back(Text("Row " + std::to_string(i)).frame(std::nullopt, 30.0).id("r" + std::to_string(i)));
    return out;
}

// Nodes and their attributes come from their host's pool; each way a node is held past the build that
// made it (and past the host) keeps it whole: its block is not handed to a later build nor let go of with the host. Under the
// address sanitizer the blocks a pool holds free are poisoned, so a read of one fails there too.
TEST_F(NodePoolTest, ANodeHeldPastItsBuildAndItsHostKeepsWhatItHolds) {
    struct Case {
        const char* name;
        std::function<View()> content;
        // Finds what is held after the first render; may scroll or rebuild in between.
        std::function<NodePtr(Host&)> hold;
        std::vector<std::string> texts;
    };
    auto nodeOf = [](Host& host, const Query& q) {
        Element e = host.get(q);
        // The element holds its tree's root; the node found is held on its own through its parent's list.
        NodePtr found;
        std::function<void(const NodePtr&)> find = [&](const NodePtr& n) {
            if (n.get() == &e.node()) found = n;
            for (const auto& c : n->children)
                if (!found) find(c);
        };
        find(host.root());
        return found;
    };
    const Case cases[] = {
        {"the root of a render, the host built again since",
         [] { return VStack({Text("one").accessibilityLabel("first"), HStack({Text("two"), Text("three")}).opacity(0.5)}); },
         [](Host& host) { return host.root(); },
         {"label first", "one", "two", "three"}},
        {"a subtree kept unchanged by the builds after it",
         [] { return VStack({EquatableView(Labelled{"same"}), Text("around")}); },
         [&](Host& host) { return nodeOf(host, Query::kind("HStack")); },
         {"same", "same too"}},
        {"a lazy row scrolled out of the built rows",
         [] { return ScrollView(LazyVStack(HorizontalAlignment::leading, 0.0, lazyRows(2000))); },
         [&](Host& host) {
             NodePtr row = nodeOf(host, Query::id("r1"));
             EXPECT_TRUE(host.get(Query::role("scrollView")).scroll(20000));
             return row;
         },
         {"Row 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodePtr held;
        {
            auto host = std::make_unique<Host>(c.content, Size{300, 400});
            host->render();
            held = c.hold(*host);
            ASSERT_TRUE(held);
            for (int i = 0; i < 3; ++i) {
                host->invalidate();
                host->render();
            }
            EXPECT_EQ(textsBelow(*held), c.texts) << "while the host builds again";
        }
        EXPECT_EQ(textsBelow(*held), c.texts) << "once the host is gone";
    }
}

// A build takes the blocks the last tree let go of: building the same window again and again holds
// the pool's slabs where two trees put them (the new one is built while the last one stands).
TEST_F(NodePoolTest, BuildsAgainReuseTheBlocksOfTheTreesBefore) {
    Host host([] {
        std::vector<View> items;
        for (int i = 0; i < 200; ++i) items.push_back(Text("row " + std::to_string(i)).padding(4).id(std::to_string(i)));
        return ScrollView(VStack(HorizontalAlignment::leading, 0.0, std::move(items)));
    }, {300, 400});
    host.render();
    ASSERT_GT(host.nodePool()->slabBytes(), 0u);
    host.invalidate();
    host.render();
    const size_t afterTwo = host.nodePool()->slabBytes();
    for (int i = 0; i < 5; ++i) {
        host.invalidate();
        host.render();
    }
    EXPECT_EQ(host.nodePool()->slabBytes(), afterTwo);
}

}  // namespace
}  // namespace ondrel::platform::ui
