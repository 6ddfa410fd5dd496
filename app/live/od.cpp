/*
 * Draws the popover kit from the shared colours: a card, a row, the parts of a segmented control,
 * a level meter and a filled button style. The views hold no state of their own and are rebuilt
 * from their fields. Segmented, a template, builds its options with segment and places them in
 * segmentedTrack, so the drawing code here is shared by all value types.
 */
#include "app/live/od.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

// Adds no padding around the content; a Row brings its own.
ui::View OD::Card::body() const {
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0, {content})
        .background(RoundedRectangle(12).fill(OD::card))
        .overlay(RoundedRectangle(12).strokeBorder(OD::hairline, 1));
}

// The 44-point minimum comes before the vertical padding, so a row is at least 52 high. The detail
// may wrap and make it higher, because it is fixed to its ideal height and not its width.
ui::View OD::Row::body() const {
    View line = ui::HStack(ui::VerticalAlignment::center, 10.0,
                           {icon ? ui::SystemImage(*icon)
                                       .font(Font::system(13, FontWeight::medium))
                                       .foregroundColor(Color::secondary())
                                       .frame(18.0, std::nullopt)
                                 : View(),
                            ui::VStack(ui::HorizontalAlignment::leading, 2.0,
                                       {Text(title).font(Font::system(13)).foregroundColor(Color::primary()),
                                        detail ? Text(*detail)
                                                     .font(Font::system(11))
                                                     .foregroundColor(Color::secondary())
                                                     .fixedSize(false, true)
                                               : View()}),
                            ui::Spacer(8.0), trailing})
                    .padding(ui::Edges::horizontal, 12)
                    .frame(View::FlexFrame{.minHeight = 44})
                    .padding(ui::Edges::vertical, 4);
    // The rule starts under the title: 12 of padding, 18 of icon and 10 of spacing make 40, or 12
    // without an icon.
    View rule = divider ? View(ui::Rectangle().fill(OD::hairline))
                              .frame(std::nullopt, 1.0)
                              .padding(ui::Edges::leading, icon ? 40 : 12)
                              .id("divider")
                        : View();
    return ui::VStack(ui::HorizontalAlignment::center, 0.0, {line, rule});
}

// The content shape makes the whole padded box take the press, not just the letters. Selection is
// also given as a trait, so it does not depend on looks alone.
ui::View OD::segment(const std::string& title, bool selected, std::function<void()> pick) {
    View label = Text(title)
                     .font(Font::system(11, selected ? FontWeight::semibold : FontWeight::regular))
                     .foregroundColor(selected ? Color::primary() : Color::secondary())
                     .lineLimit(1)
                     .padding(ui::Edges::horizontal, 9)
                     .frame(std::nullopt, 22.0)
                     .background(selected ? RoundedRectangle(6).fill(OD::raised).shadow(Color::black().opacity(0.12), 1, 0, 0.5)
                                          : View())
                     .contentShape(ui::Rectangle());
    View button = ui::buttonStyle(ui::Button(label, std::move(pick)), ui::ButtonStyles::plain());
    return selected ? button.accessibilityAddTraits(ui::Trait::isSelected) : button;
}

// The fixed size makes the track hug its segments when more room is offered.
ui::View OD::segmentedTrack(std::vector<View> segments) {
    return ui::HStack(ui::VerticalAlignment::center, 2.0, std::move(segments))
        .padding(2)
        .background(RoundedRectangle(8).fill(Color::primary().opacity(0.06)))
        .fixedSize();
}

// A bar lights when the level is above its threshold: 0.5 lights three of five, and a level of 0
// lights none. Changes of level ease over 0.12 s.
ui::View OD::Meter::body() const {
    std::vector<View> bars;
    for (int i = 0; i < 5; ++i) {
        // Thresholds in single precision: 0.05, 0.25, 0.45, 0.65, 0.85.
        bool lit = level > float(i) / 5.0f + 0.05f;
        // Heights run from 4 to 14 in steps of 2.5, so the last bar fills the 14-point frame.
        bars.push_back(View(ui::Capsule().fill(lit ? tint : Color::secondary().opacity(0.25)))
                           .frame(3.0, 4 + 2.5 * i)
                           .id("bar" + std::to_string(i)));
    }
    return ui::HStack(ui::VerticalAlignment::bottom, 2.0, std::move(bars))
        .frame(std::nullopt, 14.0)
        .animation(ui::Animation::easeOut(0.12), level)
        .accessibilityHidden();
}

// Heights above 28 get the larger padding and radius. Disabled wins over pressed, and the fading
// applies to the fill while the label stays white.
ui::ButtonStyle OD::Filled(Color color, double height) {
    return [color, height](const ui::ButtonConfiguration& c) {
        bool big = height > 28;
        double alpha = !c.isEnabled ? 0.35 : c.isPressed ? 0.8 : 1.0;
        return c.label.foregroundColor(Color::whiteColor())
            .padding(ui::Edges::horizontal, big ? 16 : 10)
            .frame(std::nullopt, height)
            .background(RoundedRectangle(big ? 10 : 7).fill(color.opacity(alpha)))
            .contentShape(ui::Rectangle());
    };
}

}  // namespace ondrel
