/*
 * Names keys by turning the application's virtual key codes into XKB keycodes and asking an
 * xkbcommon keymap what they type. Desktop shortcuts go the other way: text from GSettings or
 * kglobalshortcutsrc is parsed into a modifier mask and a keysym name, and the keymap is searched
 * for a key that types it. One code table serves both directions. The layout in use sits in a
 * process-wide slot under its own mutex, and another mutex guards the xkb state of a keymap
 * object. For the shortcut lists, nullopt means that no source could be read, an empty list that
 * nothing usable was in it.
 */
#include "platform/system/keyboard_layout.h"

#include "platform/storage/files.h"
#include "platform/storage/paths.h"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon-names.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>
#include <unordered_map>

namespace ondrel::platform::system {

namespace {

// Virtual key code -> evdev code (linux/input-event-codes.h), by the key's position on the keyboard.
const std::unordered_map<int, std::uint32_t>& evdevCodes() {
    // Built once on first use and only read afterwards, so lookups need no lock. A key without an
    // entry, such as 52, has no XKB keycode. keyCodeOf searches the same table, so an entry added
    // here makes a key both nameable and findable for shortcuts.
    static const std::unordered_map<int, std::uint32_t> table = {
        {0, 30},    {1, 31},    {2, 32},    {3, 33},    {4, 35},    {5, 34},    {6, 44},    {7, 45},
        {8, 46},    {9, 47},    {10, 86},   {11, 48},   {12, 16},   {13, 17},   {14, 18},   {15, 19},
        {16, 21},   {17, 20},   {18, 2},    {19, 3},    {20, 4},    {21, 5},    {22, 7},    {23, 6},
        {24, 13},   {25, 10},   {26, 8},    {27, 12},   {28, 9},    {29, 11},   {30, 27},   {31, 24},
        {32, 22},   {33, 26},   {34, 23},   {35, 25},   {36, 28},   {37, 38},   {38, 36},   {39, 40},
        {40, 37},   {41, 39},   {42, 43},   {43, 51},   {44, 53},   {45, 49},   {46, 50},   {47, 52},
        {48, 15},   {49, 57},   {50, 41},   {51, 14},   {53, 1},    {54, 126},  {55, 125},  {56, 42},
        {57, 58},   {58, 56},   {59, 29},   {60, 54},   {61, 100},  {62, 97},   {63, 464},  {64, 187},
        {65, 83},   {67, 55},   {69, 78},   {71, 69},   {72, 115},  {73, 114},  {74, 113},  {75, 98},
        {76, 96},   {78, 74},   {79, 188},  {80, 189},  {81, 117},  {82, 82},   {83, 79},   {84, 80},
        {85, 81},   {86, 75},   {87, 76},   {88, 77},   {89, 71},   {90, 190},  {91, 72},   {92, 73},
        {93, 124},  {94, 89},   {95, 121},  {96, 63},   {97, 64},   {98, 65},   {99, 61},   {100, 66},
        {101, 67},  {102, 94},  {103, 87},  {104, 92},  {105, 183}, {106, 186}, {107, 184}, {109, 68},
        {110, 127}, {111, 88},  {113, 185}, {114, 110}, {115, 102}, {116, 104}, {117, 111}, {118, 62},
        {119, 107}, {120, 60},  {121, 109}, {122, 59},  {123, 105}, {124, 106}, {125, 108}, {126, 103},
    };
    return table;
}

// Guards both fields of the slot. As a function-local static it exists from the first call on,
// even if that call comes from another static's initializer.
std::mutex& currentMutex() {
    static std::mutex m;
    return m;
}

// `chosen` is kept apart from `layout` because null is a valid choice. It can come from
// setCurrent(nullptr) or from a keymap that did not compile, and current() must then return it
// instead of building again.
struct CurrentSlot {
    bool chosen = false;
    std::shared_ptr<const KeyboardLayout> layout;
};

CurrentSlot& currentSlot() {
    static CurrentSlot slot;
    return slot;
}

}  // namespace

// X keycodes start at 8, hence the offset: virtual code 61 is evdev 100 and becomes 108. Codes
// outside the table, negative ones included, give nothing, so callers need no range check.
std::optional<std::uint32_t> xkbKeycode(int keyCode) {
    auto it = evdevCodes().find(keyCode);
    if (it == evdevCodes().end()) return std::nullopt;
    return it->second + 8;
}

// The lock is held through the whole creation, the X server query included, so two threads asking
// first cannot build two layouts; the second waits and gets the same one. The returned shared_ptr
// keeps a layout alive after setCurrent has replaced it in the slot.
std::shared_ptr<const KeyboardLayout> KeyboardLayout::current() {
    std::lock_guard lock(currentMutex());
    CurrentSlot& slot = currentSlot();
    if (!slot.chosen) {
        slot.layout = XkbKeyboardLayout::fromXServer();
        if (!slot.layout) slot.layout = XkbKeyboardLayout::create();
        // Set even when both attempts gave null, so a failing setup is tried once and not on every
        // call.
        slot.chosen = true;
    }
    return slot.layout;
}

// A layout set before the first current() call keeps the X server from being asked at all. Null is
// stored as a choice too and does not bring back the automatic one.
void KeyboardLayout::setCurrent(std::shared_ptr<const KeyboardLayout> layout) {
    std::lock_guard lock(currentMutex());
    currentSlot() = {true, std::move(layout)};
}

// Owns one reference to each xkbcommon object. The methods that use them are const and may be
// reached from several threads through current(), so the mutex is mutable and can be locked there.
struct XkbKeyboardLayout::Impl {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    mutable std::mutex mutex;

