/*
 * Runs the connection check against a scripted server on loopback and compares the published
 * steps, key state, log lines and recorded requests. A test picks a provider with useProvider(),
 * which moves its bases to that server and stores its key, then scripts replies and runs the
 * client with await() or drive(). Virtual time moves when a test advances it, or inside drive()
 * while no request is open, which keeps timed cases exact. Other tests cover requests that update
 * the check in passing, transcription, the model catalog, proxy hints and the local network probe.
 */
#include "app/ai/ai_probes.h"
#include "app/ai/ai_test_fixture.h"
#include "testing/support/closed_port.h"
#include "testing/support/proxy_stand_ins.h"
#include "testing/support/temp_dir_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ondrel {
namespace {

using nlohmann::json;
using testing::closedPort;
using testing::ScriptedReply;
using StepID = AICheck::StepID;
using Reason = AICheck::Reason;
using State = AICheck::State;
using Steps = std::vector<AICheck::Step>;
using KS = RivoZuvizo::KeyState;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

const char* okChat = R"({"choices":[{"message":{"content":"好"},"finish_reason":"stop"}]})";

class CheckTest : public testing::AIClientTest {
protected:
    Steps steps() const { return client->aiCheck.peek().steps; }
    size_t count(const std::string& path) const {
        auto all = server.requests();
        return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.path == path; });
    }
    // rfind(prefix, 0) == 0 is a starts-with test. Lines from other sources, such as "local
    // network: ...", are left out, so counts here concern the AI client alone.
    std::vector<std::string> checkLines() const {
        std::vector<std::string> out;
        for (const auto& l : logLines())
            if (l.rfind("ai ", 0) == 0 || l.rfind("ai:", 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(CheckTest, NoKeyPublishesAFreshCheckAndLogsNothing) {
    AIKey::cache("dora", std::nullopt);
    // A leftover result is planted first: a check that stopped early without publishing would
    // leave it in place and fail the comparison below.
    client->aiCheck.set(RivoZuvizo::simulated(Reason::busy));
    await(client->check());
    EXPECT_EQ(client->aiCheck.peek(), AICheck());
    EXPECT_TRUE(client->keyState.peek().is(KS::Kind::none));
    EXPECT_TRUE(checkLines().empty());
}

// One chat request limited to a single token answers all three steps: a reply proves that the
// service is reached, the key accepted and the model working. No model list is fetched.
TEST_F(CheckTest, DoraTinyRequestPassesEveryStep) {
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, okChat));
    await(client->check());
    const auto& c = client->aiCheck.peek();
    EXPECT_TRUE(c.passed());
    EXPECT_EQ(c[StepID::reach], State::ok());
    EXPECT_EQ(c[StepID::key], State::ok());
    EXPECT_TRUE(c[StepID::text].seconds.has_value());
    // Both sides are parsed, so the order of fields in the body does not matter.
    EXPECT_EQ(json::parse(server.lastRequest()->body),
              json::parse(R"({"model":"Dora-3.0-tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":1,"thinking":{"type":"disabled"}})"));
    EXPECT_EQ(count("/v1/models"), 0u);
    EXPECT_TRUE(client->keyState.peek().is(KS::Kind::ok));
    auto lines = checkLines();
    ASSERT_FALSE(lines.empty());
    // The line goes on with a measured time, so only its beginning is compared.
    EXPECT_EQ(lines.back().rfind("ai dora: check \u2192 reach=ok key=ok text=ok(", 0), 0u);
}

// The key is recognised by its text alone. Nothing is sent, which is why reach stays untested, not
// failed, and the text step is skipped.
TEST_F(CheckTest, ManagementKeyFailsTheKeyStepWithoutARequest) {
    AIKey::cache("dora", "sk-mg-v1-abc");
    await(client->check());
    EXPECT_EQ(steps(), (Steps{{StepID::reach, State::untested()}, {StepID::key, State::fail(Reason::mgmtKey)},
                              {StepID::text, State::skipped()}}));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(client->keyState.peek().is(KS::Kind::invalid));
}

TEST_F(CheckTest, OpenRouterKeyCreditsAndModelList) {
    useProvider(AIProvider::Kind::openrouter, "sk-or-v1-x");
    // Any answer, even a 402, proves the service is reachable, so reach passes while key fails.
    // The text step is then skipped and the model list is not requested.
    server.enqueue("GET", "/v1/key", ScriptedReply::json(402, "{}"));
    await(client->check());
    EXPECT_EQ(steps(), (Steps{{StepID::reach, State::ok()}, {StepID::key, State::fail(Reason::noCredit, 402)},
                              {StepID::text, State::skipped()}}));
    EXPECT_EQ(count("/v1/models"), 0u);

    server.enqueue("GET", "/v1/key", ScriptedReply::json(200, R"({"data":{"limit_remaining":0.25}})"));
    // The credits request fails on purpose: the balance must then come from limit_remaining in the
    // key reply, 0.25, and the check must still pass.
    server.enqueue("GET", "/v1/credits", ScriptedReply::json(500, "{}"));
    server.enqueue("GET", "/v1/models",
                   ScriptedReply::json(200, R"({"data":[{"id":"inclusionai/dora-3.1-flash"},{"id":"other/model","output_modalities":["text"]}]})"));
    await(client->check());
    const auto& c = client->aiCheck.peek();
    EXPECT_FALSE(c.firstFailed());
    EXPECT_EQ(c.balance, 0.25);
    EXPECT_EQ(c[StepID::text], State::ok());
    // Recommended models lead, including one this reply does not contain; "other/model" follows
    // from the reply.
    EXPECT_EQ(client->catalog.peek(),
              (std::vector<std::string>{"inclusionai/dora-3.1-flash", "qwen/qwen3.8-flash", "other/model"}));
    EXPECT_EQ(c.balanceLine(client->serviceName()), "OpenRouter 余额快用完了（还剩 $0.25）");
}

TEST_F(CheckTest, OpenAIModelListWithoutTheModelFailsTheTextStep) {
    useProvider(AIProvider::Kind::openai, "sk-x");
    // Neither of the two lists contains the configured model, so the text step fails whichever of
    // them it reads.
    server.enqueue("GET", "/v1/models", ScriptedReply::json(200, R"({"data":[{"id":"k"}]})"));
    server.enqueue("GET", "/v1/models", ScriptedReply::json(200, R"({"data":[{"id":"a"},{"id":"b"}]})"));
    await(client->check());
    EXPECT_EQ(client->aiCheck.peek()[StepID::text], State::fail(Reason::noModel));
    EXPECT_EQ(client->keyState.peek(), KS::unreachable("OpenAI 上找不到 gpt-5.4-nano 这个模型。"));
}

// The service translates plain requests but answers 400 to JSON mode. The text step fails with
// that status, yet the translation result is kept, and its think tag marks the model as one that
// thinks. Hearing is not tried after the failure.
TEST_F(CheckTest, CustomServiceTranslationJsonAndHearing) {
    useProvider(AIProvider::Kind::custom, std::nullopt);
    config.hearModel = "whisper-local";
    config.hearBase = config.base;
    server.setHandler([](const testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
        if (r.path != "/v1/chat/completions") return std::nullopt;
        // JSON mode is told apart by the response_format field, since both kinds of request use
        // the same path.
        if (json::parse(r.body).contains("response_format")) return ScriptedReply::json(400, "{}");
        return ScriptedReply::json(200, R"({"choices":[{"message":{"content":"<think>hm</think>周五发布"},"finish_reason":"stop"}]})");
    });
    await(client->check());
    const auto& c = client->aiCheck.peek();
    EXPECT_EQ(c[StepID::text], State::fail(Reason::noJSON, 400));
    ASSERT_TRUE(c.translate);
    EXPECT_TRUE(c.translate->thinks);
    EXPECT_FALSE(c.hear);
    EXPECT_EQ(count("/v1/audio/transcriptions"), 0u);
    // The plain translation must be the first request sent; the JSON-mode one follows it.
    auto first = json::parse(server.requests().front().body);
    EXPECT_EQ(first["messages"][0]["content"],
              "Translate the text into Simplified Chinese. Reply with the translation only.\n\n"
              "We will ship the new version on Friday after the design review.");
    EXPECT_EQ(first["max_tokens"], 120);

    // Accepting JSON mode, the hearing test transcribes one second of silence.
    server.setHandler(nullptr);
    server.enqueue("GET", "/v1/models", ScriptedReply::json(200, R"({"data":[{"id":"local-model"}]})"));
    await(client->check());
    const auto& d = client->aiCheck.peek();
    EXPECT_FALSE(d.firstFailed());
    ASSERT_TRUE(d.hear);
    EXPECT_EQ(d.hear->kind, AICheck::Hearing::Kind::ok);
    auto upload = server.requests();
    // The first half made no transcription request, so the one found here belongs to the second
    // check.
    auto it = std::find_if(upload.begin(), upload.end(), [](const auto& r) { return r.path == "/v1/audio/transcriptions"; });
    ASSERT_NE(it, upload.end());
    ASSERT_TRUE(it->part("file"));
    // 44 bytes of WAV header plus 32000 bytes of samples.
    EXPECT_EQ(it->part("file")->body.size(), 44u + 32000u);
}

TEST_F(CheckTest, UnreachableLoopbackServiceAsksTheProxyHint) {
    useProvider(AIProvider::Kind::custom, std::nullopt);
    // Nothing listens on this port, so the connection is refused and the reach step fails.
    config.base = Url::parse("http://127.0.0.1:" + std::to_string(closedPort()) + "/v1/");
    int probes = 0;
    client->localNetworkProbe = [&](Url) -> rt::Task<bool> {
        probes++;
        co_return true;
    };
    // A fixed answer keeps the result independent of any proxy running on the test machine.
    client->proxyHint = []() -> rt::Task<AICheck::ProxyHint> { co_return AICheck::ProxyHint::appRunning(7890); };
    await(client->check());
    const auto& c = client->aiCheck.peek();
    EXPECT_EQ(c[StepID::reach], State::fail(Reason::unreachable));
    EXPECT_EQ(probes, 0);  // this machine needs no local-network permission
    EXPECT_FALSE(c.localNetworkDenied);
    EXPECT_EQ(c.proxy, AICheck::ProxyHint::appRunning(7890));
    EXPECT_EQ(client->keyState.peek(), KS::unreachable("这台电脑访问不到 127.0.0.1。"));

    // The network coming back starts one new check; a passed check starts none.
    client->networkChanged();
    // The log is read before the loop runs again, so networkChanged() must write its line during
    // the call itself.
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ai: network changed while unreachable, checking again"), lines.end());
    // Runs the new check to its end, because the probe above refers to a local variable of this
    // test.
    drive([&] { return !client->aiCheck.peek().anyRunning(); });
}

// The reply is valid JSON with status 200 but has no fields to read. The check must turn that into
// a server error and not leave a step running.
TEST_F(CheckTest, UnattributedFailureStillFinishesTheCheck) {
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, "[1,2]"));  // JSON, not an object
    await(client->check());
    EXPECT_FALSE(client->aiCheck.peek().anyRunning());
    EXPECT_EQ(client->aiCheck.peek()[StepID::text], State::fail(Reason::serverError));
    EXPECT_EQ(client->keyState.peek(), KS::unreachable("Dora 暂时出错，稍后再试。"));
}

