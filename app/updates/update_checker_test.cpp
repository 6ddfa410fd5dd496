#include "app/updates/update_checker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/settings/captured_log.h"
#include "platform/storage/defaults.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/update_feed/update_feed.h"

namespace ondrel::updates {
namespace {

using nlohmann::json;
namespace rt = platform::runtime;

json asset(const std::string& name, const std::string& url = "https://h/x.zip") {
    return {{"name", name}, {"browser_download_url", url}, {"size", 10}};
}
// The assets are a vector: a json parameter given `{asset(...)}` is that one asset under clang (a braced list
// of one element of the same class copies it) and an array of it under GCC.
json release(const std::string& tag, std::vector<json> assets, json extra = json::object()) {
    json r{{"tag_name", tag}, {"html_url", "https://h/r/" + tag}, {"assets", std::move(assets)}};
    // Merged last, so a test can add a flag or replace one of the three fields that decodeRelease
    // requires.
    r.update(extra);
    return r;
}
// The default archive name suits any tag, since newest takes the version from the tag and not from
// the archive.
testing::UpdateFeedStandIn::Release published(std::string tag, std::string archiveName = "Ondrel-9.0.0-Linux.zip") {
    testing::UpdateFeedStandIn::Release r;
    r.tag = std::move(tag);
    r.archiveName = std::move(archiveName);
    return r;
}

// Fixed rather than taken from platformSuffixes, so results do not depend on the machine running
// the tests.
const std::vector<std::string> suffixes{"-Linux-x86_64.zip", "-Linux.zip"};

// Returns the word undecodable when decoding fails, so a malformed fixture is not mistaken for a
// feed with no suitable release.
std::optional<std::string> newestVersion(const json& feed) {
    auto releases = UpdateChecker::decode(feed.dump());
    if (!releases) return std::string("undecodable");
    auto found = UpdateChecker::newest(*releases, suffixes);
    return found ? std::optional(found->version) : std::nullopt;
}

// Each text must fail as a whole. The array of two holds a valid v1 beside a v2 without assets, so
// it checks that one bad release rejects the good one too; the size 18446744073709551615 is past
// the signed 64-bit range.
TEST(UpdateFeedDecode, MalformedFeedsGiveNothing) {
    const char* bad[] = {
        "not json",
        "[]x",
        R"([{"tag_name":"v1","html_url":"https://h","assets":[]},{"tag_name":"v2","html_url":"https://h"}])",
        R"({"tag_name":1,"html_url":"https://h","assets":[]})",
        R"({"tag_name":"v1","html_url":"https://h","assets":[{"name":"a"}]})",
        R"({"tag_name":"v1","html_url":"https://h","assets":[{"name":"a","browser_download_url":"u","size":"9"}]})",
        R"({"tag_name":"v1","html_url":"https://h","assets":[],"draft":"yes"})",
        R"({"tag_name":"v1","html_url":"https://h","assets":[{"name":"a","browser_download_url":"u","size":18446744073709551615}]})",
        "42",
    };
    for (const char* text : bad) EXPECT_FALSE(UpdateChecker::decode(text)) << text;
    // A single object is accepted in place of an array, and a null flag reads as false.
    auto one = UpdateChecker::decode(R"({"tag_name":"v1","html_url":"https://h","assets":[],"draft":null})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    EXPECT_FALSE((*one)[0].draft);
}

TEST(UpdateFeedNewest, PicksTheReleaseByTheRules) {
    struct Case {
        const char* name;
        json feed;
        std::optional<std::string> version;
    } cases[] = {
        {"draft with the highest version is skipped",
         json::array({release("v3.0", {asset("Ondrel-3.0-Linux.zip")}, {{"draft", true}}),
                      release("v2.0", {asset("Ondrel-2.0-Linux.zip")}, {{"prerelease", nullptr}})}),
         "2.0"},
        {"prerelease skipped", json::array({release("v3.0", {asset("Ondrel-3.0-Linux.zip")}, {{"prerelease", true}})}),
         std::nullopt},
        {"archive must start with Ondrel-",
         json::array({release("v5.0", {asset("Other-5.0-Linux.zip")}), release("v1.0", {asset("Ondrel-1-Linux.zip")})}),
         "1.0"},
        {"no Linux archive", json::array({release("v1.0", {asset("Ondrel-1-macOS.zip")})}), std::nullopt},
        {"unparsable page skipped",
         json::array({json{{"tag_name", "v4"}, {"html_url", "not a url"}, {"assets", {asset("Ondrel-4-Linux.zip")}}}}),
         std::nullopt},
        {"equal versions keep the earlier",
         json::array({release("v2.0", {asset("Ondrel-a-Linux.zip", "https://h/first.zip")}),
                      release("2.0.0", {asset("Ondrel-b-Linux.zip", "https://h/second.zip")})}),
         "2.0"},
        {"higher later release wins",
         json::array({release("v1.9", {asset("Ondrel-1.9-Linux.zip")}), release("v1.10", {asset("Ondrel-1.10-Linux.zip")})}),
         "1.10"},
        {"only lower-case v is trimmed", json::array({release("vV1.0v", {asset("Ondrel-1-Linux.zip")})}), "V1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(newestVersion(c.feed), c.version) << c.name;
}

// The generic archive is listed first, so a search that ran over assets before suffixes would
// return generic.zip.
TEST(UpdateFeedNewest, MachineSuffixWinsWhateverTheOrderAndAssetsAreCarried) {
    auto feed = json::array({release("v2.0", {asset("Ondrel-2.0-Linux.zip", "https://h/generic.zip"),
                                              asset("checksums.txt", "https://h/sums"),
                                              asset("Ondrel-2.0-Linux-x86_64.zip", "https://h/machine.zip"),
                                              asset("checksums.txt.sig", "https://h/sums.sig")})});
    auto found = UpdateChecker::newest(*UpdateChecker::decode(feed.dump()), suffixes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->zip->absoluteString(), "https://h/machine.zip");
    EXPECT_EQ(found->checksums->absoluteString(), "https://h/sums");
    EXPECT_EQ(found->signature->absoluteString(), "https://h/sums.sig");
    EXPECT_EQ(found->size, 10);
    EXPECT_EQ(UpdateChecker::platformSuffixes().back(), "-Linux.zip");
}

// Pieces that are not integers count as 0: "1.3-beta" is {1, 0} and loses to {1, 1}, and the
// twenty-digit number overflows to 0 and loses to 1. "1.-1" is {1, -1}, below the 0 that pads "1".
TEST(UpdateVersions, ComparesNumericallyPieceByPiece) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"1.10", "1.9", true},   {"1.9", "1.10", false}, {"1.2.1", "1.2", true}, {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false}, {"1.3-beta", "1.1", false}, {"1..2", "1.1", true}, {".2.", "1", true},
        {"3-beta", "0", false},  {"+2", "1", true},      {"-1", "0", false},   {"x", "0", false}, {"+-1", "0", false}, {"1.-1", "1", false},
        {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateChecker::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A checker holds a reference to defaults and its callback writes to delivered, so a checker made
// in a test must not outlive the fixture.
class UpdateCheckTest : public testing::MainLoopTest {
protected:
    testing::ScopedTempDirs dirs;
    CapturedLog log{dirs.root() / "log.txt"};
    testing::UpdateFeedStandIn feed;
    platform::storage::MemoryDefaults defaults;
    std::vector<std::optional<Update>> delivered;

    std::unique_ptr<UpdateChecker> makeChecker(std::string running = "1.0.0") {
        auto checker = std::make_unique<UpdateChecker>(
            [this](const std::optional<Update>& u) { delivered.push_back(u); }, defaults, std::move(running));
        // Replaces the feed chosen by the constructor, so neither the environment variable nor the
        // built-in address is used.
        checker->feed = *platform::net::Url::parse(feed.feedUrl());
        return checker;
    }
    bool runCheck(UpdateChecker& checker) { return *testing::runTask(checker.check()); }
};

TEST_F(UpdateCheckTest, FindsANewerReleaseAndRecordsTheCheck) {
    feed.publish({published("v9.0.0")});
    auto checker = makeChecker();
    EXPECT_TRUE(runCheck(*checker));
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_TRUE(delivered[0]);
    EXPECT_EQ(delivered[0]->version, "9.0.0");
    EXPECT_EQ(defaults.date(UpdateChecker::lastCheckedKey), clock().date());
    EXPECT_EQ(feed.server.lastRequest()->header("Accept"), "application/vnd.github+json");
    EXPECT_TRUE(log.contains("update: checked, latest Linux 9.0.0, running 1.0.0"));
}

// {2, 1} and {2, 1, 0} compare equal, so the check completes and delivers nullopt; the log still
// names 2.1, the newest found.
TEST_F(UpdateCheckTest, SameVersionWithdrawsTheUpdate) {
    feed.publish({published("v2.1", "Ondrel-2.1-Linux.zip")});
    auto checker = makeChecker("2.1.0");
    EXPECT_TRUE(runCheck(*checker));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(delivered[0]);
    EXPECT_TRUE(log.contains("latest Linux 2.1, running 2.1.0"));
}

// Each case fails at a different point: the status, the JSON, a release without assets, the size
// limit. The last body is 4194316 bytes of spaces and "[]", which would parse, so the limit is
// what refuses it.
TEST_F(UpdateCheckTest, FailuresLeaveStateAndCallNothing) {
    struct Case {
        int status;
        std::string body;
    } cases[] = {{500, "[]"}, {200, "garbage"}, {200, R"([{"tag_name":"v2","html_url":"https://h"}])"},
                 {200, std::string(UpdateChecker::maxFeedBytes + 10, ' ') + "[]"}};
    auto checker = makeChecker();
    for (const auto& c : cases) {
        feed.setFeedBody(c.status, c.body);
        EXPECT_FALSE(runCheck(*checker)) << c.status;
        EXPECT_FALSE(checker->checking());
    }
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(defaults.contains(UpdateChecker::lastCheckedKey));
    EXPECT_FALSE(log.contains("update: checked"));
}

TEST_F(UpdateCheckTest, FileFeedIsReadWithoutStatus) {
    auto path = dirs.root() / "feed.json";
    std::ofstream(path) << "[" << feed.releaseJson(published("v3.0")) << "]";
    // Must be set before the checker is built, since the constructor reads it; makeChecker would
    // overwrite the feed.
    testing::ScopedEnv env(UpdateChecker::feedVariable, ("file://" + path.string()).c_str());
    UpdateChecker checker([this](const std::optional<Update>& u) { delivered.push_back(u); }, defaults, "1.0");
    EXPECT_EQ(checker.feed.scheme(), "file");
    EXPECT_TRUE(runCheck(checker));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->version, "3.0");
}

TEST_F(UpdateCheckTest, ACheckDuringAnotherAwaitsItsOutcome) {
    // Status 500 makes the shared outcome false, and the 200 ms chunk is there to keep the first
    // request open while the second check starts.
    feed.server.enqueue("GET", "/feed.json", [] {
        testing::ScriptedReply reply = testing::ScriptedReply::json(500, "[]");
        reply.chunks = {{std::chrono::milliseconds(200), "x"}};
        return reply;
    }());
    auto checker = makeChecker();
    std::optional<bool> first, second;
    rt::spawn([&]() -> rt::Task<void> { first = co_await checker->check(); });
    rt::spawn([&]() -> rt::Task<void> { second = co_await checker->check(); });
    ASSERT_TRUE(testing::runUntil([&] { return first && second; }));
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);  // not a made-up success while the real check fails
    EXPECT_EQ(feed.server.requestCount(), 1u);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(UpdateCheckTest, PollsEveryFifteenMinutesWhenFourHoursOld) {
    feed.publish({published("v9.0.0")});
    auto checker = makeChecker();
    checker->start();
    ASSERT_TRUE(testing::runUntil([&] { return delivered.size() == 1; }));
    // Fifteen-minute firings within four hours of the success do nothing.
    for (int i = 0; i < 15; ++i) {
        // 15 steps of 15 minutes make 225 minutes, short of the 240 needed. Idling after each step
        // lets a check that wrongly started show up in the count.
        advance(std::chrono::minutes(15));
        runUntilIdle();
    }
    EXPECT_EQ(feed.server.requestCount(), 1u);
    // This makes 240 minutes; the comparison is >=, so reaching the interval exactly is enough.
    advance(std::chrono::minutes(15));  // four hours since the check
    ASSERT_TRUE(testing::runUntil([&] { return delivered.size() == 2; }));
    EXPECT_EQ(feed.server.requestCount(), 2u);
}

TEST_F(UpdateCheckTest, DueRulesIncludeAClockThatWentBack) {
    feed.publish({published("v9.0.0")});
    auto checker = makeChecker();
    defaults.setDate(UpdateChecker::lastCheckedKey, clock().date() - std::chrono::minutes(30));
    testing::runTask(checker->checkIfDue(3600));
    EXPECT_EQ(feed.server.requestCount(), 0u);
    // The elapsed time is now -3600 s, so the test for a date in the future is what makes the
    // check due.
    defaults.setDate(UpdateChecker::lastCheckedKey, clock().date() + std::chrono::hours(1));
    testing::runTask(checker->checkIfDue(3600));
    EXPECT_EQ(feed.server.requestCount(), 1u);
}

TEST_F(UpdateCheckTest, WakeChecksAfterFifteenSecondsWhenAnHourOld) {
    feed.publish({published("v9.0.0")});
    auto checker = makeChecker();
    // Two hours is past the one-hour wake limit but under the poll's four, so this shows that the
    // shorter limit applies.
    defaults.setDate(UpdateChecker::lastCheckedKey, clock().date() - std::chrono::hours(2));
    // start is not called, so a request can come from the wake path alone.
    checker->systemDidWake();
    advance(std::chrono::seconds(14));
    runUntilIdle();
    EXPECT_EQ(feed.server.requestCount(), 0u);
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(testing::runUntil([&] { return delivered.size() == 1; }));
}

}  // namespace
}  // namespace ondrel::updates
