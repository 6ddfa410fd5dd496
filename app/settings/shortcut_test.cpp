/*
 * Checks how shortcuts are parsed, stored, built from events, displayed and matched against system
 * hot keys. Fixed keyboard layouts stand in for the real one, so key names and hot keys come from
 * the test itself. Tests of displayed names use a fixture that pins the interface language,
 * because modifier names and the right Option key go through the localisation table. The remaining
 * tests do not depend on the language and use no fixture.
 */
#include "app/settings/shortcut.h"

#include <gtest/gtest.h>

#include "platform/storage/files.h"
#include "platform/system/keyboard_layout.h"
#include "platform/text/localization.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using platform::system::FixedKeyboardLayout;
using platform::system::SymbolicHotKey;
using Keys = std::vector<std::string>;

// The preferred language is set outside the fixture object and would outlast it, so TearDown
// clears the override for the tests that follow. The default layout names key 1 "S" and key 6 "Z".
class ShortcutTest : public ::testing::Test {
protected:
    // Chinese interface: the right Option key keeps its source name.
    void SetUp() override { platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"}); }
    void TearDown() override { platform::text::setPreferredLanguagesForTesting(std::nullopt); }
    FixedKeyboardLayout us_;
};

TEST(Shortcut, ParsesStoredForm) {
    // A text is accepted when exactly two of its pieces are integers. "61::0" and ":61:0:" pass
    // because empty pieces are dropped. The twenty-digit number overflows and leaves just the 0,
    // and in " 61:0" the leading blank spoils the first piece, so both end with one number and
    // give none.
    const std::pair<std::optional<std::string>, std::optional<Shortcut>> cases[] = {
        {"61:0", Shortcut(61, 0)},   {"1:6144", Shortcut(1, 6144)}, {"61", std::nullopt},
        {"61:0:5", std::nullopt},    {"61::0", Shortcut(61, 0)},    {"61:x:0", Shortcut(61, 0)},
        {"+61:0", Shortcut(61, 0)},  {"-1:-2", Shortcut(-1, -2)},   {"", std::nullopt},
        {std::nullopt, std::nullopt}, {":61:0:", Shortcut(61, 0)},  {"abc", std::nullopt},
        {" 61:0", std::nullopt},     {"+-1:0", std::nullopt},       {"99999999999999999999:0", std::nullopt},
        {"61:0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Shortcut::fromStored(text), expected) << text.value_or("<none>");
}

TEST(Shortcut, StoredFormRoundTrips) {
    EXPECT_EQ(Shortcut(61, 0).stored(), "61:0");
    EXPECT_EQ(Shortcut(1, 6144).stored(), "1:6144");
    for (Shortcut s : {Shortcut(61, 0), Shortcut(1, 6144), Shortcut(122, 256)})
        EXPECT_EQ(Shortcut::fromStored(s.stored()), s);
}

TEST(Shortcut, FromEventKeepsOnlyTheFourModifiers) {
    using F = Shortcut::EventFlags;
    // The expected masks are sums of the four bits: 4096 for control, 2048 for option, 512 for
    // shift and 256 for command, 6912 together.
    const std::pair<std::uint64_t, std::int64_t> cases[] = {
        {0, 0},
        {F::control, 4096},
        {F::option, 2048},
        {F::control | F::option, 6144},
        {F::shift, 512},
        {F::command, 256},
        {F::command | F::shift | F::option | F::control, 6912},
        {0x10000 /* caps lock */ | 0x800000 /* function */ | F::shift, 512},
    };
    for (auto [flags, mods] : cases) EXPECT_EQ(Shortcut::fromEvent(7, flags), Shortcut(7, mods)) << flags;
}

TEST_F(ShortcutTest, KeysWithFixedLayout) {
    // The localised names follow this desktop and not the constants: the command bit (256) shows
    // as "Ctrl" and the control bit (4096) as "Super". So 6144, control plus option, reads
    // "Super", "Alt", and with all four bits the order is control, option, shift, command.
    const std::pair<Shortcut, Keys> cases[] = {
        {Shortcut(122, 256), {"Ctrl", "F1"}},
        {Shortcut(53, 0), {"esc"}},
        {Shortcut(49, 512), {"Shift", "Space"}},
        {Shortcut(1, 6144), {"Super", "Alt", "S"}},
        {Shortcut(0, 6912), {"Super", "Alt", "Shift", "Ctrl", "A"}},
        {Shortcut(61, 0), {"右 Alt"}},
        {Shortcut(90, 0), {"F20"}},
        {Shortcut(36, 0), {"↩"}},
        {Shortcut(999, 0), {"#999"}},
        {Shortcut(56, 0), {"#56"}},  // a key the layout has no character for
        {Shortcut(1, 0x10000), {"S"}},  // bits other than the four show nothing
    };
    for (const auto& [s, keys] : cases) EXPECT_EQ(s.keys(&us_), keys) << s.stored();
    EXPECT_EQ(Shortcut(1, 6144).display(&us_), "Super Alt S");
    // Without a layout an ordinary key falls back to its number.
    EXPECT_EQ(Shortcut(1, 0).keys(nullptr), Keys{"#1"});
}

TEST_F(ShortcutTest, KeyNamesFollowTheLayout) {
    // Key codes stand for positions, so the same shortcut reads "Super Y" on this layout and
    // "Super Z" on the default one.
    FixedKeyboardLayout german({{6, "Y"}, {16, "Z"}});
    EXPECT_EQ(Shortcut(6, 4096).keys(&german), (Keys{"Super", "Y"}));
    EXPECT_EQ(Shortcut(6, 4096).keys(&us_), (Keys{"Super", "Z"}));
    // Function and named keys never ask the layout.
    FixedKeyboardLayout odd({{122, "?"}, {49, "?"}});
    EXPECT_EQ(Shortcut::keyName(122, &odd), "F1");
    EXPECT_EQ(Shortcut::keyName(49, &odd), "Space");
}

TEST_F(ShortcutTest, RightOptionIsLocalised) {
    // Replaces the language chosen in SetUp; TearDown clears it either way.
    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    // No English table ships: the interface, this key included, stays Chinese.
    EXPECT_EQ(Shortcut(61, 0).keys(&us_), Keys{"右 Alt"});
    testing::ScopedTempDirs dirs;
    // These calls return something that tests true on failure. An ASSERT that fails here leaves
    // the test before the folder override is set, so nothing is left to undo.
    ASSERT_FALSE(platform::storage::createFolder(dirs.root() / "en"));
    // The table is keyed by the source text that keyName() passes to the lookup, so the key must
    // match "右 ⌥" exactly, blank included.
    ASSERT_FALSE(platform::storage::writeAtomically(dirs.root() / "en" / "settings.json", R"({"右 ⌥": "Right ⌥"})"));
    platform::text::setLocalizationFolderForTesting(dirs.root());
    EXPECT_EQ(Shortcut(61, 0).keys(&us_), Keys{"Right ⌥"});
    // The override would otherwise outlast the test and point at its temporary folder. A failed
    // EXPECT above does not stop the test, so this line still runs.
    platform::text::setLocalizationFolderForTesting(std::nullopt);
}

TEST(Shortcut, SystemShortcutMatching) {
    // Each case is matched against key 49 with the command bit. The 0x20000 bit lies outside the
    // four compared ones and does not prevent a match, and the "second entry" case shows that the
    // search goes on past an entry that differs. No list at all counts as not taken.
    struct Case {
        const char* what;
        std::optional<std::vector<SymbolicHotKey>> hotKeys;
        bool taken;
    } cases[] = {
        {"enabled match", std::vector<SymbolicHotKey>{{true, 49, 256}}, true},
        {"disabled", std::vector<SymbolicHotKey>{{false, 49, 256}}, false},
        {"extra function bit", std::vector<SymbolicHotKey>{{true, 49, 256 | 0x20000}}, true},
        {"other modifiers", std::vector<SymbolicHotKey>{{true, 49, 512}}, false},
        {"other key", std::vector<SymbolicHotKey>{{true, 50, 256}}, false},
        {"lacks enabled", std::vector<SymbolicHotKey>{{std::nullopt, 49, 256}}, false},
        {"lacks modifiers", std::vector<SymbolicHotKey>{{true, 49, std::nullopt}}, false},
        {"second entry", std::vector<SymbolicHotKey>{{true, 1, 0}, {true, 49, 256}}, true},
        {"unreadable", std::nullopt, false},
    };
    const Shortcut commandSpace(49, 256);
    for (const auto& c : cases) {
        FixedKeyboardLayout layout({}, c.hotKeys);
        EXPECT_EQ(commandSpace.isSystemShortcut(&layout), c.taken) << c.what;
    }
    EXPECT_FALSE(commandSpace.isSystemShortcut(nullptr));
}

}  // namespace
}  // namespace ondrel
