/*
 * Tests whether the configured AI service can be used, and keeps the published aiCheck current
 * from that test and from ordinary requests. A full test starts in check(), which lets runCheck
 * send the requests the provider calls for and hands the result to finishCheck, where it is
 * published. Outside a full test, observe() folds the outcome of a real request into the last
 * result and may spawn observeProbes to look for the cause of an unreachable service.
 * networkChanged() and recheckLocalNetwork() start a new full test after certain failures.
 * checkGeneration_ lets a test that was overtaken by a newer one be dropped.
 */
#include "app/ai/rivo_zuvizo.h"
#include "app/ai/ai_clock.h"
#include "app/settings/debug_log.h"
#include "platform/storage/json_coding.h"

#include <nlohmann/json.hpp>

namespace ondrel {

using nlohmann::json;
namespace rt = platform::runtime;
using StepID = AICheck::StepID;
using Reason = AICheck::Reason;
using State = AICheck::State;

namespace {

// One second of silence as a 16 kHz mono 16-bit WAV file.
std::string silentWav() {
    // One second takes 16000 samples of 2 bytes, so 32000 bytes of data follow the 44-byte header
    // and the file is 32044 bytes long.
    const uint32_t samples = 16000, dataBytes = samples * 2;
    std::string wav;
    // WAV numbers are stored low byte first whatever the machine's own order, hence the shifts:
    // 16000 (0x3E80) is written as 80 3E 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) wav += char((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](uint16_t v) {
        wav += char(v & 0xFF);
        wav += char(v >> 8);
    };
    wav += "RIFF";
    // The RIFF size counts what follows this field: 36 remaining header bytes plus 32000 of data
    // gives 32036.
    u32(36 + dataBytes);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    // Bytes per second, 16000 samples × 1 channel × 2 bytes; it must agree with the block size of
    // 2 and the 16 bits written next.
    u32(32000);
    u16(2);
    u16(16);
    wav += "data";
    u32(dataBytes);
    wav.append(dataBytes, '\0');
    return wav;
}

json chatProbe(const std::string& model, const std::string& system, const std::string& user) {
    json messages = json::array();
    // An empty system text leaves the message out altogether, so the probe then holds the user
    // message alone.
    if (!system.empty()) messages.push_back(json{{"role", "system"}, {"content", system}});
    messages.push_back(json{{"role", "user"}, {"content", user}});
    return json{{"model", model}, {"messages", messages}};
}

// Also false when no step has failed, because firstFailed() then gives null.
bool firstFailUnreachable(const AICheck& c) {
    const auto* f = c.firstFailed();
    return f && f->state.reason == Reason::unreachable;
}

}  // namespace

// Builds a result for the wanted reason without sending a request; check() passes it through
// finishCheck like a real one, so publishing and the follow-up probes run the same way.
AICheck RivoZuvizo::simulated(Reason reason) {
    AICheck c;
    switch (reason) {
        case Reason::unreachable: c.fail(StepID::reach, Reason::unreachable, std::nullopt, true); break;
        case Reason::badAddress: c.fail(StepID::reach, Reason::badAddress, std::nullopt, true); break;
        case Reason::invalidKey: c.fail(StepID::key, Reason::invalidKey, std::nullopt, true); break;
        case Reason::mgmtKey: c.fail(StepID::key, Reason::mgmtKey, std::nullopt, false); break;
        case Reason::noCredit: c.fail(StepID::key, Reason::noCredit, 402, true); break;
        case Reason::noModel: c.fail(StepID::text, Reason::noModel, 404, true); break;
        case Reason::noJSON: c.fail(StepID::text, Reason::noJSON, 404, true); break;
        case Reason::busy:
            // The pass comes first and the states are set after it, so that busy is the last state
            // written to the text step.
            c.pass(StepID::text, 1.2);
            c.set(StepID::reach, State::ok());
            c.set(StepID::key, State::ok());
            c.set(StepID::text, State::busy());
            break;
        case Reason::serverError: c.fail(StepID::text, Reason::serverError, 503, true); break;
    }
    return c;
}

