#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondrel::platform::ui {

struct KeyModifiers {
    bool command = false, shift = false, option = false, control = false;
    bool operator==(const KeyModifiers&) const = default;
    static KeyModifiers cmd() { return {true}; }
};

// Keys that type no character, as key events and `Host::pressKey` name them (the backend maps its own
// key codes onto these).
namespace Key {
inline constexpr const char* returnKey = "\r";
inline constexpr const char* escape = "\x1b";
inline constexpr const char* tab = "\t";
inline constexpr const char* backspace = "\x7f";
inline constexpr const char* forwardDelete = "\xEF\x9C\xA8";  // U+F728
inline constexpr const char* upArrow = "\xEF\x9C\x80";        // U+F700
inline constexpr const char* downArrow = "\xEF\x9C\x81";      // U+F701
inline constexpr const char* leftArrow = "\xEF\x9C\x82";      // U+F702
inline constexpr const char* rightArrow = "\xEF\x9C\x83";     // U+F703
inline constexpr const char* home = "\xEF\x9C\xA9";           // U+F729
inline constexpr const char* end = "\xEF\x9C\xAB";            // U+F72B
}  // namespace Key

// One entry of a menu (main menu, context menu, pop-up or status-item menu).
struct MenuItem {
    enum class Kind { item, separator, sectionHeader };
    Kind kind = Kind::item;
    std::string title;
    std::function<void()> action;
    std::string keyEquivalent;
    KeyModifiers modifiers;
    bool checked = false;
    bool enabled = true;
    // Asked before the menu opens or a key equivalent fires; false disables the item.
    std::function<bool()> validate;
    std::vector<MenuItem> submenu;
    std::string identifier;

    static MenuItem button(std::string title, std::function<void()> action) {
        MenuItem m;
        m.title = std::move(title);
        m.action = std::move(action);
        return m;
    }
    static MenuItem separator() {
        MenuItem m;
        m.kind = Kind::separator;
        return m;
    }
    static MenuItem header(std::string title) {
        MenuItem m;
        m.kind = Kind::sectionHeader;
        m.title = std::move(title);
        m.enabled = false;
        return m;
    }
    static MenuItem sub(std::string title, std::vector<MenuItem> items) {
        MenuItem m;
        m.title = std::move(title);
        m.submenu = std::move(items);
        return m;
    }
    MenuItem key(std::string k, KeyModifiers mods = KeyModifiers::cmd()) const {
        MenuItem m = *this;
        m.keyEquivalent = std::move(k);
        m.modifiers = mods;
        return m;
    }
    MenuItem check(bool on) const { MenuItem m = *this; m.checked = on; return m; }
    MenuItem enable(bool on) const { MenuItem m = *this; m.enabled = on; return m; }

    bool isEnabled() const { return kind == Kind::item && enabled && (!validate || validate()); }
};

// A menu shown to the user; the headless backend keeps it open until an item is chosen or it is dismissed.
struct OpenMenu {
    std::vector<MenuItem> items;
    // Chooses the first enabled item with that title (searching submenus); false when there is none.
    bool choose(const std::string& title) const;
    std::vector<std::string> titles() const;  // item titles in order; "---" for separators, "# title" headers
    const MenuItem* find(const std::string& title) const;
};

}  // namespace ondrel::platform::ui
