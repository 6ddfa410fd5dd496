#include "app/sharing/share_client.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/relay/relay_client.h"
#include "app/settings/debug_log.h"
#include "app/sharing/share_password.h"
#include "platform/crypto/crypto.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"
#include "platform/text/localization.h"
#include "testing/relay/relay_stand_in.h"
#include "platform/runtime/timer.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/secret_service_stand_in.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/support/x_server.h"

namespace ondrel {
namespace {

namespace crypto = platform::crypto;
namespace storage = platform::storage;
using namespace std::chrono;
using nlohmann::json;
using testing::RelayReply;
using testing::RelayRequest;
using testing::runTask;
using Failed = ShareClient::Failed;

// Builds an equal record on every call, with fixed times, so a test can recompute the canonical
// document from a second call and compare it with what an earlier share sent. The lines hold a
// slash and Chinese text, so encoding has more than plain ASCII to carry.
Session twoLineRecord() {
    Session s;
    s.id = "rec-1";
    s.title = "Weekly";
    s.renamed = true;
    s.startedAt = Date(sys_days(2026y / 3 / 1) + 9h);
    s.endedAt = s.startedAt + 30min;
    s.lines = {TranscriptLine{"l1", 1, "them", "ship it/now", "发布", "en", "zh-Hans", std::nullopt, std::nullopt},
               TranscriptLine{"l2", 2, "me", "好的", "OK", "zh-Hans", "en", std::nullopt, std::nullopt}};
    MeetingNotes notes;
    notes.summary = "release next week";
    s.notes = notes;
    return s;
}

// The account is user-1 with secret-1, the values expectRelayHeaders looks for. Tests that need
// another account state change relayClient->auth themselves.
class ShareClientTest : public testing::MainLoopTest {
protected:
    // The log path and the language list are process-wide overrides, which TearDown must undo. The
    // keychain is told which thread is the main one, so that it can count calls made there.
    void SetUp() override {
        setDebugLogPathOverride((dirs.root() / "debug.log").string());
        platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans"});
        relayClient->folderOverride = dirs.root() / "auth";
        relayClient->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        keychain->mainThread = std::this_thread::get_id();
    }
    // Without these resets the next test in the process would inherit a log path in this test's
    // folder and its language. The thread check sits here so that it covers every test of the
    // fixture, whatever the test itself is about.
    void TearDown() override {
        setDebugLogPathOverride(std::nullopt);
        platform::text::setPreferredLanguagesForTesting(std::nullopt);
        EXPECT_EQ(keychain->callsOnMainThread.load(), 0u) << "the secret store is called off the main thread only";
    }

    // Options come first so that the record can default. share({}) therefore publishes the
    // two-line record with the default options: full scope, 7 days, no names, no password.
    ShareClient::Outcome share(ShareClient::Options options, Session s = twoLineRecord()) {
        return *runTask(client.share(std::move(s), std::move(options)));
    }
    bool revoke(const ShareRecord& r, std::optional<std::string> sessionID) {
        return *runTask(client.revoke(r, std::move(sessionID)));
    }
    // The star takes off runTask's wrapper only; the optional that remains is the client's answer,
    // empty when there are no stats for the id. stored() works the same way.
    std::optional<ShareClient::Stats> stats(const std::string& id) { return *runTask(client.stats(id)); }
    std::optional<ShareRecord> stored(const std::string& id) { return *runTask(client.store().read(id)); }
    // A log file that was never created reads as empty text, so comparing with "" holds whether or
    // not the file exists.
    std::string log() const { return storage::readFile(dirs.root() / "debug.log").value_or(""); }
    // Selected by path without naming a method. A stats request goes to the same path, so the
    // tests that count these entries make no stats call.
    std::vector<RelayRequest> publishes() const { return relay.requests("/api/desktop/shares"); }