// Turns a request error into a step result. The step `at` is used when the failure cannot be
// classified; otherwise classify() names the step itself.
void RivoZuvizo::classifyInto(AICheck& c, const AIError& error, StepID at) {
    if (!error.failure) {
        // An error without a service failure, such as a JSON coding error or a cancelled request,
        // is recorded against the reach step, whatever `at` says.
        c.fail(StepID::reach, Reason::unreachable, std::nullopt, true);
        return;
    }
    auto classified = AICheck::classify(*error.failure, at);
    if (!classified) {
        // Left alone this would keep the "running" mark and the key state "checking" for good.
        c.fail(at, Reason::serverError, std::nullopt, true);
        return;
    }
    if (classified->reason == Reason::busy) {
        // Busy is not recorded as a failure: the step is passed without a time and then marked
        // busy, in that order so the mark stays.
        c.pass(classified->step, std::nullopt);
        c.set(classified->step, State::busy());
        return;
    }
    c.fail(classified->step, classified->reason, classified->code, true);
}

RivoZuvizo::Task<void> RivoZuvizo::check() {
    // Raised before the key is looked at, so even a call that ends at once for want of a key makes
    // an older check still under way drop its result.
    const int generation = ++checkGeneration_;
    auto k = key();
    if (!k) {
        keyState.set(KeyState::of(KeyState::Kind::none));
        aiCheck.set(AICheck());
        co_return;
    }
    keyState.set(KeyState::of(KeyState::Kind::checking));
    AIConfig cfg = config();
    AICheck c;
    // Published before the first request: observe(), networkChanged() and recheckLocalNetwork()
    // hold back while a step is running.
    c.set(StepID::reach, State::running());
    aiCheck.set(c);
    auto start = now();
    if (simulateCheck) {
        co_await finishCheck(simulated(*simulateCheck), cfg, generation);
        co_return;
    }
    if (cfg.provider.id == AIProvider::Kind::custom && !cfg.base) {
        // A custom provider without a base address has nowhere to send a request, so this is
        // settled without the network.
        c.fail(StepID::reach, Reason::badAddress, std::nullopt, true);
    } else if (auto owner = AICheck::owner(*k); owner && owner->management) {
        // A management key is recognised from the key itself and no request is sent. The reach
        // step therefore goes back from running to untested.
        c.fail(StepID::key, Reason::mgmtKey, std::nullopt, false);
        c.set(StepID::reach, State::untested());
    } else {
        co_await runCheck(c, cfg, *k, start);
    }
    co_await finishCheck(c, cfg, generation);
}

// Sends the provider's own probes and writes the outcome into `c`, which lives in the awaiting
// check(). Providers that get past their probes without a failure, other than dora, then have
// their text model looked up in the catalog.
RivoZuvizo::Task<void> RivoZuvizo::runCheck(AICheck& c, const AIConfig& cfg, const std::string& k, MonoTime start) {
    const auto kind = cfg.provider.id;
    const StepID first = AICheck::firstStep(kind);
    auto elapsed = [&] { return secondsBetween(start, now()); };
    switch (kind) {
        case AIProvider::Kind::dora: {
            json body = chatProbe("Dora-3.0-tiny", "", "hi");
            body["max_tokens"] = 1;
            body["thinking"] = json{{"type", "disabled"}};
            auto r = co_await post("chat/completions", body, k, 15);
            if (!r) {
                classifyInto(c, r.error(), first);
                co_return;
            }
            c.pass(StepID::text, elapsed());
            co_return;  // never checked against a model list
        }
        case AIProvider::Kind::openrouter: {
            auto r = co_await getData("key", k);
            if (!r) {
                classifyInto(c, r.error(), first);
                break;
            }
            json keyReply = platform::storage::decodeJsonOrDiscarded(r.value());
            // A reply that cannot be read as an object still proves that the key was accepted, so
            // it counts as empty rather than as a failure.
            if (keyReply.is_discarded() || !keyReply.is_object()) keyReply = json::object();
            c.pass(StepID::key, elapsed());
            auto credits = co_await getData("credits", k);
            json creditsReply;
            bool haveCredits = false;
            if (credits) {
                creditsReply = platform::storage::decodeJsonOrDiscarded(credits.value());
                if (creditsReply.is_discarded() || !creditsReply.is_object()) creditsReply = json::object();
                haveCredits = true;
            }
            // A failed credits request does not fail the check; the balance is then worked out
            // from the key reply alone, with null for the credits.
            c.balance = AICheck::balanceFrom(&keyReply, haveCredits ? &creditsReply : nullptr);
            break;
        }
        case AIProvider::Kind::zenmux: {
            json body = chatProbe(cfg.textModel, "", "hi");
            cfg.shape(body, 1, true);
            auto r = co_await post("chat/completions", body, k, 20);
            if (!r) {
                classifyInto(c, r.error(), first);
                break;
            }
            c.pass(StepID::text, elapsed());
            break;
        }
        case AIProvider::Kind::openai: {
            auto r = co_await getData("models", k);
            if (!r) {
                classifyInto(c, r.error(), first);
                break;
            }
            // Listing the models says nothing about the chosen text model, so only the key step
            // passes here and the catalog lookup below settles the text step.
            c.pass(StepID::key, elapsed());
            break;
        }
        case AIProvider::Kind::custom: {
            // The translation has its own start time: the text step reports the time since the
            // check began, the speed only this one request.
            auto testStart = now();
            json body = chatProbe(cfg.textModel,
                                  "Translate the text into Simplified Chinese. Reply with the translation only.\n\n"
                                  "We will ship the new version on Friday after the design review.",
                                  "Translate.");
            cfg.shape(body, 120, !noTemplateKwargs_);
            auto r = co_await postChat(body, k, 30);
            if (!r) {
                classifyInto(c, r.error(), first);
                break;
            }
            c.pass(StepID::text, elapsed());
            c.translate = AICheck::Speed{secondsBetween(testStart, now()), AIConfig::thought(r.value())};
            json jsonBody = chatProbe(cfg.textModel, "Reply with the JSON object {\"ok\": true}.", "Reply.");
            // A second request, because a server can translate well and still refuse the JSON
            // response format.
            jsonBody["response_format"] = json{{"type", "json_object"}};
            cfg.shape(jsonBody, 20, !noTemplateKwargs_);
            auto j = co_await postChat(jsonBody, k, 30);
            if (!j) {
                auto f = j.failure();
                // The plain chat request has just worked, so an HTTP error here is put down to the
                // JSON format; other errors are classified as usual.
                if (f && f->kind == AIFailure::Kind::http) c.fail(StepID::text, Reason::noJSON, f->code, true);
                else classifyInto(c, j.error(), first);
                break;
            }
            if (!c.firstFailed() && cfg.transcribes()) c.hear = co_await checkHearing(cfg, k);
            break;
        }
    }
    if (c.firstFailed() || kind == AIProvider::Kind::dora) co_return;
    co_await fetchCatalog();
    // Without a fetched list or a configured model name nothing can be concluded, and the text
    // step keeps its state.
    if (listed_ && !cfg.textModel.empty()) {
        if (listed_->count(cfg.textModel)) {
            // Only an untested step is raised to ok, so a measured time or a busy mark from the
            // probe is kept.
            if (c[StepID::text].is(State::Kind::untested)) c.set(StepID::text, State::ok());
        } else {
            c.fail(StepID::text, Reason::noModel, std::nullopt, true);
        }
    }
}