TEST_F(CheckTest, OlderCheckFinishingLateIsDropped) {
    ScriptedReply slow = ScriptedReply::json(500, "{}");
    // The body is held back 150 ms, which leaves time for the second check to start and finish
    // first.
    slow.chunks = {{150ms, "{}"}};
    server.enqueue("POST", "/v1/chat/completions", slow);
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, okChat));
    auto first = rt::spawn(client->check());
    // The second check starts only after the first request has arrived. Replies are handed out in
    // the order queued, so this is what gives the slow 500 to the older check.
    ASSERT_TRUE(drive([&] { return server.requestCount() == 1; }));
    auto second = rt::spawn(client->check());
    ASSERT_TRUE(drive([&] { return first.isDone() && second.isDone(); }));
    // The late 500 must not overwrite the newer, passed result.
    EXPECT_TRUE(client->aiCheck.peek().passed());
    auto lines = checkLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ai dora: an older check finished late, dropped"), lines.end());
}

// An ordinary request updates the check without one being started. A 429 shows that the service
// was reached and the key accepted, so only the text step changes, to busy.
TEST_F(CheckTest, PassiveCheckFollowsRealRequests) {
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(429, "{}"));
    RivoZuvizo::ChatRequest r;
    r.priority = RivoZuvizo::Priority::translate;
    await(client->chat(r));
    const auto& c = client->aiCheck.peek();
    EXPECT_TRUE(c.passive);
    EXPECT_EQ(c.steps, (Steps{{StepID::reach, State::ok()}, {StepID::key, State::ok()}, {StepID::text, State::busy()}}));

    // An audio request's model error says nothing about the text model.
    mainLoop.advance(31s);
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(404, "{}"));
    r.audio = std::string("RIFF");
    auto before = client->aiCheck.peek();
    await(client->chat(r));
    // The whole value is compared, time included: a 404 to a request with audio must leave no
    // trace.
    EXPECT_EQ(client->aiCheck.peek(), before);

    // The same passive success twice: the second only refreshes the time and logs nothing.
    r.audio.reset();
    // This first success changes the text step from busy and may log. The line count is taken
    // after it, so the repeat below must add nothing.
    await(client->chat(r));
    size_t logged = checkLines().size();
    auto firstAt = client->aiCheck.peek().at;
    // Moves the clock so that the second time stamp can be told from the first.
    mainLoop.advance(2s);
    await(client->chat(r));
    EXPECT_EQ(checkLines().size(), logged);
    EXPECT_GT(client->aiCheck.peek().at, firstAt);
}