    // Members are initialised in declaration order and later ones use earlier ones: relayClient
    // needs the running relay's address, and client needs relayClient, dirs and keychain. Keep
    // client last.
    testing::ScopedTempDirs dirs;
    testing::RelayStandIn relay;
    std::shared_ptr<RelayClient> relayClient = RelayClient::make(*platform::net::Url::parse(relay.url()));
    std::shared_ptr<platform::system::SimulatedKeychain> keychain =
        std::make_shared<platform::system::SimulatedKeychain>();
    ShareClient client{relayClient, ShareStore(dirs.dataHome() / "Ondrel", keychain)};
};

// A missing header compares unequal and fails the check without ending the test. The trace names
// the request, since callers run this in loops where the failing line alone would not tell which
// one it was.
void expectRelayHeaders(const RelayRequest& r) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Ondrel/" + RelayClient::appVersion() + " (macOS)");
    EXPECT_EQ(r.header("x-ondrel-user-id"), "user-1");
    EXPECT_EQ(r.header("x-ondrel-device-secret"), "secret-1");
}

// The missing account is noticed before any request is made. Share reports it as a code, while
// revoke and stats can answer only false and empty. Unlike a 401 from the relay, this refusal
// leaves no log line.
TEST_F(ShareClientTest, WithoutAnAccountNothingIsSent) {
    relayClient->auth.set(std::nullopt);
    EXPECT_EQ(share({}), ShareClient::Outcome(Failed{"unauthorized"}));
    EXPECT_FALSE(revoke(ShareRecord{"share-1", "u", {}, "full", {}, {}}, "rec-1"));
    EXPECT_FALSE(stats("share-1"));
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_EQ(log(), "");
}

TEST_F(ShareClientTest, PublishThenRepublishClosesTheOlderPage) {
    // Two clocks are in play: the page's expiry follows the system clock, while createdAt and the
    // log's timestamps follow the fixture's clock, which stands at 2026-01-01 here.
    const auto wallNow = [] { return Date(duration_cast<microseconds>(system_clock::now().time_since_epoch())); };
    const Date before = wallNow();
    auto first = share({ShareScope::full, 7, false, "amber-42-wind"});
    const Date after = wallNow();
    ASSERT_TRUE(std::holds_alternative<ShareRecord>(first));
    const ShareRecord& made = std::get<ShareRecord>(first);
    EXPECT_EQ(made.id, "share-1");
    EXPECT_EQ(made.url, relay.url("/s/share-1"));
    EXPECT_EQ(made.scope, "full");
    EXPECT_EQ(made.password, "amber-42-wind");
    ASSERT_TRUE(made.expiresAt);
    // Seven days from the moment the page was made, whenever within the call that was.
    EXPECT_GE(*made.expiresAt - before, days(7) - seconds(1));
    // The bounds use both readings, so a slow call does not fail the test. If share took 3
    // seconds, any expiry within a 5 second window would pass: the 3 seconds plus one at each end.
    EXPECT_LE(*made.expiresAt - after, days(7) + seconds(1));
    EXPECT_EQ(made.createdAt, clock().date());

    ASSERT_EQ(publishes().size(), 1u);
    // Copied, because publishes() returns a temporary vector and a reference to its element would
    // dangle.
    const RelayRequest post = publishes()[0];
    EXPECT_EQ(post.method, "POST");
    expectRelayHeaders(post);
    const std::string canonical = ShareProjection::encode(ShareProjection::doc(twoLineRecord(), ShareScope::full, false));
    json body = json::parse(post.body);
    // Both sides are compared as parsed JSON, so member order and spacing do not matter here.
    EXPECT_EQ(body["doc"], json::parse(canonical));
    EXPECT_EQ(body["days"], 7);
    EXPECT_EQ(body["password"]["iter"], 210000);
    // The password itself never travels; the verifier is the derived key's hash under the sent salt.
    EXPECT_EQ(post.body.find("amber-42-wind"), std::string::npos);
    // The salt travels as base64url text, but the derivation takes its 16 decoded bytes.
    // Recomputing the hash with the text itself would give another result.
    auto salt = crypto::fromBase64Url(body["password"]["salt"].get<std::string>());
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 16u);
    EXPECT_EQ(body["password"]["hash"],
              crypto::base64Url(crypto::sha256(crypto::ByteView(
                  crypto::pbkdf2HmacSha256("amber-42-wind", *salt, 210000, 32)))));
    EXPECT_TRUE(std::regex_match(*post.header("Idempotency-Key"), std::regex("rec-1-[0-9a-f]{16}")));
    // Equality covers the password too: the local record keeps it in readable form, although the
    // relay receives just the verifier.
    EXPECT_EQ(stored("rec-1"), made);

