#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::system {
class KeyboardLayout;
}

namespace ondrel {

// One global key combination: a virtual key code (61 is the right Option key, 1 is S) and a modifier mask.
// Stored as "<keyCode>:<modifiers>" in decimal ("61:0", "1:6144").
struct Shortcut {
    static constexpr std::int64_t command = 0x100;
    static constexpr std::int64_t shift = 0x200;
    static constexpr std::int64_t option = 0x800;
    static constexpr std::int64_t control = 0x1000;

    // Modifier flags of a key event.
    struct EventFlags {
        static constexpr std::uint64_t shift = 0x20000;
        static constexpr std::uint64_t control = 0x40000;
        static constexpr std::uint64_t option = 0x80000;
        static constexpr std::uint64_t command = 0x100000;
    };

    std::int64_t keyCode = 0;
    std::int64_t modifiers = 0;

    Shortcut() = default;
    Shortcut(std::int64_t keyCode, std::int64_t modifiers) : keyCode(keyCode), modifiers(modifiers) {}

    // Parses the stored form; none unless the text yields exactly two integers.
    static std::optional<Shortcut> fromStored(const std::optional<std::string>& stored);
    // From a key event's key code and modifier flags (Caps Lock, Function and other flags are ignored).
    static Shortcut fromEvent(std::uint16_t keyCode, std::uint64_t flags);

    std::string stored() const;

    // Display parts: "⌃", "⌥", "⇧", "⌘" for the modifiers present, in that order, then the key's name.
    // Without a layout argument the process-wide KeyboardLayout::current() names the key.
    std::vector<std::string> keys() const;
    std::vector<std::string> keys(const platform::system::KeyboardLayout* layout) const;
    // keys() joined with single blanks.
    std::string display() const;
    std::string display(const platform::system::KeyboardLayout* layout) const;

    static std::string keyName(std::int64_t keyCode);
    static std::string keyName(std::int64_t keyCode, const platform::system::KeyboardLayout* layout);

    // Whether an enabled system shortcut uses the same key and the same Command/Shift/Option/Control bits.
    bool isSystemShortcut() const;
    bool isSystemShortcut(const platform::system::KeyboardLayout* layout) const;

    bool operator==(const Shortcut&) const = default;
};

}  // namespace ondrel
