/*
 * Turns the state of the AI client and the settings into the texts, colours, table rows and
 * buttons of the AI settings page. AIPageState::of copies everything into one value, and the const
 * members work from that copy, so the answers for one drawing agree with each other. Two sources
 * feed the status: the steps of the last check, and keyState. Many members are a chain of early
 * returns in which the order of the tests decides which source or message wins, so moving a test
 * changes what the user reads. The free functions at the end apply the same kind of rules directly
 * to an AICheck, a provider or a list of model ids.
 */
#include "app/aisettings/ai_page_state.h"

#include <algorithm>
#include <map>

#include "app/ai/ai_settings.h"
#include "app/live/palette.h"
#include "app/settings/app_settings.h"
#include "app/settings/localization.h"
#include "platform/text/c_format.h"
#include "platform/text/date_format.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"

namespace ondrel {

using platform::text::cFormat;
using platform::text::localized;
using Color = platform::ui::Color;
using Kind = AICheck::State::Kind;
using Reason = AICheck::Reason;
using KeyKind = RivoZuvizo::KeyState::Kind;

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and does not depend on the order in which globals are initialised.
const Color& unknownGrey() {
    static const Color grey = Color::white(0.75);
    return grey;
}

// Lengths are counted in graphemes, so a character of several bytes is not cut. Seven characters
// stay visible, so the limit of 9 leaves at least two hidden. The number of bullets is fixed and
// does not give away the length: "abcdefghi" shows "abc", twelve bullets and "fghi".
std::string maskedKey(std::string_view key) {
    if (platform::text::graphemeCount(key) < 9) return "sk-…";
    std::string bullets;
    for (int i = 0; i < 12; ++i) bullets += "•";
    return platform::text::graphemePrefix(key, 3) + bullets + platform::text::graphemeSuffix(key, 4);
}

std::string trimSpaces(std::string_view text) { return platform::text::trimWhitespace(text); }

namespace {

// An absent address becomes an empty string, so callers need one empty() test for both "no
// address" and "no host".
std::string hostOf(const std::optional<Url>& url) { return url ? url->host() : std::string(); }

std::string seconds1(double s) { return cFormat("%.1f", s); }

}  // namespace

AIPageState AIPageState::of(const RivoZuvizo& dora, const AppSettings& settings, Date now) {
    AIPageState s;
    s.values = aiSettingsValues(settings);
    s.provider = AIProvider::named(settings.aiProvider.get());
    s.config = aiConfig(settings);
    s.customOnly = settings.aiCustomOnly.get();
    s.check = dora.aiCheck.get();
    s.keyState = dora.keyState.get();
    s.lastVoice = dora.lastVoice.get();
    s.key = dora.key();
    s.relay = dora.relayAvailable();
    s.speaks = dora.speaks();
    s.serviceName = dora.serviceName();
    s.serviceHost = dora.serviceHost();
    // Kept with the rest so that "how long ago" texts are measured from one moment and not from
    // the time each text is built.
    s.now = now;
    return s;
}

// Looks at the state of a step, not at Reason::busy. A step can be busy without having failed,
// which is why callers test busy() and failed() separately.
bool AIPageState::busy() const {
    return std::any_of(check.steps.begin(), check.steps.end(), [](const auto& s) { return s.state.is(Kind::busy); });
}

// Empty when no step failed. Comparing an empty optional with a reason gives false, so callers may
// write r == Reason::noModel without checking first.
std::optional<AICheck::Reason> AIPageState::reason() const {
    if (const auto* f = check.firstFailed()) return f->state.reason;
    return std::nullopt;
}

// ---- status ----

std::string AIPageState::statusTitle() const {
    // A failed step outranks keyState: with a key that is ok but a text step that failed, the
    // title speaks of the model and not of being connected. While a check is running, or when the
    // failure is mere busyness, the old failure is passed over and keyState decides.
    const auto* f = check.firstFailed();
    if (f && f->state.reason != Reason::busy && !running()) {
        switch (f->id) {
            case AICheck::StepID::reach:
                return check.localNetworkDenied ? localized("没有本地网络权限") : localized("暂时连不上");
            case AICheck::StepID::key: return localized("这个 key 用不了");
            case AICheck::StepID::text: return localized("模型用不了");
        }
    }
    switch (keyState.kind) {
        case KeyKind::ok: return localized("已连接");
        case KeyKind::unreachable: return localized("暂时连不上");
        case KeyKind::unchecked:
        case KeyKind::checking: return localized("正在检查…");
        // A custom service may work without a key, so its text speaks of unfinished settings
        // instead of an absent key.
        case KeyKind::none: return custom() ? localized("还没填好") : localized("还没填 API key");
        case KeyKind::invalid: return localized("这个 key 用不了");
    }
    return {};
}

Color AIPageState::statusColor() const {
    // Tested before keyState, because a busy service can have a key that is ok and would otherwise
    // show the ok colour.
    if (busy() && !failed()) return Palette::warn;
    switch (keyState.kind) {
        case KeyKind::ok: return Palette::ok;
        case KeyKind::unreachable:
        case KeyKind::invalid: return Palette::error;
        case KeyKind::unchecked:
        case KeyKind::checking: return Palette::accent;
        case KeyKind::none: return unknownGrey();
    }
    return unknownGrey();
}

// For a key that is ok, the detail goes from the most pressing to the most general: busy, then the
// summary of the check, then the response time stored with keyState. The summary is empty unless
// the check passed, so the last line is the fallback. The states not listed have no detail.
std::optional<std::string> AIPageState::statusDetail() const {
    switch (keyState.kind) {
        case KeyKind::ok:
            if (busy()) return localized("%@ 现在很忙", provider.name);
            if (auto summary = AICheckSummary::text(check, now)) return config.textModel + " · " + *summary;
            return localized("%@ · 响应约 %@ 秒", config.textModel, seconds1(keyState.seconds));
        case KeyKind::none: return localized("填入 Dora key 后才能识别语音、出字幕和纪要");
        default: return std::nullopt;
    }
}

// baseDraft is the address as it stands in the field, so for a custom service the hint follows the
// typing and does not wait for a save.
std::string AIPageState::keyPlaceholder(std::string_view baseDraft) const {
    if (provider.id == AIProvider::Kind::openrouter) return std::string(AICheck::openRouterKeyPrefix) + "…";
    if (custom() && AIProvider::isNearby(baseDraft)) return localized("本机和局域网服务可不填");
    return "sk-…";
}

// A step that is merely ok does not count, so the list disappears once a check has ended without
// trouble.
bool AIPageState::showSteps() const {
    return std::any_of(check.steps.begin(), check.steps.end(), [](const auto& s) {
        return s.state.is(Kind::running) || s.state.is(Kind::fail) || s.state.is(Kind::busy);
    });
}

std::optional<std::string> AIPageState::proxyLine(const std::optional<AICheck::ProxyHint>& hint) {
    // No hint and a hint of kind none are different: the first shows nothing, the second tells the
    // user that no proxy is on.
    if (!hint) return std::nullopt;
    switch (hint->kind) {
        case AICheck::ProxyHint::Kind::appRunning:
            return localized("代理软件在运行（端口 %lld），但没开系统代理。在代理软件里打开“系统代理”。",
                             static_cast<long long>(hint->port));
        case AICheck::ProxyHint::Kind::systemOn:
            return localized("开了代理还是连不上 Google 翻译：换一个节点，或让代理软件放过 translate.googleapis.com。");
        case AICheck::ProxyHint::Kind::none: return localized("这台电脑没开代理。在国内通常要开代理才能翻译。");
    }
    return std::nullopt;
}

std::string AIPageState::lockLine() const {
    if (custom()) {
        // Uses the saved address, not one being typed, since the sentence states where the key is
        // sent.
        std::string host = hostOf(config.base);
        if (host.empty()) host = localized("你填的地址");
        return localized("key 只存在这台 Mac 上（只有你的账户能读），只发给 %@", host);
    }
    return localized("只存在这台 Mac 上（只有你的账户能读），只发给 %@（%@）", provider.name, hostOf(provider.base));
}

// Recognises keys by their owner. A key without a known owner gives no hint, and neither does one
// that belongs to the current provider. An OpenRouter key typed under Dora gives a hint with
// OpenRouter as the service and the key itself, so the caller has what it needs to store it there.
std::optional<KeyHint> keyHintFor(std::string_view trimmedKey, AIProvider::Kind current) {
    auto owner = AICheck::owner(trimmedKey);
    if (!owner) return std::nullopt;
    // Comes before the comparison with the current provider, because a management key is refused
    // even under its own service. The hint has no service and an empty key, so there is nothing to
    // move elsewhere.
    if (owner->management)
        return KeyHint{localized("这是 ZenMux 的管理 key，不能用来调用模型。请粘贴以 %@ 开头的 key。",
                                 std::string(AICheck::zenMuxKeyPrefix)),
                       std::nullopt, ""};
    if (owner->service == current) return std::nullopt;
    const auto& other = AIProvider::named(AIProvider::rawValue(owner->service));
    return KeyHint{localized("这是 %@ 的 key。", other.name), owner->service, std::string(trimmedKey)};
}

// ---- usage table ----

bool AIPageState::blocked() const {
    // A service that is not set up is not "blocked"; usage() handles that case through its own
    // access flag and words it differently.
    if (!setUp()) return false;
    auto r = reason();
    // These reasons stop the whole service. noModel and noJSON are left out because they switch
    // off single rows in usage(), and busy and serverError because the service still counts as
    // usable.
    return r && (*r == Reason::unreachable || *r == Reason::badAddress || *r == Reason::invalidKey ||
                 *r == Reason::mgmtKey || *r == Reason::noCredit);
}

// Returns five rows in a fixed order, one per feature. The conditions build on each other: access,
// then usable, then chat, then json. With noModel, usable holds but chat does not, so notes and
// translation go off while recognition stays on if the provider offers it. With noJSON, chat still
// holds and only the notes row goes off.
std::vector<AIPageState::UsageRow> AIPageState::usage() const {
    const bool access = setUp();
    const bool isBlocked = blocked();
    const bool usable = access && !isBlocked && !keyState.is(KeyKind::invalid);
    const auto r = reason();
    const bool chat = usable && r != Reason::noModel;
    const bool json = chat && r != Reason::noJSON;
    const std::string tag = localized("用 %@", provider.name);
    // Says what would bring a switched-off row back. Without a block the remedy is to fill in a
    // key; otherwise it depends on whether the service could not be reached.
    std::string keyNote = !isBlocked                ? localized("填好 key 后可用")
                          : r == Reason::unreachable ? localized("连上 %@ 后可用", provider.name)
                                                     : localized("换好 key 后可用");
    const std::string offTag = access ? localized("暂不可用") : localized("需要 key");
    const std::string modelNote = localized("换一个模型后可用");
    const std::string onlyDora = localized("只有 Dora"), doraNote = localized("换用 Dora 才有");

    std::vector<UsageRow> rows;
    const std::string notes = localized("实时纪要");
    // Being busy delays the notes but does not stop them, so this row keeps working and only
    // changes its tag and colour. The other rows do not look at busy().
    if (json && busy())
        rows.push_back({notes, localized("很忙"), TagStyle::warn, localized("会自动重试，纪要可能晚一点")});
    else if (json)
        rows.push_back({notes, tag, TagStyle::ok, localized("会中每分钟更新")});
    else
        rows.push_back({notes, offTag, TagStyle::off,
                        r == Reason::noModel ? modelNote : r == Reason::noJSON ? localized("这个服务不支持 JSON") : keyNote});

    const std::string translate = localized("翻译");
    if (chat)
        rows.push_back({translate, tag, TagStyle::ok, localized("随语音识别一步翻出；不行时换 Google")});
    else
        rows.push_back({translate, offTag, TagStyle::off, r == Reason::noModel ? modelNote : keyNote});

    const std::string voice = localized("同传声音");
    // Does not use usable: speaks is the client's own answer about speech. When it is false, the
    // row names the local voice instead of showing the off tag, because speech still works without
    // the service.
    if (speaks && !isBlocked)
        rows.push_back({voice, tag, TagStyle::ok, voiceNote(isBlocked)});
    else
        rows.push_back({voice, localized("本机"), TagStyle::off, voiceNote(isBlocked)});

    const std::string own = localized("你自己的声音");
    // Whether the provider has the feature at all is asked before the key. Otherwise the row would
    // ask for a key that could not switch the feature on.
    if (!provider.clones)
        rows.push_back({own, onlyDora, TagStyle::accent, doraNote});
    else if (usable)
        rows.push_back({own, tag, TagStyle::ok, localized("录一段，让对方听到你的音色")});
    else
        rows.push_back({own, offTag, TagStyle::off, keyNote});

    const std::string hear = localized("语音识别");
    if (!provider.hearsAudio)
        rows.push_back({hear, onlyDora, TagStyle::accent, doraNote});
    else if (usable)
        rows.push_back({hear, tag, TagStyle::ok, localized("识别和翻译一步完成")});
    else
        rows.push_back({hear, offTag, TagStyle::off, keyNote});
    return rows;
}

// Tested from the strongest reason down: a blocked service, then the result of the last real
// speech request, then what is known without one. lastVoice is ignored when the client cannot
// speak now, so an old success does not hide an absent key or voice model.
std::string AIPageState::voiceNote(bool down) const {
    if (down) return localized("先用本机声音");
    if (speaks && lastVoice) return lastVoice->ok ? localized("上次同传时正常") : localized("上次同传没出声，用了本机声音");
    if (speaks) {
        if (provider.id == AIProvider::Kind::dora) return localized("Zuzi 的声音");
        return config.voiceModel.value_or("");
    }
    if (!setUp() || keyState.is(KeyKind::invalid)) return localized("没有 key 时用本机声音");
    if (custom()) return localized("没填声音模型，用本机声音");
    return localized("%@ 暂不能出声音，用本机声音", provider.name);
}

// A custom service gets two sentences chosen independently: the first about cost, by whether the
// address is nearby, the second about where speech and text go.
std::string AIPageState::footnote() const {
    if (!custom())
        return localized(
            "一小时会议约 ¥0.15–1（目前优惠价）。说话的声音分段发给 Dora 识别和翻译；会议录音和文字记录只存在这台 Mac 上。");
    std::string first = config.base && AIProvider::isNearby(config.base->absoluteString())
                            ? localized("跑在你自己的机器上，不按量计费。")
                            : localized("费用以这个服务为准。");
    // customOnly is tested first because its promise covers speech and text together. Without it,
    // the sentence depends on whether recognition also goes to the custom service.
    std::string second = customOnly            ? localized("会议的语音和文字只发给 %@，不经过 Google 等外部服务。", customHosts())
                         : config.transcribes() ? localized("会议的声音会发给你的服务识别。")
                                                : localized("发出去的只有文字，语音识别留在本机。");
    return first + second;
}

// Collects the distinct hosts that really receive data; the voice and hearing addresses count only
// while those features are in use. One host is named. With none, or with several, the general
// phrase is used: text and voice on one host and hearing on another make two.
std::string AIPageState::customHosts() const {
    std::vector<std::string> hosts;
    auto add = [&](const std::optional<Url>& url) {
        std::string h = hostOf(url);
        if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
    };
    add(config.base);
    if (config.hasVoices()) add(config.voiceBase);
    if (config.transcribes()) add(config.hearBase);
    return hosts.size() == 1 ? hosts.front() : localized("你填的地址");
}

// ---- custom endpoints page ----

std::string AIPageState::textHost(std::string_view baseDraft) const {
    // A half-typed address that does not parse, or has no host yet, falls through to the saved
    // one, so the line does not go blank while typing.
    if (auto typed = AIProvider::customBase(baseDraft); typed && !typed->host().empty()) return typed->host();
    return hostOf(config.base);
}

std::string AIPageState::customModel() const {
    // find is used because values is const here and operator[] would need to insert. No entry
    // means that no model was chosen, which callers see as an empty string.
    auto it = values.aiModels.find("custom");
    return it == values.aiModels.end() ? std::string() : it->second;
}

std::string AIPageState::textDetail(std::string_view baseDraft) const {
    const std::string host = textHost(baseDraft), model = customModel();
    if (!host.empty() && !model.empty()) return host + " · " + model;
    return localized("填上地址和模型");
}

// A running check hides the earlier result. A failure is named only when the service is set up,
// and the time of the test translation comes last.
std::optional<std::string> AIPageState::textTrailing() const {
    if (running()) return localized("正在检查…");
    if (failed() && setUp()) return statusTitle();
    if (check.translate) return localized("翻一句 %@ 秒", seconds1(check.translate->seconds));
    return std::nullopt;
}

Color AIPageState::textTrailingColor() const {
    if (check.slow()) return Palette::warn;
    if (failed()) return Palette::error;
    return Palette::tertiary;
}

// The order is the rule: not set up outranks an old check result, running outranks the last
// failure, and failure outranks slow or busy. The last grey is for a service that is set up but
// has no result yet.
Color AIPageState::customTextDot() const {
    if (!setUp()) return unknownGrey();
    if (running()) return Palette::accent;
    if (failed()) return Palette::error;
    if (check.slow() || busy()) return Palette::warn;
    if (check.passed()) return Palette::ok;
    return unknownGrey();
}

// Whether the model thinks first is known only from a test translation, so that part is left out
// until there is one.
std::string AIPageState::textFacts() const {
    std::string facts = localized("能写纪要");
    if (check.translate) facts += " · " + (check.translate->thinks ? localized("会先思考") : localized("不思考"));
    return facts;
}

std::string AIPageState::onlyDetail() const {
    // The warning needs all of these conditions. With customOnly on, Google does not step in, so a
    // failed service leaves new subtitles untranslated; a busy one or a check under way does not
    // justify saying so.
    if (customOnly && setUp() && !running() && failed() && reason() != Reason::busy)
        return localized("现在连不上：新字幕暂时只有原文");
    return localized("不用 Google 翻译；说话时要等整句说完才出译文");
}

std::optional<std::string> AIPageState::addressProblem(std::string_view typed) {
    // An empty field is not a mistake yet, so it gets no message.
    if (typed.empty() || AIProvider::customBase(typed)) return std::nullopt;
    return localized("地址要用 https；这台 Mac 和局域网里的服务可以用 http。");
}

// Announces the macOS local network question before it appears. The note is left out when the
// check itself already reports that local network access is needed, and for an address that does
// not parse or is not nearby.
std::optional<std::string> AIPageState::localNetworkNote(std::string_view typed) const {
    if (check.needsLocalNetwork()) return std::nullopt;
    auto base = AIProvider::customBase(typed);
    if (!base || base->host().empty()) return std::nullopt;
    const std::string& h = base->host();
    if (!AIProvider::isNearby(h)) return std::nullopt;
    // Reduced to the bare host so that it can be compared with the loopback names. Those mean this
    // Mac itself, for which macOS does not ask, so "localhost" gives no note.
    const std::string bare = AIProvider::host(h);
    if (bare == "localhost" || bare == "127.0.0.1" || bare == "::1") return std::nullopt;
    return localized("局域网里的服务器：macOS 会问一次能否访问本地网络，点“允许”。");
}

AIPageState::Header AIPageState::voiceHeader(std::string_view baseDraft) const {
    auto it = values.aiVoiceModels.find("custom");
    const std::string model = it == values.aiVoiceModels.end() ? std::string() : it->second;
    Header h;
    // Without a model the local voice is in use, whatever address or voice is filled in, so the
    // rest of the header is skipped. The trailing text still turns red if the last speech request
    // failed.
    if (model.empty()) {
        h.detail = localized("没填，用本机声音");
        h.dot = unknownGrey();
        h.trailing = localized("本机");
        h.trailingColor = lastVoice && !lastVoice->ok ? Palette::error : Palette::tertiary;
        return h;
    }
    std::string host = hostOf(config.voiceBase);
    // A voice section without its own host uses the one of the text section, including an address
    // still being typed.
    if (host.empty()) host = textHost(baseDraft);
    // Empty parts are skipped and the separator is added only after something has been written, so
    // there is none at the start or doubled. Host "h", model "m" and no voice give "h · m".
    for (const std::string* part : std::initializer_list<const std::string*>{&host, &model, &values.aiCustomVoice})
        if (!part->empty()) h.detail += (h.detail.empty() ? "" : " · ") + *part;
    // Three cases: no speech request yet leaves trailing unset and the dot grey, and the other two
    // show how the last request went.
    if (!lastVoice) {
        h.dot = unknownGrey();
        h.trailingColor = Palette::tertiary;
    } else if (lastVoice->ok) {
        h.dot = Palette::ok;
        h.trailing = localized("上次正常");
        h.trailingColor = Palette::tertiary;
    } else {
        h.dot = Palette::error;
        h.trailing = localized("上次没出声");
        h.trailingColor = Palette::error;
    }
    return h;
}

// A hearing address of its own is used when one is entered, else the saved text address. If the
// chosen one yields no host, for example because it does not parse, textHost supplies it.
std::string AIPageState::hearHost(std::string_view baseDraft) const {
    std::string host = values.aiCustomHearBase.empty() ? hostOf(config.base)
                                                       : hostOf(AIProvider::customBase(values.aiCustomHearBase));
    return host.empty() ? textHost(baseDraft) : host;
}

Color AIPageState::hearDot() const {
    // With custom recognition off, speech is recognised on this Mac, so there is nothing to test
    // and the dot shows ok.
    if (!values.aiCustomRecognize) return Palette::ok;
    if (!check.hear) return unknownGrey();
    return check.hear->kind == AICheck::Hearing::Kind::ok ? Palette::ok : Palette::error;
}

std::string AIPageState::hearDetail(std::string_view baseDraft) const {
    if (values.aiCustomRecognize) return localized("会议的声音会发到 %@；连不上时用本机", hearHost(baseDraft));
    return localized("更快，不花钱，声音不出这台 Mac");
}

// A missing model comes first, because without one an earlier test result says nothing about the
// present settings. Then comes the problem line of the hearing test, then its time on success.
// Before a test the result is empty.
std::optional<AIPageState::ResultLine> AIPageState::hearResult(std::string_view baseDraft) const {
    const std::string& model = values.aiCustomHearModel;
    if (model.empty()) return ResultLine{localized("填上模型才会用它识别。"), Palette::warn, 12, false};
    // Both the host and the model are passed so that the line can name them. The settings buttons
    // follow only when local network access was denied.
    if (auto line = check.hearLine(hearHost(baseDraft), model))
        return ResultLine{*line, Palette::error, 12,
                          check.hear && check.hear->kind == AICheck::Hearing::Kind::localNetworkDenied};
    if (check.hear && check.hear->kind == AICheck::Hearing::Kind::ok)
        return ResultLine{localized("听一秒音频 %@ 秒", seconds1(check.hear->seconds)), Palette::tertiary, 11, false};
    return std::nullopt;
}

// ---- summary, strip and actions ----

std::optional<std::string> AICheckSummary::text(const AICheck& check, platform::runtime::Date now) {
    if (!check.passed()) return std::nullopt;
    // A check can count as passed while a step is busy. The summary is dropped then, so that
    // statusDetail and other callers do not present a busy service as a quick one.
    for (const auto& s : check.steps)
        if (s.state.is(Kind::busy)) return std::nullopt;
    // A passive check reports when the service was last used in a meeting instead of a response
    // time. Without a moment in at, the code goes on to the timed steps.
    if (check.passive && check.at)
        return localized("%@ 开会时用过", platform::text::relativeDateText(*check.at, now, uiLocale()));
    // Walks backwards to find the last ok step that has a time: steps of 0.2, 0.3 and 1.4 seconds
    // give 1.4. If the last step has no time, the one before it is used.
    for (auto it = check.steps.rbegin(); it != check.steps.rend(); ++it)
        if (it->state.is(Kind::ok) && it->state.seconds) return localized("响应约 %@ 秒", seconds1(*it->state.seconds));
    return std::nullopt;
}

// Gives a text for failures that call for a new address, model, key or more credit. Unreachable,
// busy and server errors return nothing, and so does a service that is not set up, where a failed
// check is no news.
std::optional<std::string> AIServiceStrip::blocking(const AICheck& check, bool setUp, std::string_view service,
                                                    std::string_view textModel) {
    if (!setUp) return std::nullopt;
    const auto* f = check.firstFailed();
    if (!f) return std::nullopt;
    switch (f->state.reason) {
        case Reason::badAddress:
        case Reason::noJSON: return localized("AI 服务的设置要改一下");
        case Reason::invalidKey:
        case Reason::mgmtKey: return localized("%@ 的 key 用不了", service);
        case Reason::noCredit: return localized("%@ 账户余额不足。", service);
        case Reason::noModel: return localized("%@ 上找不到 %@ 这个模型。", service, textModel);
        case Reason::unreachable:
        case Reason::busy:
        case Reason::serverError: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> AIServiceStrip::blocking(const RivoZuvizo& dora, std::string_view textModel) {
    // Reads the check with peek(), where AIPageState::of uses get(), and passes hasKey() as the
    // setUp argument.
    return blocking(dora.aiCheck.peek(), dora.hasKey(), dora.serviceName(), textModel);
}

std::string topUpURL(const AIProvider& provider) {
    if (provider.id == AIProvider::Kind::openrouter) return "https://openrouter.ai/settings/credits";
    if (provider.site) return provider.site->absoluteString();
    return "https://openrouter.ai/";
}

// Looks at the first failed step only, so the buttons fit one problem. The order of the list is
// the order of the buttons. With noCredit and recheckInStep the result is top-up and then recheck;
// without recheckInStep it is top-up alone, and for a server error the list is empty.
std::vector<CheckAction> checkActions(const AICheck& check, const AIProvider& provider, std::string_view host,
                                      std::string_view textModel, bool recheckInStep) {
    using K = CheckAction::Kind;
    const auto* f = check.firstFailed();
    if (!f) return {};
    std::vector<CheckAction> out;
    auto recheck = [&] {
        if (recheckInStep) out.push_back({K::recheck, localized("重新检查")});
    };
    switch (f->state.reason) {
        case Reason::unreachable:
            // A denied permission comes first because a proxy would not cure it. For a nearby host
            // no proxy advice is given either, as a proxy is not how such a server is reached.
            if (check.localNetworkDenied)
                out.push_back({K::openSettings, localized("打开系统设置")});
            else if (!AIProvider::isNearby(host))
                out.push_back({K::proxyHelp, localized("怎么设置代理")});
            recheck();
            break;
        // No button here: a bad address or absent JSON support has to be settled in the settings
        // fields, and busyness passes without a fix.
        case Reason::badAddress:
        case Reason::noJSON:
        case Reason::busy: break;
        case Reason::invalidKey:
        case Reason::mgmtKey:
            out.push_back({K::changeKey, localized("更换 key")});
            if (provider.site) out.push_back({K::openSite, localized("打开 %@", provider.name)});
            break;
        case Reason::noCredit:
            out.push_back({K::topUp, localized("去充值")});
            recheck();
            break;
        case Reason::noModel:
            // The first model in the provider's list is the recommended one. If it is already in
            // use, or the list is empty, offering it would change nothing, so a recheck is offered
            // instead.
            if (!provider.textModels.empty() && provider.textModels.front().id != textModel)
                out.push_back({K::recommended, localized("换成推荐的 %@", provider.textModels.front().id)});
            else
                recheck();
            break;
        case Reason::serverError: recheck(); break;
    }
    return out;
}

// Ids keep their vendor prefix, and both groups and members are sorted by bytes. "b/2", "x", "b/1"
// and "a/9" give a with "a/9", b with "b/1" and "b/2", and then "其他" with "x". That label starts
// with a byte above ASCII, so it falls behind ASCII vendor names; a translated label would sort by
// its own letters.
std::vector<std::pair<std::string, std::vector<std::string>>> modelGroups(const std::vector<std::string>& ids) {
    std::map<std::string, std::vector<std::string>> groups;  // ordered by plain byte comparison
    const std::string other = localized("其他");
    for (const auto& id : ids) {
        auto slash = id.find('/');
        groups[slash == std::string::npos ? other : id.substr(0, slash)].push_back(id);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    out.reserve(groups.size());
    for (auto& [name, members] : groups) {
        // Sorted before the move, which empties the vector in the map. The name is copied because
        // map keys are const.
        std::sort(members.begin(), members.end());
        out.emplace_back(name, std::move(members));
    }
    return out;
}

}  // namespace ondrel
