/*
 * Builds the status strip, the choice menu, the microphone toggle and the key cap as view trees.
 * The bodies hold no state: they draw the fields they are given, and a press runs a callback
 * supplied by the caller. Only the microphone button looks further, reading the listening source
 * from the settings to decide how it is drawn and what its press asks for.
 */
#include "app/live/status_views.h"

#include "app/settings/app_settings.h"
#include "app/settings/localization.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

View StatusLine::body() const {
    // Only the dot tells the tones apart; text and background are the same for all three.
    Color dot = tone == Tone::waiting ? waitingDot : tone == Tone::needsYou ? Palette::error : Palette::tertiary;
    // Stays an empty View when there is no action, so the stack below can list it without a
    // condition.
    View actionButton;
    if (action) {
        View label = Text(action->title)
                         .font(Font::system(12, FontWeight::semibold))
                         .foregroundColor(Palette::ink)
                         .padding(ui::Edges::vertical, 4)
                         .contentShape(ui::Rectangle());
        actionButton = ui::buttonStyle(ui::Button(label, action->run), ui::ButtonStyles::plain()).fixedSize();
    }
    // The text's frame has no upper limit on its width, so it takes the spare room and pushes the
    // action to the trailing edge. Fixed in height only, the text wraps, and the strip grows
    // beyond its minimum of 36.
    return ui::HStack(ui::VerticalAlignment::center, 8.0,
                      {View(ui::Circle().fill(dot)).frame(6.0, 6.0).id("dot"),
                       Text(text)
                           .font(Font::system(12))
                           .foregroundColor(Palette::secondary)
                           .fixedSize(false, true)
                           .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()}),
                       actionButton})
        .padding(ui::EdgeInsets{7, 12, 7, 12})
        .frame(View::FlexFrame{.minHeight = 36})
        .background(RoundedRectangle(10).fill(Palette::fill));
}

// Flattens the sections into one list of menu items, then draws a trigger made of label, value and
// optional badge. `value` is shown as given and is not matched against the option ids, so the
// caller must pass the title and keep it in step with what `onPick` reports.
View ChoiceRow::body() const {
    std::vector<ui::MenuItem> items;
    for (size_t s = 0; s < sections.size(); ++s) {
        const auto& sec = sections[s];
        // A header is divider enough, so a separator is added only for a section without one, and
        // never before the first. Sections with header A, no header and header B give: A, options,
        // separator, options, B, options.
        if (sec.header) items.push_back(ui::MenuItem::header(*sec.header));
        else if (s > 0) items.push_back(ui::MenuItem::separator());
        for (const auto& [id, title] : sec.options) {
            // The menu outlives this call, so its items carry their own copies of the callback and
            // id.
            auto pick = onPick;
            std::string pid = id;
            items.push_back(ui::MenuItem::button(title, [pick, pid] {
                if (pick) pick(pid);
            }));
        }
    }
    View badgeView;
    if (badge)
        badgeView = Text(*badge)
                        .font(Font::system(10, FontWeight::semibold))
                        .lineLimit(1)
                        .fixedSize()
                        .foregroundColor(Palette::accentInk)
                        .padding(ui::EdgeInsets{2, 7, 2, 7})
                        .background(ui::Capsule().fill(Palette::accentPale))
                        .id("badge");
    // The label's minimum width lines up the values of rows stacked above each other. A longer
    // label is not cut: it widens its own column and moves that row's value along.
    View trigger = ui::HStack(ui::VerticalAlignment::center, 10.0,
                              {Text(label)
                                   .font(Font::system(12))
                                   .foregroundColor(Palette::secondary)
                                   .lineLimit(1)
                                   .fixedSize()
                                   .frame(View::FlexFrame{.minWidth = uiIsChinese() ? 44.0 : 72.0,
                                                          .alignment = ui::Alignment::leading()})
                                   .id("label"),
                               Text(value).font(Font::system(14, FontWeight::semibold)).foregroundColor(Palette::ink).lineLimit(1),
                               badgeView, ui::Spacer(4.0),
                               ui::SystemImage("chevron.down").font(Font::system(10, FontWeight::semibold)).foregroundColor(Palette::tertiary)})
                       .padding(ui::Edges::horizontal, 12)
                       .frame(std::nullopt, compact ? 40.0 : 44.0)
                       .background(RoundedRectangle(11).fill(Palette::ground))
                       .contentShape(ui::Rectangle());
    return ui::buttonStyle(ui::Menu(trigger, items, false), ui::ButtonStyles::plain());
}

View MicButton::body() const {
    // Without settings the microphone counts as off. The source is read with get() rather than
    // peek(), so that a view drawing this button follows later changes to it.
    bool on = settings && settings->listenSource.get() != "system";
    // The text names what a press will do, not the present state: while on, it offers to turn the
    // microphone off.
    std::string text = platform::text::localized(on ? "关闭麦克风" : "打开麦克风");
    Color symbol, label, fillColor, border;
    // The two places reverse the emphasis. In the header the off state is a bare outline and on is
    // tinted; elsewhere off is a solid ink button and on is white with an outline.
    if (inHeader) {
        symbol = on ? Palette::accent : Palette::ink;
        label = Palette::ink;
        fillColor = on ? Palette::accentPale : Color::clear();
        // A border in the fill's own colour vanishes into it while keeping the button's outline
        // the same in both states.
        border = on ? Palette::accentPale : Palette::line;
    } else {
        symbol = on ? Palette::accent : Color::whiteColor();
        label = on ? Palette::ink : Color::whiteColor();
        fillColor = on ? Color::whiteColor() : Palette::ink;
        border = on ? Palette::line : Palette::ink;
    }
    View content = ui::HStack(ui::VerticalAlignment::center, 5.0,
                              {ui::SystemImage(on ? "mic.fill" : "mic").font(Font::system(11, FontWeight::semibold)).foregroundColor(symbol),
                               Text(text).font(Font::system(12, FontWeight::semibold)).foregroundColor(label).lineLimit(1).fixedSize()})
                       .padding(ui::Edges::horizontal, inHeader ? 10 : 12)
                       .frame(std::nullopt, 28.0)
                       .background(RoundedRectangle(7).fill(fillColor))
                       .overlay(RoundedRectangle(7).stroke(border, 1))
                       .contentShape(ui::Rectangle());
    auto set = setMic;
    // `on` is captured as it was drawn, so a press asks for the opposite of what the user saw,
    // even if the source has changed since.
    return ui::buttonStyle(ui::Button(content, [set, on] {
                               if (set) set(!on);
                           }),
                           ui::ButtonStyles::plain())
        .accessibilityLabel(text);
}

View KeyCap::body() const {
    return Text(text)
        .font(Font::system(11, FontWeight::semibold))
        .foregroundColor(Palette::ink)
        .padding(ui::EdgeInsets{1, 6, 1, 6})
        .background(RoundedRectangle(5).fill(Color::whiteColor()))
        .overlay(RoundedRectangle(5).stroke(Color::white(0.82), 1));
}

}  // namespace ondrel
