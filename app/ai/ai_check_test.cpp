/*
 * Pins down how a check changes as steps pass or fail, and the exact text it produces. Most cases
 * build an AICheck by hand, set the fields that matter and compare whole values, so a change to
 * any equality operator affects them as well. Texts are compared character by character, which
 * ties them to the localized strings and to number rounding. The last test looks at the step lists
 * that RivoZuvizo::simulated() prepares for each reason.
 */
#include "app/ai/ai_check.h"
#include "app/ai/rivo_zuvizo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ondrel {
namespace {

using nlohmann::json;
using StepID = AICheck::StepID;
using Reason = AICheck::Reason;
using State = AICheck::State;

// Builds a check as if the service had answered: the steps before the failed one are ok and those
// after it skipped. failing(key, ...) thus gives reach ok and text skipped.
AICheck failing(StepID step, Reason reason, std::optional<int> code = std::nullopt) {
    AICheck c;
    c.fail(step, reason, code, true);
    return c;
}

// Starts without a time, so the first expectation fails on at alone. Busy and skipped are then
// shown to be harmless, and a running step to be enough to withdraw the pass.
TEST(AICheck, PassedNeedsATimeAndNoFailedOrRunningStep) {
    AICheck c;
    EXPECT_FALSE(c.passed());
    c.at = platform::runtime::Date{};
    c.set(StepID::reach, State::ok());
    c.set(StepID::key, State::busy());
    c.set(StepID::text, State::skipped());
    EXPECT_TRUE(c.passed());
    c.set(StepID::text, State::running());
    EXPECT_FALSE(c.passed());
}

// Covers the effect on neighbouring steps and on the two reachability hints, which is where pass()
// and fail() differ from set().
TEST(AICheck, PassAndFailMarkSteps) {
    AICheck c;
    c.set(StepID::reach, State::running());
    c.set(StepID::text, State::skipped());
    c.proxy = AICheck::ProxyHint::systemOn();
    c.localNetworkDenied = true;
    // One call shows all three rules: running before the step becomes ok without a time, the step
    // itself gets 0.8, and skipped after it returns to untested.
    c.pass(StepID::key, 0.8);
    EXPECT_EQ(c.steps, (std::vector<AICheck::Step>{{StepID::reach, State::ok()}, {StepID::key, State::ok(0.8)},
                                                  {StepID::text, State::untested()}}));
    EXPECT_FALSE(c.proxy);
    EXPECT_FALSE(c.localNetworkDenied);

    c.proxy = AICheck::ProxyHint::none();
    // noModel means the service answered, so the proxy hint set just above must go.
    c.fail(StepID::text, Reason::noModel, 404, true);
    EXPECT_EQ(c[StepID::text], State::fail(Reason::noModel, 404));
    EXPECT_FALSE(c.proxy);

    AICheck u;
    u.proxy = AICheck::ProxyHint::appRunning(7890);
    u.localNetworkDenied = true;
    // Unreachable is the one reason that keeps both hints. reach is the first step, so the true
    // passed for reached has no earlier step to mark.
    u.fail(StepID::reach, Reason::unreachable, std::nullopt, true);
    EXPECT_EQ(u[StepID::key], State::skipped());
    EXPECT_EQ(u[StepID::text], State::skipped());
    EXPECT_TRUE(u.proxy);
    EXPECT_TRUE(u.localNetworkDenied);
}

TEST(AICheck, Classify) {
    using F = AIFailure;
    // One row per rule: the failure, the step under test and the expected verdict. The two 404
    // rows differ only in the step, and the 402 and timeout rows show blame moving to an earlier
    // step.
    struct Case {
        F failure;
        StepID at;
        std::optional<AICheck::Classified> expected;
    } cases[] = {
        {F::http(404), StepID::key, AICheck::Classified{StepID::key, Reason::serverError, 404}},
        {F::http(404), StepID::text, AICheck::Classified{StepID::text, Reason::noModel, 404}},
        {F::http(400), StepID::text, AICheck::Classified{StepID::text, Reason::noModel, 400}},
        {F::http(402), StepID::text, AICheck::Classified{StepID::key, Reason::noCredit, 402}},
        {F::http(500), StepID::text, AICheck::Classified{StepID::text, Reason::serverError, 500}},
        {F::of(F::Kind::invalidKey), StepID::text, AICheck::Classified{StepID::key, Reason::invalidKey, std::nullopt}},
        {F::of(F::Kind::rateLimited), StepID::key, AICheck::Classified{StepID::key, Reason::busy, std::nullopt}},
        {F::of(F::Kind::timeout), StepID::text, AICheck::Classified{StepID::reach, Reason::unreachable, std::nullopt}},
        {F::of(F::Kind::network), StepID::key, AICheck::Classified{StepID::reach, Reason::unreachable, std::nullopt}},
        {F::of(F::Kind::parse), StepID::text, std::nullopt},
        {F::of(F::Kind::noKey), StepID::text, std::nullopt},
        {F::of(F::Kind::hijacked), StepID::text, std::nullopt},
    };
    // The failure's name is added to the output, because the row itself is not identified when an
    // expectation fails.
    for (const auto& c : cases) EXPECT_EQ(AICheck::classify(c.failure, c.at), c.expected) << c.failure.name();
}

TEST(AICheck, KeyOwnersAndModelListsAndBalance) {
    // The blank and the newline around the key stand for a careless paste and must not hide the
    // prefix.
    EXPECT_EQ(AICheck::owner(" sk-or-v1-abc\n"), (AICheck::KeyOwner{AIProvider::Kind::openrouter, false}));
    EXPECT_EQ(AICheck::owner("sk-ai-v1-abc"), (AICheck::KeyOwner{AIProvider::Kind::zenmux, false}));
    EXPECT_EQ(AICheck::owner("sk-mg-v1-abc"), (AICheck::KeyOwner{AIProvider::Kind::zenmux, true}));
    // A key with none of the known prefixes has no owner, which is different from being invalid.
    EXPECT_FALSE(AICheck::owner("sk-proj-abc"));

    // An empty list and text that is not JSON both count as "no list known", not as an empty set.
    EXPECT_FALSE(AICheck::listedModels(R"({"data":[]})"));
    EXPECT_FALSE(AICheck::listedModels("nope"));
    // The object without an id is skipped and does not spoil the ids on either side of it.
    EXPECT_EQ(AICheck::listedModels(R"({"data":[{"id":"a"},{"name":"no id"},{"id":"b"}]})"),
              (std::set<std::string>{"a", "b"}));

    json key = json::parse(R"({"data":{"limit_remaining":3.0}})");
    json credits = json::parse(R"({"data":{"total_credits":10.0,"total_usage":8.5}})");
    // Has a total but no usage, so no account balance can be worked out and the key's limit of 3.0
    // stands alone.
    json partial = json::parse(R"({"data":{"total_credits":10.0}})");
    // 10.0 - 8.5 = 1.5 is below the limit of 3.0 and wins. All these numbers are exact in binary,
    // so plain equality is sound.
    EXPECT_EQ(AICheck::balanceFrom(&key, &credits), 1.5);
    EXPECT_EQ(AICheck::balanceFrom(&key, &partial), 3.0);
    EXPECT_EQ(AICheck::balanceFrom(nullptr, nullptr), std::nullopt);
    json noLimit = json::object();
    EXPECT_EQ(AICheck::balanceFrom(&noLimit, &credits), 1.5);
}

TEST(AICheck, Summary) {
    // A fresh check lists its three steps and none of the extras.
    EXPECT_EQ(AICheck().summary(), "reach=untested key=untested text=untested");
    AICheck c;
    // Passing the last step marks all three ok, but only text shows the time.
    c.pass(StepID::text, 1.4);
    c.translate = AICheck::Speed{1.2, false};
    c.hear = AICheck::Hearing::unreachable();
    EXPECT_EQ(c.summary(), "reach=ok key=ok text=ok(1.4s) translate=1.2s hear=unreachable");
    // This check sets each extra field so that their fixed order in the line is tested in one go.
    AICheck d = failing(StepID::reach, Reason::unreachable);
    d.proxy = AICheck::ProxyHint::appRunning(7890);
    d.localNetworkDenied = true;
    d.balance = 0.456;
    d.passive = true;
    // 3.25 is exact in binary and lies halfway between two results; the expected 3.2 relies on
    // printf rounding such ties to even.
    d.translate = AICheck::Speed{3.25, true};
    d.hear = AICheck::Hearing::ok(0.8123);
    EXPECT_EQ(d.summary(),
              "reach=fail(unreachable) key=skipped text=skipped proxy=appRunning(port: 7890) localNetwork=denied "
              "balance=0.46 passive translate=3.2s thinks hear=ok(seconds: 0.8123)");
    AICheck e = failing(StepID::key, Reason::noCredit, 402);
    e.hear = AICheck::Hearing::fail(415);
    EXPECT_EQ(e.summary(), "reach=ok key=fail(noCredit 402) text=skipped hear=fail(code: Optional(415))");
    // Searches for the fragment only, since the rest of the line was already compared above.
    e.hear = AICheck::Hearing::fail(std::nullopt);
    EXPECT_NE(e.summary().find("hear=fail(code: nil)"), std::string::npos);
}

TEST(AICheck, MessagesForEveryReason) {
    // The flag is set after fail(), which works because an unreachable failure does not touch it.
    AICheck denied = failing(StepID::reach, Reason::unreachable);
    denied.localNetworkDenied = true;
    // Each row pairs a check with its full sentence. The status 400 given with noJSON must not
    // show up in the text, while serverError appears once with a status and once without.
    const std::pair<AICheck, const char*> cases[] = {
        {denied, "Ondrel没有本地网络权限，连不上 host.example。"},
        {failing(StepID::reach, Reason::unreachable), "这台电脑访问不到 host.example。"},
        {failing(StepID::reach, Reason::badAddress), "地址要用 https；这台电脑和局域网里的服务可以用 http。"},
        {failing(StepID::key, Reason::invalidKey), "Svc 说这个 key 无效，可能没复制全，或已删除。"},
        {failing(StepID::key, Reason::mgmtKey), "这是 ZenMux 的管理 key，不能用来调用模型。请粘贴 sk-ai- 开头的 key。"},
        {failing(StepID::key, Reason::noCredit, 402), "Svc 账户余额不足。"},
        {failing(StepID::text, Reason::noModel, 404), "Svc 上找不到 m-1 这个模型。"},
        {failing(StepID::text, Reason::noJSON, 400), "这个服务不支持 JSON，纪要写不了；翻译照常。"},
        {failing(StepID::text, Reason::busy), "Svc 现在很忙，key 没问题。开会时会自动重试。"},
        {failing(StepID::text, Reason::serverError, 503), "Svc 暂时出错（HTTP 503），稍后再试。"},
        {failing(StepID::text, Reason::serverError), "Svc 暂时出错，稍后再试。"},
    };
    // The service, host and model arguments are all different, so a sentence that used the wrong
    // one would not match.
    for (const auto& [check, text] : cases) EXPECT_EQ(check.message("Svc", "host.example", "m-1"), text);
    // Here busy is a step state and not a failure, so the sentence comes from the branch for
    // checks without a failed step.
    AICheck busy;
    busy.pass(StepID::key, std::nullopt);
    busy.set(StepID::text, State::busy());
    EXPECT_EQ(busy.message("Svc", "h", "m"), "Svc 现在很忙，key 没问题。开会时会自动重试。");
    // Untested steps alone give the user no message.
    EXPECT_FALSE(AICheck().message("Svc", "h", "m"));
}

TEST(AICheck, SlowHearProxyAndBalanceLines) {
    AICheck c;
    // No speed was measured yet, so there is nothing to call slow; the 2.0 seconds that follow are
    // below the threshold of 3.0.
    EXPECT_FALSE(c.slowLine(false));
    c.translate = AICheck::Speed{2.0, false};
    EXPECT_FALSE(c.slowLine(false));
    // Columns are thinks, googleOff and the expected sentence, covering all four combinations.
    const std::tuple<bool, bool, const char*> slow[] = {
        {true, true, "这个模型先思考再回答，翻一句要 3.4 秒，超过 6 秒这句就不等它了。在服务端关掉思考，或换一个不思考的模型。"},
        {true, false, "这个模型先思考再回答，翻一句要 3.4 秒，超过 6 秒会改用 Google。在服务端关掉思考，或换一个不思考的模型。"},
        {false, true, "翻一句要 3.4 秒，超过 6 秒这句就不等它了。换一个更小的模型会快一些。"},
        {false, false, "翻一句要 3.4 秒，超过 6 秒会改用 Google。换一个更小的模型会快一些。"},
    };
    for (const auto& [thinks, googleOff, text] : slow) {
        // 3.44 is above 3.0, so the rows without thinking count as slow too, and it is printed as
        // 3.4.
        c.translate = AICheck::Speed{3.44, thinks};
        EXPECT_EQ(c.slowLine(googleOff), text);
    }

    c.hear = AICheck::Hearing::fail(415);
    EXPECT_EQ(c.hearLine("h.local", "whisper"), "whisper 没接受音频（HTTP 415），开会时先用本机识别。");
    c.hear = AICheck::Hearing::fail(std::nullopt);
    EXPECT_EQ(c.hearLine("h.local", "whisper"), "whisper 没接受音频，开会时先用本机识别。");
    c.hear = AICheck::Hearing::unreachable();
    EXPECT_EQ(c.hearLine("h.local", "w"), "这台电脑访问不到 h.local，开会时先用本机识别。");
    c.hear = AICheck::Hearing::localNetworkDenied();
    EXPECT_EQ(c.hearLine("h.local", "w"), "Ondrel没有本地网络权限，连不上 h.local，开会时先用本机识别。");
    // A successful hearing test needs no line, whatever time it took.
    c.hear = AICheck::Hearing::ok(0.3);
    EXPECT_FALSE(c.hearLine("h", "w"));

    AICheck u = failing(StepID::reach, Reason::unreachable);
    // The service is unreachable, but no proxy hint is recorded yet, so there is no advice.
    EXPECT_FALSE(u.proxyLine("Svc", "api.example.com"));
    u.proxy = AICheck::ProxyHint::none();
    EXPECT_EQ(u.proxyLine("Svc", "api.example.com"), "这台电脑没开代理。在国内通常要开代理才能用 Svc。");
    u.proxy = AICheck::ProxyHint::appRunning(7897);
    EXPECT_EQ(u.proxyLine("Svc", "api.example.com"), "代理软件在运行（端口 7897），但没开系统代理。在代理软件里打开“系统代理”。");
    u.proxy = AICheck::ProxyHint::systemOn();
    EXPECT_EQ(u.proxyLine("Svc", "api.example.com"), "开了代理也连不上：换一个节点，或检查代理软件是否放过 api.example.com。");
    // The hint is still set here; the private address alone suppresses it.
    EXPECT_FALSE(u.proxyLine("Svc", "192.168.1.4"));
    // The reverse case: a hint and a public host, but the failure is about the key, so proxy
    // advice would mislead.
    AICheck k = failing(StepID::key, Reason::invalidKey);
    k.proxy = AICheck::ProxyHint::none();
    EXPECT_FALSE(k.proxyLine("Svc", "api.example.com"));

    AICheck b;
    // An overdrawn account is shown as $0.00 and not as a negative amount.
    b.balance = -1.2;
    EXPECT_EQ(b.balanceLine("OpenRouter"), "OpenRouter 余额快用完了（还剩 $0.00）");
    // 0.5 is the first value without a warning, while 0.499 just below it warns even though it
    // rounds to $0.50.
    b.balance = 0.5;
    EXPECT_FALSE(b.balanceLine("OpenRouter"));
    b.balance = 0.499;
    EXPECT_EQ(b.balanceLine("OpenRouter"), "OpenRouter 余额快用完了（还剩 $0.50）");
}

TEST(AICheck, TitlesAndRawValues) {
    EXPECT_EQ(AICheck::title(StepID::reach, "api.example.com"), "连上 api.example.com");
    EXPECT_EQ(AICheck::title(StepID::key, "x"), "key 可以用");
    EXPECT_EQ(AICheck::title(StepID::text, "x"), "纪要和翻译");
    // Runs over the whole list, so a reason whose text repeats that of an earlier one is caught as
    // well.
    for (Reason r : AICheck::allReasons()) EXPECT_EQ(AICheck::reason(AICheck::rawValue(r)), r);
    // The lookup is case-sensitive: "busy" is known, "Busy" is not.
    EXPECT_FALSE(AICheck::reason("Busy"));
    EXPECT_EQ(AICheck::stepID("text"), StepID::text);
}

// Checks that a simulated reason gives the step pattern of a real check, since the interface reads
// only the steps.
TEST(AICheck, SimulatedResults) {
    auto s = [](Reason r) { return RivoZuvizo::simulated(r).steps; };
    using Steps = std::vector<AICheck::Step>;
    // reach stays untested, as after fail() with reached false: a management key is recognised by
    // its prefix without a request.
    EXPECT_EQ(s(Reason::mgmtKey), (Steps{{StepID::reach, State::untested()}, {StepID::key, State::fail(Reason::mgmtKey)},
                                         {StepID::text, State::skipped()}}));
    EXPECT_EQ(s(Reason::noCredit), (Steps{{StepID::reach, State::ok()}, {StepID::key, State::fail(Reason::noCredit, 402)},
                                          {StepID::text, State::skipped()}}));
    // Busy is simulated as a step state with the earlier steps ok, not as a failure, so
    // firstFailed() finds nothing.
    EXPECT_EQ(s(Reason::busy), (Steps{{StepID::reach, State::ok()}, {StepID::key, State::ok()}, {StepID::text, State::busy()}}));
    // Index 2 is the text step; the status is part of the comparison, because two fail states are
    // equal only if reason and code both match.
    EXPECT_EQ(s(Reason::serverError)[2].state, State::fail(Reason::serverError, 503));
    EXPECT_EQ(s(Reason::noJSON)[2].state, State::fail(Reason::noJSON, 404));
}

}  // namespace
}  // namespace ondrel
