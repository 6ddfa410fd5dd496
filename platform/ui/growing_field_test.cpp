/*
 * Lays out the same text field along each axis in a 200-point-wide host, first with short and then
 * with long text, and compares the heights.
 */
#include "platform/ui/growing_field.h"

#include <gtest/gtest.h>

#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

class GrowingField : public testing::MainLoopTest {};

TEST_F(GrowingField, ALongTextWrapsAndTheFieldGrows) {
    std::string text = "short";
    Binding<std::string> b{[&] { return text; }, [&](std::string v) { text = std::move(v); }};
    for (Axis axis : {Axis::horizontal, Axis::vertical}) {
        SCOPED_TRACE(int(axis));
        Host host([&] { return VStack(HorizontalAlignment::leading, 0.0, {TextField("标题", b, axis).id("field")}); }, {200, 400});
        // The text outlives each pass: without this reset the vertical pass would measure its
        // one-line height with the long text.
        text = "short";
        host.invalidate();
        const double one = host.get(Query::id("field")).frame().height;
        // 85 characters with spaces only after the 40th and 81st, so wrapping also meets long
        // unbroken words.
        text.assign(40, 'w');
        text.append(" ").append(40, 'w').append(" end");
        host.invalidate();
        auto field = host.get(Query::id("field"));
        if (axis == Axis::vertical) {
            EXPECT_GT(field.frame().height, 2 * one);
            EXPECT_TRUE(field.get(Query::role("text")).shownText().ends_with("end"));
        } else {
            EXPECT_EQ(field.frame().height, one);
        }
        EXPECT_LE(field.frame().width, 200);
    }
}

}  // namespace
}  // namespace ondrel::platform::ui
