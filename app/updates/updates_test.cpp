#include "app/updates/updates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/settings/captured_log.h"
#include "platform/storage/defaults.h"
#include "platform/system/notifications.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/update_feed/update_feed.h"

namespace ondrel::updates {
namespace {

namespace rt = platform::runtime;
using Check = Updates::Check;

class UpdatesTest : public testing::MainLoopTest {
protected:
    testing::ScopedTempDirs dirs;
    CapturedLog log{dirs.root() / "log.txt"};
    testing::UpdateFeedStandIn feed;
    platform::storage::MemoryDefaults defaults;
    std::shared_ptr<platform::system::SimulatedNotificationCenter> center =
        std::make_shared<platform::system::SimulatedNotificationCenter>();
    bool busy = false;
    std::unique_ptr<Updates> updates;

    void SetUp() override { make(false); }
    // Replaces the object but keeps the defaults and the center, so what was already notified
    // carries over.
    void make(bool development) {
        Updates::Hooks hooks;
        hooks.busy = [this] { return busy; };
        hooks.notifications = center;
        hooks.developmentBuild = development;
        updates = std::make_unique<Updates>(defaults, "1.0.0", std::move(hooks));
        updates->checker().feed = *platform::net::Url::parse(feed.feedUrl());
    }
    void publish(const std::string& tag) {
        testing::UpdateFeedStandIn::Release r;
        r.tag = tag;
        feed.publish({r});
    }
    // Needs both conditions: idle, for one, is also the state while an automatic check runs, so
    // the shown state alone would not prove that the work is over.
    bool settle(Check expected) {
        return testing::runUntil([&] { return updates->check.peek() == expected && !updates->checker().checking(); });
    }
};

TEST_F(UpdatesTest, ManualCheckShowsItsOutcomeForFourSeconds) {
    feed.setFeedBody(200, "[]");
    updates->checkNow();
    EXPECT_EQ(updates->check.peek(), Check::checking);
    updates->checkNow();  // changes nothing
    ASSERT_TRUE(settle(Check::upToDate));
    // The outcome stays for 4000 ms: at 3999 it is still there, and the last millisecond clears
    // it.
    advance(std::chrono::milliseconds(3999));
    EXPECT_EQ(updates->check.peek(), Check::upToDate);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(updates->check.peek(), Check::idle);
    EXPECT_EQ(feed.server.requestCount(), 1u);

    feed.setFeedBody(500, "");
    updates->checkNow();
    ASSERT_TRUE(settle(Check::failed));

    // The earlier failure does not stop a new manual check, as only the checking state does. Once
    // an update is found the state goes to idle, not upToDate.
    publish("v2.0");
    updates->checkNow();
    ASSERT_TRUE(testing::runUntil([&] { return updates->update.peek().has_value(); }));
    ASSERT_TRUE(settle(Check::idle));
    EXPECT_EQ(updates->lastChecked.peek(), clock().date());
}

TEST_F(UpdatesTest, ManualCheckDuringAnAutomaticOneReportsThatOnesFailure) {
    auto reply = testing::ScriptedReply::json(500, "[]");
    // The body arrives 200 ms late, which keeps the automatic request open long enough for the
    // manual check to meet it.
    reply.chunks = {{std::chrono::milliseconds(200), "x"}};
    feed.server.enqueue("GET", "/feed.json", reply);
    rt::spawn([this]() -> rt::Task<void> { co_await updates->checker().check(); });
    runUntilIdle();
    ASSERT_TRUE(updates->checker().checking());
    // This call shares the request in flight, so the count below stays at one and its 500 becomes
    // the manual outcome.
    updates->checkNow();
    ASSERT_TRUE(settle(Check::failed));
    EXPECT_EQ(feed.server.requestCount(), 1u);
}

TEST_F(UpdatesTest, EachVersionIsNotifiedOnceAndNeverWhileBusy) {
    publish("v2.0");
    busy = true;
    testing::runTask(updates->checker().check());
    // Being busy neither posts nor stores the version; the log prints - for told because no
    // version is stored yet.
    EXPECT_TRUE(center->posted.empty());
    EXPECT_FALSE(defaults.contains(Updates::notifiedKey));
    EXPECT_TRUE(log.contains("update: 2.0 not notified (told -, busy true)"));

    busy = false;
    // No new check is needed: update still holds 2.0 and notifyIfDue() reads it from there.
    updates->notifyIfDue();  // the meeting ended
    ASSERT_EQ(center->posted.size(), 1u);
    EXPECT_EQ(center->posted[0].identifier, "update");
    EXPECT_EQ(center->posted[0].title, "Ondrel有新版本 2.0");
    EXPECT_EQ(center->posted[0].body, "点按安装，完成后自动重新打开");
    EXPECT_EQ(center->posted[0].userInfo.at("update"), "2.0");
    EXPECT_TRUE(log.contains("update: notified 2.0"));

    // The same version found again stops at the told comparison, so the count stays at 1; 2.1
    // differs from the stored 2.0 and is posted as the second.
    testing::runTask(updates->checker().check());
    EXPECT_EQ(center->posted.size(), 1u);
    EXPECT_TRUE(log.contains("update: 2.0 not notified (told 2.0, busy false)"));

    publish("v2.1");
    testing::runTask(updates->checker().check());
    EXPECT_EQ(center->posted.size(), 2u);
}

TEST_F(UpdatesTest, ACheckWithoutAnUpdateTakesTheNoticeDown) {
    publish("v2.0");
    testing::runTask(updates->checker().check());
    ASSERT_EQ(center->posted.size(), 1u);
    // An empty list clears the known update, and the callback then removes the delivered notice by
    // its identifier.
    feed.setFeedBody(200, "[]");
    testing::runTask(updates->checker().check());
    EXPECT_FALSE(updates->update.peek());
    EXPECT_TRUE(center->posted.empty());
    EXPECT_EQ(center->removed, std::vector<std::string>{"update"});
}

TEST_F(UpdatesTest, RefusedPermissionStillCountsAsNotified) {
    center->granted = false;
    publish("v2.0");
    testing::runTask(updates->checker().check());
    EXPECT_TRUE(center->posted.empty());
    // The version was stored before permission was asked, so the refusal does not bring the
    // question back at the next check.
    EXPECT_EQ(defaults.string(Updates::notifiedKey), "2.0");
    EXPECT_TRUE(log.contains("update: notification not allowed"));
}

TEST_F(UpdatesTest, DevelopmentBuildStartsOnlyWithAFeedVariable) {
    testing::ScopedEnv unset(UpdateChecker::feedVariable, nullptr);
    make(true);
    updates->start();
    // Opening the panel does nothing until start() has got past the development test, hence no
    // request at all.
    updates->panelOpened();
    runUntilIdle();
    EXPECT_FALSE(updates->started());
    EXPECT_EQ(feed.server.requestCount(), 0u);

    testing::ScopedEnv set(UpdateChecker::feedVariable, feed.feedUrl().c_str());
    publish("v2.0");
    make(true);
    updates->start();
    EXPECT_TRUE(updates->started());
    ASSERT_TRUE(testing::runUntil([&] { return updates->update.peek().has_value(); }));
}

}  // namespace
}  // namespace ondrel::updates

