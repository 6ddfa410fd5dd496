/*
 * Checks URL splitting, file URLs, in-process delivery, opening through xdg-open and the desktop
 * entry. The parsing tests compare plain values, while the others touch process-wide state: the
 * two handler slots, PATH and XDG_DATA_HOME. They put that state back before they end, since
 * handlers here capture local variables and later tests share the process. No test asks for the
 * default handler to be set, so xdg-mime is not run.
 */
#include "platform/system/url_scheme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/runtime/run_loop.h"
#include "testing/support/fake_opener.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::system {
namespace {

namespace storage = platform::storage;

// "%2B" decodes to a plus sign, where a bare '+' would have become a blank. Both "token" items are
// kept in their order, and choosing between them is left to the caller.
TEST(UrlScheme, SplitsCallbackUrls) {
    auto u = splitURL("ONDREL://auth/complete?token=a%2Bb&state=s1&token=second#frag");
    EXPECT_EQ(u.scheme, "ondrel");
    EXPECT_EQ(u.host, "auth");
    EXPECT_EQ(u.path, "/complete");
    using Q = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(u.query, (Q{{"token", "a+b"}, {"state", "s1"}, {"token", "second"}}));
    // Without a slash after the host the path is empty, not "/".
    auto bare = splitURL("ondrel://auth");
    EXPECT_EQ(bare.host, "auth");
    EXPECT_EQ(bare.path, "");
    EXPECT_TRUE(bare.query.empty());
}

// The refused cases each miss one condition: a foreign host, a host with no path, a relative path,
// a scheme that merely begins with "file", and no scheme at all.
TEST(UrlScheme, EverySpellingOfALocalFileURLNamesItsPath) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"file:///tmp/a%20b.m4a", "/tmp/a b.m4a"},
        {"file:/tmp/a.m4a", "/tmp/a.m4a"},
        {"FILE:///tmp/a.m4a", "/tmp/a.m4a"},
        {"File:/tmp/a.m4a?x#y", "/tmp/a.m4a"},
        {"file://localhost/tmp/a.m4a", "/tmp/a.m4a"},
        {"file://LOCALHOST/tmp/a.m4a", "/tmp/a.m4a"},
        {"file://elsewhere/tmp/a.m4a", std::nullopt},
        {"file://localhost", std::nullopt},
        {"file:a.m4a", std::nullopt},
        {"files:/tmp/a.m4a", std::nullopt},
        {"/tmp/a.m4a", std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(localFilePath(url), path) << url;
}

TEST(UrlScheme, DeliversToTheInstalledHandler) {
    // This holds only while no earlier test has left a handler installed.
    EXPECT_FALSE(deliverURL("ondrel://x"));
    std::vector<std::string> seen;
    setURLHandler([&](const std::string& url) {
        seen.push_back(url);
        return true;
    });
    EXPECT_TRUE(deliverURL("ondrel://auth/complete"));
    // The handler refers to the local `seen`, so it must be gone before the test returns.
    setURLHandler(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"ondrel://auth/complete"});
}

// The search includes the newline, so "Exec=" matches only at the start of a line; the + 1 then
// leaves that newline out. The entry must contain such a line and a newline after it.
std::string execLine(const std::string& entry) {
    auto at = entry.find("\nExec=");
    return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

TEST(UrlScheme, OpeningTellsWhenNothingOpenedIt) {
    testing::ScopedTempDirs dirs;
    std::vector<std::string> failed;
    setOpenFailureHandler([&](const std::string& target) { failed.push_back(target); });
    // It has to be the main loop, because openURL posts failures there whichever loop a caller
    // uses.
    auto& loop = runtime::RunLoop::main();
    // An address with a shell's special characters reaches the program as one argument.
    const std::string url = "https://example.com/a b?x=$(touch y)&z='1'";
    struct Case {
        const char* name;
        std::optional<int> exitCode;  // none: no xdg-open on PATH
        bool told;
    } cases[] = {{"opened", 0, false}, {"no program for it", 3, true}, {"no xdg-open", std::nullopt, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failed.clear();
        // Both live for one round only, so a case starts without the opener or PATH of the one
        // before.
        std::optional<testing::FakeOpener> opener;
        std::optional<testing::ScopedEnv> noPath;
        if (c.exitCode) opener.emplace(dirs.root() / c.name, *c.exitCode);
        else noPath.emplace("PATH", (dirs.root() / "empty").c_str());
        openURL(url);
        if (opener) {
            // The program runs in a process of its own, so the test waits for it before comparing
            // what it received.
            ASSERT_TRUE(opener->waitOpened());
            EXPECT_EQ(opener->opened(), url);
        }
        if (c.told) {
            ASSERT_TRUE(loop.runUntil([&] { return !failed.empty(); }, std::chrono::seconds(20)));
            EXPECT_EQ(failed, std::vector<std::string>{url});
        } else {
            // The program's answer is a success: a later failure would be told after this one's.
            opener.reset();
            // Silence cannot be waited for, so a second opening that is bound to fail serves as
            // the marker. If the first had been reported as well, `failed` would hold the long
            // address too.
            noPath.emplace("PATH", (dirs.root() / "empty").c_str());
            openURL("next");
            ASSERT_TRUE(loop.runUntil([&] { return !failed.empty(); }, std::chrono::seconds(20)));
            EXPECT_EQ(failed, std::vector<std::string>{"next"});
        }
    }
    setOpenFailureHandler(nullptr);
}

// The expected lines are raw strings and show the file's exact bytes. In the third path the C++
// escape \" is a plain quote, written to the entry as \\"; in the fourth one backslash becomes
// four and '%' becomes "%%".
TEST(UrlScheme, DesktopEntryQuotesTheExecutable) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/ondrel/bin/ondrel", R"(Exec="/opt/ondrel/bin/ondrel" %u)"},
        {"/home/a b/ondrel", R"(Exec="/home/a b/ondrel" %u)"},
        {"/x/$HOME/`id`/\"q\"/o", R"(Exec="/x/\\$HOME/\\`id\\`/\\"q\\"/o" %u)"},
        {"/x/back\\slash/100%/o", R"(Exec="/x/back\\\\slash/100%%/o" %u)"},
    };
    for (const auto& c : cases) {
        auto entry = desktopEntry(c.path);
        ASSERT_TRUE(entry) << c.path;
        EXPECT_EQ(execLine(*entry), c.exec);
        EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/ondrel;\n"), std::string::npos);
    }
    EXPECT_FALSE(desktopEntry("/x/new\nline/o"));
}

TEST(UrlScheme, RegistersTheEntryUnderTheDataHome) {
    auto home = std::filesystem::temp_directory_path() / ("ondrel-scheme-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    // The home folder does not exist yet, so this also shows that the missing folders are created.
    EXPECT_EQ(registerURLScheme("/opt/ondrel/bin/ondrel", home), std::nullopt);
    auto written = storage::readFile(home / "applications" / kDesktopEntryName);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *desktopEntry("/opt/ondrel/bin/ondrel"));
    // A carriage return is a control character, so no entry can be built and the error text comes
    // back.
    EXPECT_NE(registerURLScheme("/opt/bad\rpath", home), std::nullopt);

    // The running executable, under $XDG_DATA_HOME.
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    EXPECT_EQ(registerURLScheme(), std::nullopt);
    // The variable is restored before the next ASSERT, which could leave the test early. One that
    // was unset is removed again rather than left empty.
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    auto own = storage::readFile(home / "data" / "applications" / kDesktopEntryName);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, *desktopEntry(storage::executablePath().string()));
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ondrel::platform::system
