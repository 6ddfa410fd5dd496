/*
 * Checks key names, shortcut parsing and the process-wide layout against real keymaps, compiled
 * GSettings schemas and an X server. The parser tests feed text straight in, while the layout
 * tests go through the public class, so they also cover the step from keysym to key code. Several
 * tests change environment variables, because the code under test reads the default layout, the
 * desktop, the configuration folder and the display from there.
 */
#include "platform/system/keyboard_layout.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/run_program.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/support/x_server.h"

namespace ondrel::platform::system {
namespace {

struct NameCase {
    const char* layout;
    int keyCode;
    std::optional<std::string> name;
};

// Key 83 gives "1" only because the layout locks Num Lock, and "ru" keeps "Ф" because a layout
// asked for by name gets no US fallback. Codes 999 and -1 are not in the code table.
TEST(XkbKeyboardLayout, NamesKeysByPosition) {
    const NameCase cases[] = {
        {"us", 0, "A"},   {"us", 1, "S"},   {"us", 6, "Z"},   {"us", 16, "Y"},  {"us", 18, "1"},
        {"us", 29, "0"},  {"us", 41, ";"},  {"us", 50, "`"},  {"us", 83, "1"},  {"us", 67, "*"},
        {"us", 36, std::nullopt},  // Return types a control character
        {"us", 56, std::nullopt},  // Shift types nothing
        {"us", 999, std::nullopt}, {"us", -1, std::nullopt},
        {"de", 6, "Y"},   {"de", 16, "Z"},  {"de", 41, "Ö"},  {"fr", 0, "Q"},   {"fr", 12, "A"},
        {"ru", 0, "Ф"},
    };
    for (const auto& c : cases) {
        auto layout = XkbKeyboardLayout::create(c.layout);
        ASSERT_NE(layout, nullptr) << c.layout;
        EXPECT_EQ(layout->keyName(c.keyCode), c.name) << c.layout << " " << c.keyCode;
    }
}

TEST(XkbKeyboardLayout, DefaultLayoutWithoutLatinLettersFallsBackToUs) {
    const char* saved = std::getenv("XKB_DEFAULT_LAYOUT");
    // Copied at once, since the setenv calls below may invalidate the pointer getenv returned.
    std::string savedValue = saved ? saved : "";
    // The variable is read while the keymap is compiled, so it must be set before create() and can
    // change again afterwards.
    setenv("XKB_DEFAULT_LAYOUT", "ru", 1);
    auto fallback = XkbKeyboardLayout::create();
    setenv("XKB_DEFAULT_LAYOUT", "de", 1);
    auto german = XkbKeyboardLayout::create();
    // Restored before the assertions, because a failing ASSERT leaves the test early and would
    // pass the changed value on to later tests.
    if (saved) setenv("XKB_DEFAULT_LAYOUT", savedValue.c_str(), 1); else unsetenv("XKB_DEFAULT_LAYOUT");

    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->keyName(0), "A");
    ASSERT_NE(german, nullptr);
    EXPECT_EQ(german->keyName(6), "Y");
}

// An explicit layout that does not compile must not turn into US without notice.
TEST(XkbKeyboardLayout, UnknownLayoutGivesNoLayout) {
    EXPECT_EQ(XkbKeyboardLayout::create("no-such-layout"), nullptr);
}

// The mask is the OR of the modifiers' bits: "<Primary><Alt>" gives 0x100 | 0x800 = 0x900. The
// last three cases reject a modifier without a key, an unknown modifier and an unclosed bracket.
TEST(DesktopShortcuts, GnomeAccelerators) {
    const std::pair<const char*, std::optional<DesktopShortcut>> cases[] = {
        {"<Super>space", DesktopShortcut{0x1000, "space"}},
        {"<Primary><Alt>t", DesktopShortcut{0x900, "t"}},
        {"<Control><Shift>Escape", DesktopShortcut{0x300, "Escape"}},
        {"<Ctrl><Mod1>Delete", DesktopShortcut{0x900, "Delete"}},
        {"<Alt>F4", DesktopShortcut{0x800, "F4"}},
        {"Print", DesktopShortcut{0, "Print"}},
        {"XF86AudioMute", DesktopShortcut{0, "XF86AudioMute"}},
        {"", std::nullopt},
        {"disabled", std::nullopt},
        {"<Super>", std::nullopt},
        {"<Release>a", std::nullopt},
        {"<Shift", std::nullopt},
    };
    for (const auto& [text, shortcut] : cases) EXPECT_EQ(parseGnomeAccelerator(text), shortcut) << text;
}

// The "\\t" and "\\," in the literals reach the parser as a backslash and a letter or comma, the
// escapes the file format uses. The "Comma" line ends in "\r\n" to cover files with carriage
// returns.
TEST(DesktopShortcuts, KdeFileInEffectShortcutsOnly) {
    const std::string file =
        "[kwin]\n"
        "_k_friendly_name=KWin\n"
        "Window Close=Alt+F4,Alt+F4,Close Window\n"
        "Switch to Desktop 2=none,Ctrl+F2,Switch to Desktop 2\n"
        "Overview=Meta+W\\tMeta+Tab,Meta+W,Toggle Overview\n"
        "Zoom In=Meta++,Meta++,Zoom In\n"
        "Comma=Ctrl+\\,,none,Comma\r\n"
        "# a comment=Ctrl+X,,\n"
        "\n"
        "[services][org.kde.konsole.desktop]\n"
        "_launch=Ctrl+Alt+T\n"
        "[org.kde.spectacle.desktop]\n"
        "RectangularRegionScreenShot=Meta+Shift+Print,Meta+Shift+Print,Capture\n"
        "ActiveWindowScreenShot=Meta+PgUp,none,Capture\n";
    // "Overview" gives two entries, for W and Tab, and the one set to "none" gives nothing
    // although its default is Ctrl+F2. "Meta++" ends as "plus", "Ctrl+\," as "comma" and "PgUp" as
    // "Prior".
    const std::vector<DesktopShortcut> expected{
        {0x800, "F4"},   {0x1000, "w"},        {0x1000, "Tab"},  {0x1000, "plus"},
        {0x100, "comma"}, {0x900, "t"},        {0x1200, "Print"}, {0x1000, "Prior"}};
    EXPECT_EQ(parseKdeShortcuts(file), expected);
}

// GNOME's keybinding schemas as a desktop installs them, with the settings at their defaults.
class GnomeShortcutsTest : public ondrel::testing::TempDirTest {
protected:
    // Writes and compiles a small schema set and returns its folder, which gnomeShortcuts reads
    // instead of the system's. It includes cases that must yield nothing: an empty list,
    // "disabled", a number and a custom entry that is not a path.
    std::string compiledSchemas() {
        const auto folder = dirs.root() / "schemas";
        std::filesystem::create_directories(folder);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the compiler reads it.
        std::ofstream(folder / "keys.gschema.xml") << R"(<schemalist>
  <schema id="org.gnome.desktop.wm.keybindings" path="/org/gnome/desktop/wm/keybindings/">
    <key name="close" type="as"><default>['&lt;Alt&gt;F4']</default></key>
    <key name="switch-input-source" type="as"><default>['&lt;Super&gt;space', 'XF86Keyboard']</default></key>
    <key name="minimize" type="as"><default>[]</default></key>
    <key name="maximize" type="as"><default>['disabled']</default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="screensaver" type="s"><default>'&lt;Super&gt;l'</default></key>
    <key name="volume-step" type="i"><default>6</default></key>
    <key name="custom-keybindings" type="as">
      <default>['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/', 'not a path']</default>
    </key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys.custom-keybinding">
    <key name="name" type="s"><default>'Terminal'</default></key>
    <key name="binding" type="s"><default>'&lt;Primary&gt;&lt;Alt&gt;t'</default></key>
  </schema>
</schemalist>
)";
        EXPECT_TRUE(ondrel::testing::runProgram({"glib-compile-schemas", folder.string()}));
        return folder.string();
    }
    // With the memory backend the settings hold their schema defaults, not values from the account
    // running the test. As a fixture member it is in place before the test body first opens
    // GSettings.
    ondrel::testing::ScopedEnv backend{"GSETTINGS_BACKEND", "memory"};
};