// Sends a second of silence for transcription. The transcript is not looked at: getting a reply at
// all counts as hearing.
RivoZuvizo::Task<AICheck::Hearing> RivoZuvizo::checkHearing(AIConfig cfg, std::string) {
    auto start = now();
    auto r = co_await transcribe(silentWav(), std::nullopt, 20);
    // The starting value covers errors that the branches below do not name, such as a parse
    // failure: failed, with no code.
    AICheck::Hearing hearing = AICheck::Hearing::fail(std::nullopt);
    if (r) {
        hearing = AICheck::Hearing::ok(secondsBetween(start, now()));
    } else if (auto f = r.failure()) {
        if (f->kind == AIFailure::Kind::http) hearing = AICheck::Hearing::fail(f->code);
        else if (f->kind == AIFailure::Kind::timeout || f->kind == AIFailure::Kind::network)
            hearing = AICheck::Hearing::unreachable();
    }
    if (hearing.kind == AICheck::Hearing::Kind::unreachable && co_await localNetworkDenied(cfg.hearBase))
        hearing = AICheck::Hearing::localNetworkDenied();
    co_return hearing;
}

// Adds the likely cause to an unreachable result, drops the result if it is outdated or cancelled,
// and otherwise publishes it.
RivoZuvizo::Task<void> RivoZuvizo::finishCheck(AICheck c, AIConfig cfg, int generation) {
    const std::string id(AIProvider::rawValue(cfg.provider.id));
    if (firstFailUnreachable(c) && !c.localNetworkDenied) c.localNetworkDenied = co_await localNetworkDenied(cfg.base);
    // Asked after the local network, since a denial there already explains the failure and makes
    // the proxy question needless.
    if (firstFailUnreachable(c) && !c.proxy && !c.localNetworkDenied && proxyHint) c.proxy = co_await proxyHint();
    // Tested after the probes above, because a newer check can start while they are awaited.
    // Nothing is awaited between here and the publishing.
    if (generation != checkGeneration_) {
        debugLog("ai " + id + ": an older check finished late, dropped");
        co_return;
    }
    if (rt::isCancelled()) {
        debugLog("ai " + id + ": a cancelled check dropped");
        co_return;
    }
    if (simulateBalance) c.balance = simulateBalance;
    c.at = date();
    aiCheck.set(c);
    syncKeyState();
    debugLog("ai " + id + ": check \u2192 " + c.summary());
}

