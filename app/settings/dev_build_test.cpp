/*
 * Checks the build identity at two levels. Tables feed the pure derivations with inputs for
 * release and development builds, while the last two tests read the values of the running process.
 * Those process-wide values are fixed on first use, so the tests rely on the binary running from
 * the build tree and do not try to switch them.
 */
#include "app/settings/dev_build.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

// The notification column depends on the channel alone, while the path depends on both inputs.
TEST(DevBuild, LogPathTable) {
    struct Case {
        bool development;
        std::optional<std::string> channel;
        const char* path;
        const char* notification;
    } cases[] = {
        {false, std::nullopt, "/tmp/ondrel-debug.log", "app.ondrel.desktop.debug"},
        {false, "b", "/tmp/ondrel-debug-b.log", "app.ondrel.desktop.debug.b"},
        {true, std::nullopt, "/tmp/ondrel-dev-debug.log", "app.ondrel.desktop.debug"},
        {true, "a", "/tmp/ondrel-dev-debug-a.log", "app.ondrel.desktop.debug.a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DevBuild::logPathFor(c.development, c.channel), c.path);
        EXPECT_EQ(DevBuild::debugChannelFor(c.channel), c.notification);
    }
}

// A variable set to nothing counts as unset; otherwise the log path would end in a bare "-" before
// ".log".
TEST(DevBuild, ChannelIgnoresMissingAndEmptyValues) {
    EXPECT_EQ(DevBuild::channelFor(nullptr), std::nullopt);
    EXPECT_EQ(DevBuild::channelFor(""), std::nullopt);
    EXPECT_EQ(DevBuild::channelFor("a"), "a");
}

// The initializers follow the field order of BundleInfo: identifier, name, development marker,
// version. Reordering those fields would silently change what the rows mean.
TEST(DevBuild, LabelFromBundleInfo) {
    struct Case {
        BundleInfo info;
        std::optional<std::string> label;
    } cases[] = {
        {{}, DevBuild::localBuildLabel},                         // run from the build tree
        {{"app.ondrel.desktop", "Ondrel", std::nullopt, std::nullopt}, std::nullopt},  // installed release
        {{"app.ondrel.desktop", "Ondrel", "", std::nullopt}, ""},              // an empty marker still counts
        {{"app.ondrel.desktop", std::nullopt, "nightly", std::nullopt}, "nightly"},
        {{std::nullopt, std::nullopt, "nightly", std::nullopt}, "nightly"},
    };
    for (const auto& c : cases) EXPECT_EQ(DevBuild::labelFor(c.info), c.label);
}

TEST(DevBuild, LoadReadsOnlyTextValues) {
    std::string tmpl = (fs::temp_directory_path() / "ondrel-info-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path dir = tmpl;
    fs::path file = dir / "Info.json";
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before load() opens it.
        std::ofstream(file) << R"({"CFBundleIdentifier": "app.ondrel.desktop", "CFBundleName": 7, "OndrelDev": true, "CFBundleShortVersionString": 1})";
    }
    BundleInfo info = BundleInfo::load(file);
    EXPECT_EQ(info.bundleIdentifier, "app.ondrel.desktop");
    EXPECT_EQ(info.bundleName, std::nullopt);
    EXPECT_EQ(info.ondrelDev, std::nullopt);
    EXPECT_EQ(info.shortVersion, std::nullopt);
    // The marker is the boolean true, not text, so it is ignored. With an identifier present the
    // result is a release, which has no label.
    EXPECT_EQ(DevBuild::labelFor(info), std::nullopt);

    { std::ofstream(file) << R"({"CFBundleShortVersionString": "1.4.0"})"; }
    EXPECT_EQ(BundleInfo::load(file).shortVersion, "1.4.0");

    { std::ofstream(file) << "not json"; }
    // Broken JSON and a missing file both end in an empty BundleInfo, without an exception.
    EXPECT_EQ(BundleInfo::load(file).bundleIdentifier, std::nullopt);
    EXPECT_EQ(BundleInfo::load(dir / "missing.json").bundleIdentifier, std::nullopt);
    fs::remove_all(dir);
}

TEST(DevBuild, BuildTreeRunIsDevelopment) {
    // Test binaries run from the build tree, where no package wrote an information file.
    EXPECT_EQ(DevBuild::label(), DevBuild::localBuildLabel);
    // Compares just the start of the path, since ONDREL_DEBUG_CHANNEL in the environment may add a
    // suffix before ".log".
    EXPECT_EQ(DevBuild::logPath().rfind("/tmp/ondrel-dev-debug", 0), 0u);
}

TEST(DevBuild, SupportFolder) {
    EXPECT_EQ(supportFolderIn("/h/.local/share", false), fs::path("/h/.local/share/Ondrel"));
    EXPECT_EQ(supportFolderIn("/h/.local/share", true), fs::path("/h/.local/share/Ondrel Dev"));
    // Has to stay alive across the supportFolder() call, whose result is compared with a folder
    // under dirs.dataHome().
    testing::ScopedTempDirs dirs;
    EXPECT_EQ(supportFolder(), dirs.dataHome() / "Ondrel Dev");  // the build tree is a development build
}

}  // namespace
}  // namespace ondrel
