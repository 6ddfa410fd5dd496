/*
 * Runs a RelayClient against a test relay that records requests and gives queued replies, and
 * checks both the values the client publishes and the traffic it sends. Address resolution and
 * JSON parsing are tested without a server. The other tests share the RelayTest fixture, which
 * owns the temporary folders, the relay and the client and replaces the browser; two parameterized
 * suites feed tables of error replies and callback URLs through it. Coroutines run on the main
 * loop, so a test starts one, lets the loop run and then checks what has changed.
 */
#include "app/relay/relay_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/files.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ondrel::testing::RelayReply;
using ondrel::testing::RelayStandIn;
using ondrel::testing::runTask;
namespace runtime = platform::runtime;

// One set of inputs for resolveBaseURL() with the address it should give. `name` becomes part of
// the test's name, so it has to be unique, non-empty and alphanumeric.
struct BaseCase {
    const char* name;
    RelayClient::Environment env;
    std::vector<std::string> args;
    std::string expected;
};

class BaseURLTest : public ::testing::TestWithParam<BaseCase> {};

// Paths from the relay's plan are outside input of any length.
TEST(RelayPaths, LongPathsResolveWithoutRecursion) {
    ondrel::testing::ScopedTempDirs dirs;
    auto client = RelayClient::make(*platform::net::Url::parse("https://r.example.com/api/v1"));
    const std::string longName(30000, 'a');
    // The base path /api/v1 loses its last segment, so the name lands under /api/; with a leading
    // slash it replaces the path altogether.
    EXPECT_EQ(client->resolve(longName)->absoluteString(), "https://r.example.com/api/" + longName);
    EXPECT_EQ(client->resolve("/" + longName)->absoluteString(), "https://r.example.com/" + longName);
    EXPECT_EQ(client->resolve("https://other.example.com/" + longName)->host(), "other.example.com");
}

TEST_P(BaseURLTest, Resolves) {
    EXPECT_EQ(RelayClient::resolveBaseURL(GetParam().env, GetParam().args).absoluteString(), GetParam().expected);
}

const std::string kProd = RelayClient::production().absoluteString();
const std::string kLocal = RelayClient::local().absoluteString();

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseURLTest,
    ::testing::Values(
        BaseCase{"trimmedOverride", {{"ONDREL_API_BASE_URL", "  https://r.example.com/api///  "}}, {}, "https://r.example.com/api"},
        BaseCase{"firstUnusableWins", {{"ONDREL_API_BASE_URL", "ftp://x.example.com"}, {"ONDREL_RELAY_BASE_URL", "https://ok.example.com"}}, {}, kProd},
        BaseCase{"unusableThenLocalMode", {{"ONDREL_API_BASE_URL", "ftp://x.example.com"}, {"ONDREL_API_ENV", "local"}}, {}, kLocal},
        BaseCase{"secondVariable", {{"ONDREL_RELAY_BASE_URL", "https://ok.example.com"}}, {"--relay-api=https://no.example.com"}, "https://ok.example.com"},
        BaseCase{"optionEqualsWins", {}, {"--relay-api", "https://b.example.com", "--relay-api=https://a.example.com"}, "https://a.example.com"},
        BaseCase{"optionNext", {}, {"x", "--relay-api", "https://b.example.com"}, "https://b.example.com"},
        BaseCase{"optionLastNoValue", {}, {"--relay-api"}, kProd},
        BaseCase{"modeAnyCase", {}, {"--ondrel-api=LocalHost"}, kLocal},
        BaseCase{"localFlag", {}, {"--local-api"}, kLocal},
        BaseCase{"plainHttpLoopback", {{"ONDREL_API_BASE_URL", "http://127.0.0.1:5000"}}, {}, "http://127.0.0.1:5000"},
        BaseCase{"bareHostSlashes", {}, {"--relay-api", "http://127.0.0.1:8080//"}, "http://127.0.0.1:8080"},
        BaseCase{"plainHttpRemoteRefused", {{"ONDREL_API_BASE_URL", "http://relay.example.com"}}, {}, kProd},
        BaseCase{"plainHttpLoopbackRange", {{"ONDREL_API_BASE_URL", "http://127.8.9.10:5000"}}, {}, "http://127.8.9.10:5000"},
        BaseCase{"plainHttpIPv6Loopback", {{"ONDREL_API_BASE_URL", "http://[::1]:5000"}}, {}, "http://[::1]:5000"},
        BaseCase{"plainHttpLocalhost", {{"ONDREL_API_BASE_URL", "http://localhost:5000"}}, {}, "http://localhost:5000"},
        BaseCase{"plainHttpNameLikeLoopbackRefused", {{"ONDREL_API_BASE_URL", "http://127.attacker.example"}}, {}, kProd},
        BaseCase{"plainHttpNameEndingInLoopbackRefused", {{"ONDREL_API_BASE_URL", "http://127.0.0.1.nip.io"}}, {}, kProd}),
    [](const auto& info) { return std::string(info.param.name); });