    // make() can give up halfway and leave later members null, so each is checked before its
    // release.
    ~Impl() {
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }

    // Context, keymap and state are built in this order because each needs the one before. When a
    // step fails, the half-filled Impl goes out of scope and releases what it already holds. With
    // an empty layout, `variant` is ignored.
    static std::unique_ptr<Impl> make(const std::string& layout, const std::string& variant) {
        auto impl = std::make_unique<Impl>();
        impl->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!impl->context) return nullptr;
        xkb_context_set_log_level(impl->context, XKB_LOG_LEVEL_CRITICAL);
        xkb_rule_names names{};
        if (!layout.empty()) {
            // Naming the rules keeps XKB_DEFAULT_RULES from choosing them for an explicit layout.
            // The name pointers borrow from the arguments and are needed only until the keymap is
            // compiled.
            names.rules = "evdev";
            names.layout = layout.c_str();
            names.variant = variant.empty() ? nullptr : variant.c_str();
        }
        impl->keymap = xkb_keymap_new_from_names(impl->context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!impl->keymap) return nullptr;
        impl->state = xkb_state_new(impl->keymap);
        if (!impl->state) return nullptr;
        // Num Lock on, so keypad keys name their digits as the key caps show them.
        xkb_mod_index_t num = xkb_keymap_mod_get_index(impl->keymap, XKB_MOD_NAME_NUM);
        // The third mask is the locked one, where Num Lock belongs; the others stay zero, so Shift
        // and Caps Lock never affect a name. With Num at index 4 the mask is 1 << 4 = 0x10.
        // Without it, key 83 would yield KP_End, which has no text, instead of "1".
        if (num != XKB_MOD_INVALID) xkb_state_update_mask(impl->state, 0, 0, 1u << num, 0, 0, 0);
        return impl;
    }

    // Goes from key code to keycode, keysym and upper-case UTF-8, and gives nothing at the first
    // step that fails. The modifiers were fixed in make(), so a code gets the same answer each
    // time.
    std::optional<std::string> name(int keyCode) const {
        auto code = xkbKeycode(keyCode);
        if (!code) return std::nullopt;
        std::lock_guard lock(mutex);
        // A code can be in the table while this keymap defines no such key.
        if (!xkb_keymap_key_get_name(keymap, *code)) return std::nullopt;
        xkb_keysym_t sym = xkb_state_key_get_one_sym(state, *code);
        if (sym == XKB_KEY_NoSymbol) return std::nullopt;
        char text[64];
        int n = xkb_keysym_to_utf8(xkb_keysym_to_upper(sym), text, sizeof text);
        // Zero means the keysym has no text, as for Shift, and a negative value that the buffer is
        // too small. "A" gives n = 2 and a string of one byte, "Ö" gives n = 3 and two bytes.
        if (n <= 1) return std::nullopt;  // n counts the terminating zero
        std::string out(text, static_cast<size_t>(n - 1));
        // Return gets past the length test as "\r", so control characters are dropped here.
        // Reading the bytes as unsigned keeps those of multi-byte characters (0x80 and up) from
        // turning negative and comparing below 0x20.
        for (unsigned char c : out)
            if (c < 0x20 || c == 0x7f) return std::nullopt;  // Return, Tab, Escape ... have no printable cap
        return out;
    }

