// The settings navigation: back to the meetings, the title and one row per listed settings page.
#include "app/coordinator/app_model.h"
#include "app/live/od.h"
#include "app/live/palette.h"
#include "app/mainwindow/main_window_view.h"
#include "app/settings/app_settings.h"
#include "app/settingswindow/section/settings_section.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

// Names the system image for a page's row. There is no default case, so a compiler that warns
// about unhandled enumerators can point out a new section without an image.
const char* symbol(SettingsSection s) {
    switch (s) {
        case SettingsSection::account: return "person.crop.circle";
        case SettingsSection::interpret: return "character.bubble";
        case SettingsSection::overlay: return "captions.bubble";
        case SettingsSection::language: return "globe";
        case SettingsSection::speak: return "mic";
        case SettingsSection::records: return "gearshape";
        case SettingsSection::ai: return "key";
        case SettingsSection::diagnostics: return "waveform.path.ecg";
    }
    // Reached only by a value outside the cases above, which gets the same gear as the records
    // page.
    return "gearshape";
}

}  // namespace

// Builds the rows from top to bottom: the way back, the title, then one button for each section
// that passes the filter. Selection lives in the model: a tap sets the section there, and the row
// equal to the model's section is drawn as selected.
View MainWindowView::settingsNav() const {
    AppModel* m = &model;
    std::vector<View> rows;
    // Going back changes only the main pane and leaves the chosen section alone. Escape does the
    // same as a click.
    rows.push_back(ui::buttonStyle(ui::Button(ui::HStack(VerticalAlignment::center, 6.0,
                                                         {ui::SystemImage("chevron.left").font(Font::system(11, FontWeight::semibold)),
                                                          ui::Text(localized("会议记录")).font(Font::system(13))})
                                                  .foregroundColor(Palette::secondary)
                                                  .padding(Edges::horizontal, 10)
                                                  .frame(std::nullopt, 28.0),
                                              [m] { m->mainPane.set(MainPane::meetings); }),
                                   ui::ButtonStyles::plain())
                       .keyboardShortcut(ui::Key::escape)
                       .id("settingsBack"));
    rows.push_back(ui::Text(localized("设置"))
                       .font(Font::system(20, FontWeight::bold))
                       .foregroundColor(Palette::ink)
                       .padding(ui::EdgeInsets{10, 10, 12, 10}));
    // Every page a message sends the user to is listed; the language page is opened from where its
    // defaults are named.
    std::vector<SettingsSection> listed;
    for (SettingsSection s : allSettingsSections) {
        if (s == SettingsSection::language) continue;
        // Diagnostics is listed only while its setting is on.
        if (s == SettingsSection::diagnostics && !settings.diagnostics.get()) continue;
        listed.push_back(s);
    }
    // This can be a section the loop above left out, such as language; then no row is marked as
    // selected.
    const SettingsSection shown = model.settingsSection.get();
    for (SettingsSection s : listed) {
        const bool on = s == shown;
        // The spacer stretches the label to the full width, and the content shape makes all of
        // that rectangle clickable, including the empty part of a row whose background is clear.
        View label = ui::HStack(VerticalAlignment::center, 0.0,
                                {ui::SystemImage(symbol(s))
                                     .font(Font::system(13, FontWeight::medium))
                                     .foregroundColor(on ? OD::accent : Palette::secondary)
                                     .frame(18.0, std::nullopt),
                                 View().frame(10.0, std::nullopt),
                                 ui::Text(title(s)).font(Font::system(13, on ? FontWeight::semibold : FontWeight::regular)).foregroundColor(Palette::ink),
                                 ui::Spacer()})
                         .padding(Edges::horizontal, 10)
                         .frame(std::nullopt, 34.0)
                         .background(ui::RoundedRectangle(8).fill(on ? OD::accent.opacity(0.1) : ui::Color::clear()))
                         .contentShape(ui::Rectangle());
        // The id is built from the section's raw value, so changing a raw value also changes the
        // id that lookups use.
        View row = ui::buttonStyle(ui::Button(label, [m, s] { m->setSettingsSection(s); }), ui::ButtonStyles::plain())
                       .id("section." + std::string(rawValue(s)));
        // Colour and weight alone would not tell a screen reader which page is open.
        if (on) row = row.accessibilityAddTraits(ui::Trait::isSelected);
        rows.push_back(row);
    }
    // Takes up the remaining height, so the rows stay together at the top.
    rows.push_back(ui::Spacer());
    return ui::VStack(HorizontalAlignment::leading, 2.0, std::move(rows));
}

}  // namespace ondrel