    auto second = share({ShareScope::notes, 0, true, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<ShareRecord>(second));
    EXPECT_EQ(std::get<ShareRecord>(second).id, "share-2");
    EXPECT_FALSE(std::get<ShareRecord>(second).expiresAt);
    // Zero days is sent as the text "never", not as the number 0, and an absent password leaves
    // the member out altogether.
    EXPECT_EQ(json::parse(publishes()[1].body)["days"], "never");
    EXPECT_FALSE(json::parse(publishes()[1].body).contains("password"));
    // Publishing the same meeting record again closes the page it replaces, with one DELETE that
    // names the page in its path. The body is empty, yet the usual headers, Content-Type included,
    // are still expected.
    auto deletes = relay.requests("/api/desktop/shares/share-1");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].method, "DELETE");
    EXPECT_EQ(deletes[0].body, "");
    expectRelayHeaders(deletes[0]);
    EXPECT_EQ(stored("rec-1")->id, "share-2");
    // The new record replaces the old one whole; the first page's password must not linger in it.
    EXPECT_FALSE(stored("rec-1")->password);
    EXPECT_EQ(relay.shares()[0].state, "revoked");
    // The whole log is compared, so closing the older page successfully must add no line, and a
    // password shows up only as the word "password".
    EXPECT_EQ(log(),
              "2026-01-01 00:00:00 +0000 share: rec-1 shared (full, 7 days, password)\n"
              "2026-01-01 00:00:00 +0000 share: rec-1 shared (notes, never expires)\n");
}

// An empty or blank password is refused, which differs from having none: std::nullopt publishes an
// open page, while "" must not quietly do the same.
TEST_F(ShareClientTest, EmptyPasswordIsRefusedBeforeAnythingIsSent) {
    for (const char* password : {"", "   ", "\t \n"}) {
        EXPECT_EQ(share({ShareScope::full, 7, false, password}), ShareClient::Outcome(Failed{"bad_password"}));
    }
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_FALSE(stored("rec-1"));
}

