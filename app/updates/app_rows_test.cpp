/*
 * Tests the settings card through rendered hosts, with a login entry in a temporary directory and
 * defaults held in memory. The fixture's host builds its view from the shared updater and login
 * item, so a test changes those, renders again and then queries the texts, the toggle and the
 * buttons. Two counters stand behind the install and guide callbacks.
 */
#include "app/updates/app_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/settings/debug_log.h"
#include "app/updates/login_item.h"
#include "app/updates/updates.h"
#include "platform/storage/defaults.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using ui::Query;
using Check = updates::Updates::Check;

// Member order matters here. The login item's initializer calls entryFile(), which needs `dirs`
// already built, and the host comes last because its closure refers to the updater, the login item
// and the counters. Destruction runs in reverse, so the host goes first.
class AppRowsTest : public testing::MainLoopTest {
protected:
    AppRowsTest() { setDebugLogPathOverride((dirs.tmp() / "debug.log").string()); }
    // The destructor body runs before the members are destroyed, so the log override is dropped
    // while the temporary directory still exists.
    ~AppRowsTest() override { setDebugLogPathOverride(std::nullopt); }
    // Reads the whole log afresh on each call, and gives an empty string when the file cannot be
    // opened.
    std::string logText() const {
        std::ifstream in(dirs.tmp() / "debug.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    fs::path entryFile() const { return dirs.configHome() / "autostart" / "ondrel.desktop"; }

    testing::ScopedTempDirs dirs;
    platform::storage::MemoryDefaults defaults;
    updates::Updates updates{defaults, "0.1.0", {}};
    LoginItem login{platform::system::AutostartEntry(entryFile(), "/usr/bin/ondrel")};
    int installs = 0, guides = 0;
    ui::Host host{[this] { return ui::View(AppRows{updates, login, [this] { ++installs; }, [this] { ++guides; }}); },
                  {520, 400}};
};

TEST_F(AppRowsTest, TheLoginSwitchFollowsTheEntryAndShowsTheLastError) {
    host.render();
    EXPECT_EQ(host.get(Query::role("toggle")).isOn(), false);
    EXPECT_TRUE(host.find(Query::text("开机后在状态区待命，不弹窗口")));

    login.set(false);  // never registered: the system's error, logged, shown instead of the hint
    host.render();
    // The expected text comes from the standard error code, so the test does not depend on how the
    // platform words it.
    const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
    EXPECT_EQ(login.error.get(), missing);
    EXPECT_FALSE(login.enabled.get());
    EXPECT_FALSE(login.needsApproval.get());
    EXPECT_NE(logText().find("login item unregister failed: " + missing), std::string::npos) << logText();
    EXPECT_TRUE(host.find(Query::text(missing)));

    host.get(Query::role("toggle")).tap();  // on: a success clears the error
    EXPECT_TRUE(fs::exists(entryFile()));
    EXPECT_EQ(login.error.get(), std::nullopt);
    EXPECT_EQ(host.get(Query::role("toggle")).isOn(), true);
    EXPECT_TRUE(host.find(Query::text("开机后在状态区待命，不弹窗口")));

    // Removed behind our back: the card refreshes the switch when it appears.
    fs::remove(entryFile());
    // The first host has already appeared, so a new one is needed to trigger onAppear. Its
    // callbacks can stay empty because the test taps neither button.
    ui::Host again{[this] { return ui::View(AppRows{updates, login, {}, {}}); }, {520, 400}};
    again.render();
    EXPECT_EQ(again.get(Query::role("toggle")).isOn(), false);
}

TEST_F(AppRowsTest, TheVersionRowChecksOrInstallsByTheUpdateState) {
    struct Case {
        Check check;
        bool update;
        std::optional<double> progress;
        const char* detail;
        const char* button;
        bool enabled;
    } cases[] = {
        {Check::checking, false, std::nullopt, "正在检查…", "检查更新", false},
        {Check::upToDate, false, std::nullopt, "已是最新版本", "检查更新", true},
        {Check::failed, false, std::nullopt, "连不上 GitHub，请稍后再试", "检查更新", true},
        {Check::failed, true, std::nullopt, "有新版本 2.0", "安装并重新打开", true},
        {Check::idle, true, 0.999, "正在下载 2.0：99%", "安装并重新打开", false},
    };
    // The rows share one updater and one host, so each pass sets all three values and nothing
    // carries over from the row before. The 0.999 row expects 99%, which pins down that the
    // percentage is cut, not rounded up to 100.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        updates.check.set(c.check);
        updates.progress.set(c.progress);
        updates.update.set(c.update ? std::optional(updates::Update{"2.0", *platform::net::Url::parse("https://h/r"), {}, {}, {}, 0})
                                    : std::nullopt);
        host.render();
        EXPECT_TRUE(host.find(Query::text("版本 0.1.0")));
        EXPECT_TRUE(host.find(Query::text(c.detail)));
        auto button = host.get(Query::text(c.button));
        EXPECT_EQ(button.isEnabled(), c.enabled);
    }
    // The last row leaves a progress value that keeps the install button disabled. Clearing it
    // while the update stays set makes the button tappable.
    updates.progress.set(std::nullopt);
    host.render();
    host.get(Query::text("安装并重新打开")).tap();
    EXPECT_EQ(installs, 1);
    host.get(Query::text("重新看")).tap();
    EXPECT_EQ(guides, 1);
    EXPECT_TRUE(host.writePng((dirs.tmp() / "app_rows.png").string()));
}

}  // namespace
}  // namespace ondrel
