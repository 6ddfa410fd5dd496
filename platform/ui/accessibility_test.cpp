/*
 * Checks what the accessibility queries report for a built view tree: the label of a container,
 * with its children combined, ignored or left alone, and the value set on a view or around it.
 * Each case renders a small view in a Host and looks it up by id or text.
 */
#include <gtest/gtest.h>

#include "platform/ui/host.h"

namespace ondrel::platform::ui {
namespace {

// A card of texts, a symbol, a described image, an empty text, a hidden text and a labelled group, in reading order.
View card(std::optional<AccessibilityChildren> children) {
    const Image photo = Image::drawn({4, 4}, [](GraphicsContext&, Rect) { return true; }).described("photo");
    View content = HStack(VerticalAlignment::center, 8.0,
                          {Text("对方说"), SystemImage("arrow.right"), Text(""), Text("hidden").accessibilityHidden(),
                           VStack({Text("one"), Text("two")}).accessibilityLabel("a group"),
                           ImageView(photo),
                           VStack({Text("inner"), Text("texts")})})
                       .padding(10)
                       .background(RoundedRectangle(12).fill(Color::black()));
    // Without a mode the modifier is left out altogether, which differs from passing ignore: the
    // plain card still reports its texts.
    if (children) content = content.accessibilityElement(*children);
    return content.id("card");
}

TEST(Accessibility, ACombinedElementJoinsTheLabelsInside) {
    struct Case {
        const char* name;
        std::optional<AccessibilityChildren> children;
        std::string label;
    };
    // Combining joins with commas, skips the symbol, the empty text and the hidden one, and takes
    // "a group" in place of "one" and "two". The plain card joins its texts with spaces, hidden
    // one included; the empty text between two separators accounts for the double space.
    const Case cases[] = {
        {"combined", AccessibilityChildren::combine, "对方说, a group, photo, inner, texts"},
        {"ignored", AccessibilityChildren::ignore, ""},
        {"plain: the texts", std::nullopt, "对方说  hidden one two inner texts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host([&] { return card(c.children); }, {600, 100});
        EXPECT_EQ(host.get(Query::id("card")).accessibilityLabel(), c.label);
    }
    Host labelled([] { return card(AccessibilityChildren::combine).accessibilityLabel("own"); }, {600, 100});
    EXPECT_EQ(labelled.get(Query::id("card")).accessibilityLabel(), "own") << "its own label wins";
}

TEST(Accessibility, AValueIsReadFromTheElementOrItsWrappers) {
    // The value is set outside the frame, so the text query below has to pick it up from a wrapper
    // around the text.
    Host host([] { return Text("badge").frame(22.0, 22.0).accessibilityValue("on").id("badge"); }, {100, 100});
    EXPECT_EQ(host.get(Query::id("badge")).accessibilityValue(), "on");
    EXPECT_EQ(host.get(Query::text("badge")).accessibilityValue(), "on");
    Host none([] { return Text("plain").id("plain"); }, {100, 100});
    EXPECT_EQ(none.get(Query::id("plain")).accessibilityValue(), "");
}

}  // namespace
}  // namespace ondrel::platform::ui