// Covers the two events that repeat a check by themselves: returning to the app and a network
// change. Each may act only on the failure it could have cured.
TEST_F(CheckTest, LocalNetworkPermissionRecheckRunsOnce) {
    client->simulateCheck = Reason::unreachable;
    client->simulateLocalNetwork = true;
    useProvider(AIProvider::Kind::custom, std::nullopt);
    config.base = Url::parse("http://192.168.50.2:8080/v1/");  // text only: the simulation sends nothing
    await(client->check());
    EXPECT_TRUE(client->aiCheck.peek().needsLocalNetwork());
    EXPECT_EQ(server.requestCount(), 0u);
    client->recheckLocalNetwork();
    // The repeated check must end before the simulated failure is swapped below, or it could pick
    // up the new one.
    drive([&] { return !client->aiCheck.peek().anyRunning(); });
    auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ai: back while the local network was denied, checking again"), 1);

    // A missing model is neither an unreachable service nor a denied local network. Neither event
    // may start a check, so the log counts stay at 1 and 0.
    client->simulateCheck = Reason::noModel;
    await(client->check());
    client->recheckLocalNetwork();
    client->networkChanged();
    lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ai: back while the local network was denied, checking again"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ai: network changed while unreachable, checking again"), 0);
}

// The wait is 800 ms from the last call. The second call comes at 300 ms; at 1099 ms the key state
// is still unchecked, and the check starts at 1100 ms. Had the second call not restarted the wait,
// the check would have begun at 800 ms.
TEST_F(CheckTest, QuickReconfiguresOfACustomServiceRunOneCheck) {
    useProvider(AIProvider::Kind::custom, std::nullopt);
    // Matches "Translate." with its full stop. The plain translation prompt begins "Translate the
    // text" and does not match, so one check adds one to the count.
    auto translations = [&] {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path == "/v1/chat/completions" && r.body.find("Translate.") != std::string::npos) n++;
        return n;
    };
    client->reconfigure();
    mainLoop.advance(300ms);
    client->reconfigure();
    mainLoop.advance(799ms);
    EXPECT_TRUE(client->keyState.peek().is(KS::Kind::unchecked));
    mainLoop.advance(1ms);
    ASSERT_TRUE(drive([&] { return client->aiCheck.peek().at.has_value(); }));
    EXPECT_EQ(translations(), 1u);

    AIKey::cache("dora", std::nullopt);
    useProvider(AIProvider::Kind::dora, std::nullopt);
    // Planted so that the test can see the catalog being emptied when the new provider has no key.
    client->catalog.set({"x"});
    client->reconfigure();
    mainLoop.advance(2s);
    EXPECT_TRUE(client->keyState.peek().is(KS::Kind::none));
    EXPECT_TRUE(client->catalog.peek().empty());
    EXPECT_EQ(client->aiCheck.peek(), AICheck());
}

