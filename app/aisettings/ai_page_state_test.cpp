/*
 * Checks the wording, colours and buttons that the AI settings page derives from a provider, a
 * stored key, a key state and the latest connection check. Small builders make a check or a
 * filled-in page. Each test then changes the few fields it is about and compares the derived
 * strings, mostly through tables of cases. Expected texts are spelled out in full, so a change of
 * wording in the page state has to be made here too. The later groups cover the free functions for
 * key hints, actions, top-up links and model grouping.
 */
#include <gtest/gtest.h>

#include "app/aisettings/ai_page_state.h"
#include "app/live/palette.h"

namespace ondrel {
namespace {

using Color = platform::ui::Color;
using State = AICheck::State;
using StepID = AICheck::StepID;
using Reason = AICheck::Reason;
using KeyState = RivoZuvizo::KeyState;
using KK = KeyState::Kind;
using namespace std::chrono_literals;

// The order reach, key, text matters, because tests below change steps by index: steps[1] is the
// key step and steps[2] the text step. The date stays unset.
AICheck checkOf(State reach, State key, State text) {
    AICheck c;
    c.steps = {{StepID::reach, reach}, {StepID::key, key}, {StepID::text, text}};
    return c;
}
// The seconds go on the text step alone, so passing nullopt gives a passed check in which no step
// was handed a time. The fixed date, 1000 s after a default Date, lets tests dereference at and
// compute relative times without reading the clock.
AICheck passedCheck(std::optional<double> seconds = 0.8) {
    AICheck c = checkOf(State::ok(), State::ok(), State::ok(seconds));
    c.at = platform::runtime::Date{} + 1000s;
    return c;
}
// Goes through fail() on a fresh check instead of setting the steps by hand, so the tests see the
// states fail() itself leaves. The last argument is false for a reach failure and true for a key
// or text failure.
AICheck failedAt(StepID step, Reason reason) {
    AICheck c;
    c.fail(step, reason, std::nullopt, step != StepID::reach);
    c.at = platform::runtime::Date{} + 1000s;
    return c;
}

// A page with a working key unless the caller says otherwise. Passing nullopt means no key and
// gives the none state, while an empty string still counts as a value and gives ok. The provider
// is stored both on the page and in its config, so a test that swaps it later has to set both.
AIPageState page(const AIProvider& provider = AIProvider::dora(), std::optional<std::string> key = "sk-stored-key-0123456789") {
    AIPageState s;
    s.provider = provider;
    s.config.provider = provider;
    // A provider without a model list still needs some model id, hence the placeholder.
    s.config.textModel = provider.textModels.empty() ? "local-model" : provider.textModels.front().id;
    s.key = std::move(key);
    // Reads s.key and not the parameter, which was moved from on the line above.
    s.keyState = s.key ? KeyState::ok(1.25) : KeyState::of(KK::none);
    s.serviceName = provider.name;
    // A provider may have no base address; the host is then empty.
    s.serviceHost = provider.base ? provider.base->host() : "";
    return s;
}

// The second row shows the fallback for the time: the check has no seconds, so the 1.25 of the key
// state is used and prints as 1.2 with one decimal. The "failed as busy" row takes its title from
// the key state as well, and a running step wins over an earlier failed one.
TEST(AIPageStatus, TitleColourAndDetail) {
    // A detail of nullopt means the page shows no detail line at all, which differs from an empty
    // one.
    struct Case {
        const char* what;
        AICheck check;
        KeyState keyState;
        bool custom;
        std::string title;
        Color color;
        std::optional<std::string> detail;
    } cases[] = {
        {"passed", passedCheck(), KeyState::ok(1.25), false, "已连接", Palette::ok, "Dora-3.1-flash · 响应约 0.8 秒"},
        {"passed without timings", passedCheck(std::nullopt), KeyState::ok(1.25), false, "已连接", Palette::ok,
         "Dora-3.1-flash · 响应约 1.2 秒"},
        {"reach failed", failedAt(StepID::reach, Reason::unreachable), KeyState::unreachable("x"), false, "暂时连不上",
         Palette::error, std::nullopt},
        {"key failed", failedAt(StepID::key, Reason::invalidKey), KeyState::of(KK::invalid), false, "这个 key 用不了",
         Palette::error, std::nullopt},
        {"text failed", failedAt(StepID::text, Reason::noModel), KeyState::of(KK::unchecked), false, "模型用不了",
         Palette::accent, std::nullopt},
        {"failed as busy takes the key state", failedAt(StepID::text, Reason::busy), KeyState::of(KK::checking), false,
         "正在检查…", Palette::accent, std::nullopt},
        {"running beats a failure", checkOf(State::fail(Reason::unreachable), State::running(), State::untested()),
         KeyState::of(KK::checking), false, "正在检查…", Palette::accent, std::nullopt},
        {"busy step warns", checkOf(State::ok(), State::ok(), State::busy()), KeyState::ok(2), false, "已连接",
         Palette::warn, "Dora 现在很忙"},
        {"busy and failed colours by key state", checkOf(State::ok(), State::busy(), State::fail(Reason::noModel)),
         KeyState::ok(2), false, "模型用不了", Palette::ok, "Dora 现在很忙"},
        {"no key", AICheck{}, KeyState::of(KK::none), false, "还没填 API key", unknownGrey(),
         "填入 Dora key 后才能识别语音、出字幕和纪要"},
        {"no key, custom", AICheck{}, KeyState::of(KK::none), true, "还没填好", unknownGrey(),
         "填入 Dora key 后才能识别语音、出字幕和纪要"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The page keeps its stored key in every row, even the two "no key" ones, so their titles
        // come from the key state set below and not from the key string.
        AIPageState s = page(c.custom ? AIProvider::custom() : AIProvider::dora());
        s.check = c.check;
        s.keyState = c.keyState;
        EXPECT_EQ(s.statusTitle(), c.title);
        EXPECT_EQ(s.statusColor(), c.color);
        EXPECT_EQ(s.statusDetail(), c.detail);
    }
    // The same reach failure as in the table, but a denied local network permission replaces the
    // general "暂时连不上" title.
    AIPageState denied = page();
    denied.check = failedAt(StepID::reach, Reason::unreachable);
    denied.check.localNetworkDenied = true;
    EXPECT_EQ(denied.statusTitle(), "没有本地网络权限");
}

// Walks one check through the sources of the summary: a passive check gives its age, an active one
// the time of its last timed step, and without either there is no text.
TEST(AIPageStatus, PassiveSummaryIsTheRelativeTimeWhateverTheSeconds) {
    AICheck c = passedCheck(0.8);
    c.passive = true;
    // The text step still carries 0.8 seconds here, yet the passive flag makes the age win: three
    // minutes after at reads as 3分钟前.
    EXPECT_EQ(AICheckSummary::text(c, *c.at + 3min), "3分钟前 开会时用过");
    c.passive = false;
    // With the text step untested, the summary has to go back to the key step, whose 0.3 is then
    // shown.
    c.steps[2].state = State::untested();
    c.steps[1].state = State::ok(0.3);
    EXPECT_EQ(AICheckSummary::text(c, *c.at), "响应约 0.3 秒") << "the last timed step";
    // A busy step has no time to offer and reach was given none, so nothing is left to show.
    c.steps[1].state = State::busy();
    EXPECT_EQ(AICheckSummary::text(c, *c.at), std::nullopt);
    // A missing date suppresses the summary even though the text step has its 0.8 seconds.
    AICheck undated = passedCheck();
    undated.at.reset();
    EXPECT_EQ(AICheckSummary::text(undated, {}), std::nullopt);
}

// The step list is hidden while there is nothing to act on. An untested text step does not count
// as trouble, since a check can pass without it.
TEST(AIPageStatus, StepsShowWhileRunningFailedOrBusy) {
    AIPageState s = page();
    EXPECT_FALSE(s.showSteps()) << "no check yet";
    s.check = passedCheck();
    s.check.steps[2].state = State::untested();
    EXPECT_FALSE(s.showSteps()) << "passed with the text step untested";
    // Only the text step changes here while reach and key stay ok, so one step in any of these
    // states is enough to open the list.
    for (State st : {State::running(), State::busy(), State::fail(Reason::noJSON)}) {
        s.check.steps[2].state = st;
        EXPECT_TRUE(s.showSteps());
    }
}

// From nine characters on, the first three and the last four stay readable, with the same run of
// dots for 9 characters as for 20, so the mask does not give away the length. At eight characters
// those seven would leave a single one hidden, so a fixed text is shown instead.
TEST(AIPageKey, MaskShowsSevenCharactersFromNine) {
    EXPECT_EQ(maskedKey("ab-12345"), "sk-…") << "8 characters: the fixed prefix, whatever the key";
    EXPECT_EQ(maskedKey("ab-123456"), "ab-••••••••••••3456") << "9 characters";
    EXPECT_EQ(maskedKey("sk-1234567890abcdefg"), "sk-••••••••••••defg");
    EXPECT_EQ(maskedKey(""), "sk-…");
}

// A key is recognised by its prefix. The keys are built from the AICheck constants, so the test
// follows them if a prefix changes.
TEST(AIPageKey, HintsForKeysOfAnotherProvider) {
    const std::string router = std::string(AICheck::openRouterKeyPrefix) + "v1-abc";
    const std::string zen = std::string(AICheck::zenMuxKeyPrefix) + "abc";
    const std::string mgmt = std::string(AICheck::zenMuxManagementKeyPrefix) + "abc";
    // The hint carries the provider to switch to and the typed key itself. On the page of the
    // provider the key belongs to, as in the next line, there is no hint.
    EXPECT_EQ(keyHintFor(router, AIProvider::Kind::dora), (KeyHint{"这是 OpenRouter 的 key。", AIProvider::Kind::openrouter, router}));
    EXPECT_EQ(keyHintFor(router, AIProvider::Kind::openrouter), std::nullopt);
    EXPECT_EQ(keyHintFor(zen, AIProvider::Kind::zenmux), std::nullopt);
    EXPECT_EQ(keyHintFor(zen, AIProvider::Kind::custom)->service, AIProvider::Kind::zenmux);
    // A management key works as a model key nowhere, so it gets a hint on every provider page,
    // ZenMux included. There is no service to switch to and the key is not passed on; the text has
    // to name the prefix of the kind of key that is needed.
    for (auto kind : AIProvider::allKinds()) {
        // Stops the test before the dereferences below if a kind gives no hint.
        auto hint = keyHintFor(mgmt, kind);
        ASSERT_TRUE(hint);
        EXPECT_EQ(hint->service, std::nullopt);
        EXPECT_EQ(hint->key, "");
        EXPECT_NE(hint->text.find(AICheck::zenMuxKeyPrefix), std::string::npos);
    }
    EXPECT_EQ(keyHintFor("sk-anything", AIProvider::Kind::openai), std::nullopt);
}

// For a custom service the placeholder depends on the typed host: a private address says that the
// key may be left blank, a public one asks for a key. The last line shows that a built-in provider
// ignores the typed host, even localhost.
TEST(AIPageKey, Placeholders) {
    EXPECT_EQ(page(AIProvider::openrouter()).keyPlaceholder(""), "sk-or-…");
    EXPECT_EQ(page(AIProvider::custom()).keyPlaceholder("192.168.1.5:8000"), "本机和局域网服务可不填");
    EXPECT_EQ(page(AIProvider::custom()).keyPlaceholder("api.example.com"), "sk-…");
    EXPECT_EQ(page(AIProvider::openai()).keyPlaceholder("localhost"), "sk-…");
}

// Compares whole rows, so the order of the five uses, the tag, its style and the note are all
// fixed. A missing model takes out both minutes and translation, missing JSON support takes out
// minutes alone, and a busy service turns the minutes row to a warning while the rest goes on.
// Hearing and the user's own voice are tied to Dora, so the OpenAI case points to a switch.
TEST(AIPageUsage, FiveRowsOverKeyAndCheck) {
    using T = AIPageState::TagStyle;
    using Row = AIPageState::UsageRow;
    // speaks is an input here and is not worked out from the check. The unreachable case leaves it
    // true and still expects the local voice, so a failed connection outranks it.
    struct Case {
        const char* what;
        AIProvider provider;
        bool key;
        AICheck check;
        bool speaks;
        std::vector<Row> rows;
    } cases[] = {
        {"no key", AIProvider::dora(), false, AICheck{}, false,
         {{"实时纪要", "需要 key", T::off, "填好 key 后可用"},
          {"翻译", "需要 key", T::off, "填好 key 后可用"},
          {"同传声音", "本机", T::off, "没有 key 时用本机声音"},
          {"你自己的声音", "需要 key", T::off, "填好 key 后可用"},
          {"语音识别", "需要 key", T::off, "填好 key 后可用"}}},
        {"working", AIProvider::dora(), true, passedCheck(), true,
         {{"实时纪要", "用 Dora", T::ok, "会中每分钟更新"},
          {"翻译", "用 Dora", T::ok, "随语音识别一步翻出；不行时换 Google"},
          {"同传声音", "用 Dora", T::ok, "Zuzi 的声音"},
          {"你自己的声音", "用 Dora", T::ok, "录一段，让对方听到你的音色"},
          {"语音识别", "用 Dora", T::ok, "识别和翻译一步完成"}}},
        {"unreachable", AIProvider::dora(), true, failedAt(StepID::reach, Reason::unreachable), true,
         {{"实时纪要", "暂不可用", T::off, "连上 Dora 后可用"},
          {"翻译", "暂不可用", T::off, "连上 Dora 后可用"},
          {"同传声音", "本机", T::off, "先用本机声音"},
          {"你自己的声音", "暂不可用", T::off, "连上 Dora 后可用"},
          {"语音识别", "暂不可用", T::off, "连上 Dora 后可用"}}},
        {"no model", AIProvider::dora(), true, failedAt(StepID::text, Reason::noModel), true,
         {{"实时纪要", "暂不可用", T::off, "换一个模型后可用"},
          {"翻译", "暂不可用", T::off, "换一个模型后可用"},
          {"同传声音", "用 Dora", T::ok, "Zuzi 的声音"},
          {"你自己的声音", "用 Dora", T::ok, "录一段，让对方听到你的音色"},
          {"语音识别", "用 Dora", T::ok, "识别和翻译一步完成"}}},
        {"no JSON on OpenAI", AIProvider::openai(), true, failedAt(StepID::text, Reason::noJSON), false,
         {{"实时纪要", "暂不可用", T::off, "这个服务不支持 JSON"},
          {"翻译", "用 OpenAI", T::ok, "随语音识别一步翻出；不行时换 Google"},
          {"同传声音", "本机", T::off, "OpenAI 暂不能出声音，用本机声音"},
          {"你自己的声音", "只有 Dora", T::accent, "换用 Dora 才有"},
          {"语音识别", "只有 Dora", T::accent, "换用 Dora 才有"}}},
        {"busy", AIProvider::dora(), true, checkOf(State::ok(), State::ok(), State::busy()), true,
         {{"实时纪要", "很忙", T::warn, "会自动重试，纪要可能晚一点"},
          {"翻译", "用 Dora", T::ok, "随语音识别一步翻出；不行时换 Google"},
          {"同传声音", "用 Dora", T::ok, "Zuzi 的声音"},
          {"你自己的声音", "用 Dora", T::ok, "录一段，让对方听到你的音色"},
          {"语音识别", "用 Dora", T::ok, "识别和翻译一步完成"}}},
        {"bad key", AIProvider::dora(), true, failedAt(StepID::key, Reason::invalidKey), false,
         {{"实时纪要", "暂不可用", T::off, "换好 key 后可用"},
          {"翻译", "暂不可用", T::off, "换好 key 后可用"},
          {"同传声音", "本机", T::off, "先用本机声音"},
          {"你自己的声音", "暂不可用", T::off, "换好 key 后可用"},
          {"语音识别", "暂不可用", T::off, "换好 key 后可用"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With a key present the key state is ok, even in the "bad key" case. The advice to change
        // the key in that case therefore comes from the failed check.
        AIPageState s = page(c.provider, c.key ? std::optional<std::string>("sk-k") : std::nullopt);
        s.check = c.check;
        s.speaks = c.speaks;
        EXPECT_EQ(s.usage(), c.rows);
    }
}

// The steps build on one page, so their order matters. The note starts as the model id, gives way
// to the result of the last speech, then to the missing voice model, and at last to the unusable
// key.
TEST(AIPageUsage, VoiceNoteFollowsTheLastSpeech) {
    AIPageState s = page(AIProvider::openrouter());
    s.speaks = true;
    s.config.voiceModel = "google/gemini-3.8-flash-tts";
    EXPECT_EQ(s.voiceNote(false), "google/gemini-3.8-flash-tts");
    s.lastVoice = RivoZuvizo::LastVoice{false, {}};
    EXPECT_EQ(s.voiceNote(false), "上次同传没出声，用了本机声音");
    s.lastVoice = RivoZuvizo::LastVoice{true, {}};
    EXPECT_EQ(s.voiceNote(false), "上次同传时正常");
    // config.voiceModel is still filled and lastVoice still reports success, so the note that no
    // voice model is set follows from speaks and the custom provider.
    s.speaks = false;
    s.provider = s.config.provider = AIProvider::custom();
    EXPECT_EQ(s.voiceNote(false), "没填声音模型，用本机声音");
    // An unusable key outranks the missing model and is worded like having no key.
    s.keyState = KeyState::of(KK::invalid);
    EXPECT_EQ(s.voiceNote(false), "没有 key 时用本机声音");
}

// Hosted providers share one footnote; for a custom service it depends on where the addresses
// point and on which data is sent there.
TEST(AIPageFootnote, CustomHostsAndSentences) {
    AIPageState s = page(AIProvider::custom());
    EXPECT_EQ(page(AIProvider::zenmux()).footnote(), page().footnote());
    // A private address means no usage fees, and with text as the sole use the note can say that
    // hearing stays on this machine.
    s.config.base = AIProvider::customBase("192.168.1.5:8000/v1");
    EXPECT_EQ(s.footnote(), "跑在你自己的机器上，不按量计费。发出去的只有文字，语音识别留在本机。");
    s.customOnly = true;
    s.config.voiceModel = "tts";
    // Same host as the text service but another port, 9000 against 8000. The sentence names the
    // host once and leaves out the ports.
    s.config.voiceBase = AIProvider::customBase("192.168.1.5:9000");
    EXPECT_EQ(s.footnote(), "跑在你自己的机器上，不按量计费。会议的语音和文字只发给 192.168.1.5，不经过 Google 等外部服务。");
    // Two different hosts can't be named as one, so the text falls back to "你填的地址".
    s.config.voiceBase = AIProvider::customBase("192.168.1.6");
    EXPECT_EQ(s.customHosts(), "你填的地址");
    // A public host changes the cost sentence, and with a hearing model and address set the note
    // has to say that meeting audio leaves the machine.
    s.config.base = AIProvider::customBase("api.example.com");
    s.customOnly = false;
    s.config.hearModel = "asr";
    s.config.hearBase = s.config.base;
    EXPECT_EQ(s.footnote(), "费用以这个服务为准。会议的声音会发给你的服务识别。");
}

// The list depends on the reason first; host, provider, model and the recheck flag then add or
// drop entries. Problems that are solved in the page's own fields, such as a bad address or no
// JSON, offer nothing even with recheck on.
TEST(AIPageActions, ListOverReasonDenialHostSiteAndModel) {
    using K = CheckAction::Kind;
    AIProvider noSite = AIProvider::custom();
    // Clearing the model list leaves nothing to recommend; with recheck off as well, the expected
    // list is empty.
    AIProvider noModels = AIProvider::openai();
    noModels.textModels.clear();
    struct Case {
        const char* what;
        AICheck check;
        AIProvider provider;
        std::string host;
        std::string model;
        // Whether the caller wants a recheck button inside the step. It is not a guarantee: the
        // bad key cases have it on and expect no recheck entry.
        bool recheck;
        std::vector<K> kinds;
    } cases[] = {
        {"denied", [] { auto c = failedAt(StepID::reach, Reason::unreachable); c.localNetworkDenied = true; return c; }(),
         AIProvider::custom(), "192.168.1.5", "m", true, {K::openSettings, K::recheck}},
        {"near host", failedAt(StepID::reach, Reason::unreachable), AIProvider::custom(), "192.168.1.5", "m", false, {}},
        {"near host, recheck", failedAt(StepID::reach, Reason::unreachable), AIProvider::custom(), "localhost", "m", true,
         {K::recheck}},
        {"far host", failedAt(StepID::reach, Reason::unreachable), AIProvider::dora(), "api.dora.example", "m", false,
         {K::proxyHelp}},
        {"bad address", failedAt(StepID::reach, Reason::badAddress), AIProvider::custom(), "x", "m", true, {}},
        {"no JSON", failedAt(StepID::text, Reason::noJSON), AIProvider::custom(), "x", "m", true, {}},
        {"busy", failedAt(StepID::text, Reason::busy), AIProvider::dora(), "x", "m", true, {}},
        {"bad key", failedAt(StepID::key, Reason::invalidKey), AIProvider::dora(), "x", "m", true, {K::changeKey, K::openSite}},
        {"bad key, no site", failedAt(StepID::key, Reason::mgmtKey), noSite, "x", "m", true, {K::changeKey}},
        {"no credit", failedAt(StepID::key, Reason::noCredit), AIProvider::zenmux(), "x", "m", true, {K::topUp, K::recheck}},
        {"no credit, no site", failedAt(StepID::key, Reason::noCredit), noSite, "x", "m", true, {K::topUp, K::recheck}},
        {"no model", failedAt(StepID::text, Reason::noModel), AIProvider::dora(), "x", "Dora-3.0-flash", true, {K::recommended}},
        {"no model, already recommended", failedAt(StepID::text, Reason::noModel), AIProvider::dora(), "x", "Dora-3.1-flash",
         true, {K::recheck}},
        {"no model, none recommended", failedAt(StepID::text, Reason::noModel), noModels, "x", "m", false, {}},
        {"server error", failedAt(StepID::text, Reason::serverError), AIProvider::dora(), "x", "m", true, {K::recheck}},
        {"passed", passedCheck(), AIProvider::dora(), "x", "m", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<K> kinds;
        // Keeps the order of the actions, which counts because the step view passes a flag that is
        // true for the first button alone.
        for (const auto& a : checkActions(c.check, c.provider, c.host, c.model, c.recheck)) kinds.push_back(a.kind);
        EXPECT_EQ(kinds, c.kinds);
    }
    // changeKey comes first for a bad key, so the site button sits at index 1.
    auto titles = checkActions(failedAt(StepID::key, Reason::invalidKey), AIProvider::openai(), "x", "m", false);
    EXPECT_EQ(titles[1].title, "打开 OpenAI");
    // The configured model "other" differs from the recommended one, so a switch is offered. With
    // Dora-3.1-flash already set, the table above expects a plain recheck instead.
    auto rec = checkActions(failedAt(StepID::text, Reason::noModel), AIProvider::dora(), "x", "other", false);
    EXPECT_EQ(rec[0].title, "换成推荐的 Dora-3.1-flash");
    // Three sources for the link: a dedicated credits page, the provider's own site, and a fixed
    // address when there is neither.
    EXPECT_EQ(topUpURL(AIProvider::openrouter()), "https://openrouter.ai/settings/credits");
    EXPECT_EQ(topUpURL(AIProvider::zenmux()), AIProvider::zenmux().site->absoluteString());
    EXPECT_EQ(topUpURL(AIProvider::custom()), "https://openrouter.ai/") << "no key page: a fixed home page";
}

// The strip speaks up for failures that the user has to settle, and stays quiet for an
// unreachable, busy or failing server, which may recover without a change of settings. Without a
// finished setup even a bad key gives no text.
TEST(AIServiceStrip, BlockingTextByReason) {
    struct Case {
        AICheck check;
        bool setUp;
        std::optional<std::string> text;
    } cases[] = {
        {failedAt(StepID::reach, Reason::badAddress), true, "AI 服务的设置要改一下"},
        {failedAt(StepID::text, Reason::noJSON), true, "AI 服务的设置要改一下"},
        {failedAt(StepID::key, Reason::invalidKey), true, "Dora 的 key 用不了"},
        {failedAt(StepID::key, Reason::mgmtKey), true, "Dora 的 key 用不了"},
        {failedAt(StepID::key, Reason::noCredit), true, "Dora 账户余额不足。"},
        {failedAt(StepID::text, Reason::noModel), true, "Dora 上找不到 m1 这个模型。"},
        {failedAt(StepID::reach, Reason::unreachable), true, std::nullopt},
        {failedAt(StepID::text, Reason::busy), true, std::nullopt},
        {failedAt(StepID::text, Reason::serverError), true, std::nullopt},
        {failedAt(StepID::key, Reason::invalidKey), false, std::nullopt},
        {passedCheck(), true, std::nullopt},
    };
    // The service name and the model id are passed in, and m1 shows up in the text for a missing
    // model alone.
    for (const auto& c : cases) EXPECT_EQ(AIServiceStrip::blocking(c.check, c.setUp, "Dora", "m1"), c.text);
}

// One page goes through its states in sequence: not set up, failed, running, passed, slow and
// busy. The dot, the trailing text and the facts have to agree at each stop.
TEST(AIPageCustom, TextDotTrailingFactsAndOnlyRow) {
    AIPageState s = page(AIProvider::custom(), std::nullopt);
    s.check = failedAt(StepID::reach, Reason::unreachable);
    EXPECT_EQ(s.customTextDot(), unknownGrey()) << "not set up";
    EXPECT_EQ(s.textTrailing(), std::nullopt);
    // An empty string is a value where nullopt is not. This one change moves the page from not set
    // up to set up, so the reach failure that was there all along now shows.
    s.key = "";
    EXPECT_EQ(s.customTextDot(), Palette::error) << "a nearby server counts as set up without a key";
    EXPECT_EQ(s.textTrailing(), "暂时连不上");
    EXPECT_EQ(s.textTrailingColor(), Palette::error);
    // With customOnly on there is no Google fallback, so the detail has to say what an unreachable
    // server means for new subtitles.
    s.customOnly = true;
    EXPECT_EQ(s.onlyDetail(), "现在连不上：新字幕暂时只有原文");
    s.check = checkOf(State::running(), State::untested(), State::untested());
    EXPECT_EQ(s.customTextDot(), Palette::accent);
    EXPECT_EQ(s.textTrailing(), "正在检查…");
    EXPECT_EQ(s.onlyDetail(), "不用 Google 翻译；说话时要等整句说完才出译文");
    s.check = passedCheck();
    EXPECT_EQ(s.customTextDot(), Palette::ok);
    EXPECT_EQ(s.textFacts(), "能写纪要");
    // The check still passes, but 3.4 seconds for a sentence turns the dot to a warning. The false
    // in the second field adds "不思考" to the facts.
    s.check.translate = AICheck::Speed{3.4, false};
    EXPECT_EQ(s.customTextDot(), Palette::warn) << "slow";
    EXPECT_EQ(s.textTrailing(), "翻一句 3.4 秒");
    EXPECT_EQ(s.textTrailingColor(), Palette::warn);
    EXPECT_EQ(s.textFacts(), "能写纪要 · 不思考");
    // Replaces the whole check, so the slow translation speed is gone and the warning now comes
    // from the busy step.
    s.check = checkOf(State::ok(), State::ok(), State::busy());
    EXPECT_EQ(s.customTextDot(), Palette::warn);
    EXPECT_EQ(AIPageState().customTextDot(), unknownGrey());
}

// Two separate judgements on the typed address. A problem is plain http to a public host or a host
// with a space in it. The note about the local network permission is for private addresses, IPv6
// ones included, but not for loopback, which does not leave the machine.
TEST(AIPageCustom, AddressNotes) {
    AIPageState s = page(AIProvider::custom());
    struct Case {
        std::string typed;
        bool problem;
        // No row has both flags set: an address with a problem gets no note about the local
        // network.
        bool note;
    } cases[] = {
        {"", false, false},
        {"192.168.1.5:8000/v1", false, true},
        {"http://10.0.0.2/v1", false, true},
        {"api.example.com/v1", false, false},
        {"http://api.example.com/v1", true, false},
        {"http://localhost:11434/v1", false, false},
        {"http://127.0.0.1:8000", false, false},
        {"[fd00::1]:8000", false, true},
        {"my server/v1", true, false},
        {std::string(5000, 'a'), false, false},
    };
    for (const auto& c : cases) {
        // Shortens the trace, since one row is 5000 characters long.
        SCOPED_TRACE(c.typed.substr(0, 40));
        EXPECT_EQ(AIPageState::addressProblem(c.typed).has_value(), c.problem);
        EXPECT_EQ(s.localNetworkNote(c.typed).has_value(), c.note);
    }
    // Once the denial is known, the advance note goes away, although this host got it in the table
    // above.
    s.check = failedAt(StepID::reach, Reason::unreachable);
    s.check.localNetworkDenied = true;
    EXPECT_FALSE(s.localNetworkNote("192.168.1.5:8000"));
}

TEST(AIPageCustom, TextHostFollowsTheTypedAddress) {
    AIPageState s = page(AIProvider::custom());
    s.config.base = AIProvider::customBase("192.168.1.5:8000/v1");
    EXPECT_EQ(s.textHost("10.0.0.9:1234"), "10.0.0.9");
    EXPECT_EQ(s.textHost("http://public.example.com"), "192.168.1.5") << "unusable typed address";
    // The detail reads the model from the saved values under the provider's key. page() fills
    // config.textModel either way, yet clearing the values is enough to bring back the prompt to
    // fill in address and model.
    s.values.aiModels["custom"] = "qwen3:14b";
    EXPECT_EQ(s.textDetail(""), "192.168.1.5 · qwen3:14b");
    s.values.aiModels.clear();
    EXPECT_EQ(s.textDetail(""), "填上地址和模型");
}

// Crosses an empty or filled voice model with three histories: no speech yet, last one heard, last
// one silent. Without a model the dot stays grey whatever the history, because the local voice is
// in use.
TEST(AIPageCustom, VoiceHeader) {
    AIPageState s = page(AIProvider::custom());
    s.config.base = AIProvider::customBase("192.168.1.5:8000/v1");
    struct Case {
        std::string model;
        std::optional<bool> lastOK;
        std::string detail;
        Color dot;
        std::optional<std::string> trailing;
        Color trailingColor;
    } cases[] = {
        {"", std::nullopt, "没填，用本机声音", unknownGrey(), "本机", Palette::tertiary},
        {"", true, "没填，用本机声音", unknownGrey(), "本机", Palette::tertiary},
        {"", false, "没填，用本机声音", unknownGrey(), "本机", Palette::error},
        {"qwen3-tts", std::nullopt, "192.168.1.5 · qwen3-tts", unknownGrey(), std::nullopt, Palette::tertiary},
        {"qwen3-tts", true, "192.168.1.5 · qwen3-tts", Palette::ok, "上次正常", Palette::tertiary},
        {"qwen3-tts", false, "192.168.1.5 · qwen3-tts", Palette::error, "上次没出声", Palette::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + (c.lastOK ? (*c.lastOK ? " ok" : " failed") : " none"));
        // The page is shared by all rows, so both the model and the last result are set anew each
        // time.
        s.values.aiVoiceModels = {{"custom", c.model}};
        s.lastVoice = c.lastOK ? std::optional<RivoZuvizo::LastVoice>({*c.lastOK, {}}) : std::nullopt;
        auto h = s.voiceHeader("");
        EXPECT_EQ(h.detail, c.detail);
        EXPECT_EQ(h.dot, c.dot);
        EXPECT_EQ(h.trailing, c.trailing);
        // The colour has no meaning without a trailing text, so it is compared only when there is
        // one.
        if (h.trailing) {
            EXPECT_EQ(h.trailingColor, c.trailingColor);
        }
    }
    s.values.aiVoiceModels = {{"custom", "qwen3-tts"}};
    s.values.aiCustomVoice = "vivian";
    // A separate voice address replaces the text host in the detail, and a chosen voice name is
    // added as a third part.
    s.config.voiceBase = AIProvider::customBase("10.1.1.1:9000");
    EXPECT_EQ(s.voiceHeader("").detail, "10.1.1.1 · qwen3-tts · vivian");
}

// Hearing has its own switch, address and model. While the switch is off, the local recogniser is
// used and a failed hearing check has no effect on the dot.
TEST(AIPageCustom, HearingDotDetailAndResult) {
    AIPageState s = page(AIProvider::custom());
    s.config.base = AIProvider::customBase("192.168.1.5:8000/v1");
    s.check.hear = AICheck::Hearing::fail(500);
    EXPECT_EQ(s.hearDot(), Palette::ok) << "this Mac recognises";
    EXPECT_EQ(s.hearDetail(""), "更快，不花钱，声音不出这台电脑");
    // The same failed result now counts, and the detail has to name the host that meeting audio
    // goes to.
    s.values.aiCustomRecognize = true;
    EXPECT_EQ(s.hearDot(), Palette::error);
    EXPECT_EQ(s.hearDetail(""), "会议的声音会发到 192.168.1.5；连不上时用本机");
    s.values.aiCustomHearBase = "http://public.example.com";
    EXPECT_EQ(s.hearHost(""), "192.168.1.5") << "an address that is not acceptable names the text host";
    s.values.aiCustomHearBase = "10.0.0.7:9000";
    EXPECT_EQ(s.hearHost(""), "10.0.0.7");

    // The missing model is reported ahead of the failure that is still stored in the check, since
    // without a model the service is not used for hearing.
    EXPECT_EQ(s.hearResult("")->text, "填上模型才会用它识别。");
    EXPECT_EQ(s.hearResult("")->color, Palette::warn);
    s.values.aiCustomHearModel = "qwen3-asr";
    auto failed = s.hearResult("");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->color, Palette::error);
    EXPECT_FALSE(failed->settingsButtons);
    // A denied permission is the one failure tried here that adds the settings buttons, because it
    // is solved in the system settings.
    s.check.hear = AICheck::Hearing::localNetworkDenied();
    EXPECT_TRUE(s.hearResult("")->settingsButtons);
    // 0.42 is shown with one decimal as 0.4.
    s.check.hear = AICheck::Hearing::ok(0.42);
    EXPECT_EQ(s.hearDot(), Palette::ok);
    EXPECT_EQ(s.hearResult("")->text, "听一秒音频 0.4 秒");
    // Without a hearing result there is nothing to report, even though switch, address and model
    // are all filled in.
    s.check.hear.reset();
    EXPECT_EQ(s.hearDot(), unknownGrey());
    EXPECT_EQ(s.hearResult(""), std::nullopt);
}

// The port of the running proxy app appears in its sentence so that the user can recognise it. For
// a system proxy that is on, only the presence of a line is checked, not its wording.
TEST(AIPageProxy, ProxyLines) {
    EXPECT_EQ(AIPageState::proxyLine(std::nullopt), std::nullopt);
    EXPECT_EQ(AIPageState::proxyLine(AICheck::ProxyHint::appRunning(7890)),
              "代理软件在运行（端口 7890），但没开系统代理。在代理软件里打开“系统代理”。");
    EXPECT_EQ(AIPageState::proxyLine(AICheck::ProxyHint::none()), "这台电脑没开代理。在国内通常要开代理才能翻译。");
    EXPECT_TRUE(AIPageState::proxyLine(AICheck::ProxyHint::systemOn()));
}

// The vendor is the part before the first slash, so x/y/z belongs to x and /lead to an empty
// vendor that sorts first. Ids without a slash, the empty one included, are gathered under 其他 at
// the end.
TEST(ModelMenuGroups, ByVendorSortedPlainly) {
    using G = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(modelGroups({"b/x", "a/y", "z", "a/b"}), (G{{"a", {"a/b", "a/y"}}, {"b", {"b/x"}}, {"其他", {"z"}}}));
    EXPECT_EQ(modelGroups({"/lead", "trail/", "", "x/y/z"}),
              (G{{"", {"/lead"}}, {"trail", {"trail/"}}, {"x", {"x/y/z"}}, {"其他", {""}}}));
    std::vector<std::string> many;
    // The 3000 ids fall to seven vendors by i % 7. They arrive in numeric order, which is not
    // string order: v0/m7 is added before v0/m14 but must come after it, so the sorting is really
    // put to work.
    for (int i = 0; i < 3000; ++i) many.push_back("v" + std::to_string(i % 7) + "/m" + std::to_string(i));
    auto groups = modelGroups(many);
    ASSERT_EQ(groups.size(), 7u);
    size_t total = 0;
    for (const auto& [name, ids] : groups) {
        total += ids.size();
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }
    // The sum over the groups shows that no id was lost or listed twice.
    EXPECT_EQ(total, many.size());
    // Spaces and tabs are trimmed at both ends, but the final line break stops the trimming there,
    // so the space before it stays too.
    EXPECT_EQ(trimSpaces(" \t qwen \n"), "qwen \n") << "line breaks stay";
}

}  // namespace
}  // namespace ondrel
