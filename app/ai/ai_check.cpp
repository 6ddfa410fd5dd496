/*
 * Keeps the verdict of a connection check as an ordered list of steps and turns it into text.
 * pass() and fail() move the steps on together, so that those before the judged step and those
 * after it stay consistent with it. classify() translates a request failure into the step and
 * reason that fail() takes, and the small parsers read key prefixes, model lists and balances out
 * of raw input. The line builders only read this state: each returns a localized sentence, or
 * nothing when there is nothing to tell the user. summary() gives the same state in a compact form
 * with fixed wording.
 */
#include "app/ai/ai_check.h"

#include "platform/text/localization.h"
#include "platform/text/number_text.h"
#include "platform/storage/json_coding.h"
#include "platform/text/c_format.h"
#include "platform/text/unicode.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ondrel {

using nlohmann::json;
using platform::text::localized;

namespace {

std::string fixed(double value, int decimals) { return platform::text::cFormat("%.*f", decimals, value); }

// Accepts a null or non-object parent and answers null, so lookups can be nested without checking
// each level, as balanceFrom() does.
const json* member(const json* obj, const char* key) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

}  // namespace

// Only appRunning shows a port. The return after the switch covers a value outside the enum.
std::string AICheck::ProxyHint::text() const {
    switch (kind) {
        case Kind::appRunning: return "appRunning(port: " + std::to_string(port) + ")";
        case Kind::systemOn: return "systemOn";
        case Kind::none: return "none";
    }
    return "none";
}

std::string AICheck::Hearing::text() const {
    switch (kind) {
        case Kind::ok: return "ok(seconds: " + platform::text::decimalText(seconds) + ")";
        case Kind::fail: return code ? "fail(code: Optional(" + std::to_string(*code) + "))" : "fail(code: nil)";
        case Kind::unreachable: return "unreachable";
        case Kind::localNetworkDenied: return "localNetworkDenied";
    }
    return "unreachable";
}

// Returns a copy, so changing it does not alter the check; use set() for that. An id that is not
// in steps reads as untested.
AICheck::State AICheck::operator[](StepID id) const {
    for (const auto& s : steps)
        if (s.id == id) return s.state;
    return State::untested();
}

// Changes this one step and leaves its neighbours, proxy and localNetworkDenied alone, unlike
// pass() and fail(). An unknown id is ignored.
void AICheck::set(StepID id, State state) {
    for (auto& s : steps)
        if (s.id == id) s.state = state;
}

// "First" means list order. The pointer leads into steps, so it must not be kept past a change to
// that vector.
const AICheck::Step* AICheck::firstFailed() const {
    for (const auto& s : steps)
        if (s.state.is(State::Kind::fail)) return &s;
    return nullptr;
}

bool AICheck::anyRunning() const {
    for (const auto& s : steps)
        if (s.state.is(State::Kind::running)) return true;
    return false;
}

// Busy, skipped and untested steps do not prevent a pass; a missing time, a failure or a running
// step does. Optional results such as hear play no part.
bool AICheck::passed() const { return at.has_value() && !firstFailed() && !anyRunning(); }

// A model that thinks counts as slow at any speed, others from exactly 3.0 seconds up. A failed
// step hides slowness altogether.
bool AICheck::slow() const { return !firstFailed() && translate && (translate->thinks || translate->seconds >= 3.0); }

// Two separate ways to yes: the first failure is unreachable and the denied flag is set, or the
// hearing test itself was denied. The second holds even when every step is ok.
bool AICheck::needsLocalNetwork() const {
    const Step* f = firstFailed();
    if (f && f->state.reason == Reason::unreachable && localNetworkDenied) return true;
    return hear && hear->kind == Hearing::Kind::localNetworkDenied;
}

// Success at one step implies success at those before it. Passing key at 0.8 s with reach running
// and text skipped gives reach ok, key ok(0.8) and text untested.
void AICheck::pass(StepID upTo, std::optional<double> seconds) {
    bool after = false;
    for (auto& s : steps) {
        if (s.id == upTo) {
            s.state = State::ok(seconds);
            after = true;
        } else if (!after) {
            // An earlier step that is already ok keeps its measured seconds; the others become ok
            // without a time.
            if (!s.state.is(State::Kind::ok)) s.state = State::ok();
        } else if (s.state.is(State::Kind::skipped)) {
            // Only skipped is undone, since the failure that caused it no longer holds. A later
            // step with any other state keeps it.
            s.state = State::untested();
        }
    }
    // Both explain why a service cannot be reached, so they are stale once a step has passed.
    proxy.reset();
    localNetworkDenied = false;
}