// A text reason in the reply wins over the status, so 401 with "quota" gives "quota". Without one,
// 401 becomes "unauthorized" and the other failures "server_error". A 2xx reply also counts as
// "server_error" unless it is an object with a text id and a url.
TEST_F(ShareClientTest, RepliesOfThePublishRequest) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::optional<std::string> failure;  // none: shared
    };
    const std::string longReason(5000, 'r');
    // The one successful row has to stay last: it leaves a local record behind, and every failing
    // row expects that none is stored.
    const Case cases[] = {
        {"401 without body", 401, "", "unauthorized"},
        {"500 without body", 500, "", "server_error"},
        {"a reason, any status", 418, R"({"reason":"x"})", "x"},
        {"a reason on 401", 401, R"({"reason":"quota"})", "quota"},
        {"a reason of any length", 500, R"({"reason":")" + longReason + R"("})", longReason},
        {"a reason that is not text", 403, R"({"reason":5})", "server_error"},
        {"not JSON", 502, "<html>", "server_error"},
        {"id a number", 200, R"({"id":1,"url":"u"})", "server_error"},
        {"no url", 201, R"({"id":"a"})", "server_error"},
        {"success not JSON", 201, "ok", "server_error"},
        {"success an array", 200, R"(["id","url"])", "server_error"},
        {"expiry not a number", 201, R"({"id":"a","url":"u","expiresAt":"soon"})", std::nullopt},
    };
    for (const Case& c : cases) {
        relay.enqueue("POST", "/api/desktop/shares", RelayReply::json(c.status, c.body));
        auto outcome = share({ShareScope::full, 7, false, std::nullopt});
        if (c.failure) {
            EXPECT_EQ(outcome, ShareClient::Outcome(Failed{*c.failure})) << c.what;
            EXPECT_FALSE(stored("rec-1")) << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<ShareRecord>(outcome)) << c.what;
            // An unreadable expiry does not fail the publish, since the page is already up; the
            // record simply carries no expiry.
            EXPECT_FALSE(std::get<ShareRecord>(outcome).expiresAt);
        }
    }
    const std::string text = log();
    EXPECT_NE(text.find("share: rec-1 failed 401 unauthorized\n"), std::string::npos);
    EXPECT_NE(text.find("share: rec-1 failed 418 x\n"), std::string::npos);
    // A refused publish with a missing id logs nothing of its own.
    EXPECT_EQ(text.find("failed 200"), std::string::npos);
}

TEST_F(ShareClientTest, NoAnswerIsANetworkFailure) {
    auto gone = std::make_unique<testing::RelayStandIn>();
    auto unreachable = RelayClient::make(*platform::net::Url::parse(gone->url()));
    gone.reset();
    unreachable->folderOverride = dirs.root() / "auth2";
    // Credentials are needed here, or the calls would stop at "unauthorized" and never reach the
    // connection.
    unreachable->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    ShareClient offline(unreachable, client.store());
    EXPECT_EQ(*runTask(offline.share(twoLineRecord(), {})), ShareClient::Outcome(Failed{"network"}));
    // No answer is not proof that the page is gone, so revoke reports false, unlike for a 404.
    EXPECT_FALSE(*runTask(offline.revoke(ShareRecord{"share-1", "u", {}, "full", {}, {}}, "rec-1")));
    EXPECT_FALSE(*runTask(offline.stats("share-1")));
    EXPECT_EQ(log(), "");
}

TEST_F(ShareClientTest, RevokeAnswers) {
    const ShareRecord page{"share-7", "u", {}, "full", {}, Date(sys_days(2026y / 1 / 1))};
    struct Case {
        int status;
        bool closed;
    };
    // Only 204 and 404 count as gone; even 200 does not. The record is saved anew in each round
    // because a successful close removes it: after 204 it is missing, after 500 it is still there.
    for (Case c : {Case{204, true}, Case{404, true}, Case{200, false}, Case{500, false}}) {
        client.store().save(page, "rec-1");
        relay.enqueue("DELETE", "/api/desktop/shares/share-7", RelayReply::json(c.status, ""));
        EXPECT_EQ(revoke(page, "rec-1"), c.closed) << c.status;
        EXPECT_EQ(stored("rec-1").has_value(), !c.closed) << c.status;
    }
    // Without a meeting record id the local record stays either way.
    client.store().save(page, "rec-1");
    relay.enqueue("DELETE", "/api/desktop/shares/share-7", RelayReply::json(204, ""));
    EXPECT_TRUE(revoke(page, std::nullopt));
    EXPECT_TRUE(stored("rec-1"));
    for (const auto& r : relay.requests()) expectRelayHeaders(r);
}

