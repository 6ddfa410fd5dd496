/*
 * Tests the login entry with real files in a temporary config folder: one full cycle of writing,
 * reading and deleting, then hand-written entries, then Exec values alone. All file tests use the
 * same path, and write replaces its content, so a case sees only its own text.
 */
#include "platform/system/autostart.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::system {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public testing::TempDirTest {
protected:
    fs::path file() const { return dirs.configHome() / "autostart" / "ondrel.desktop"; }
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file()) << text;
    }
};

TEST_F(AutostartTest, ARegisteredEntryStartsThisExecutableAtLoginAndGoesAgain) {
    // The space and the quotes force quoting, so enabled can be true only if execProgram reads
    // back exactly what registerEntry wrote. The program need not exist, as equal path text is
    // enough.
    const fs::path exe = "/opt/On drel/bin/ondrel \"x\"";
    AutostartEntry entry(file(), exe);
    EXPECT_FALSE(entry.enabled());
    ASSERT_EQ(entry.registerEntry(), std::nullopt);
    EXPECT_TRUE(entry.enabled());
    std::ifstream in(file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The space before and the line feed after show that the argument stands apart and ends the
    // Exec line.
    EXPECT_NE(text.find(" --launched-as-login-item\n"), std::string::npos) << text;
    EXPECT_FALSE(AutostartEntry(file(), "/usr/bin/other").enabled()) << "another executable's entry is not ours";

    EXPECT_EQ(entry.unregisterEntry(), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    // The file is already gone, and a second removal must report that instead of succeeding.
    auto missing = entry.unregisterEntry();
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// Beyond the two ways to disable an entry, the cases cover CRLF line ends, an Exec in another
// group, an unclosed quote and a missing Exec.
TEST_F(AutostartTest, AnEntryCountsOnlyWhenItIsNotDisabled) {
    struct Case {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nExec=/usr/bin/ondrel --launched-as-login-item\n", true},
        {"[Desktop Entry]\r\nExec=\"/usr/bin/ondrel\"\r\n", true},
        {"[Desktop Entry]\nExec=/usr/bin/ondrel\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/usr/bin/ondrel\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=/usr/bin/ondrel\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Action x]\nExec=/usr/bin/ondrel\n", false},
        {"[Desktop Entry]\nExec=\"/usr/bin/ondrel\n", false},
        {"[Desktop Entry]\nName=Ondrel\n", false},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(AutostartEntry(file(), "/usr/bin/ondrel").enabled(), c.enabled) << c.text;
    }
}

// In the third case the string escape turns four backslashes into two and \\" into \", then the
// quoting turns these into one backslash and a plain quote. The y after the closing quote is
// dropped.
TEST(AutostartExec, TheProgramIsReadBackAsItWasQuoted) {
    struct Case {
        const char* value;
        std::optional<std::string> program;
    } cases[] = {
        {"/usr/bin/ondrel %u", "/usr/bin/ondrel"},
        {"\"/a b/ondrel\" --x", "/a b/ondrel"},
        {R"("/a\\\\b/\\"q\\"/\\$x" y)", R"(/a\b/"q"/$x)"},
        {"\"unterminated", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AutostartEntry::execProgram(c.value), c.program) << c.value;
}

}  // namespace
}  // namespace ondrel::platform::system
