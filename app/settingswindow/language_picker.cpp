/*
 * Draws the language pill and builds the menu behind it. The current code picks the label, and the
 * same code, the recent list and the optional limit decide the menu's entries. Choosing an entry
 * calls the caller's callback with that language's code; nothing is stored here, so the pill
 * changes once the caller supplies a new code.
 */
#include "app/settingswindow/language_picker.h"

#include <algorithm>

#include "app/live/od.h"
#include "app/live/palette.h"
#include "app/settings/ondrel_languages.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

namespace {
std::string entryTitle(const OndrelLanguage& row) { return row.flag + " " + row.label; }
}  // namespace

std::vector<ui::MenuItem> LanguagePicker::items() const {
    // No limit offers every language; a limit that is set but empty offers none.
    auto offered = [this](const std::string& c) { return !only || std::find(only->begin(), only->end(), c) != only->end(); };
    // Copied so that the menu actions do not refer to this picker, which may be gone when one of
    // them runs.
    auto pick = onPick;
    auto entry = [pick](const OndrelLanguage& row) {
        std::string c = row.code;
        auto item = ui::MenuItem::button(entryTitle(row), [pick, c] {
            // The callback may be empty, and calling an empty std::function throws.
            if (pick) pick(c);
        });
        item.identifier = c;
        return item;
    };
    std::vector<ui::MenuItem> recents;
    // Leaves out codes the table does not know, the language already chosen and those outside the
    // limit. If only the current language was recent, the whole section disappears, heading
    // included.
    for (const auto& c : recent)
        if (const auto* row = OndrelLanguages::named(c); row && row->code != code && offered(row->code)) recents.push_back(entry(*row));
    std::vector<ui::MenuItem> out;
    if (!recents.empty()) {
        out.push_back(ui::MenuItem::header(platform::text::localized("最近")));
        for (auto& item : recents) out.push_back(std::move(item));
        out.push_back(ui::MenuItem::separator());
    }
    if (only) {
        // Keeps the caller's order and skips unknown codes. Recent languages are listed here a
        // second time.
        for (const auto& c : *only)
            if (const auto* row = OndrelLanguages::named(c)) out.push_back(entry(*row));
    } else {
        for (const auto& row : ondrelLanguages()) out.push_back(entry(row));
    }
    return out;
}

View LanguagePicker::body() const {
    const auto* row = OndrelLanguages::named(code);
    // A current language outside the limit is still shown, but in the warning colour.
    const bool outside = only && std::find(only->begin(), only->end(), code) == only->end();
    View label = ui::HStack(ui::VerticalAlignment::center, 6.0,
                            {Text(row ? entryTitle(*row) : code).font(Font::system(13)).foregroundColor(outside ? OD::warn : Palette::ink).id("pill"),
                             ui::SystemImage("chevron.up.chevron.down").font(Font::system(9, FontWeight::semibold)).foregroundColor(Palette::secondary)})
                     .padding(ui::Edges::horizontal, 10)
                     .frame(std::nullopt, 28.0)
                     .background(ui::RoundedRectangle(7).fill(Palette::ground))
                     .contentShape(ui::RoundedRectangle(7));
    return ui::buttonStyle(ui::Menu(label, items(), false), ui::ButtonStyles::plain()).fixedSize();
}

}  // namespace ondrel