TEST_F(GnomeShortcutsTest, EveryKeybindingOfTheInstalledSchemas) {
    // The order follows GSettings' key listing, which the test should not depend on. Sorting by
    // key name puts capitals first, so "F4" and "XF86Keyboard" come before "l".
    auto sorted = [](std::vector<DesktopShortcut> all) {
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return std::tie(a.key, a.modifiers) < std::tie(b.key, b.modifiers); });
        return all;
    };
    const auto found = gnomeShortcuts(compiledSchemas());
    ASSERT_TRUE(found);
    // One from "close", two from "switch-input-source", one from "screensaver" and one from the
    // custom shortcut's "binding".
    const std::vector<DesktopShortcut> expected{{0x800, "F4"}, {0, "XF86Keyboard"}, {0x1000, "l"}, {0x1000, "space"}, {0x900, "t"}};
    EXPECT_EQ(sorted(*found), expected);
    // A folder without compiled schemas gives no schema source at all, hence nullopt and not an
    // empty list.
    const auto empty = dirs.root() / "none";
    std::filesystem::create_directories(empty);
    EXPECT_EQ(gnomeShortcuts(empty.string()), std::nullopt) << "no schemas, nothing read";
}

// The layout finds each shortcut's key on its keymap; on KDE the file in the user's configuration.
TEST_F(GnomeShortcutsTest, TheLayoutReportsTheDesktopsShortcutsByKeyCode) {
    auto us = XkbKeyboardLayout::create("us");
    ASSERT_NE(us, nullptr);
    const auto config = dirs.root() / "config";
    std::filesystem::create_directories(config);
    ondrel::testing::ScopedEnv home{"XDG_CONFIG_HOME", config.c_str()};
    // Naming KDE alone keeps GNOME's schemas out, so the result does not depend on what the
    // machine has installed.
    ondrel::testing::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "KDE"};
    EXPECT_EQ(us->symbolicHotKeys(), std::nullopt) << "no file: nothing known";
    // Written after the first check, and seen by the same layout object because the file is read
    // again on each call.
    std::ofstream(config / "kglobalshortcutsrc")
        << "[kwin]\nWindow Close=Alt+F4,Alt+F4,Close Window\nLaunch=Meta+Space,none,Launch\nWeird=Ctrl+Volume Up,none,x\n"
           "[services][org.kde.konsole.desktop]\n_launch=Ctrl+Alt+T\n";
    // F4 is evdev 62 and so code 118, Space is 49 and T is 17. "Volume Up" is no keysym name, so
    // "Weird" is missing from the list.
    const std::vector<SymbolicHotKey> expected{{true, 118, 0x800}, {true, 49, 0x1000}, {true, 17, 0x900}};
    EXPECT_EQ(us->symbolicHotKeys(), expected);
    auto german = XkbKeyboardLayout::create("de");
    ASSERT_NE(german, nullptr);
    EXPECT_EQ(german->symbolicHotKeys()->back(), (SymbolicHotKey{true, 17, 0x900})) << "T sits where it does on US keyboards";
}