    // The virtual key that types `sym` on this keymap, unshifted before shifted, the lowest code first.
    std::optional<int> keyCodeOf(xkb_keysym_t sym) const {
        // Both sides are compared in lower case, so "T" and "t" find the same key. This method
        // takes no lock; the caller must hold the mutex.
        sym = xkb_keysym_to_lower(sym);
        std::vector<int> codes;
        // The hash table has no defined order. Sorting makes the answer repeatable when several
        // keys type the same symbol.
        for (const auto& [code, evdev] : evdevCodes()) codes.push_back(code);
        std::sort(codes.begin(), codes.end());
        // On a US keymap no key has plus on level 0 (the keypad's key has KP_Add), so the first
        // pass fails and the second finds it on code 24, the "=" key.
        for (xkb_level_index_t level : {0u, 1u})
            for (int code : codes) {
                const xkb_keysym_t* syms = nullptr;
                // Reads the first group straight from the keymap, so the Num Lock set in the state
                // plays no part. n is 0 for a key or level the keymap lacks, and at() cannot throw
                // because the codes come from the same table.
                const int n = xkb_keymap_key_get_syms_by_level(keymap, evdevCodes().at(code) + 8, 0, level, &syms);
                for (int i = 0; i < n; ++i)
                    if (xkb_keysym_to_lower(syms[i]) == sym) return code;
            }
        return std::nullopt;
    }
};

// Only an empty layout gets the Latin check and the US fallback. A named one is taken as it is:
// "ru" keeps its Cyrillic names and an unknown name gives null.
std::shared_ptr<XkbKeyboardLayout> XkbKeyboardLayout::create(const std::string& layout, const std::string& variant) {
    auto impl = Impl::make(layout, variant);
    if (layout.empty()) {
        // Shortcuts are named by Latin letters; a layout without them (Cyrillic, Greek ...) falls back to US.
        auto a = impl ? impl->name(0) : std::nullopt;
        // Code 0, the A position, serves as the probe. One byte from A to Z passes, so a French
        // default with "Q" is kept, while the Russian "Ф" takes two bytes and fails. A default
        // that did not compile also ends up here and gets US.
        if (!a || a->size() != 1 || (*a)[0] < 'A' || (*a)[0] > 'Z') impl = Impl::make("us", {});
    }
    if (!impl) return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<XkbKeyboardLayout>(new XkbKeyboardLayout(std::move(impl)));
}

namespace {
// The first group of the X server's keyboard configuration (_XKB_RULES_NAMES on the root window: rules,
// model, layout, variant, options, each a list by group), which the desktop's keyboard settings set.
std::optional<std::pair<std::string, std::string>> serverLayout() {
    // A null name means the display that DISPLAY names. The connection serves this one query and
    // is closed before returning.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> out;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4096 bytes are read. Success alone is not enough:
    // a property that does not exist also reports it, with format 0.
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_XKB_RULES_NAMES", False), 0, 1024, False, XA_STRING,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
        std::vector<std::string> fields;
        std::string field;
        for (unsigned long i = 0; i < count; ++i) {
            // Zero bytes end the strings. std::exchange hands over the finished field and leaves
            // `field` empty for the next.
            if (data[i] == 0) fields.push_back(std::exchange(field, {}));
            else field += char(data[i]);
        }
        // Keeps a last string that lacks its terminator; after a terminated one this only adds an
        // empty field.
        fields.push_back(field);
        // With the layouts "de,us" and the variants "nodeadkeys," this picks "de" and
        // "nodeadkeys". Without a comma, find returns npos and substr keeps the whole text.
        auto first = [](const std::string& list) { return list.substr(0, list.find(',')); };
        if (fields.size() > 2 && !first(fields[2]).empty())
            out = std::pair{first(fields[2]), fields.size() > 3 ? first(fields[3]) : std::string()};
    }
    // Freed outside the branch above, since Xlib may have allocated it even when the format test
    // failed.
    if (data) XFree(data);
    XCloseDisplay(d);
    return out;
}
}  // namespace