// Marks one step as failed and all later ones as skipped, overwriting even an earlier ok. With
// reached true, the steps before it become ok; with false they stay as they were, for a failure
// found without contacting the service.
void AICheck::fail(StepID step, Reason reason, std::optional<int> code, bool reached) {
    bool after = false;
    for (auto& s : steps) {
        if (s.id == step) {
            s.state = State::fail(reason, code);
            after = true;
        } else if (!after) {
            if (reached && !s.state.is(State::Kind::ok)) s.state = State::ok();
        } else {
            s.state = State::skipped();
        }
    }
    // An unreachable result keeps the hints, so they may be set before or after this call. Any
    // other reason clears them.
    if (reason != Reason::unreachable) {
        proxy.reset();
        localNetworkDenied = false;
    }
}

// These two kinds start at the key step; the rest are judged from the text step.
AICheck::StepID AICheck::firstStep(AIProvider::Kind kind) {
    return (kind == AIProvider::Kind::openrouter || kind == AIProvider::Kind::openai) ? StepID::key : StepID::text;
}

// The returned step can differ from the one being tested. A 402 during text is blamed on key, and
// a timeout at any step on reach. Failures that say nothing about the connection, such as parse or
// hijacked, give nothing.
std::optional<AICheck::Classified> AICheck::classify(const AIFailure& f, StepID at) {
    using K = AIFailure::Kind;
    switch (f.kind) {
        case K::http:
            // Outside the key step, 400 and 404 are read as a model the service does not offer.
            // The key step has no model to blame, so there they are a plain server error.
            if (f.code == 400 || f.code == 404) {
                if (at == StepID::key) return Classified{StepID::key, Reason::serverError, f.code};
                return Classified{StepID::text, Reason::noModel, f.code};
            }
            if (f.code == 402) return Classified{StepID::key, Reason::noCredit, 402};
            return Classified{at, Reason::serverError, f.code};
        case K::invalidKey: return Classified{StepID::key, Reason::invalidKey, std::nullopt};
        case K::rateLimited: return Classified{at, Reason::busy, std::nullopt};
        case K::timeout:
        case K::network: return Classified{StepID::reach, Reason::unreachable, std::nullopt};
        default: return std::nullopt;
    }
}

// Recognises the issuer from the prefix alone, after trimming what a paste may bring along. No
// prefix begins with another, so the order of the tests does not matter.
std::optional<AICheck::KeyOwner> AICheck::owner(std::string_view key) {
    std::string k = platform::text::trimWhitespaceAndNewlines(key);
    // compare() limits the length to what the key has, so a key shorter than the prefix is simply
    // unequal.
    auto starts = [&](std::string_view p) { return k.compare(0, p.size(), p) == 0; };
    if (starts(openRouterKeyPrefix)) return KeyOwner{AIProvider::Kind::openrouter, false};
    if (starts(zenMuxKeyPrefix)) return KeyOwner{AIProvider::Kind::zenmux, false};
    if (starts(zenMuxManagementKeyPrefix)) return KeyOwner{AIProvider::Kind::zenmux, true};
    return std::nullopt;
}