// Sets the X server's layout as a desktop's keyboard settings would.
bool setServerLayout(const std::string& display, const std::string& layout) {
    // Runs setxkbmap and waits for it, so the new layout is on the server when this returns true.
    std::vector<std::string> args = {"setxkbmap", "-display", display, layout};
    // The pointers refer to the strings in `args`, which must stay unchanged until the spawn. The
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns an error number, not -1, so anything but 0 is a failure.
    if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// fromXServer takes no display argument and goes by DISPLAY, which must name the test server here.
// A new layout is built for each case, because a layout does not follow later changes on the
// server.
TEST(XkbKeyboardLayout, TheXServersMapNamesTheKeys) {
    testing::XServer server;
    ASSERT_TRUE(server.running());
    struct Case {
        const char* layout;
        int keyCode;
        std::optional<std::string> name;
    };
    for (auto c : {Case{"us", 6, "Z"}, Case{"de", 6, "Y"}, Case{"de", 41, "Ö"}, Case{"fr", 0, "Q"}, Case{"ru", 0, std::nullopt}}) {
        SCOPED_TRACE(c.layout);
        ASSERT_TRUE(setServerLayout(server.display(), c.layout));
        auto layout = XkbKeyboardLayout::fromXServer();
        if (!c.name) {
            EXPECT_EQ(layout, nullptr) << "a map without Latin letters is not used";
            continue;
        }
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->keyName(c.keyCode), c.name);
    }
    // Without DISPLAY the connection fails, which must give null and not a US fallback.
    unsetenv("DISPLAY");
    EXPECT_EQ(XkbKeyboardLayout::fromXServer(), nullptr) << "no display, no map";
}

// Code 0 is evdev 30, so 38; 122 is evdev 59, so 67. Code 52 has no table entry.
TEST(XkbKeycode, MapsVirtualCodesToEvdevPlusEight) {
    EXPECT_EQ(xkbKeycode(0), 38u);    // A
    EXPECT_EQ(xkbKeycode(61), 108u);  // right Alt
    EXPECT_EQ(xkbKeycode(122), 67u);  // F1
    EXPECT_EQ(xkbKeycode(52), std::nullopt);
}

// The overrides cover the three possible effects: 6 is renamed, 0 loses its name through the empty
// string, and 200 is added. Code 1 shows that other US names stay.
TEST(FixedKeyboardLayout, UsNamesWithOverrides) {
    FixedKeyboardLayout layout({{6, "Y"}, {0, ""}, {200, "X"}},
                               std::vector<SymbolicHotKey>{{true, 49, 256}});
    EXPECT_EQ(layout.keyName(1), "S");
    EXPECT_EQ(layout.keyName(6), "Y");
    EXPECT_EQ(layout.keyName(0), std::nullopt);
    EXPECT_EQ(layout.keyName(200), "X");
    EXPECT_EQ(layout.keyName(999), std::nullopt);
    ASSERT_TRUE(layout.symbolicHotKeys());
    EXPECT_EQ(layout.symbolicHotKeys()->size(), 1u);
}

// Null must be returned as set and not set off the automatic choice. The slot is process-wide, so
// current() stays null after this test until setCurrent is called again.
TEST(KeyboardLayout, CurrentCanBeReplaced) {
    auto fixed = std::make_shared<FixedKeyboardLayout>();
    KeyboardLayout::setCurrent(fixed);
    EXPECT_EQ(KeyboardLayout::current(), fixed);
    KeyboardLayout::setCurrent(nullptr);
    EXPECT_EQ(KeyboardLayout::current(), nullptr);
}

}  // namespace
}  // namespace ondrel::platform::system