// Gives null where create() would fall back to US, so that current() moves on to create(), which
// may still find a usable layout in the environment.
std::shared_ptr<XkbKeyboardLayout> XkbKeyboardLayout::fromXServer() {
    auto names = serverLayout();
    auto impl = names ? Impl::make(names->first, names->second) : nullptr;
    // A map without Latin letters names shortcuts by the US layout, as a layout by names does.
    auto a = impl ? impl->name(0) : std::nullopt;
    if (!a || a->size() != 1 || (*a)[0] < 'A' || (*a)[0] > 'Z') return nullptr;
    return std::shared_ptr<XkbKeyboardLayout>(new XkbKeyboardLayout(std::move(impl)));
}

XkbKeyboardLayout::XkbKeyboardLayout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, because unique_ptr needs the full type to delete it.
XkbKeyboardLayout::~XkbKeyboardLayout() = default;

std::optional<std::string> XkbKeyboardLayout::keyName(int keyCode) const { return impl_->name(keyCode); }

// The environment and the desktop's settings are read anew on each call, so later changes are
// seen. A shortcut whose key name is unknown, or whose key is not on this keymap, is left out
// without failing the rest.
std::optional<std::vector<SymbolicHotKey>> XkbKeyboardLayout::symbolicHotKeys() const {
    const char* named = std::getenv("XDG_CURRENT_DESKTOP");
    std::string desktop = named ? named : "";
    std::transform(desktop.begin(), desktop.end(), desktop.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // The variable may hold a list such as "ubuntu:GNOME", so the names are searched for within
    // it.
    const bool kde = desktop.find("kde") != std::string::npos;
    const bool gnome = desktop.find("gnome") != std::string::npos || desktop.find("unity") != std::string::npos;
    std::optional<std::vector<DesktopShortcut>> found;
    // `found` is filled as soon as one source could be read, even with no entries, so an
    // unreadable source does not hide the other.
    auto add = [&](std::optional<std::vector<DesktopShortcut>> more) {
        if (!more) return;
        if (!found) found.emplace();
        found->insert(found->end(), more->begin(), more->end());
    };
    // When one desktop is named, only its own source is read; when neither or both are, both are
    // read, GNOME's entries first.
    if (gnome || !kde) add(gnomeShortcuts());
    if (kde || !gnome) add(kdeShortcuts(storage::configHome() / "kglobalshortcutsrc"));
    if (!found) return std::nullopt;
    std::vector<SymbolicHotKey> out;
    for (const auto& shortcut : *found) {
        xkb_keysym_t sym = xkb_keysym_from_name(shortcut.key.c_str(), XKB_KEYSYM_NO_FLAGS);
        // The exact name is tried first because case tells some keysyms apart ("a" and "A"). The
        // looser lookup then catches spellings such as "escape".
        if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(shortcut.key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
        if (sym == XKB_KEY_NoSymbol) continue;
        // keyCodeOf relies on this lock, whereas name() takes it by itself and would deadlock if
        // called here. It is released after each shortcut, so other threads can name keys in
        // between.
        std::lock_guard lock(impl_->mutex);
        if (auto code = impl_->keyCodeOf(sym)) out.push_back({true, *code, shortcut.modifiers});
    }
    return out;
}

// ---- the desktops' own shortcuts --------------------------------------------------------------------

namespace {

// Separate bits, so combinations are built with OR: Ctrl+Alt is 0x100 | 0x800 = 0x900.
constexpr std::int64_t kCommand = 0x100, kShift = 0x200, kOption = 0x800, kControl = 0x1000;

std::string lowered(std::string_view text) {
    std::string out(text);
    // std::tolower is defined only for unsigned char values and EOF; a UTF-8 byte in a plain char
    // could be negative.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The keysym name of a key as Qt names it: its own names for some keys, a character by itself.
std::string keysymOfQtName(const std::string& name) {
    // Looked up by the lower-cased name, so the keys must be in lower case, while the values need
    // the exact case of the keysym names.
    static const std::map<std::string, std::string> names = {
        {"space", "space"},   {"esc", "Escape"},     {"escape", "Escape"}, {"tab", "Tab"},     {"backtab", "ISO_Left_Tab"},
        {"backspace", "BackSpace"}, {"return", "Return"}, {"enter", "KP_Enter"}, {"ins", "Insert"}, {"insert", "Insert"},
        {"del", "Delete"},    {"delete", "Delete"},  {"pause", "Pause"},   {"print", "Print"}, {"home", "Home"},
        {"end", "End"},       {"left", "Left"},      {"up", "Up"},         {"right", "Right"}, {"down", "Down"},
        {"pgup", "Prior"},    {"pgdown", "Next"},
    };
    if (auto it = names.find(lowered(name)); it != names.end()) return it->second;
    const unsigned char first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
    // A single ASCII character becomes its keysym's name: "+" gives "plus", "," gives "comma" and
    // "W" gives "w". Other names, such as "F4", are returned as written, and the later keysym
    // lookup decides whether they mean a key.
    if (name.size() == 1 && first < 0x80) {
        char text[16];
        const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(std::tolower(first)));
        if (sym != XKB_KEY_NoSymbol && xkb_keysym_get_name(sym, text, sizeof text) > 0) return text;
    }
    return name;
}

// One shortcut of KDE's ("Meta+Shift+S", "Ctrl++").
std::optional<DesktopShortcut> parseKdeShortcut(std::string_view text) {
    static const std::pair<std::string_view, std::int64_t> modifiers[] = {
        {"ctrl+", kCommand}, {"shift+", kShift}, {"alt+", kOption}, {"meta+", kControl}};
    DesktopShortcut out;
    // Passes repeat until one strips nothing, so the modifiers may come in any order.
    // "Meta+Shift+S" loses "Meta+" in the first pass and "Shift+" in the second, which gives
    // 0x1000 | 0x200 = 0x1200.
    for (bool more = true; more;) {
        more = false;
        // A prefix is stripped only when something follows it, so "Ctrl++" leaves "+" as its key.
        for (const auto& [prefix, bit] : modifiers)
            if (text.size() > prefix.size() && lowered(text.substr(0, prefix.size())) == prefix) {
                out.modifiers |= bit;
                text.remove_prefix(prefix.size());
                more = true;
            }
    }
    if (text.empty() || lowered(text) == "none") return std::nullopt;
    out.key = keysymOfQtName(std::string(text));
    return out;
}

// The fields of a kglobalshortcutsrc value: split at commas, with KConfig's escapes ("\,", "\t", "\\");
// an escaped tab separates the shortcuts within the first field.
std::vector<std::vector<std::string>> kdeFields(std::string_view value) {
    // Starts with one field holding one empty string, so front() and back() are valid even for an
    // empty value.
    std::vector<std::vector<std::string>> fields(1, std::vector<std::string>(1));
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            // Taking the next character here keeps an escaped comma from splitting the field. A
            // backslash at the very end has no partner and is kept as text by the last branch.
            const char next = value[++i];
            if (next == 't') fields.back().emplace_back();
            else fields.back().back() += next == 's' ? ' ' : next;
        } else if (c == '\t') {
            fields.back().emplace_back();
        } else if (c == ',') {
            fields.emplace_back(1);
        } else {
            fields.back().back() += c;
        }
    }
    return fields;
}

// GNOME's keybinding schemas: the window manager, the shell, mutter and the settings daemon's keys.
constexpr const char* kGnomeSchemas[] = {"org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
                                         "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings",
                                         "org.gnome.settings-daemon.plugins.media-keys"};
// Has no fixed path: each custom shortcut is an instance of this schema at a path listed under
// "custom-keybindings".
constexpr const char* kCustomSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// Every accelerator of a string or string-list setting.
void acceleratorsOf(GVariant* value, std::vector<DesktopShortcut>& out) {
    // Texts that do not parse are dropped one by one, and settings of other types, such as
    // numbers, are passed over.
    auto take = [&](const char* text) {
        if (auto s = parseGnomeAccelerator(text)) out.push_back(*s);
    };
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        take(g_variant_get_string(value, nullptr));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        // The array is new but its strings still belong to `value`, so only the array is freed,
        // and the strings must be used while `value` lives.
        const gchar** all = g_variant_get_strv(value, &n);
        for (gsize i = 0; i < n; ++i) take(all[i]);
        g_free(all);
    }
}

