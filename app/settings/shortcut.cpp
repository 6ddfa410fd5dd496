/*
 * Converts a key combination between its stored text, the flags of a key event and the names shown
 * to the user, and compares it with the system's own hot keys. Events are first translated into
 * the mask bits that storage, display and matching share. Overloads without a layout argument
 * fetch the current keyboard layout and forward to the ones that take a pointer, which may be
 * null.
 */
#include "app/settings/shortcut.h"

#include <charconv>
#include <map>

#include "platform/system/keyboard_layout.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace {

// Decimal integer with an optional leading sign, the whole piece and nothing else.
std::optional<std::int64_t> parseInteger(std::string_view s) {
    // from_chars reads a minus sign but not a plus, so the plus is removed by hand. The check
    // after it keeps "+-1" from being read as -1.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Comparing the end pointer rejects trailing characters: "0x10" parses as 0 and stops at the
    // x. Numbers beyond 64 bits are reported through ec.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

const std::map<std::int64_t, std::string>& functionKeys() {
    static const std::map<std::int64_t, std::string> table = {
        {122, "F1"},  {120, "F2"},  {99, "F3"},   {118, "F4"},  {96, "F5"},   {97, "F6"},  {98, "F7"},
        {100, "F8"},  {101, "F9"},  {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"},
        {113, "F15"}, {106, "F16"}, {64, "F17"},  {79, "F18"},  {80, "F19"},  {90, "F20"},
    };
    return table;
}

const std::map<std::int64_t, std::string>& namedKeys() {
    static const std::map<std::int64_t, std::string> table = {
        {49, "Space"}, {36, "↩"}, {48, "⇥"}, {51, "⌫"}, {117, "⌦"}, {53, "esc"}, {123, "←"},
        {124, "→"},    {126, "↑"}, {125, "↓"}, {115, "↖"}, {119, "↘"}, {116, "⇞"}, {121, "⇟"},
    };
    return table;
}

constexpr std::int64_t rightOption = 61;
constexpr std::int64_t comparedModifiers = Shortcut::command | Shortcut::shift | Shortcut::option | Shortcut::control;

}  // namespace

std::optional<Shortcut> Shortcut::fromStored(const std::optional<std::string>& stored) {
    std::string_view text = stored ? std::string_view(*stored) : std::string_view();
    std::vector<std::int64_t> numbers;
    size_t start = 0;
    // The loop runs one step past the last character so that the final piece, which has no colon
    // after it, is handled too.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            // Pieces that are not integers are skipped and do not fail the parse. "61:x:0" leaves
            // 61 and 0 and is accepted, while "61:0:5" leaves three numbers and is refused below.
            if (auto n = parseInteger(text.substr(start, i - start))) numbers.push_back(*n);
            start = i + 1;
        }
    }
    if (numbers.size() != 2) return std::nullopt;
    return Shortcut(numbers[0], numbers[1]);
}

// Event flags and mask bits have different values, so each is mapped singly: control and option,
// 0xC0000 in an event, become 0x1800, which is 6144.
Shortcut Shortcut::fromEvent(std::uint16_t keyCode, std::uint64_t flags) {
    std::int64_t mods = 0;
    if (flags & EventFlags::control) mods |= control;
    if (flags & EventFlags::option) mods |= option;
    if (flags & EventFlags::shift) mods |= shift;
    if (flags & EventFlags::command) mods |= command;
    return Shortcut(keyCode, mods);
}

std::string Shortcut::stored() const { return std::to_string(keyCode) + ":" + std::to_string(modifiers); }

std::vector<std::string> Shortcut::keys() const { return keys(platform::system::KeyboardLayout::current().get()); }

std::vector<std::string> Shortcut::keys(const platform::system::KeyboardLayout* layout) const {
    std::vector<std::string> parts;
    // The glyphs' names on this desktop come from the localisation table.
    if (modifiers & control) parts.push_back(platform::text::localized("⌃"));
    if (modifiers & option) parts.push_back(platform::text::localized("⌥"));
    if (modifiers & shift) parts.push_back(platform::text::localized("⇧"));
    if (modifiers & command) parts.push_back(platform::text::localized("⌘"));
    parts.push_back(keyName(keyCode, layout));
    return parts;
}

std::string Shortcut::display() const { return display(platform::system::KeyboardLayout::current().get()); }

std::string Shortcut::display(const platform::system::KeyboardLayout* layout) const {
    std::string out;
    for (const std::string& part : keys(layout)) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

std::string Shortcut::keyName(std::int64_t keyCode) {
    return keyName(keyCode, platform::system::KeyboardLayout::current().get());
}

// The fixed tables and the right Option key come before the layout, so their names do not change
// with it. A key that nothing names is shown as its number, such as "#999".
std::string Shortcut::keyName(std::int64_t keyCode, const platform::system::KeyboardLayout* layout) {
    if (auto it = functionKeys().find(keyCode); it != functionKeys().end()) return it->second;
    if (auto it = namedKeys().find(keyCode); it != namedKeys().end()) return it->second;
    if (keyCode == rightOption) return platform::text::localized("右 ⌥");
    // Stored key codes are 64-bit, so the range is checked before narrowing; a larger code would
    // otherwise be cut down to some other key's number.
    if (layout && keyCode >= INT32_MIN && keyCode <= INT32_MAX) {
        if (auto name = layout->keyName(static_cast<int>(keyCode)); name && !name->empty()) return *name;
    }
    return "#" + std::to_string(keyCode);
}

bool Shortcut::isSystemShortcut() const {
    return isSystemShortcut(platform::system::KeyboardLayout::current().get());
}

bool Shortcut::isSystemShortcut(const platform::system::KeyboardLayout* layout) const {
    // Without a layout or a readable hot key list the answer is false, so false can also mean that
    // nothing could be checked.
    if (!layout) return false;
    auto hotKeys = layout->symbolicHotKeys();
    if (!hotKeys) return false;
    for (const auto& k : *hotKeys) {
        // enabled and modifiers are optional. An empty enabled does not equal true, so an entry
        // that lacks either one is passed over. Masking both sides lets an entry with 256 and an
        // extra 0x20000 bit match a plain 256.
        if (k.enabled == true && k.keyCode == keyCode && k.modifiers &&
            (*k.modifiers & comparedModifiers) == (modifiers & comparedModifiers))
            return true;
    }
    return false;
}

}  // namespace ondrel