class RelayTest : public ondrel::testing::MainLoopTest {
protected:
    // Members are built in the order declared, and makeClient() uses `dirs` and `relay`, so both
    // have to stand above `client`.
    ondrel::testing::ScopedTempDirs dirs;
    RelayStandIn relay;
    std::shared_ptr<RelayClient> client = makeClient(relay.url());

    // make() has already tried to restore before folderOverride is set, so a test that wants the
    // stored sign-in has to call restore() itself. Clients made here share one folder, which lets
    // a second one find what the first stored.
    std::shared_ptr<RelayClient> makeClient(const std::string& base) {
        auto c = RelayClient::make(*platform::net::Url::parse(base));
        c->folderOverride = dirs.root() / "auth";
        c->openBrowser = [this](const std::string& url) {
            opened.push_back(url);
            // Plays the browser: the app URL that comes back is queued on the main loop and kept
            // in callbacks(). It is not passed to handle(); the test does that when it is ready.
            relay.browse(url, [](std::optional<std::string> appURL) {
                if (!appURL) return;
                runtime::RunLoop::main().post([u = *appURL] { callbacks().push_back(u); });
            });
        };
        return c;
    }
    static std::vector<std::string>& callbacks() {
        static std::vector<std::string> c;
        return c;
    }
    void SetUp() override {
        callbacks().clear();
        setDebugLogPathOverride((dirs.tmp() / "debug.log").string());
    }
    void TearDown() override { setDebugLogPathOverride(std::nullopt); }

    void signInDirectly() {
        runTask(client->devLogin("ada@example.com"));
        ASSERT_TRUE(client->signedIn());
    }

    // Runs the task and hands back the RelayError it threw, so that tests can compare it whole.
    // Another type of exception passes through. A task that succeeds is recorded as a failure, and
    // the error returned then merely satisfies the return type.
    template <class T>
    RelayError relayFailure(runtime::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const RelayError& e) {
            return e;
        }
        ADD_FAILURE() << "no RelayError";
        return RelayError::server("none");
    }

    std::vector<std::string> opened;
};

struct ErrorCase {
    const char* name;
    int status;
    std::string body;
    RelayError expected;
};

class RelayErrorTest : public RelayTest, public ::testing::WithParamInterface<ErrorCase> {};

// The mapping sits in request(), so one authorised call is enough to test it. Signing in comes
// first, or the call would stop at notSignedIn without using the queued reply.
TEST_P(RelayErrorTest, MapsReplies) {
    signInDirectly();
    relay.enqueue("POST", "/api/desktop/notes", RelayReply::json(GetParam().status, GetParam().body));
    EXPECT_EQ(relayFailure(client->notesCompletion("s", "u", 10, false)), GetParam().expected);
}

// The rows pin the order of the checks and the joining of texts. Equal error and message appear
// once, different ones become "a: b", and the number 7 as an error counts as missing. The same
// reason gives transcriberNotEnabled with 429 but notSignedIn with 401. noNotes passes request()
// with status 200 and fails in notesCompletion().
INSTANTIATE_TEST_SUITE_P(
    Replies, RelayErrorTest,
    ::testing::Values(
        ErrorCase{"unavailableOnce", 503, R"({"error":"down","message":"down"})", RelayError::unavailable("down")},
        ErrorCase{"joined", 503, R"({"error":"a","message":"b"})", RelayError::unavailable("a: b")},
        ErrorCase{"unavailableEmpty", 503, "", RelayError::unavailable("翻译服务暂不可用")},
        ErrorCase{"serverEmpty", 500, "", RelayError::server("Relay request failed (500)")},
        ErrorCase{"messageOnly", 418, R"({"error":7,"message":"tea"})", RelayError::server("tea")},
        ErrorCase{"reasonBefore429", 429, R"({"reason":"transcriber_not_enabled"})", RelayError::transcriberNotEnabled()},
        ErrorCase{"unauthorizedFirst", 401, R"({"reason":"transcriber_not_enabled"})", RelayError::notSignedIn()},
        ErrorCase{"rateLimited", 429, "{}", RelayError::rateLimited()},
        ErrorCase{"noNotes", 200, R"({"note":"x"})", RelayError::server("Relay returned no notes.")}),
    [](const auto& info) { return std::string(info.param.name); });