// The accelerators of every key of `schema`.
void readSchema(GSettingsSchema* schema, std::vector<DesktopShortcut>& out) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; key && *key; ++key) {
        // parseGnomeAccelerator takes text without "<" as a key name, so a path would come out as
        // a bogus shortcut.
        if (std::string_view(*key) == "custom-keybindings") continue;  // paths, read by the caller
        GVariant* value = g_settings_get_value(settings, *key);
        acceleratorsOf(value, out);
        g_variant_unref(value);
    }
    g_strfreev(keys);
    g_object_unref(settings);
}

}  // namespace

// Takes "<...>" groups off the front and leaves the key: "<Primary><Alt>t" adds 0x100, then 0x800,
// and ends with 0x900 and "t". Modifier names match in either case; the key keeps its spelling.
std::optional<DesktopShortcut> parseGnomeAccelerator(std::string_view text) {
    static const std::pair<std::string_view, std::int64_t> modifiers[] = {
        {"primary", kCommand}, {"control", kCommand}, {"ctrl", kCommand}, {"ctl", kCommand}, {"shift", kShift},
        {"shft", kShift},      {"alt", kOption},      {"mod1", kOption},  {"super", kControl}, {"meta", kControl},
        {"hyper", kControl},   {"mod4", kControl}};
    DesktopShortcut out;
    while (!text.empty() && text.front() == '<') {
        const size_t end = text.find('>');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string name = lowered(text.substr(1, end - 1));
        auto it = std::find_if(std::begin(modifiers), std::end(modifiers), [&](const auto& m) { return m.first == name; });
        // An unknown modifier rejects the whole text. Skipping just the modifier would report
        // "<Release>a" as a plain "a".
        if (it == std::end(modifiers)) return std::nullopt;
        out.modifiers |= it->second;
        text.remove_prefix(end + 1);
    }
    // A text of modifiers only, such as "<Super>", has no key left and ends here.
    if (text.empty() || text == "disabled") return std::nullopt;
    out.key = std::string(text);
    return out;
}