namespace ondrel::updates {
namespace {

// A release copy in the test's folder, as the install target hook would describe the running one.
InstallTarget releaseCopy(const std::filesystem::path& root, std::string key, const std::filesystem::path& temporary) {
    auto folder = root / "Ondrel";
    std::filesystem::create_directories(folder / "share/ondrel");
    std::filesystem::create_directories(folder / "bin");
    std::ofstream(folder / "bin/ondrel") << "old";
    std::ofstream(folder / "share/ondrel/Info.json") << R"({"CFBundleIdentifier":"app.ondrel.desktop"})";
    InstallTarget target;
    target.installFolder = folder;
    target.identifier = "app.ondrel.desktop";
    target.publicKey = std::move(key);
    target.processId = 1;
    target.temporary = temporary;
    return target;
}

TEST_F(UpdatesTest, ACopyWithoutAReleaseKeySaysItCannotCheckSignaturesAndOpensTheReleasePage) {
    defaults.setString("updateReleaseKey", feed.key.publicKeyHex);
    EXPECT_EQ(runningCopy().publicKey, "") << "the build tree holds no key file";
    publish("v2.0");
    std::vector<std::string> opened;
    updates = std::make_unique<Updates>(
        defaults, "1.0.0",
        Updates::Hooks{[] { return false; }, center, false, [] { return true; },
                       [&](const platform::net::Url& u) { opened.push_back(u.absoluteString()); },
                       [&] { return releaseCopy(dirs.root(), "", dirs.tmp()); }});
    updates->checker().feed = *platform::net::Url::parse(feed.feedUrl());
    testing::runTask(updates->checker().check());
    updates->install();
    // install() raises installing before it returns, so the wait ends only through the failure
    // path, which lowers it again.
    ASSERT_TRUE(testing::runUntil([&] { return !updates->installing; }));
    EXPECT_EQ(updates->failure.peek(), "这份应用无法核对更新包的签名，请从发布页下载新版本")
        << "the key in the defaults is not used, and the package is not blamed";
    EXPECT_EQ(opened, std::vector<std::string>{feed.url("/releases/v2.0")});
    for (const auto& request : feed.server.requests())
        EXPECT_EQ(request.path, "/feed.json") << "nothing of the release is downloaded";
}

TEST_F(UpdatesTest, FailedInstallPublishesItsTextAndOpensTheReleasePage) {
    testing::UpdateFeedStandIn::Release r;
    r.tag = "v2.0";
    // The signature covers other text than the package, so the release is offered but fails its
    // check.
    r.signature = testing::SigningKey().sign("something else");
    feed.publish({r});
    std::vector<std::string> opened;
    int asked = 0;
    bool confirm = false;
    updates = std::make_unique<Updates>(
        defaults, "1.0.0",
        Updates::Hooks{[] { return false; }, center, false, [&] { return ++asked, confirm; },
                       [&](const platform::net::Url& u) { opened.push_back(u.absoluteString()); },
                       [&] { return releaseCopy(dirs.root(), feed.key.publicKeyHex, dirs.tmp()); }});
    updates->checker().feed = *platform::net::Url::parse(feed.feedUrl());
    // Without a known update install() returns before it asks, so asked stays 0.
    updates->install();  // nothing known yet
    EXPECT_EQ(asked, 0);
    testing::runTask(updates->checker().check());
    // A cancelled question returns before progress is set, which leaves the way open for the next
    // try.
    updates->install();  // the meeting question answered "cancel"
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(updates->installing);
    confirm = true;
    updates->install();
    EXPECT_TRUE(updates->installing);
    EXPECT_EQ(updates->progress.peek(), 0.0);
    // progress already holds 0.0 here, so the call returns before the question: asked is 1 + 1 =
    // 2, not 3.
    updates->install();  // a second call while it runs does nothing
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(testing::runUntil([&] { return !updates->installing; }));
    EXPECT_EQ(updates->failure.peek(), "更新包无效");
    EXPECT_FALSE(updates->progress.peek());
    EXPECT_EQ(opened, std::vector<std::string>{feed.url("/releases/v2.0")});
    EXPECT_TRUE(log.contains("update install failed: 更新包无效"));
}

}  // namespace
}  // namespace ondrel::updates
