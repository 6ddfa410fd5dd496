/*
 * Sends requests to the configured AI service and rations how often they may start. JSON calls run
 * from postChat through post to send, and getData goes to send directly; send attaches the key and
 * turns transport errors and status codes into error values, keeping the Retry-After wait of a 429
 * on the way. Separately, acquire, pump and wake share waiting_, lastStart_ and pausedUntil_ to
 * grant one start at a time. Since send does not queue, pacing depends on awaiting acquire before
 * a request. The remaining methods keep keyState in step with the stored key, the relay and the
 * latest check.
 */
#include "app/ai/rivo_zuvizo.h"

#include "app/ai/ai_clock.h"
#include "app/ai/ai_key.h"
#include "app/settings/debug_log.h"
#include "platform/net/http_awaitables.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/storage/json_coding.h"
#include "platform/text/c_format.h"
#include "platform/text/unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

namespace ondrel {

using nlohmann::json;
using platform::net::HttpError;
using platform::net::HttpReply;
using platform::net::HttpRequest;
using platform::runtime::RunLoop;
namespace rt = platform::runtime;

namespace {

// Rounded up, so a wake-up never comes a microsecond before the spacing has passed.
rt::Duration durationOf(double seconds) {
    // The nanosecond taken off first keeps floating-point noise just above a whole tick from being
    // rounded up to one tick more.
    return std::chrono::ceil<rt::Duration>(std::chrono::duration<double>(seconds) - std::chrono::duration<double>(1e-9));
}

}  // namespace

std::string_view RivoZuvizo::name(Priority p) {
    switch (p) {
        case Priority::speak: return "speak";
        case Priority::translate: return "translate";
        case Priority::notes: return "notes";
    }
    // Reached only by a value outside the enum, which is named like the lowest priority.
    return "notes";
}

// The client has to be owned by a shared_ptr, because reconfigure and pump call weak_from_this().
std::shared_ptr<RivoZuvizo> RivoZuvizo::create(platform::net::HttpClient* session) {
    auto client = std::make_shared<RivoZuvizo>(session);
    // An earlier release kept the Dora key in the Keychain; it arrives later, if at all.
    AIKey::moveLegacyItem([weak = std::weak_ptr<RivoZuvizo>(client)](const std::string&) {
        // The key may arrive after the client is gone, hence the weak pointer. Only "none" is
        // upgraded, so a result that a check has published in the meantime is not overwritten.
        if (auto self = weak.lock(); self && self->keyState.peek().is(KeyState::Kind::none))
            self->keyState.set(KeyState::of(KeyState::Kind::unchecked));
    });
    return client;
}

RivoZuvizo::RivoZuvizo(platform::net::HttpClient* session) : session_(session) {
    keyState.set(AIKey::read("dora") ? KeyState::of(KeyState::Kind::unchecked) : KeyState::of(KeyState::Kind::none));
    jitter = [] {
        static std::mt19937_64 rng{std::random_device{}()};
        // The distribution leaves out its upper bound, so nextafter moves that bound one step past
        // 0.5 and makes 0.5 itself possible.
        return std::uniform_real_distribution<double>(0.0, std::nextafter(0.5, 1.0))(rng);
    };
}

// A null session_ selects the process-wide client at each call.
platform::net::HttpClient& RivoZuvizo::session() const {
    return session_ ? *session_ : platform::net::HttpClient::shared();
}

// Spacing and pauses are measured on this monotonic clock; date() is wall time and serves to
// interpret a Retry-After date.
rt::MonoTime RivoZuvizo::now() const { return RunLoop::main().now(); }
rt::Date RivoZuvizo::date() const { return RunLoop::main().date(); }

void RivoZuvizo::report(AICall call) const {
    if (onCall) onCall(call);
}

// ---- reconfiguration ------------------------------------------------------------------------------------

void RivoZuvizo::reconfigure() {
    // The new number lets work begun under the old settings be told apart from work begun after
    // this call.
    settingsGeneration_++;
    noTemplateKwargs_ = false;
    // Cancelled before a new one is spawned, so a check still waiting for the old settings does
    // not run beside the new one.
    recheck_.cancel();
    recheck_ = {};
    catalog.set({});
    listed_.reset();
    aiCheck.set(AICheck());
    lastVoice.set(std::nullopt);
    // A working relay counts as present even without a stored key, so the state becomes unchecked
    // and a check follows.
    bool present = relayAvailable() || key().has_value();
    keyState.set(KeyState::of(present ? KeyState::Kind::unchecked : KeyState::Kind::none));
    if (!present) return;
    bool custom = config().provider.id == AIProvider::Kind::custom;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, which is gone when reconfigure
    // returns while the coroutine is still suspended.
    auto run = [](std::weak_ptr<RivoZuvizo> weak, bool wait) -> Task<void> {
        // For a custom service another reconfigure within these 800 ms cancels this run, so a
        // quick series of changes ends in a single check.
        if (wait) co_await rt::sleepFor(std::chrono::milliseconds(800));
        if (rt::isCancelled()) co_return;
        // Locked only after the wait, so a pending recheck does not keep the client alive; from
        // here the strong pointer holds it until the check ends.
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->check();
    };
    recheck_ = rt::spawn(run(weak_from_this(), custom));
}

// ---- transport ------------------------------------------------------------------------------------------

RivoZuvizo::Task<AIResult<std::string>> RivoZuvizo::send(HttpRequest request, std::string key,
                                                         std::optional<std::string> contentType) {
    // An empty key means that none is needed, as key() answers for a nearby custom server, and no
    // Authorization header is sent.
    if (!key.empty()) request.setHeader("Authorization", "Bearer " + key);
    if (contentType) request.setHeader("Content-Type", *contentType);
    platform::net::HttpResult result = co_await platform::net::fetch(std::move(request), session());
    if (auto* error = std::get_if<HttpError>(&result)) {
        switch (error->kind) {
            case HttpError::Kind::timedOut: co_return Failure::of(Failure::Kind::timeout);
            case HttpError::Kind::cancelled: co_return AIError::cancel();
            default:
                debugLog("dora: network error " + error->description);
                co_return Failure::of(Failure::Kind::network);
        }
    }
    auto& reply = std::get<HttpReply>(result);
    int status = reply.response.status;
    // Only 200 counts as success; another 2xx such as 204 ends below as an HTTP failure.
    if (status == 200) co_return std::move(reply.body);
    if (status == 401 || status == 403) {
        // Besides failing this request, this makes speaks() and clones() answer false until the
        // state changes again.
        keyState.setIfChanged(KeyState::of(KeyState::Kind::invalid));
        co_return Failure::of(Failure::Kind::invalidKey);
    }
    if (status == 429) {
        // Overwritten on each 429, even with nothing when the header is missing, so an older wait
        // is not mistaken for this one. The pause itself is set by rateLimited(), not here.
        lastRetryAfter_ = retryAfterSeconds(reply.response.header("Retry-After"), date());
        co_return Failure::of(Failure::Kind::rateLimited);
    }
    debugLog("dora: HTTP " + std::to_string(status));
    co_return Failure::http(status);
}

RivoZuvizo::Task<AIResult<json>> RivoZuvizo::post(std::string path, json body, std::string key, double timeout) {
    auto base = config().base;
    if (!base) co_return Failure::of(Failure::Kind::noKey);
    HttpRequest request;
    request.method = "POST";
    request.url = base->appendingPath(path);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout));
    // dump() throws when a string in the body is not valid UTF-8; that becomes an ordinary error
    // result instead of leaving the coroutine as an exception.
    try {
        request.body = body.dump();
    } catch (const json::exception& e) {
        co_return AIError::other(e.what());
    }
    auto bytes = co_await send(std::move(request), std::move(key), std::string("application/json"));
    if (!bytes) co_return bytes.error();
    json reply = platform::storage::decodeJsonOrDiscarded(bytes.value());
    if (reply.is_discarded()) co_return AIError::other("The data couldn't be read because it isn't in the correct format.");
    // Valid JSON that is not an object, such as an array, is a parse failure, so on success
    // callers can rely on having an object.
    if (!reply.is_object()) co_return Failure::of(Failure::Kind::parse);
    co_return reply;
}