// Works through the text line by line and keeps file order and duplicates. Group headers are
// skipped without being remembered, so entries are read alike in every group.
std::vector<DesktopShortcut> parseKdeShortcuts(std::string_view fileText) {
    std::vector<DesktopShortcut> out;
    while (!fileText.empty()) {
        const size_t end = fileText.find('\n');
        std::string_view line = fileText.substr(0, end);
        // A last line without a newline leaves `end` at npos; the rest is then consumed whole,
        // which ends the loop.
        fileText.remove_prefix(end == std::string_view::npos ? fileText.size() : end + 1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == '[') continue;
        const size_t equals = line.find('=');
        // Splits at the first "=", so a shortcut on the "=" key keeps its own. Only the "_k_"
        // prefix is skipped; "_launch" is an ordinary entry.
        if (equals == std::string_view::npos || line.substr(0, equals).starts_with("_k_")) continue;
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        // "active,default,description": only the first field is in effect.
        const auto fields = kdeFields(value);
        // "Meta+W\tMeta+Tab,Meta+W,Toggle Overview" has two texts in its front field and so yields
        // two shortcuts. An empty text or "none" yields none.
        for (const auto& one : fields.front())
            if (auto s = parseKdeShortcut(one)) out.push_back(*s);
    }
    return out;
}