// Answers true only when the probe reports a denial or one is simulated; a missing address, a host
// that is not nearby or an absent probe gives false.
RivoZuvizo::Task<bool> RivoZuvizo::localNetworkDenied(std::optional<Url> url) {
    if (simulateLocalNetwork) co_return true;
    if (!url || url->host().empty()) co_return false;
    if (!AIProvider::isNearby(url->host())) co_return false;
    std::string h = AIProvider::host(url->host());
    // Loopback traffic does not leave the machine, so local network permission cannot be what
    // blocks it.
    if (h == "localhost" || h == "127.0.0.1" || h == "::1") co_return false;
    if (!localNetworkProbe) co_return false;
    co_return co_await localNetworkProbe(*url);
}

// Folds the outcome of a real request into the last result; no `failure` means success. Outcomes
// from before a settings change carry an old `generation` and are ignored.
void RivoZuvizo::observe(std::optional<Failure> failure, double seconds, bool audio, int generation) {
    if (!relayAvailable() && !key()) return;
    if (aiCheck.peek().anyRunning() || simulateCheck || generation != settingsGeneration_) return;
    const AICheck previous = aiCheck.peek();
    AICheck c = previous;
    if (!failure) {
        // A successful audio request proves the key but not the text model, so it passes an
        // earlier step than a text request does.
        c.pass(audio ? StepID::key : StepID::text, seconds);
    } else {
        auto classified = AICheck::classify(*failure, StepID::text);
        // A server error or an unclassified failure of one request leaves the last result
        // standing.
        if (!classified || classified->reason == Reason::serverError) return;
        // Failures are classified as if they were at the text step; for audio such a verdict would
        // blame the wrong model.
        if (audio && classified->step == StepID::text) return;
        if (classified->reason == Reason::busy) {
            c.pass(StepID::key, std::nullopt);
            c.set(classified->step, State::busy());
        } else {
            c.fail(classified->step, classified->reason, classified->code, true);
        }
    }
    c.at = date();
    c.passive = true;
    // The copied hints explain an unreachable service and would be misleading beside another
    // state.
    if (!firstFailUnreachable(c)) {
        c.proxy.reset();
        c.localNetworkDenied = false;
    }
    // A repeat of the same outcome refreshes the time alone, without a key state update, a log
    // line or new probes.
    if (c.steps == previous.steps && previous.passive) {
        aiCheck.modify([&](AICheck& published) { published.at = c.at; });
        return;
    }
    aiCheck.set(c);
    syncKeyState();
    debugLog("ai: from a real request \u2192 " + c.summary());
    // Probes start on the change to unreachable, not on each further failure.
    if (firstFailUnreachable(c) && !firstFailUnreachable(previous)) (void)rt::spawn(observeProbes(previous));
}

RivoZuvizo::Task<void> RivoZuvizo::observeProbes(AICheck) {
    // The task is spawned and not awaited, so it holds the object itself across its awaits.
    auto self = shared_from_this();
    bool denied = co_await localNetworkDenied(config().base);
    std::optional<AICheck::ProxyHint> hint;
    if (!denied && proxyHint) hint = co_await proxyHint();
    // Another result may have been published during the probes; their findings apply only while
    // the service still counts as unreachable.
    if (!firstFailUnreachable(aiCheck.peek())) co_return;
    aiCheck.modify([&](AICheck& c) {
        c.localNetworkDenied = denied;
        c.proxy = denied ? std::nullopt : hint;
    });
    syncKeyState();
}

// Checks again only if the last result was unreachable, as a new network would not cure a rejected
// key.
void RivoZuvizo::networkChanged() {
    if (!relayAvailable() && !key()) return;
    if (!firstFailUnreachable(aiCheck.peek())) return;
    if (aiCheck.peek().anyRunning()) return;
    debugLog("ai: network changed while unreachable, checking again");
    (void)rt::spawn(check());
}

void RivoZuvizo::recheckLocalNetwork() {
    if (!relayAvailable() && !key()) return;
    if (!aiCheck.peek().needsLocalNetwork()) return;
    if (aiCheck.peek().anyRunning()) return;
    debugLog("ai: back while the local network was denied, checking again");
    (void)rt::spawn(check());
}

}  // namespace ondrel