// Sends a chat body and, if the service rejects it with 400 or 422 while it carries
// chat_template_kwargs, tries once more without that field. The body is passed to post by copy so
// that it is still here for the second attempt.
RivoZuvizo::Task<AIResult<json>> RivoZuvizo::postChat(json body, std::string key, double timeout) {
    auto first = co_await post("chat/completions", body, key, timeout);
    if (first) co_return first;
    auto f = first.failure();
    if (f && f->kind == Failure::Kind::http && (f->code == 400 || f->code == 422) && body.contains("chat_template_kwargs")) {
        body.erase("chat_template_kwargs");
        auto second = co_await post("chat/completions", body, key, timeout);
        if (second) {
            debugLog("ai custom: chat_template_kwargs refused (HTTP " + std::to_string(f->code) +
                     "), sent without it from now on");
            // Set only once the shorter body has succeeded, which shows that the field was the
            // cause. reconfigure() clears it, since another service may accept the field.
            noTemplateKwargs_ = true;
            co_return second;
        }
        // When both attempts fail the first failure is reported: a 400 followed by a 500 reaches
        // the caller as 400.
        co_return *f;
    }
    co_return first;
}

RivoZuvizo::Task<AIResult<std::string>> RivoZuvizo::getData(std::string path, std::string key) {
    auto base = config().base;
    if (!base) co_return Failure::of(Failure::Kind::noKey);
    HttpRequest request;
    request.method = "GET";
    request.url = base->appendingPath(path);
    request.timeout = std::chrono::seconds(15);
    co_return co_await send(std::move(request), std::move(key), std::string("application/json"));
}

