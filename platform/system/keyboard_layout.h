#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::system {

// One of the user's system-wide shortcuts. A field is empty when the entry lacks it or holds a value of
// another type; such an entry matches nothing.
struct SymbolicHotKey {
    std::optional<bool> enabled;
    std::optional<std::int64_t> keyCode;    // virtual key code
    std::optional<std::int64_t> modifiers;  // modifier mask (Command 0x100, Shift 0x200, Option 0x800, Control 0x1000)

    bool operator==(const SymbolicHotKey&) const = default;
};

// A global shortcut as a desktop keeps it: the modifiers as a mask of the application's bits (the Linux
// Control key is Command, Super is Control, Alt is Option) and the key by its XKB keysym name.
struct DesktopShortcut {
    std::int64_t modifiers = 0;
    std::string key;

    bool operator==(const DesktopShortcut&) const = default;
};

// A GNOME accelerator ("<Super>space", "<Primary><Alt>t"); nothing for "", "disabled" or a text it
// cannot read.
std::optional<DesktopShortcut> parseGnomeAccelerator(std::string_view text);
// The shortcuts in effect in the text of KDE's kglobalshortcutsrc ("Meta+Space", "Ctrl+Alt+T"; "none"
// names none). Keys Qt names its own way ("PgUp", "Esc") come back by their keysym names.
std::vector<DesktopShortcut> parseKdeShortcuts(std::string_view fileText);
// GNOME's global keybindings as GSettings holds them: the window manager's, the shell's, mutter's, the
// media keys and the user's own commands. Nothing when none of those schemas is installed.
// `schemaFolder`: compiled schemas to read instead of the system's (tests).
std::optional<std::vector<DesktopShortcut>> gnomeShortcuts(const std::string& schemaFolder = {});
// KDE's, from its kglobalshortcutsrc; nothing when the file cannot be read.
std::optional<std::vector<DesktopShortcut>> kdeShortcuts(const std::filesystem::path& file);

// Key names of the user's keyboard layout and the system shortcuts. Key codes are the application's
// virtual key codes (0 is A, 1 is S, 49 Space, 61 right Option, 122 F1 ...), not evdev codes.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;

    // The text the layout shows on the key when pressed without modifiers, in upper case ("S", "Ä", "1");
    // nothing when the layout lacks the key or the key yields no printable text.
    virtual std::optional<std::string> keyName(int keyCode) const = 0;
    // The user's system shortcuts; nothing when they cannot be read.
    virtual std::optional<std::vector<SymbolicHotKey>> symbolicHotKeys() const = 0;

    // The process-wide layout, created on first use unless setCurrent chose another: the X server's
    // keyboard map when a display answers (the user's own layout), else the xkbcommon one by names.
    // May be null when no keymap can be compiled.
    static std::shared_ptr<const KeyboardLayout> current();
    static void setCurrent(std::shared_ptr<const KeyboardLayout> layout);
};

// The XKB keycode (evdev code + 8) of a virtual key code, or nothing for a key we do not map.
std::optional<std::uint32_t> xkbKeycode(int keyCode);

// Key names from an xkbcommon keymap; the system shortcuts are the desktop's own (GNOME's through
// GSettings, KDE's from kglobalshortcutsrc, by XDG_CURRENT_DESKTOP, both when it names neither), their keys
// found on this keymap.
class XkbKeyboardLayout final : public KeyboardLayout {
public:
    // Layout and variant as xkbcommon names them ("us", "de"/"nodeadkeys"). An empty layout takes the
    // XKB_DEFAULT_* environment, else the US layout; a default layout that cannot type Latin letters is
    // replaced by the US layout. Null when the keymap cannot be compiled.
    static std::shared_ptr<XkbKeyboardLayout> create(const std::string& layout = {}, const std::string& variant = {});
    // The layout the X server named by DISPLAY is configured with (its first group); null without a
    // server, or for a layout without Latin letters. Read once: a layout switched later is seen by a new
    // instance.
    static std::shared_ptr<XkbKeyboardLayout> fromXServer();
    ~XkbKeyboardLayout() override;

    std::optional<std::string> keyName(int keyCode) const override;
    std::optional<std::vector<SymbolicHotKey>> symbolicHotKeys() const override;

    struct Impl;

private:
    explicit XkbKeyboardLayout(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A layout with fixed answers, for tests. Starts with the US layout's names of the letter, digit and
// punctuation keys; `names` entries replace or add to them.
class FixedKeyboardLayout final : public KeyboardLayout {
public:
    explicit FixedKeyboardLayout(std::map<int, std::string> names = {},
                                 std::optional<std::vector<SymbolicHotKey>> hotKeys = std::vector<SymbolicHotKey>{});

    std::optional<std::string> keyName(int keyCode) const override;
    std::optional<std::vector<SymbolicHotKey>> symbolicHotKeys() const override { return hotKeys_; }

    // Names of the US layout for the keys that type characters.
    static const std::map<int, std::string>& usNames();

private:
    std::map<int, std::string> names_;
    std::optional<std::vector<SymbolicHotKey>> hotKeys_;
};

}  // namespace ondrel::platform::system
