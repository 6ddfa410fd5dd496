#include "platform/system/keyboard_layout.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/support/x_server.h"

namespace ondrel::platform::system {
namespace {

struct NameCase {
    const char* layout;
    int keyCode;
    std::optional<std::string> name;
};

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
    std::string savedValue = saved ? saved : "";
    setenv("XKB_DEFAULT_LAYOUT", "ru", 1);
    auto fallback = XkbKeyboardLayout::create();
    setenv("XKB_DEFAULT_LAYOUT", "de", 1);
    auto german = XkbKeyboardLayout::create();
    if (saved) setenv("XKB_DEFAULT_LAYOUT", savedValue.c_str(), 1); else unsetenv("XKB_DEFAULT_LAYOUT");

    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->keyName(0), "A");
    ASSERT_NE(german, nullptr);
    EXPECT_EQ(german->keyName(6), "Y");
}

TEST(XkbKeyboardLayout, UnknownLayoutGivesNoLayoutAndNoShortcutsAreKnown) {
    EXPECT_EQ(XkbKeyboardLayout::create("no-such-layout"), nullptr);
    auto us = XkbKeyboardLayout::create("us");
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->symbolicHotKeys(), std::nullopt);
}

// Sets the X server's layout as a desktop's keyboard settings would.
bool setServerLayout(const std::string& display, const std::string& layout) {
    std::vector<std::string> args = {"setxkbmap", "-display", display, layout};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
    unsetenv("DISPLAY");
    EXPECT_EQ(XkbKeyboardLayout::fromXServer(), nullptr) << "no display, no map";
}

TEST(XkbKeycode, MapsVirtualCodesToEvdevPlusEight) {
    EXPECT_EQ(xkbKeycode(0), 38u);    // A
    EXPECT_EQ(xkbKeycode(61), 108u);  // right Alt
    EXPECT_EQ(xkbKeycode(122), 67u);  // F1
    EXPECT_EQ(xkbKeycode(52), std::nullopt);
}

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

TEST(KeyboardLayout, CurrentCanBeReplaced) {
    auto fixed = std::make_shared<FixedKeyboardLayout>();
    KeyboardLayout::setCurrent(fixed);
    EXPECT_EQ(KeyboardLayout::current(), fixed);
    KeyboardLayout::setCurrent(nullptr);
    EXPECT_EQ(KeyboardLayout::current(), nullptr);
}

}  // namespace
}  // namespace ondrel::platform::system