// The first call is stopped in request(), the second by its own check, and the empty request list
// shows that neither reached the relay.
TEST_F(RelayTest, AuthedCallWithoutCredentialsSendsNothing) {
    EXPECT_EQ(relayFailure(client->translateCaption("hi", "zh-Hans", {})), RelayError::notSignedIn());
    EXPECT_EQ(relayFailure(client->createTranslationSession("zh-Hans", "en")), RelayError::notSignedIn());
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayTest, RequestsCarryAgentCredentialsAndBodyHeaders) {
    signInDirectly();
    // Four bodies with status 200 but no usable translation: the first three become an empty
    // object in request(), and the 7 is skipped as a non-string. Each therefore yields an empty
    // text rather than an error.
    for (std::string body : {"", "not json", "[1]", R"({"translation":7})"}) {
        relay.enqueue("POST", "/api/desktop/caption-translations", RelayReply::json(200, body));
        EXPECT_EQ(runTask(client->translateCaption("hi", "en", {{{"source", "a"}, {"translation", ""}}})), "");
    }
    auto posts = relay.requests("/api/desktop/caption-translations");
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[0].header("User-Agent"), "Ondrel/" + std::string(appVersion()) + " (macOS)");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].header("x-ondrel-user-id"), "user-1");
    EXPECT_EQ(posts[0].header("x-ondrel-device-secret"), "secret-1");
    EXPECT_EQ(json::parse(posts[0].body),
              json::parse(R"({"text":"hi","targetLanguage":"en","context":[{"source":"a","translation":""}]})"));
    // These requests come from devLogin(), which loads the account after storing the credentials.
    // Having no body, they carry no Content-Type.
    auto gets = relay.requests("/api/desktop/account");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets[0].query, "userId=user-1");
    EXPECT_EQ(gets[0].header("User-Agent"), "Ondrel/" + std::string(appVersion()) + " (macOS)");
    EXPECT_FALSE(gets[0].header("Content-Type"));
    EXPECT_TRUE(gets[0].body.empty());
}

TEST_F(RelayTest, BrowserSignInRoundTripStoresPrivateCredentials) {
    std::exception_ptr error;
    bool done = false;
    auto handle = runtime::spawn([&]() -> runtime::Task<void> {
        try {
            co_await client->signIn(180);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    runUntilIdle();
    EXPECT_TRUE(client->signingIn.peek());
    ASSERT_EQ(opened.size(), 1u);
    std::string prefix = relay.url("/device/start?state=");
    ASSERT_TRUE(opened[0].starts_with(prefix)) << opened[0];
    std::string state = opened[0].substr(prefix.size());
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return !callbacks().empty(); }));
    // Starts the exchange and returns at once. `done` turns true after the credentials are stored
    // and the account is loaded, so the checks below need no further waiting.
    EXPECT_TRUE(client->handle(callbacks()[0]));
    ASSERT_TRUE(ondrel::testing::runUntil([&] { return done; }));
    EXPECT_FALSE(error);
    EXPECT_FALSE(client->signingIn.peek());
    EXPECT_EQ(client->auth.peek(), (RelayClient::DeviceAuth{"user-1", "secret-1"}));
    ASSERT_TRUE(client->account.peek());
    EXPECT_EQ(client->account.peek()->name, "Ada");
    auto complete = relay.requests("/api/desktop/auth/device/complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(json::parse(complete[0].body), (json{{"token", "signin-token"}, {"state", state}}));
    EXPECT_FALSE(complete[0].header("x-ondrel-device-secret"));

    struct stat fileInfo {}, folderInfo {};
    ASSERT_EQ(stat(client->authFile().c_str(), &fileInfo), 0);
    ASSERT_EQ(stat(client->authFile().parent_path().c_str(), &folderInfo), 0);
    // The mask drops the file type bits and leaves the permissions, which here give access to the
    // owner alone.
    EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
    EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);
    auto stored = json::parse(*platform::storage::readFile(client->authFile()));
    EXPECT_EQ(stored, (json{{"userId", "user-1"}, {"deviceSecret", "secret-1"}, {"relayBaseUrl", relay.url()}}));
}

