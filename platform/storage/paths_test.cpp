/*
 * Checks the folder lookups under controlled environment variables, and the resources folder
 * against the place of the running test program. Each lookup runs while a ScopedEnv holds its
 * variable.
 */
#include "platform/storage/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/scoped_env.h"

namespace ondrel::platform::storage {
namespace {

using ondrel::testing::ScopedEnv;

TEST(PathsTest, XdgFoldersAndTemporaryFolder) {
    // Fixes the home folder so that the fallbacks have known results on any machine.
    ScopedEnv home("HOME", "/home/tester");
    struct Case {
        const char* variable;
        const char* value;
        std::filesystem::path (*read)();
        const char* expected;
    };
    // A null value stands for an unset variable. Unset, empty and relative XDG values must end in
    // the same fallback.
    const Case cases[] = {
        {"XDG_DATA_HOME", "/x/data", applicationSupport, "/x/data"},
        {"XDG_DATA_HOME", nullptr, applicationSupport, "/home/tester/.local/share"},
        {"XDG_DATA_HOME", "", applicationSupport, "/home/tester/.local/share"},
        {"XDG_DATA_HOME", "relative/data", applicationSupport, "/home/tester/.local/share"},
        {"XDG_CONFIG_HOME", "/x/config", configHome, "/x/config"},
        {"XDG_CONFIG_HOME", nullptr, configHome, "/home/tester/.config"},
        {"XDG_CONFIG_HOME", "config", configHome, "/home/tester/.config"},
        {"XDG_CACHE_HOME", "/x/cache", cacheHome, "/x/cache"},
        {"XDG_CACHE_HOME", nullptr, cacheHome, "/home/tester/.cache"},
        {"XDG_CACHE_HOME", "cache", cacheHome, "/home/tester/.cache"},
        {"TMPDIR", "/x/tmp", temporaryFolder, "/x/tmp"},
        {"TMPDIR", nullptr, temporaryFolder, "/tmp"},
        {"TMPDIR", "", temporaryFolder, "/tmp"},
    };
    for (const Case& c : cases) {
        // The null check comes first because a std::string cannot be built from a null pointer.
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(c.read(), std::filesystem::path(c.expected));
    }
}

TEST(PathsTest, ResourcesFolderBesideTheExecutable) {
    {
        ScopedEnv env("ONDREL_RESOURCES", "/opt/res");
        EXPECT_EQ(resourcesFolder(), std::filesystem::path("/opt/res"));
    }
    ScopedEnv env("ONDREL_RESOURCES", nullptr);
    // Ties the test to the name of its own executable, so renaming the test program means changing
    // this line.
    EXPECT_EQ(executablePath().filename(), "ondrel_platform_storage_test");
    // Goes up with parent_path() twice instead of using "..". Paths compare element by element, so
    // this matches only if resourcesFolder() has folded its "..".
    std::filesystem::path expected = executablePath().parent_path().parent_path() / "share" / "ondrel" / "resources";
    EXPECT_EQ(resourcesFolder(), expected);
    // The build tree links the bundled resources there.
    EXPECT_TRUE(std::filesystem::is_directory(resourcesFolder() / "ui"));
}

}  // namespace
}  // namespace ondrel::platform::storage