// Stats are read strictly: one malformed element or extra member voids the whole reply, even when
// the wanted entry came before it. This is harsher than publishing, where a bad expiry is merely
// dropped.
TEST_F(ShareClientTest, StatsReplies) {
    const std::string path = "/api/desktop/shares";
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::optional<ShareClient::Stats> expected;
    };
    const Case cases[] = {
        {"the wanted id second", 200,
         R"({"shares":[{"id":"other","state":"live","views":1},{"id":"s1","state":"live","views":12,"expiresAt":1.5e9}]})",
         ShareClient::Stats{"s1", 1.5e9, "live", 12}},
        {"not listed", 200, R"({"shares":[{"id":"other","state":"live","views":1}]})", std::nullopt},
        {"no shares member", 200, R"({})", std::nullopt},
        {"an element without views", 200, R"({"shares":[{"id":"s1","state":"live"}]})", std::nullopt},
        {"another member not a list of stats", 200, R"({"shares":[{"id":"s1","state":"live","views":2}],"x":5})",
         std::nullopt},
        {"a malformed element after the match", 200,
         R"({"shares":[{"id":"s1","state":"live","views":2},{"id":3}]})", std::nullopt},
        {"views not a whole number", 200, R"({"shares":[{"id":"s1","state":"live","views":2.5}]})", std::nullopt},
        {"expiry not a number", 200, R"({"shares":[{"id":"s1","state":"live","views":2,"expiresAt":"x"}]})",
         std::nullopt},
        {"not an object", 200, R"([1])", std::nullopt},
        {"not 200", 500, R"({"shares":[{"id":"s1","state":"live","views":2}]})", std::nullopt},
    };
    for (const Case& c : cases) {
        relay.enqueue("GET", path, RelayReply::json(c.status, c.body));
        EXPECT_EQ(stats("s1"), c.expected) << c.what;
    }
    for (const auto& r : relay.requests()) {
        EXPECT_EQ(r.method, "GET");
        expectRelayHeaders(r);
    }

    // Against the stand-in's own share list.
    auto made = share({ShareScope::full, 0, false, std::nullopt});
    relay.setShareViews("share-1", 4);
    EXPECT_EQ(stats("share-1"), (ShareClient::Stats{"share-1", std::nullopt, "live", 4}));
}

TEST_F(ShareClientTest, IdsAreEncodedIntoPathsAndQueries) {
    // Each special character would change the request if sent raw: the slashes and dots alter the
    // path, "?" starts a query, "&" splits it and "#" begins a fragment. Encoded, "a/../b" becomes
    // "a%2F..%2Fb" and stays one path segment.
    const std::string id = "a/../b?x&y#f";
    EXPECT_FALSE(stats(id));
    EXPECT_TRUE(revoke(ShareRecord{id, "u", {}, "full", {}, {}}, std::nullopt));  // 404: not there
    auto all = relay.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].target, "/api/desktop/shares?ids=a%2F..%2Fb%3Fx%26y%23f");
    EXPECT_EQ(all[1].target, "/api/desktop/shares/a%2F..%2Fb%3Fx%26y%23f");
    // The target is the raw request text, while path is decoded; getting the id back unchanged
    // shows that it was encoded exactly once.
    EXPECT_EQ(all[1].path, "/api/desktop/shares/" + id);
}