// Builds a multipart/form-data body with the text fields first and the WAV file last. Nothing is
// escaped, so names must not contain quotes or line breaks, and the boundary must not occur in the
// values or the file.
std::string RivoZuvizo::multipart(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file,
                                  std::string_view boundary) {
    std::string out;
    const std::string b(boundary);
    for (const auto& [name, value] : fields) {
        out += "--" + b + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        out += value + "\r\n";
    }
    out += "--" + b + "\r\n";
    out += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
    out += "Content-Type: audio/wav\r\n\r\n";
    out.append(file);
    // The two extra dashes after the boundary mark the end of the whole body.
    out += "\r\n--" + b + "--\r\n";
    return out;
}

// Turns a Retry-After header into seconds from now, or nothing if it is missing or unreadable.
// "2.5" gives 2.5, "-3" gives 0, and an HTTP date 90 s ahead of now gives 90, while one already
// past gives 0.
std::optional<double> RivoZuvizo::retryAfterSeconds(const std::optional<std::string>& header, Date now) {
    if (!header) return std::nullopt;
    std::string text = platform::text::trimWhitespaceAndNewlines(*header);
    if (text.empty()) return std::nullopt;
    if (auto value = platform::text::parseDecimal(text)) return std::max(0.0, *value);
    // An HTTP date: "EEE, dd MMM yyyy HH:mm:ss zzz" in GMT, with English day and month names.
    std::tm tm{};
    const char* end = nullptr;
    {
        // strptime matches day and month names in the current locale, so the C locale has to be in
        // force around the call.
        platform::text::CLocaleScope c;
        end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    }
    if (!end) return std::nullopt;
    // strptime returns the first character it did not read, so what is left here is the zone. An
    // absent zone is read as GMT; another one, such as "PST", rejects the header rather than
    // giving a wait that is hours off.
    std::string zone = platform::text::trimWhitespaceAndNewlines(end);
    if (zone != "GMT" && zone != "UTC" && zone != "") return std::nullopt;
    // In seconds straight away: the system clock's nanoseconds end in 2262.
    double when = static_cast<double>(::timegm(&tm));
    double seconds = when - std::chrono::duration<double>(now.time_since_epoch()).count();
    return std::max(0.0, seconds);
}

// ---- scheduler ------------------------------------------------------------------------------------------