// One callback URL with the result handle() should give and the message signIn() should fail with.
// A row without a message expects the sign-in to go on waiting.
struct CallbackCase {
    const char* name;
    std::string url;  // "STATE" is replaced by the waiting state
    bool taken;
    std::optional<std::string> error;  // none: still waiting
};

class CallbackTest : public RelayTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackTest, Handles) {
    client->openBrowser = [this](const std::string& url) { opened.push_back(url); };
    std::optional<std::string> error;
    auto handle = runtime::spawn([&]() -> runtime::Task<void> {
        try {
            co_await client->signIn(180);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    runUntilIdle();
    // The 6 skips "state=", and the 5 below is the length of "STATE". The search minds case, so
    // "state=abc" in wrongState stays as written.
    std::string state = opened.at(0).substr(opened[0].find("state=") + 6);
    std::string url = GetParam().url;
    if (auto at = url.find("STATE"); at != std::string::npos) url.replace(at, 5, state);
    EXPECT_EQ(client->handle(url), GetParam().taken);
    runUntilIdle();
    EXPECT_EQ(error, GetParam().error);
    // None of the rows brings both a token and the right state to the right address, so no token
    // is exchanged.
    EXPECT_TRUE(relay.requests("/api/desktop/auth/device/complete").empty());
    // Ends the rows that still wait, so the coroutine can finish while `error` exists.
    client->cancelSignIn();
    runUntilIdle();
}

// wrongState also has its scheme in capitals: handle() compares schemes without regard to case, so
// the URL is claimed and then fails on its state. otherHost is claimed too but leaves the sign-in
// waiting.
INSTANTIATE_TEST_SUITE_P(
    Urls, CallbackTest,
    ::testing::Values(
        CallbackCase{"otherScheme", "https://auth/complete?token=t&state=STATE", false, std::nullopt},
        CallbackCase{"otherHost", "ondrel://open/complete?token=t&state=STATE", true, std::nullopt},
        CallbackCase{"noToken", "ondrel://auth/complete?state=STATE", true, "登录返回的信息不完整"},
        CallbackCase{"wrongState", "ONDREL://auth/complete?token=t&state=abc", true, "这次登录已过期，请再试一次"},
        CallbackCase{"noState", "ondrel://auth/complete?token=t", true, "这次登录已过期，请再试一次"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, SignInTimesOutIsReplacedAndCancelled) {
    client->openBrowser = [](const std::string&) {};
    std::vector<std::string> errors;
    // Adds one entry per attempt when it ends. Handlers are tried in order, so the cancellation
    // stands before the general one.
    auto attempt = [&]() -> runtime::Task<void> {
        try {
            co_await client->signIn(180);
            errors.push_back("ok");
        } catch (const CancellationError&) {
            errors.push_back("cancelled");
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    };
    auto first = runtime::spawn(attempt);
    runUntilIdle();
    auto second = runtime::spawn(attempt);
    runUntilIdle();
    EXPECT_EQ(errors, std::vector<std::string>{"已重新开始登录"});
    EXPECT_TRUE(client->signingIn.peek());  // the replacement still waits
    // The first attempt's timer was not cancelled either, but its state no longer matches, so the
    // timeout ends the second attempt alone.
    advance(180s);
    EXPECT_EQ(errors.back(), "登录超时，请再试一次");
    EXPECT_FALSE(client->signingIn.peek());
    client->cancelSignIn();  // nothing waits: no effect
    auto third = runtime::spawn(attempt);
    runUntilIdle();
    client->cancelSignIn();
    runUntilIdle();
    EXPECT_EQ(errors.back(), "cancelled");
    EXPECT_FALSE(client->signedIn());
}

TEST_F(RelayTest, CredentialsRestoreOnlyForTheSameServer) {
    signInDirectly();
    // Trailing slashes are dropped on both sides before the comparison, so this counts as the same
    // server.
    auto same = makeClient(relay.url() + "/");
    same->restore();
    EXPECT_EQ(same->auth.peek(), client->auth.peek());
    // Looks at the same file, as the folder is shared, but the stored relayBaseUrl differs and the
    // credentials are not taken.
    auto other = makeClient("https://elsewhere.example.com");
    other->restore();
    EXPECT_FALSE(other->signedIn());
    client->signOut();
    EXPECT_FALSE(platform::storage::fileExists(client->authFile()));
    client->signOut();  // no file: silent
    EXPECT_FALSE(client->account.peek());
}

TEST_F(RelayTest, CredentialsGoIntoAPrivateFolderOnly) {
    // The records made the folder first, with the ordinary mode.
    const auto folder = dirs.root() / "auth";
    ASSERT_FALSE(platform::storage::createFolder(folder / "Sessions"));
    ::chmod(folder.c_str(), 0755);
    signInDirectly();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Signing in narrowed the existing folder from 0755 to 0700 instead of refusing it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(platform::storage::fileExists(client->authFile()));

    // A folder of another user is refused both ways.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    // Gives the folder to another user and keeps its group, which is what -1 means to chown().
    // Where that is not permitted the test is skipped here, after the first half has been checked.
    if (::chown(folder.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    auto again = makeClient(relay.url());
    again->restore();
    EXPECT_FALSE(again->signedIn());
    (void)platform::storage::removeItem(client->authFile());
    // The file was removed just above, so its absence afterwards shows that persist() wrote
    // nothing. The login itself still goes through; the refusal ends up in the log.
    runTask(client->devLogin("ada@example.com"));
    EXPECT_FALSE(platform::storage::fileExists(client->authFile()));
    auto log = platform::storage::readFile(dirs.tmp() / "debug.log").value_or("");
    EXPECT_NE(log.find("relay: not reading the sign-in: owner " + folder.string()), std::string::npos) << log;
    EXPECT_NE(log.find("relay: cannot store the sign-in: owner " + folder.string()), std::string::npos) << log;
}

TEST_F(RelayTest, AccountRefreshSignsOutOn401AndKeepsStateOnOtherErrors) {
    signInDirectly();
    auto before = client->account.peek();
    relay.enqueue("GET", "/api/desktop/account", RelayReply::json(500, ""));
    runTask(client->refreshAccount());
    EXPECT_EQ(client->lastError.peek(), "Relay request failed (500)");
    EXPECT_EQ(client->account.peek(), before);
    EXPECT_TRUE(platform::storage::fileExists(client->authFile()));
    // An empty body with status 200 counts as success: it parses to an account with no fields set,
    // which replaces the old one and clears the error.
    relay.enqueue("GET", "/api/desktop/account", RelayReply::json(200, ""));
    runTask(client->refreshAccount());
    EXPECT_EQ(client->account.peek(), RelayClient::Account{});
    EXPECT_FALSE(client->lastError.peek());
    relay.enqueue("GET", "/api/desktop/account", RelayReply::json(401, ""));
    runTask(client->refreshAccount());
    EXPECT_FALSE(client->signedIn());
    EXPECT_FALSE(platform::storage::fileExists(client->authFile()));
}

TEST(RelayAccount, ParsesBothShapes) {
    // The top-level name wins over "inner", the numeric email gives way to the nested one, and the
    // http image is dropped.
    auto a = RelayClient::parseAccount(
        json::parse(R"({"name":"N","email":3,"account":{"email":"e@x","image":"http://img/a.png","name":"inner"}})"));
    EXPECT_EQ(a, (RelayClient::Account{"e@x", "N", std::nullopt}));
    auto b = RelayClient::parseAccount(json::parse(R"({"account":{"image":"https://img.example.com/a.png"}})"));
    EXPECT_EQ(b.image, "https://img.example.com/a.png");
}

TEST_F(RelayTest, TranslationSessionSendsItsBodyAndMapsErrors) {
    signInDirectly();
    relay.setLivePlan("ws://127.0.0.1:1/live", "up", "down");
    auto plan = runTask(client->createTranslationSession("zh-Hans", "en"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->remoteToUser.ephemeralToken, "down");
    EXPECT_EQ(plan->remoteToUser.targetLanguage, "zh-Hans");
    auto body = json::parse(relay.requests("/api/desktop/translation-sessions").at(0).body);
    // The counts pin the body to its five fields and `client` to its four, so a field added to the
    // request fails here.
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["provider"], "gemini-live");
    EXPECT_EQ(body["userLanguage"], "zh-Hans");
    EXPECT_EQ(body["remoteLanguage"], "en");
    EXPECT_EQ(body["client"].size(), 4u);
    EXPECT_EQ(body["client"]["deviceName"], "Ondrel");
    EXPECT_EQ(body["client"]["platform"], "macOS");

    // The relay's text "busy" is replaced by the general message, while the 429 below passes
    // through unchanged.
    relay.enqueue("POST", "/api/desktop/translation-sessions", RelayReply::json(500, R"({"error":"busy"})"));
    EXPECT_EQ(relayFailure(client->createTranslationSession("zh-Hans", "en")), RelayError::server("翻译连不上"));
    relay.enqueue("POST", "/api/desktop/translation-sessions", RelayReply::json(503, ""));
    EXPECT_EQ(relayFailure(client->createTranslationSession("zh-Hans", "en")), RelayError::unavailable("翻译服务暂不可用"));
    relay.enqueue("POST", "/api/desktop/translation-sessions", RelayReply::json(429, ""));
    EXPECT_EQ(relayFailure(client->createTranslationSession("zh-Hans", "en")), RelayError::rateLimited());
}

TEST(RelayPlan, ParsesLegsCaptionsAndRejectsIncompleteReplies) {
    // The second leg lacks targetLanguage and has text for expiresAt, so one reply covers both the
    // full form and the fallbacks.
    json good = json::parse(R"({"provider":"gemini-live","model":"m","wsUrl":"wss://live.example.com/ws",
        "sessions":{"userToRemote":{"ephemeralToken":"a","targetLanguageCode":"en","targetLanguage":"English","expiresAt":1500.5},
                    "remoteToUser":{"ephemeralToken":"b","targetLanguageCode":"zh-Hans","expiresAt":"soon"}}})");
    auto plan = RelayClient::parseTranslationPlan(good);
    EXPECT_FALSE(plan.captionModel);
    EXPECT_FALSE(plan.captionTranscriber);
    EXPECT_EQ(plan.userToRemote.targetLanguage, "English");
    // 1500.5 milliseconds are 1,500,500 microseconds, so the fraction has to survive the
    // conversion.
    EXPECT_EQ(plan.userToRemote.expiresAt->time_since_epoch(), std::chrono::microseconds(1500500));
    EXPECT_EQ(plan.remoteToUser.targetLanguage, "zh-Hans");
    EXPECT_FALSE(plan.remoteToUser.expiresAt);

    json captions = good;
    captions["captions"] = {{"model", "cap"}, {"transcriber", {{"provider", "zuzi"}, {"path", "/t"}}}};
    plan = RelayClient::parseTranslationPlan(captions);
    EXPECT_EQ(plan.captionModel, "cap");
    EXPECT_EQ(plan.captionTranscriber, (RelayClient::TranslationPlan::CaptionTranscriber{"zuzi", "zuzi", "/t", 8.0}));
    captions["captions"]["transcriber"]["path"] = "";
    EXPECT_FALSE(RelayClient::parseTranslationPlan(captions).captionTranscriber);
    // A broken part is dropped on its own: the numeric model goes while the transcriber beside it
    // stays. Further down, a transcriber without a provider is dropped as well.
    captions["captions"] = {{"model", 3},
                            {"transcriber", {{"provider", "zuzi"}, {"path", "/t"}, {"model", "asr-2"}, {"maxSegmentSeconds", 12.5}}}};
    plan = RelayClient::parseTranslationPlan(captions);
    EXPECT_FALSE(plan.captionModel);
    EXPECT_EQ(plan.captionTranscriber, (RelayClient::TranslationPlan::CaptionTranscriber{"zuzi", "asr-2", "/t", 12.5}));
    captions["captions"]["transcriber"] = {{"path", "/t"}, {"maxSegmentSeconds", "12"}};
    EXPECT_FALSE(RelayClient::parseTranslationPlan(captions).captionTranscriber);
    captions["captions"] = "cap";
    plan = RelayClient::parseTranslationPlan(captions);
    EXPECT_FALSE(plan.captionModel);
    EXPECT_FALSE(plan.captionTranscriber);

    auto incomplete = RelayError::server("Relay returned an incomplete translation session.");
    // Each copy of the good reply breaks one thing, so a failure points to that check. The wrong
    // provider gives unavailable, the others the incomplete error.
    json other = good;
    other["provider"] = "other";
    json noModel = good;
    noModel.erase("model");
    json noLeg = good;
    noLeg["sessions"].erase("remoteToUser");
    json noToken = good;
    noToken["sessions"]["userToRemote"].erase("ephemeralToken");
    std::pair<json, RelayError> failures[] = {{other, RelayError::unavailable("翻译服务暂不可用")},
                                              {noModel, incomplete}, {noLeg, incomplete}, {noToken, incomplete}};
    for (auto& [reply, expected] : failures) {
        try {
            RelayClient::parseTranslationPlan(reply);
            ADD_FAILURE() << reply.dump();
        } catch (const RelayError& e) {
            EXPECT_EQ(e, expected);
        }
    }
}

TEST_F(RelayTest, CaptionTranscriptionReadsTheReplyAndKeepsCredentialsAtHome) {
    signInDirectly();
    // A transcription is expected when "heard" is true and the original has visible text. Both
    // texts are trimmed, and a blank translation ends up unset.
    struct Case {
        std::string reply;
        std::optional<RelayClient::CaptionTranscription> expected;
    } cases[] = {
        {R"({"heard":false,"original":"x"})", std::nullopt},
        {R"({"original":"x"})", std::nullopt},
        {R"({"heard":true,"original":" \n "})", std::nullopt},
        {R"({"heard":true,"original":"  hi  ","translation":"  ","language":"en"})", {{"hi", std::nullopt, "en"}}},
        {R"({"heard":true,"original":"hi","translation":" 你好 "})", {{"hi", "你好", std::nullopt}}},
    };
    for (const auto& c : cases) {
        relay.enqueue("POST", "/relay/transcribe", RelayReply::json(200, c.reply));
        auto got = runTask(client->transcribeCaption({1, 2, 3}, "/relay/transcribe", "zh-Hans", std::nullopt));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
    }
    auto body = json::parse(relay.requests("/relay/transcribe").at(0).body);
    // The bytes 1, 2, 3 are "AQID" in base64. The exact match also shows that a missing hint is
    // left out of the body.
    EXPECT_EQ(body, (json{{"audio", "AQID"}, {"targetLanguage", "zh-Hans"}}));
    // The reason decides here, not the status: a 403 without it would be a plain server error.
    relay.enqueue("POST", "/relay/transcribe", RelayReply::json(403, R"({"reason":"transcriber_not_enabled"})"));
    EXPECT_EQ(relayFailure(client->transcribeCaption({1}, "/relay/transcribe", "zh-Hans", "en")),
              RelayError::transcriberNotEnabled());
    EXPECT_EQ(json::parse(relay.requests("/relay/transcribe").back().body)["languageHint"], "en");

    // The path names another server, so request() throws before the fetch; the unchanged count
    // shows that the test relay was not asked either.
    auto before = relay.requests().size();
    EXPECT_EQ(relayFailure(client->transcribeCaption({1}, "https://elsewhere.example.com/t", "en", "en")),
              RelayError::server("Bad relay path"));
    EXPECT_EQ(relay.requests().size(), before);
}

TEST_F(RelayTest, ReadinessTurnsEveryOutcomeIntoAMessage) {
    // Each row expects a pair, even for a failed request. The text "true" is not a boolean and
    // counts as not ready. The 503 with an empty body brings the default message of request(),
    // which readiness() puts after its own prefix.
    struct Case {
        RelayReply reply;
        std::pair<bool, std::string> expected;
    } cases[] = {
        {RelayReply::json(200, R"({"checks":{"geminiApiKey":true}})"), {true, "翻译服务正常"}},
        {RelayReply::json(200, R"({"checks":{"geminiApiKey":"true"}})"), {false, "翻译服务暂不可用"}},
        {RelayReply::json(200, R"({"checks":{}})"), {false, "翻译服务暂不可用"}},
        {RelayReply::json(503, ""), {false, "连不上 Ondrel：翻译服务暂不可用"}},
    };
    for (const auto& c : cases) {
        relay.enqueue("GET", "/api/relay/readiness", c.reply);
        EXPECT_EQ(runTask(client->readiness()), c.expected);
    }
}

}  // namespace
}  // namespace ondrel