// Two identical publishes must carry the same key. The key is computed from the record id,
// document, options and secret, so the salt sent with the password has no part in it.
TEST_F(ShareClientTest, IdempotencyKeyIsStableAndChangesWithEveryInput) {
    share({ShareScope::full, 7, true, "amber-42-wind"});
    share({ShareScope::full, 7, true, "amber-42-wind"});
    ASSERT_EQ(publishes().size(), 2u);
    const std::string key = *publishes()[0].header("Idempotency-Key");
    EXPECT_EQ(*publishes()[1].header("Idempotency-Key"), key);

    const std::string secret = *runTask(client.store().idempotencySecret());
    const std::string doc = ShareProjection::encode(ShareProjection::doc(twoLineRecord(), ShareScope::full, true));
    const ShareClient::Options base{ShareScope::full, 7, true, "amber-42-wind"};
    EXPECT_EQ(ShareClient::idempotencyKey("rec-1", doc, base, secret), key);

    std::set<std::string> keys{key};
    // Each call changes one input of the base options, or appends to the document text, and adds
    // the resulting key to the set.
    auto variant = [&](auto change, std::string text = "") {
        ShareClient::Options o = base;
        change(o);
        keys.insert(ShareClient::idempotencyKey("rec-1", doc + text, o, secret));
    };
    variant([](auto& o) { o.password = "amber-43-wind"; });
    variant([](auto& o) { o.password.reset(); });
    variant([](auto& o) { o.scope = ShareScope::notes; });
    variant([](auto& o) { o.days = 30; });
    variant([](auto& o) { o.names = false; });
    variant([](auto&) {}, " ");
    keys.insert(ShareClient::idempotencyKey("rec-1", doc, base, secret + "x"));
    // One original key, six variants and one with another secret make 8. The set drops duplicates,
    // so a single input that failed to affect the key would leave 7.
    EXPECT_EQ(keys.size(), 8u);

    // Not the plain digest, which anyone holding the document could test password guesses against.
    const std::string material = doc + "full|7|true|amber-42-wind";
    const auto digest = crypto::sha256(material);
    // Eight bytes of the digest give 16 hex digits, the length of the key's own suffix, so the two
    // differ by content and not merely by length.
    EXPECT_NE(key, "rec-1-" + crypto::toHex(crypto::ByteView(digest.data(), 8)));
    EXPECT_EQ(log().find(secret), std::string::npos);
}

