/*
 * Checks a NodeList against a plain vector of the same nodes: a table of fill functions is crossed
 * with child counts from 0 to 9, and the returned list must match the vector in size, order and
 * identity. Ownership is read from the shared_ptr use counts, which are 2 while the list lives and
 * drop to 1 when its scope closes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/ui/node.h"

namespace ondrel::platform::ui {
namespace {

// The list keeps one child in itself and more in a block: each way of filling and moving it holds every
// node once, in order, on either side of the change from one to the other, and lets go of them all.
TEST(NodeChildren, HoldEachNodeOnceInOrderInPlaceAndInABlock) {
    using Fill = std::function<NodeList(const std::vector<NodePtr>&)>;
    const std::pair<const char*, Fill> ways[] = {
        {"pushed",
         [](const std::vector<NodePtr>& nodes) {
             NodeList l;
             for (const auto& n : nodes) l.push_back(n);
             return l;
         }},
        {"reserved, then pushed",
         [](const std::vector<NodePtr>& nodes) {
             NodeList l;
             // One more than needed: a single node makes this reserve(2), beyond the one place in
             // the list itself.
             l.reserve(nodes.size() + 1);
             for (const auto& n : nodes) l.push_back(n);
             return l;
         }},
        {"moved onto a list that held others",
         [](const std::vector<NodePtr>& nodes) {
             NodeList from;
             for (const auto& n : nodes) from.push_back(n);
             NodeList l;
             // Three fillers go past the place in the list itself, so the move lands on a list
             // already holding several; one left behind would break the size check.
             for (int i = 0; i < 3; ++i) l.push_back(std::make_shared<EmptyNode>());
             l = std::move(from);
             EXPECT_TRUE(from.empty());
             return l;
         }},
        {"assigned from a vector over a list that held one",
         [](const std::vector<NodePtr>& nodes) {
             NodeList l;
             l.push_back(std::make_shared<EmptyNode>());
             // The copied vector is a temporary gone after this statement, so its references
             // cannot raise the use counts read later.
             l = std::vector<NodePtr>(nodes);
             return l;
         }},
        {"emptied, then filled again",
         [](const std::vector<NodePtr>& nodes) {
             NodeList l;
             for (int i = 0; i < 5; ++i) l.push_back(std::make_shared<EmptyNode>());
             l.clear();
             for (const auto& n : nodes) l.push_back(n);
             return l;
         }},
    };
    for (const auto& [name, fill] : ways)
        for (size_t count : {0u, 1u, 2u, 3u, 9u}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(count));
            std::vector<NodePtr> nodes;
            for (size_t i = 0; i < count; ++i) nodes.push_back(std::make_shared<EmptyNode>());
            {
                NodeList list = fill(nodes);
                ASSERT_EQ(list.size(), count);
                EXPECT_EQ(list.empty(), count == 0);
                EXPECT_EQ(size_t(list.end() - list.begin()), count);
                for (size_t i = 0; i < count; ++i) {
                    EXPECT_EQ(list[i], nodes[i]) << i;
                    // One reference from the vector and one from the list; a copy left behind by a
                    // fill would make it 3.
                    EXPECT_EQ(nodes[i].use_count(), 2) << i;
                }
                if (count) {
                    EXPECT_EQ(list.back(), nodes.back());
                }
            }
            for (const auto& n : nodes) EXPECT_EQ(n.use_count(), 1) << "let go with the list";
        }
}

}  // namespace
}  // namespace ondrel::platform::ui