std::optional<std::vector<DesktopShortcut>> gnomeShortcuts(const std::string& schemaFolder) {
    GSettingsSchemaSource* source = nullptr;
    if (schemaFolder.empty()) {
        source = g_settings_schema_source_get_default();
        // The default source is borrowed, while one made from a folder is owned. The extra
        // reference lets the single unref at the end fit both.
        if (source) g_settings_schema_source_ref(source);
    } else {
        // Without a parent source, lookups see this folder only and never the system's schemas.
        source = g_settings_schema_source_new_from_directory(schemaFolder.c_str(), nullptr, FALSE, nullptr);
    }
    if (!source) return std::nullopt;
    std::optional<std::vector<DesktopShortcut>> out;
    for (const char* id : kGnomeSchemas) {
        // Looked up first: a missing schema would abort the process in g_settings_new.
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
        if (!schema) continue;
        // One installed schema is enough to make the result a list, even if no accelerator is
        // found in it.
        if (!out) out.emplace();
        readSchema(schema, *out);
        if (g_settings_schema_has_key(schema, "custom-keybindings"))
            if (GSettingsSchema* custom = g_settings_schema_source_lookup(source, kCustomSchema, TRUE)) {
                GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
                gchar** paths = g_settings_get_strv(settings, "custom-keybindings");
                for (gchar** path = paths; path && *path; ++path) {
                    const std::string_view at(*path);
                    // GSettings requires a path to begin and end with a slash and to have no "//".
                    // The list is a user setting and may hold other text, so entries are checked
                    // before one is opened.
                    if (!at.starts_with('/') || !at.ends_with('/') || at.find("//") != std::string_view::npos) continue;
                    // Only "binding" is an accelerator ("name" and "command" say what it runs).
                    GSettings* one = g_settings_new_full(custom, nullptr, *path);
                    GVariant* value = g_settings_get_value(one, "binding");
                    acceleratorsOf(value, *out);
                    g_variant_unref(value);
                    g_object_unref(one);
                }
                g_strfreev(paths);
                g_object_unref(settings);
                g_settings_schema_unref(custom);
            }
        g_settings_schema_unref(schema);
    }
    g_settings_schema_source_unref(source);
    return out;
}

// symbolicHotKeys relies on the difference between an unreadable file, which gives nothing, and a
// readable one without shortcuts, which gives an empty list.
std::optional<std::vector<DesktopShortcut>> kdeShortcuts(const std::filesystem::path& file) {
    auto text = storage::readFile(file);
    if (!text) return std::nullopt;
    return parseKdeShortcuts(*text);
}

FixedKeyboardLayout::FixedKeyboardLayout(std::map<int, std::string> names,
                                         std::optional<std::vector<SymbolicHotKey>> hotKeys)
    : names_(usNames()), hotKeys_(std::move(hotKeys)) {
    // names_ is this object's own copy of the US table, so overrides do not reach other instances.
    for (auto& [code, name] : names) names_[code] = std::move(name);
}

// An empty name counts as no name, so an override such as {0, ""} takes a US key away.
std::optional<std::string> FixedKeyboardLayout::keyName(int keyCode) const {
    auto it = names_.find(keyCode);
    if (it == names_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Keys without printable text, such as 36 and 48, are left out and so have no name. Keypad keys
// repeat the texts of main keys: 18 and 83 both give "1".
const std::map<int, std::string>& FixedKeyboardLayout::usNames() {
    static const std::map<int, std::string> table = {
        {0, "A"},  {1, "S"},  {2, "D"},  {3, "F"},  {4, "H"},  {5, "G"},  {6, "Z"},  {7, "X"},  {8, "C"},
        {9, "V"},  {10, "<"}, {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"},
        {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"}, {24, "="}, {25, "9"}, {26, "7"},
        {27, "-"}, {28, "8"}, {29, "0"}, {30, "]"}, {31, "O"}, {32, "U"}, {33, "["}, {34, "I"}, {35, "P"},
        {37, "L"}, {38, "J"}, {39, "'"}, {40, "K"}, {41, ";"}, {42, "\\"}, {43, ","}, {44, "/"}, {45, "N"},
        {46, "M"}, {47, "."}, {49, " "}, {50, "`"}, {65, "."}, {67, "*"}, {69, "+"}, {75, "/"}, {78, "-"},
        {81, "="}, {82, "0"}, {83, "1"}, {84, "2"}, {85, "3"}, {86, "4"}, {87, "5"}, {88, "6"}, {89, "7"},
        {91, "8"}, {92, "9"},
    };
    return table;
}

}  // namespace ondrel::platform::system