// Reads the ids from the "data" array. A returned set is never empty: a list without ids gives
// nothing, so callers can tell "unknown" from "not listed".
std::optional<std::set<std::string>> AICheck::listedModels(std::string_view data) {
    json doc = platform::storage::decodeJsonOrDiscarded(data);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const json* list = member(&doc, "data");
    if (!list || !list->is_array()) return std::nullopt;
    std::set<std::string> ids;
    for (const auto& entry : *list) {
        // One entry that is not an object rejects the whole list, while an object without a string
        // id is merely passed over.
        if (!entry.is_object()) return std::nullopt;
        const json* id = member(&entry, "id");
        if (id && id->is_string()) ids.insert(id->get<std::string>());
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

// Takes the smaller of the key's own limit and the account's remaining credit. With limit 3.0,
// total 10.0 and usage 8.5, the account has 1.5 left, so 1.5 is returned. Without both account
// figures the limit alone counts; either argument may be null, and the result can be negative.
std::optional<double> AICheck::balanceFrom(const json* key, const json* credits) {
    std::optional<double> limit;
    if (const json* v = member(member(key, "data"), "limit_remaining"); v && v->is_number()) limit = v->get<double>();
    const json* data = member(credits, "data");
    const json* total = member(data, "total_credits");
    const json* usage = member(data, "total_usage");
    if (total && usage && total->is_number() && usage->is_number()) {
        double left = total->get<double>() - usage->get<double>();
        return limit ? std::min(left, *limit) : left;
    }
    return limit;
}

std::string_view AICheck::rawValue(StepID id) {
    switch (id) {
        case StepID::reach: return "reach";
        case StepID::key: return "key";
        case StepID::text: return "text";
    }
    return "reach";
}

// reason() searches this list, so a new enumerator must be added here as well as in rawValue(), or
// its text cannot be read back.
const std::vector<AICheck::Reason>& AICheck::allReasons() {
    static const std::vector<Reason> all{Reason::unreachable, Reason::badAddress, Reason::invalidKey,
                                         Reason::mgmtKey,     Reason::noCredit,   Reason::noModel,
                                         Reason::noJSON,      Reason::busy,       Reason::serverError};
    return all;
}

std::string_view AICheck::rawValue(Reason r) {
    switch (r) {
        case Reason::unreachable: return "unreachable";
        case Reason::badAddress: return "badAddress";
        case Reason::invalidKey: return "invalidKey";
        case Reason::mgmtKey: return "mgmtKey";
        case Reason::noCredit: return "noCredit";
        case Reason::noModel: return "noModel";
        case Reason::noJSON: return "noJSON";
        case Reason::busy: return "busy";
        case Reason::serverError: return "serverError";
    }
    return "serverError";
}

// The match is exact, including case; unknown text gives nothing.
std::optional<AICheck::StepID> AICheck::stepID(std::string_view raw) {
    for (StepID id : {StepID::reach, StepID::key, StepID::text})
        if (rawValue(id) == raw) return id;
    return std::nullopt;
}

std::optional<AICheck::Reason> AICheck::reason(std::string_view raw) {
    for (Reason r : allReasons())
        if (rawValue(r) == raw) return r;
    return std::nullopt;
}

std::string AICheck::title(StepID step, std::string_view host) {
    switch (step) {
        case StepID::reach: return localized("连上 %@", host);
        case StepID::key: return localized("key 可以用");
        case StepID::text: return localized("纪要和翻译");
    }
    return {};
}

// Writes the steps first and then only the extras that are set, always in the same order, for
// example "reach=ok key=fail(noCredit 402) text=skipped balance=0.00".
std::string AICheck::summary() const {
    std::string out;
    for (const auto& s : steps) {
        if (!out.empty()) out += ' ';
        out += std::string(rawValue(s.id)) + "=";
        switch (s.state.kind) {
            case State::Kind::ok: out += s.state.seconds ? "ok(" + fixed(*s.state.seconds, 1) + "s)" : "ok"; break;
            case State::Kind::fail:
                out += "fail(" + std::string(rawValue(s.state.reason)) +
                       (s.state.code ? " " + std::to_string(*s.state.code) : "") + ")";
                break;
            case State::Kind::running: out += "running"; break;
            case State::Kind::busy: out += "busy"; break;
            case State::Kind::skipped: out += "skipped"; break;
            case State::Kind::untested: out += "untested"; break;
        }
    }
    if (proxy) out += " proxy=" + proxy->text();
    if (localNetworkDenied) out += " localNetwork=denied";
    if (balance) out += " balance=" + fixed(*balance, 2);
    if (passive) out += " passive";
    if (translate) out += " translate=" + fixed(translate->seconds, 1) + "s" + (translate->thinks ? " thinks" : "");
    if (hear) out += " hear=" + hear->text();
    return out;
}

// Explains the first failure in list order; later ones are not mentioned. Without a failure, a
// busy step gives the same sentence as Reason::busy, and otherwise there is no message.
std::optional<std::string> AICheck::message(std::string_view service, std::string_view host, std::string_view model) const {
    const Step* f = firstFailed();
    if (!f) {
        for (const auto& s : steps)
            if (s.state.is(State::Kind::busy)) return localized("%@ 现在很忙，key 没问题。开会时会自动重试。", service);
        return std::nullopt;
    }
    switch (f->state.reason) {
        case Reason::unreachable:
            if (localNetworkDenied) return localized("Ondrel没有本地网络权限，连不上 %@。", host);
            return localized("这台 Mac 访问不到 %@。", host);
        case Reason::badAddress: return localized("地址要用 https；这台 Mac 和局域网里的服务可以用 http。");
        case Reason::invalidKey: return localized("%@ 说这个 key 无效，可能没复制全，或已删除。", service);
        case Reason::mgmtKey:
            return localized("这是 ZenMux 的管理 key，不能用来调用模型。请粘贴 %@ 开头的 key。", zenMuxKeyPrefix);
        case Reason::noCredit: return localized("%@ 账户余额不足。", service);
        case Reason::noModel: return localized("%@ 上找不到 %@ 这个模型。", service, model);
        case Reason::noJSON: return localized("这个服务不支持 JSON，纪要写不了；翻译照常。");
        case Reason::busy: return localized("%@ 现在很忙，key 没问题。开会时会自动重试。", service);
        case Reason::serverError:
            // Without a status (a reply that could not be read) no HTTP code is made up.
            if (!f->state.code) return localized("%@ 暂时出错，稍后再试。", service);
            // The cast matches the 64-bit %lld in the localized format.
            return localized("%@ 暂时出错（HTTP %lld），稍后再试。", service, static_cast<long long>(*f->state.code));
    }
    return std::nullopt;
}

// Chooses among four sentences by whether the model thinks and whether the Google fallback is off.
// Display starts at the 3-second mark in slow(); the 6 seconds in the text is a different limit.
std::optional<std::string> AICheck::slowLine(bool googleOff) const {
    if (!slow() || !translate) return std::nullopt;
    std::string secs = fixed(translate->seconds, 1);
    if (translate->thinks) {
        if (googleOff)
            return localized("这个模型先思考再回答，翻一句要 %@ 秒，超过 6 秒这句就不等它了。在服务端关掉思考，或换一个不思考的模型。", secs);
        return localized("这个模型先思考再回答，翻一句要 %@ 秒，超过 6 秒会改用 Google。在服务端关掉思考，或换一个不思考的模型。", secs);
    }
    if (googleOff) return localized("翻一句要 %@ 秒，超过 6 秒这句就不等它了。换一个更小的模型会快一些。", secs);
    return localized("翻一句要 %@ 秒，超过 6 秒会改用 Google。换一个更小的模型会快一些。", secs);
}

// The hearing result is not a step, so this line can appear next to a check that passed. No test
// and a good test both give nothing.
std::optional<std::string> AICheck::hearLine(std::string_view host, std::string_view model) const {
    if (!hear) return std::nullopt;
    switch (hear->kind) {
        case Hearing::Kind::ok: return std::nullopt;
        case Hearing::Kind::fail:
            if (!hear->code) return localized("%@ 没接受音频，开会时先用本机识别。", model);
            return localized("%@ 没接受音频（HTTP %lld），开会时先用本机识别。", model, static_cast<long long>(*hear->code));
        case Hearing::Kind::unreachable: return localized("这台 Mac 访问不到 %@，开会时先用本机识别。", host);
        case Hearing::Kind::localNetworkDenied: return localized("Ondrel没有本地网络权限，连不上 %@，开会时先用本机识别。", host);
    }
    return std::nullopt;
}

// Proxy advice appears only for an unreachable service, with a hint recorded, and when the host is
// not nearby, since a local server is not reached through a proxy.
std::optional<std::string> AICheck::proxyLine(std::string_view service, std::string_view host) const {
    const Step* f = firstFailed();
    if (!f || f->state.reason != Reason::unreachable || !proxy || AIProvider::isNearby(host)) return std::nullopt;
    switch (proxy->kind) {
        case ProxyHint::Kind::none: return localized("这台电脑没开代理。在国内通常要开代理才能用 %@。", service);
        case ProxyHint::Kind::appRunning:
            return localized("代理软件在运行（端口 %lld），但没开系统代理。在代理软件里打开“系统代理”。", static_cast<long long>(proxy->port));
        case ProxyHint::Kind::systemOn: return localized("开了代理也连不上：换一个节点，或检查代理软件是否放过 %@。", host);
    }
    return std::nullopt;
}

// Warns strictly below 0.5, so 0.5 gives nothing while 0.499 warns and is printed as $0.50. A
// negative balance is shown as $0.00.
std::optional<std::string> AICheck::balanceLine(std::string_view service) const {
    if (!balance || !(*balance < 0.5)) return std::nullopt;
    return localized("%@ 余额快用完了（还剩 $%@）", service, fixed(std::max(0.0, *balance), 2));
}

}  // namespace ondrel
