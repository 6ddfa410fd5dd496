/*
 * Turns small value structs into view trees for a settings page: cards, the rows in them, and the
 * marks and controls those rows carry. A body() reads its own fields and returns a new View,
 * keeping nothing between calls. A pick leaves through the caller's callback, so a control shows
 * the new choice only once the caller builds it again with the new value.
 */
#include "app/live/settings_kit.h"

#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

View SettingsCard::body() const {
    // The border is an overlay, so it is painted over the content and a row's own background
    // cannot hide it.
    return ui::VStack(ui::HorizontalAlignment::center, 0.0, {content})
        .background(RoundedRectangle(12).fill(Color::whiteColor()))
        .overlay(RoundedRectangle(12).strokeBorder(kSettingsHairline, 1));
}

View SettingsHeader::body() const {
    return Text(title)
        .font(Font::system(12, FontWeight::semibold))
        .foregroundColor(Palette::secondary)
        .padding(ui::Edges::leading, 4);
}

View SettingsRow::body() const {
    // The detail is fixed in height but not in width, so a long one wraps in the room it has
    // instead of being cut.
    View texts = ui::VStack(ui::HorizontalAlignment::leading, 3.0,
                            {Text(title).font(Font::system(13)).foregroundColor(Palette::ink),
                             detail ? Text(*detail).font(Font::system(11)).foregroundColor(Palette::secondary).fixedSize(false, true)
                                    : View()});
    // The spacer takes up the spare width and pushes `trailing` to the far edge. 50 is only a
    // minimum, so a wrapped detail can make the row taller.
    View row = ui::HStack(ui::VerticalAlignment::center, 16.0, {mark ? *mark : View(), texts, ui::Spacer(), trailing})
                   .padding(ui::EdgeInsets{10, 16, 10, 16})
                   .frame(View::FlexFrame{.minHeight = 50});
    // The leading padding equals the row's inset of 16, so the rule starts level with the row's
    // contents. A row cannot tell whether it is the last one: the caller decides through
    // `divider`.
    View rule = divider ? View(ui::Rectangle().fill(kSettingsHairline)).frame(std::nullopt, 1.0).padding(ui::Edges::leading, 16).id("divider")
                        : View();
    return ui::VStack(ui::HorizontalAlignment::center, 0.0, {row, rule});
}

View HealthMark::body() const {
    Color circle, symbolColor;
    std::string symbol;
    // Failure is tested first, so `on` has no effect while `ok` is false.
    if (!ok) {
        circle = Palette::accentPale;
        symbol = "exclamationmark";
        symbolColor = Palette::accent;
    } else if (on) {
        circle = Palette::okPale;
        symbol = "checkmark";
        symbolColor = Palette::ok;
    } else {
        circle = Palette::fill;
        symbol = "minus";
        symbolColor = Palette::tertiary;
    }
    // Runs after the state is chosen and replaces only the disc: the symbol keeps the colour that
    // tells the state.
    if (onTint) circle = Color::whiteColor();
    return ui::ZStack({ui::Circle().fill(circle),
                       ui::SystemImage(symbol).font(Font::system(9, FontWeight::bold)).foregroundColor(symbolColor)})
        .frame(20.0, 20.0);
}

View SoftButton::body() const {
    // `dark` wins over `onGrey`: with both set the fill is still ink, matching the white title
    // chosen below.
    Color fillColor = dark ? Palette::ink : onGrey ? Color::whiteColor() : Color::white(0.925);
    View label = Text(title)
                     .font(Font::system(12, FontWeight::semibold))
                     .foregroundColor(dark ? Color::whiteColor() : Palette::ink)
                     .padding(ui::Edges::horizontal, 12)
                     .frame(std::nullopt, 28.0)
                     .background(RoundedRectangle(7).fill(fillColor))
                     .contentShape(ui::Rectangle());
    return ui::buttonStyle(ui::Button(label, action), ui::ButtonStyles::plain());
}

View Segments::body() const {
    std::vector<View> segs;
    for (size_t i = 0; i < options.size(); ++i) {
        const auto& [id, title] = options[i];
        // Compares ids, not titles. A `value` that matches no option leaves the whole row
        // unselected.
        bool selected = id == value;
        View label = Text(title)
                         .font(Font::system(12, selected ? FontWeight::semibold : FontWeight::regular))
                         .foregroundColor(selected ? Palette::ink : Palette::secondary)
                         .lineLimit(1)
                         .padding(ui::Edges::horizontal, fill ? 6 : 10);
        if (fill) label = label.frame(View::FlexFrame{.maxWidth = ui::kInfinity});
        label = label.frame(std::nullopt, 26.0)
                    .background(RoundedRectangle(7)
                                    .fill(selected ? Color::whiteColor() : Color::clear())
                                    .shadow(Color::black().opacity(selected ? 0.08 : 0), 1.5, 0, 1))
                    .contentShape(ui::Rectangle());
        // The press comes after this call has returned, so the closure holds copies of the
        // callback and the id rather than references into this struct.
        auto pick = onPick;
        std::string pid = id;
        View button = ui::buttonStyle(ui::Button(label, [pick, pid] {
                                          if (pick) pick(pid);
                                      }),
                                      ui::ButtonStyles::plain());
        if (selected) button = button.accessibilityAddTraits(ui::Trait::isSelected);
        // Identity follows the position, not the option's id.
        segs.push_back(button.id(std::to_string(i)));
    }
    // The padding of 3 around segments 26 high makes a track 32 high.
    View row = ui::ChoiceGroup(ui::HStack(ui::VerticalAlignment::center, 2.0, std::move(segs))
                                   .padding(3)
                                   .background(RoundedRectangle(9).fill(track)));
    return fill ? row : row.fixedSize(true, false);
}

// `value` is drawn as it is given, so it must be the text to show, not an id as in Segments. The
// menu does not mark the current option.
View PillMenu::body() const {
    std::vector<ui::MenuItem> items;
    for (const auto& [id, title] : options) {
        auto pick = onPick;
        std::string pid = id;
        items.push_back(ui::MenuItem::button(title, [pick, pid] {
            if (pick) pick(pid);
        }));
    }
    View label = ui::HStack(ui::VerticalAlignment::center, 6.0,
                            {Text(value).font(Font::system(13)).foregroundColor(Palette::ink).lineLimit(1),
                             ui::SystemImage("chevron.up.chevron.down")
                                 .font(Font::system(9, FontWeight::semibold))
                                 .foregroundColor(Palette::secondary)})
                     .padding(ui::Edges::horizontal, 10)
                     .frame(std::nullopt, 28.0)
                     .background(RoundedRectangle(7).fill(Palette::ground))
                     .contentShape(ui::Rectangle());
    return ui::buttonStyle(ui::Menu(label, items, false), ui::ButtonStyles::plain()).fixedSize();
}

}  // namespace ondrel
