/*
 * Declares the settings controls as plain structs that callers fill in and convert to a View. They
 * are aggregates that can be filled by position, so reordering or inserting fields changes what
 * existing initialisers mean.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/live/palette.h"
#include "platform/ui/view.h"

namespace ondrel {

using Option = std::pair<std::string, std::string>;  // (id, title)

// The light grey line of cards and dividers (the main window's hairline colour).
inline const platform::ui::Color kSettingsHairline = platform::ui::Color::srgb(0.918, 0.922, 0.933);

struct SettingsCard {
    platform::ui::View content;
    platform::ui::View body() const;
};

struct SettingsHeader {
    std::string title;
    platform::ui::View body() const;
};

struct SettingsRow {
    std::string title;
    std::optional<std::string> detail;
    // Draws a rule under this row; leave it false on a card's last row.
    bool divider = false;
    std::optional<platform::ui::View> mark;
    platform::ui::View trailing;
    platform::ui::View body() const;
};

struct HealthMark {
    // False overrides `on`.
    bool ok = true;
    bool on = true;
    bool onTint = false;
    platform::ui::View body() const;
};

struct SoftButton {
    std::string title;
    bool dark = false;
    bool onGrey = false;
    std::function<void()> action;
    platform::ui::View body() const;
};

struct Segments {
    std::vector<Option> options;
    // The id of the selected option, not its title.
    std::string value;
    bool fill = false;
    // Colour behind the segments.
    platform::ui::Color track;
    std::function<void(const std::string&)> onPick;
    platform::ui::View body() const;
};

struct PillMenu {
    // The text shown on the closed menu; it is not looked up in `options`.
    std::string value;
    std::vector<Option> options;
    std::function<void(const std::string&)> onPick;
    platform::ui::View body() const;
};

}  // namespace ondrel