TEST_F(CheckTest, TranscriptionRepliesAndRecords) {
    useProvider(AIProvider::Kind::custom, std::nullopt);
    config.hearModel = "whisper-local";
    config.hearBase = config.base;
    server.enqueue("POST", "/v1/audio/transcriptions", ScriptedReply::json(200, R"({"text":"  hello world \n","language":"english"})"));
    // The region is cut from the language tag, so "pt-BR" is sent as "pt", and the returned text
    // is trimmed.
    auto ok = await(client->transcribe("RIFFDATA", std::string("pt-BR"), 12));
    ASSERT_TRUE(ok && ok->ok());
    EXPECT_EQ(ok->value().text, "hello world");
    EXPECT_EQ(ok->value().language, "english");
    ASSERT_EQ(calls.size(), 1u);
    // Counts the reply text before trimming: 2 spaces, 11 characters of "hello world", a space and
    // a line break make 15.
    EXPECT_EQ(calls[0].chars, 15);
    EXPECT_EQ(calls[0].role, "heard-them");
    auto upload = *server.lastRequest();
    EXPECT_EQ(upload.part("model")->body, "whisper-local");
    EXPECT_EQ(upload.part("temperature")->body, "0");
    EXPECT_EQ(upload.part("language")->body, "pt");
    EXPECT_EQ(upload.part("file")->body, "RIFFDATA");
    EXPECT_EQ(upload.part("file")->filename, "audio.wav");
    std::string type1 = *upload.header("Content-Type");
    EXPECT_EQ(type1.rfind("multipart/form-data; boundary=ondrel-", 0), 0u);
    // The boundary named in the header must be the one that separates the parts in the body.
    EXPECT_NE(upload.body.find(type1.substr(type1.find('=') + 1)), std::string::npos);

    // A reply without a text field and one that is not JSON both count as "parse", while an
    // unexpected status keeps its number. The 429 has to come last, because it pauses the client
    // and the pause is measured after the loop.
    struct Case {
        ScriptedReply reply;
        std::string outcome;
    } cases[] = {
        {ScriptedReply::json(200, R"({"language":"english"})"), "parse"},
        {ScriptedReply::text(200, "hello"), "parse"},
        {ScriptedReply::json(415, "{}"), "http415"},
        {ScriptedReply::json(429, "{}").withHeader("Retry-After", "5"), "rateLimited"},
    };
    for (auto& c : cases) {
        calls.clear();
        server.enqueue("POST", "/v1/audio/transcriptions", c.reply);
        auto r = await(client->transcribe("RIFF", std::nullopt, 12));
        ASSERT_TRUE(r && !r->ok());
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].outcome, c.outcome);
        // With no language given the field is left out, not sent empty.
        EXPECT_FALSE(server.lastRequest()->part("language"));
    }
    auto pause = std::chrono::duration<double>(*client->pausedUntil() - mainLoop.clock().now()).count();
    // Retry-After of 5 seconds plus the fixture's fixed jitter of 0.25 gives 5.25.
    EXPECT_NEAR(pause, 5.25, 0.2);
    EXPECT_NE(*server.lastRequest()->header("Content-Type"), type1);  // a new boundary per upload
}