// A failed close does not fail the publish that caused it. The older page goes on a pending list
// kept per meeting record, and later publishes and revokes of that record work through the list.
TEST_F(ShareClientTest, AFailedCloseOfTheOlderPageIsKeptAndTriedAgain) {
    share({ShareScope::full, 7, false, std::nullopt});
    relay.enqueue("DELETE", "/api/desktop/shares/share-1", RelayReply::json(500, ""));
    auto second = share({ShareScope::full, 7, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<ShareRecord>(second));
    EXPECT_EQ(stored("rec-1")->id, "share-2");
    EXPECT_EQ(client.store().pendingCloses("rec-1"),
              (std::vector<PendingClose>{{"share-1", relay.url("/s/share-1")}}));
    EXPECT_NE(log().find("share: rec-1 could not close the older page share-1, will try again"), std::string::npos);

    // The next publish tries again; it fails again and stays listed, logged.
    relay.enqueue("DELETE", "/api/desktop/shares/share-1", RelayReply::json(503, ""));
    // Replies are queued by method and path, so the test does not depend on whether share-1 is
    // retried before or after share-2 is closed. Both fail, leaving two entries.
    relay.enqueue("DELETE", "/api/desktop/shares/share-2", RelayReply::json(500, ""));
    share({ShareScope::full, 7, false, std::nullopt});
    EXPECT_NE(log().find("share: rec-1 could not close share-1 (503)"), std::string::npos);
    EXPECT_EQ(client.store().pendingCloses("rec-1").size(), 2u);

    // Closing the current page retries the list; the stand-in now closes both.
    ASSERT_TRUE(revoke(*stored("rec-1"), "rec-1"));
    EXPECT_TRUE(client.store().pendingCloses("rec-1").empty());
    // Covers three pages: share-3, which the revoke named, and share-1 and share-2 from the
    // pending list.
    for (const auto& s : relay.shares()) EXPECT_EQ(s.state, "revoked") << s.id;
    EXPECT_FALSE(stored("rec-1"));
}

// The first share of a new installation has the secret service ask for a new keyring's password before it
// keeps the idempotency secret: the main loop turns while the prompt waits, and once the prompt is dismissed
// the secret goes to its private file and the page is published. libsecret keeps its bus for the process: a
// process of its own.
TEST_F(ShareClientTest, TheFirstShareKeepsTheMainLoopTurningWhileTheSecretServicePrompts) {
    // The threadsafe style starts the test program again for the child and runs this test from its
    // beginning, SetUp included, rather than forking a process that already has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [&]() -> int {
        // A call stuck on this thread would never let the test end: it ends, and the bus it started with it.
        auto ended = std::make_shared<std::promise<void>>();
        // The watchdog's 90 seconds exceed the two 20 second waits below together, so a run that
        // is slow but still moving reports its own failure first.
        std::thread([done = ended->get_future()] {
            if (done.wait_for(seconds(90)) == std::future_status::ready) return;
            std::fprintf(stderr, "failed: the test did not end\n");
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                std::ifstream stat(entry.path() / "stat");
                std::string line;
                // Entries of /proc that are not processes have no readable stat line and are
                // skipped here.
                if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
                // The process name stands in parentheses and may itself contain spaces or ")", so
                // parsing starts after the last one. From "812 (some name) S 800" this reads state
                // S and parent 800.
                std::istringstream rest(line.substr(line.rfind(')') + 1));
                char state = 0;
                pid_t parent = 0;
                if (rest >> state >> parent && parent == ::getpid()) ::kill(std::stoi(entry.path().filename()), SIGTERM);
            }
            // Ends the process without running destructors or exit handlers, which could wait for
            // the stuck main thread. That is also why the child processes are signalled by hand
            // above.
            std::_Exit(1);
        }).detach();
        int failures = 0;
        // The parent process sees only the exit code, so failures are counted and printed here
        // instead of going through the EXPECT macros.
        auto expect = [&](bool ok, const char* what) {
            if (!ok) std::fprintf(stderr, "failed: %s\n", what), ++failures;
        };
        testing::PrivateBus bus;
        testing::SecretServiceStandIn secrets(bus.address(), seconds(30));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        const auto support = dirs.dataHome() / "Desktop";
        // Built after the bus address is put in the environment, where D-Bus clients look for the
        // session bus. Its folder is separate from the fixture client's, so no secret has been
        // kept there yet.
        ShareClient desktop{relayClient, ShareStore(support, platform::system::Keychain::system())};
        std::optional<ShareClient::Outcome> outcome;
        // Spawned rather than run with runTask, which would wait for a share that cannot finish
        // until the code below dismisses the prompt.
        auto sharing = platform::runtime::spawn([&]() -> platform::runtime::Task<void> {
            outcome = co_await desktop.share(twoLineRecord(), {ShareScope::full, 7, false, std::nullopt});
        });
        expect(testing::runUntil([&] { return secrets.promptOpen(); }, seconds(20)), "the secret service prompts");
        // The prompt's state is captured inside the callback, because what matters is that it was
        // open at the moment the timer fired, not some time later.
        bool fired = false, promptOpenWhenFired = false;
        auto timer = platform::runtime::Timer::after(milliseconds(100), [&] {
            fired = true;
            promptOpenWhenFired = secrets.promptOpen();
        });
        advance(milliseconds(100));
        expect(fired && promptOpenWhenFired, "a timer on the main loop fires on time while the prompt waits");
        expect(!outcome, "the share waits for the secret store");
        secrets.dismiss();
        // The order of the conditions matters: outcome is dereferenced only after the wait has
        // reported that it holds a value.
        expect(testing::runUntil([&] { return outcome.has_value(); }, seconds(20)) &&
                   std::holds_alternative<ShareRecord>(*outcome),
               "once the prompt is dismissed, the page is published");
        const auto kept = storage::readFile(support / ShareStore::keyFileName);
        expect(kept && kept->size() == 64, "the idempotency secret is kept in its file");
        // Lets the watchdog thread return; without it the 90 seconds would keep running while the
        // bus and the secret service are torn down.
        ended->set_value();
        return failures == 0 ? 0 : 1;
    };
    // check() returns before std::exit is called, so its bus and secret service are destroyed
    // first. The exit ends the child there, and the fixture's TearDown runs in the parent only.
    EXPECT_EXIT(std::exit(check()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ondrel