RivoZuvizo::Task<int> RivoZuvizo::acquire(Priority priority, std::optional<int> ticket) {
    // A caller that passes back an earlier ticket keeps its place: ticket 5 goes ahead of ticket 8
    // within the same priority.
    int t = ticket ? *ticket : ++seq_;
    auto n = now();
    double spacing = config().provider.spacing;
    bool spaced = !lastStart_ || secondsBetween(*lastStart_, n) >= spacing;
    bool unpaused = !pausedUntil_ || *pausedUntil_ <= n;
    // An empty queue is required as well, otherwise a newcomer could slip past callers that are
    // already waiting.
    if (waiting_.empty() && spaced && unpaused) {
        lastStart_ = n;
        co_return t;
    }
    auto [promise, future] = rt::makePromise<int>();
    waiting_.push_back(Waiting{priority, t, promise});
    pump();
    co_return co_await future;
}

void RivoZuvizo::pump() {
    // At most one timer is pending at a time; wake() clears the flag and calls pump() again for
    // those still waiting.
    if (pumping_ || waiting_.empty()) return;
    pumping_ = true;
    auto n = now();
    double spacing = config().provider.spacing;
    double gap = lastStart_ ? spacing - secondsBetween(*lastStart_, n) : -1;
    double pause = pausedUntil_ ? secondsBetween(n, *pausedUntil_) : -1;
    // The longer of the two waits decides, and -1 stands for no wait. With a spacing of 1 s, a
    // last start 0.4 s ago and a pause ending in 2 s, gap is 0.6, pause is 2 and the delay is 2.
    double delay = std::max({gap, pause, 0.0});
    std::weak_ptr<RivoZuvizo> weak = weak_from_this();
    RunLoop::main().postAfter(durationOf(delay), [weak] {
        if (auto self = weak.lock()) self->wake();
    });
}

void RivoZuvizo::wake() {
    // Cleared first, because pump() returns at once while it is set and the queue would then stand
    // still.
    pumping_ = false;
    auto n = now();
    // The pause may have been extended after the timer was set, so the remaining time is waited
    // out with a new timer.
    if (pausedUntil_ && *pausedUntil_ > n) {
        pump();
        return;
    }
    if (waiting_.empty()) return;
    // Picks the lowest priority number, then the lowest ticket: of notes 3, speak 7 and speak 5,
    // speak 5 goes first.
    size_t best = 0;
    for (size_t i = 1; i < waiting_.size(); ++i) {
        const auto& a = waiting_[i];
        const auto& b = waiting_[best];
        if (static_cast<int>(a.priority) < static_cast<int>(b.priority) ||
            (a.priority == b.priority && a.seq < b.seq))
            best = i;
    }
    // The entry is removed and the start time recorded before the promise resolves, so a resumed
    // caller that comes back to acquire() finds the queue and spacing up to date.
    Waiting chosen = std::move(waiting_[best]);
    waiting_.erase(waiting_.begin() + static_cast<long>(best));
    lastStart_ = n;
    chosen.resume.resolve(chosen.seq);
    pump();
}

// Pauses all starts after a rate limit and returns the wait, or nothing if it exceeds 30 s. With
// base 2, retryAfter 5 and a jitter of 0.3 the pause and the result are both 5.3; with retryAfter
// 60 the pause is cut to 30 and nothing is returned.
std::optional<double> RivoZuvizo::rateLimited(double base, std::optional<double> retryAfter) {
    double wait = std::max(retryAfter.value_or(0.0), base);
    wait += jitter ? jitter() : 0.0;
    auto until = now() + durationOf(std::min(wait, 30.0));
    // A pause is only ever extended here, so a short wait cannot cut off a longer one already
    // running.
    if (!pausedUntil_ || until > *pausedUntil_) pausedUntil_ = until;
    if (wait <= 30.0) return wait;
    return std::nullopt;
}

// ---- keys -----------------------------------------------------------------------------------------------