// A failed fetch leaves the earlier catalog in place, and dora sends no catalog request at all.
TEST_F(CheckTest, CatalogFetchKeepsTheLastGoodList) {
    useProvider(AIProvider::Kind::openrouter, "k");
    server.enqueue("GET", "/v1/models", ScriptedReply::json(200, R"({"data":[{"id":"b/x"},{"id":"a/y"}]})"));
    await(client->fetchCatalog());
    auto list = client->catalog.peek();
    EXPECT_EQ(list, (std::vector<std::string>{"inclusionai/dora-3.1-flash", "qwen/qwen3.8-flash", "a/y", "b/x"}));
    // Holds only what the service itself returned, without the recommended models that the catalog
    // puts in front.
    EXPECT_EQ(client->listed(), (std::set<std::string>{"a/y", "b/x"}));
    server.enqueue("GET", "/v1/models", ScriptedReply::json(500, "{}"));
    await(client->fetchCatalog());
    EXPECT_EQ(client->catalog.peek(), list);
    useProvider(AIProvider::Kind::dora, "k");
    size_t before = server.requestCount();
    await(client->fetchCatalog());
    EXPECT_EQ(server.requestCount(), before);
}

// The desktop's proxy mode gives the hint, whatever a PAC file answers for the service's own address.
struct DesktopProxyCase {
    // Becomes part of the test name, where GoogleTest allows only letters, digits and underscores.
    const char* name;
    std::string keyfile;  // "{pac}" stands for the address of a PAC file that proxies only openrouter.ai
    bool systemOn;
};