std::optional<std::string> RivoZuvizo::key() const {
    if (hideKey) return std::nullopt;
    AIConfig c = config();
    if (c.provider.id == AIProvider::Kind::custom) {
        if (!c.base) return std::nullopt;
        if (auto k = AIKey::read("custom")) return k;
        if (AIProvider::isNearby(c.base->absoluteString())) return std::string();
        return std::nullopt;
    }
    return AIKey::read(AIProvider::rawValue(c.provider.id));
}

RivoZuvizo::Task<void> RivoZuvizo::setKey(std::string typed) {
    std::string k = platform::text::trimWhitespaceAndNewlines(typed);
    // Blank input is ignored and leaves the stored key as it is; removeKey() is the way to delete
    // it.
    if (k.empty()) co_return;
    if (hideKey) {
        debugLog("ai key: not saved while hidden (debug)");
        keyState.set(KeyState::of(KeyState::Kind::invalid));
        co_return;
    }
    std::string id(AIProvider::rawValue(config().provider.id));
    bool saved = AIKey::write(k, id);
    // The cache receives the key only if the write succeeded. The check below runs in either case.
    AIKey::cache(id, saved ? std::optional<std::string>(k) : std::nullopt);
    co_await check();
}

void RivoZuvizo::removeKey() {
    AIKey::remove(AIProvider::rawValue(config().provider.id));
    catalog.set({});
    listed_.reset();
    aiCheck.set(AICheck());
    // Can still be unchecked after the removal, because a relay or a nearby custom server needs no
    // stored key.
    keyState.set(KeyState::of(hasKey() ? KeyState::Kind::unchecked : KeyState::Kind::none));
}

// Derives keyState from the latest aiCheck. The first failed step decides, and if no step failed
// but the check has not passed, the state stays as it was.
void RivoZuvizo::syncKeyState() {
    if (!key()) {
        keyState.set(KeyState::of(KeyState::Kind::none));
        return;
    }
    const AICheck& c = aiCheck.peek();
    for (const auto& step : c.steps) {
        if (!step.state.is(AICheck::State::Kind::fail)) continue;
        auto r = step.state.reason;
        if (r == AICheck::Reason::invalidKey || r == AICheck::Reason::mgmtKey) {
            keyState.set(KeyState::of(KeyState::Kind::invalid));
            return;
        }
        // A busy service says nothing about the key, so this neither marks it invalid nor the
        // service unreachable.
        if (r == AICheck::Reason::busy) break;
        keyState.set(KeyState::unreachable(c.message(serviceName(), serviceHost(), config().textModel).value_or("")));
        return;
    }
    if (c.passed()) {
        // Later steps overwrite earlier ones: steps that took 0.4 and 1.2 s publish 1.2, not the
        // sum.
        double seconds = 0;
        for (const auto& step : c.steps)
            if (step.state.is(AICheck::State::Kind::ok) && step.state.seconds) seconds = *step.state.seconds;
        keyState.set(KeyState::ok(seconds));
    }
}

// Only a key known to be invalid rules speech out; an unchecked one still counts. The relay does
// not help here, since key() itself must give a value.
bool RivoZuvizo::speaks() const {
    return key().has_value() && !keyState.peek().is(KeyState::Kind::invalid) && config().hasVoices();
}

bool RivoZuvizo::clones() const {
    return key().has_value() && !keyState.peek().is(KeyState::Kind::invalid) && config().provider.clones;
}

// Built once on first use, and from the dora provider whichever service is configured.
const std::vector<std::string>& RivoZuvizo::models() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> ids;
        for (const auto& m : AIProvider::dora().textModels) ids.push_back(m.id);
        return ids;
    }();
    return list;
}

std::string RivoZuvizo::serviceName() const {
    AIConfig c = config();
    if (c.provider.id == AIProvider::Kind::custom) return platform::text::localized("这个服务");
    return c.provider.name;
}

// The configured address comes first, then the provider's own, and an empty string if neither has
// a host.
std::string RivoZuvizo::serviceHost() const {
    AIConfig c = config();
    if (c.base && !c.base->host().empty()) return c.base->host();
    if (c.provider.base && !c.provider.base->host().empty()) return c.provider.base->host();
    return {};
}

}  // namespace ondrel