class DesktopProxyHintTest : public CheckTest, public ::testing::WithParamInterface<DesktopProxyCase> {};

TEST_P(DesktopProxyHintTest, FollowsTheDesktopsProxyMode) {
    // The child process starts the test binary afresh instead of continuing from a fork, which
    // would copy a process that already has threads. Each case thus reads the desktop settings in
    // a new process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the result to the parent: 0 for the expected hint, 1 for a different
    // one and 2 when no hint arrived.
    auto check = [&]() -> int {
        testing::ScopedTempDirs dirs;
        testing::PacServer pac(testing::pacSending("openrouter.ai", "127.0.0.1:" + std::to_string(closedPort())));
        std::string keyfile = GetParam().keyfile;
        // The address is known only once the PAC server runs, so it is put into the settings text
        // here; 5 is the length of "{pac}".
        if (auto at = keyfile.find("{pac}"); at != std::string::npos) keyfile.replace(at, 5, pac.url());
        testing::useGnomeProxySettings(dirs.configHome(), keyfile);
        // The desktop's answer, not the lookup's limit; nor does the child end while libproxy is still loading.
        timeStands = true;
        auto hint = await(ProxyProbe::hint(Url::parse("https://api.service.example/v1/")));
        if (!hint) return 2;
        return (*hint == AICheck::ProxyHint::systemOn()) == GetParam().systemOn ? 0 : 1;
    };
    EXPECT_EXIT(std::exit(check()), ::testing::ExitedWithCode(0), "");
}

// Automatic mode counts as a system proxy even without a PAC address. In manual mode a SOCKS proxy
// counts, but an HTTP proxy alone does not.
INSTANTIATE_TEST_SUITE_P(
    Proxies, DesktopProxyHintTest,
    ::testing::Values(
        DesktopProxyCase{"PacFile", "[system/proxy]\nmode='auto'\nautoconfig-url='{pac}'\n", true},
        DesktopProxyCase{"Wpad", "[system/proxy]\nmode='auto'\n", true},
        DesktopProxyCase{"SocksOnly", "[system/proxy]\nmode='manual'\n\n[system/proxy/socks]\nhost='127.0.0.1'\nport=1081\n",
                         true},
        DesktopProxyCase{"HttpOnly", "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n",
                         false},
        DesktopProxyCase{"Off", "[system/proxy]\nmode='none'\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckTest, ProxyHintAndLocalNetworkProbe) {
    int closed = closedPort();
    // A closed port is passed over and the open one is reported; the scripted server plays the
    // part of the proxy application.
    EXPECT_EQ(*await(ProxyProbe::hint({closed, server.port()}, false)), AICheck::ProxyHint::appRunning(server.port()));
    EXPECT_EQ(*await(ProxyProbe::hint({closed}, false)), AICheck::ProxyHint::none());
    // The system setting wins even though a listed port is open.
    EXPECT_EQ(*await(ProxyProbe::hint({server.port()}, true)), AICheck::ProxyHint::systemOn());
    EXPECT_EQ(ProxyProbe::ports(), (std::vector<int>{7890, 7897, 1080}));

    auto url = *Url::parse(server.url("/v1/"));
    // A reachable address must not be reported as denied, and the log line has to carry host, port
    // and verdict.
    EXPECT_FALSE(*await(LocalNetworkProbe::denied(url)));
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "local network: 127.0.0.1:" + std::to_string(server.port()) + " denied=false (ready)"),
              lines.end());

    // The region is dropped, so "en-US" leads to the "en" page. Chinese and an empty language list
    // both get the page without a language part.
    EXPECT_EQ(ProxyProbe::helpURL({"en-US"}), "https://ondrel.app/en/start/#proxy");
    EXPECT_EQ(ProxyProbe::helpURL({"ko"}), "https://ondrel.app/ko/start/#proxy");
    EXPECT_EQ(ProxyProbe::helpURL({"zh-Hans"}), "https://ondrel.app/start/#proxy");
    EXPECT_EQ(ProxyProbe::helpURL({}), "https://ondrel.app/start/#proxy");
}

}  // namespace
}  // namespace ondrel
