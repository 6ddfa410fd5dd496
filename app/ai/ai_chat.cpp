/*
 * Sends chat and speech-to-text requests to the configured AI service and turns each reply into
 * text or a typed failure. A call checks the key, builds its body from a snapshot of the settings,
 * waits in acquire() for its turn, sends, then reports an AICall record with its timing and
 * outcome. chat() loops on rate limits with a back-off list chosen by priority, while transcribe()
 * makes a single attempt. Both feed a rate limit into rateLimited(), so they share the same pause
 * state. fetchCatalog() is separate: it refreshes the model list and leaves the old one in place
 * when the fetch fails.
 */
#include "app/ai/ai_key.h"
#include "platform/storage/base64.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/ai/ai_clock.h"
#include "app/settings/debug_log.h"
#include "platform/net/http_client.h"
#include "platform/text/unicode.h"
#include "platform/storage/json_coding.h"
#include "platform/text/c_format.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>

namespace ondrel {

using nlohmann::json;
using platform::storage::base64Encode;
namespace rt = platform::runtime;

namespace {

// Gives the base waits in seconds between attempts, so the list length is also the number of
// retries. A translate call with audio gets {1, 2, 4, 8}, which means at most five requests; the
// same call without audio gets an empty list and is sent once. Only notes looks at patient, and
// only speak and translate look at audio.
std::vector<double> scheduleFor(RivoZuvizo::Priority priority, bool audio, bool patient) {
    switch (priority) {
        case RivoZuvizo::Priority::speak: return audio ? std::vector<double>{1} : std::vector<double>{};
        case RivoZuvizo::Priority::translate: return audio ? std::vector<double>{1, 2, 4, 8} : std::vector<double>{};
        case RivoZuvizo::Priority::notes:
            return patient ? std::vector<double>{1, 2, 4, 8, 16, 30} : std::vector<double>{1, 2, 4};
    }
    return {};
}

// Builds a random UUID in upper-case text form from two 64-bit draws. The 36 characters and the
// terminating zero fit in the 40-byte buffer.
std::string uuidText() {
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t hi = rng(), lo = rng();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", unsigned(hi >> 32), unsigned((hi >> 16) & 0xFFFF),
                  unsigned(hi & 0xFFFF), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

}  // namespace

// Runs one chat completion to its end, including retries. The checks before the loop return
// without taking a queue slot or reporting an AICall.
RivoZuvizo::Task<AIResult<std::string>> RivoZuvizo::chat(ChatRequest r) {
    auto k = key();
    if (!k) co_return Failure::of(Failure::Kind::noKey);
    if (keyState.peek().is(KeyState::Kind::invalid)) co_return Failure::of(Failure::Kind::invalidKey);
    // A simulated failure replaces the request, but a rate limit still sets rateLimitedAt so that
    // observers see the same mark as after a real one.
    if (simulate) {
        if (simulate->kind == Failure::Kind::rateLimited) rateLimitedAt.set(date());
        co_return *simulate;
    }
    AIConfig cfg = config();
    // Taken before the first suspension, so observe() receives the generation of the settings this
    // request was built from even if they change while it waits.
    const int generation = settingsGeneration_;
    const std::string provider(AIProvider::rawValue(cfg.provider.id));
    const std::string model = r.model.value_or(cfg.textModel);
    const std::string role = r.role.value_or(r.priority == Priority::notes ? "notes" : "translate");
    const std::string priority(name(r.priority));
    const bool audio = r.audio.has_value();

    json user;
    // With audio, the user message becomes an array holding the clip as a base64 data URL followed
    // by the instruction; without it, the message is the plain instruction string.
    if (audio) {
        user = json::array({json{{"type", "audio_url"}, {"audio_url", {{"url", "data:audio/wav;base64," + base64Encode(*r.audio)}}}},
                            json{{"type", "text"}, {"text", r.instruction}}});
    } else {
        user = r.instruction;
    }
    json body = {{"model", model},
                 {"messages", json::array({json{{"role", "system"}, {"content", r.content}}, json{{"role", "user"}, {"content", user}}})},
                 {"stream", false}};
    cfg.shape(body, r.maxTokens, !noTemplateKwargs_);
    // Done after shape() so that the caller's json flag has the last word on response_format,
    // whatever shape() put there.
    if (r.json) body["response_format"] = json{{"type", "json_object"}};
    else body.erase("response_format");

    const std::vector<double> schedule = scheduleFor(r.priority, audio, r.patient);
    const size_t n = schedule.size();
    // A call without retries fails at once while a pause is running. Calls that have a schedule go
    // on to acquire() instead.
    if (schedule.empty() && pausedUntil_ && *pausedUntil_ > now()) co_return Failure::of(Failure::Kind::rateLimited);

    std::optional<int> ticket;
    // Attempts count from 1. The ticket from the first acquire() is handed back on each retry, and
    // the loop itself never sleeps: after a rate limit it goes straight back to acquire().
    for (size_t attempt = 1;; ++attempt) {
        // Measured anew for each attempt, so queue holds the wait before this request only, and
        // onQueued runs once per attempt.
        auto asked = now();
        ticket = co_await acquire(r.priority, ticket);
        double queue = secondsBetween(asked, now());
        if (r.onQueued) r.onQueued(queue);
        auto start = now();
        // date() stamps the record, while durations are taken from now().
        Date at = date();
        auto reply = co_await postChat(body, *k, r.timeout);

        std::optional<Failure> failure;
        std::string text;
        std::optional<std::string> finish;
        if (!reply) {
            if (!reply.error().failure) co_return reply.error();  // coding errors pass on untouched
            // A transport or HTTP failure is kept rather than returned here, so that it passes
            // through the same reporting and retry steps as a bad reply.
            failure = *reply.error().failure;
        } else {
            const json& doc = reply.value();
            // Points into reply, so it is valid only within this attempt. It stays null when any
            // level is missing or has the wrong type, such as an empty choices array or a null
            // content, and that becomes a parse failure.
            const json* content = nullptr;
            auto choices = doc.find("choices");
            if (choices != doc.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
                const json& first = (*choices)[0];
                auto message = first.find("message");
                if (message != first.end() && message->is_object()) {
                    auto c = message->find("content");
                    if (c != message->end() && c->is_string()) content = &*c;
                }
                auto f = first.find("finish_reason");
                if (f != first.end() && f->is_string()) finish = f->get<std::string>();
            }
            if (!content) {
                failure = Failure::of(Failure::Kind::parse);
            } else {
                text = platform::text::trimWhitespaceAndNewlines(content->get<std::string>());
                // Tested on the trimmed text, so leading blanks or newlines cannot hide one of
                // these openings.
                bool searchStyle = text.starts_with("根据现有检索证据") || text.starts_with("暂未找到足够可靠的信息") ||
                                   text.starts_with("根据检索");
                // A missing finish_reason counts against the reply only for the dora provider, but
                // a search-style opening drops it for every provider. The hijacked failure is not
                // retried.
                if ((!finish && cfg.provider.id == AIProvider::Kind::dora) || searchStyle) {
                    debugLog("dora: " + priority + " search-style reply dropped (finish=" + finish.value_or("nil") + ")");
                    failure = Failure::of(Failure::Kind::hijacked);
                }
            }
        }

        // Filled in for success and failure alike; seconds and outcome are added in the branch
        // that ends the attempt.
        AICall call;
        call.at = at;
        call.provider = provider;
        call.model = model;
        call.role = role;
        call.priority = priority;
        call.queue = queue;

        if (!failure) {
            const json& doc = reply.value();
            double elapsed = secondsBetween(start, now());
            long long ms = static_cast<long long>(elapsed * 1000);
            const json* usage = doc.contains("usage") && doc["usage"].is_object() ? &doc["usage"] : nullptr;
            // For the log line: a missing usage field shows as "?", whereas count() below records
            // it as 0.
            auto printed = [&](const char* field) -> std::string {
                if (!usage || !usage->contains(field)) return "?";
                const json& v = (*usage)[field];
                return v.is_string() ? v.get<std::string>() : v.dump();
            };
            auto count = [&](const char* field) -> std::int64_t {
                if (!usage || !usage->contains(field) || !(*usage)[field].is_number_integer()) return 0;
                return (*usage)[field].get<std::int64_t>();
            };
            debugLog("dora: " + priority + " ok " + std::to_string(ms) + " ms tokens=" + printed("prompt_tokens") + "/" +
                     printed("completion_tokens") + (finish == "length" ? " cut at max_tokens" : ""));
            call.seconds = elapsed;
            call.outcome = "ok";
            call.promptTokens = count("prompt_tokens");
            call.completionTokens = count("completion_tokens");
            report(call);
            // Any successful chat clears the rate-limit mark; the check avoids setting a value
            // that is already empty.
            if (rateLimitedAt.peek()) rateLimitedAt.set(std::nullopt);
            // Passes the time cut to whole milliseconds: 1.2345 s becomes 1234 ms and then 1.234,
            // while call.seconds keeps the full value.
            observe(std::nullopt, static_cast<double>(ms) / 1000.0, audio, generation);
            co_return text;
        }

        call.seconds = secondsBetween(start, now());
        call.outcome = failure->name();
        report(call);
        observe(*failure, 0, audio, generation);
        // Only a rate limit is retried; every other failure ends the call on its first occurrence.
        if (failure->kind != Failure::Kind::rateLimited) co_return *failure;
        // The n == 0 case must come first, because min(attempt, 0) - 1 would wrap around in
        // size_t. With {1, 2, 4}, attempts 1 to 3 use 1, 2 and 4, and attempt 4 uses 4 again.
        double base = n == 0 ? 1.0 : schedule[std::min(attempt, n) - 1];
        // Called even on the last attempt, before the decision to give up, so the shared
        // rate-limit handling also learns of the final refusal. An empty result ends the retries
        // early.
        auto wait = rateLimited(base, lastRetryAfter_);
        if (attempt == n + 1 || !wait) {
            // Set only when the call gives up; a rate limit that a retry overcomes never shows
            // here.
            rateLimitedAt.set(date());
            co_return *failure;
        }
        debugLog("dora: " + priority + " 429, retry in " + platform::text::cFormat("%.1f", *wait) + " s");
    }
}

// Uploads one WAV clip as a multipart form and returns the trimmed text with the language the
// service names, if any. It queues at translate priority and is never retried here. A missing key,
// hearing address or hearing model all give noKey.
RivoZuvizo::Task<AIResult<RivoZuvizo::Transcript>> RivoZuvizo::transcribe(std::string wav,
                                                                          std::optional<std::string> language,
                                                                          double timeout) {
    auto k = key();
    AIConfig cfg = config();
    if (!k || !cfg.hearBase || !cfg.hearModel) co_return Failure::of(Failure::Kind::noKey);
    auto asked = now();
    co_await acquire(Priority::translate, std::nullopt);
    double queue = secondsBetween(asked, now());
    const std::string provider(AIProvider::rawValue(cfg.provider.id));
    auto start = now();
    Date at = date();

    platform::net::HttpRequest request;
    request.method = "POST";
    request.url = cfg.hearBase->appendingPath("audio/transcriptions");
    // The timeout is in seconds and is cut to whole milliseconds, so 2.5 becomes 2500.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout));
    // The header and the body must carry the same boundary, so it is made once and passed to both.
    const std::string boundary = "ondrel-" + uuidText();
    request.setHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    std::vector<std::pair<std::string, std::string>> fields{{"model", *cfg.hearModel}, {"temperature", "0"}};
    // Sends only the part before the first hyphen: "zh-Hans" becomes "zh", and "en", having none,
    // is sent whole.
    if (language) fields.emplace_back("language", language->substr(0, language->find('-')));
    request.body = multipart(fields, wav, boundary);

    AICall call;
    call.at = at;
    call.provider = provider;
    call.model = *cfg.hearModel;
    call.role = "heard-them";
    call.priority = "translate";
    call.queue = queue;

    auto bytes = co_await send(std::move(request), *k, std::nullopt);
    // Starts as a parse failure, so a reply that is not JSON or has no string "text" falls through
    // with the right result. An error that carries no Failure ends up as parse too.
    AIResult<Transcript> result = Failure::of(Failure::Kind::parse);
    if (bytes) {
        json doc = platform::storage::decodeJsonOrDiscarded(bytes.value());
        if (!doc.is_discarded() && doc.is_object() && doc.contains("text") && doc["text"].is_string()) {
            std::string raw = doc["text"].get<std::string>();
            Transcript t;
            t.text = platform::text::trimWhitespaceAndNewlines(raw);
            if (doc.contains("language") && doc["language"].is_string()) t.language = doc["language"].get<std::string>();
            call.seconds = secondsBetween(start, now());
            call.outcome = "ok";
            // Counts the text as received, before trimming, in user-visible characters rather than
            // bytes.
            call.chars = static_cast<std::int64_t>(platform::text::graphemeCount(raw));
            report(call);
            co_return t;
        }
    } else if (auto f = bytes.error().failure) {
        result = *f;
    }
    call.seconds = secondsBetween(start, now());
    call.outcome = result.failure() ? result.failure()->name() : "parse";
    report(call);
    // The wait is discarded because there is no retry here; the call is made for its effect on
    // later requests.
    if (result.failure() && result.failure()->kind == Failure::Kind::rateLimited) (void)rateLimited(1, lastRetryAfter_);
    co_return result;
}

// Loads the provider's model list, except for dora, where it does nothing. One reply fills both
// catalog and listed_; the latter becomes empty when listedModels() rejects the data.
RivoZuvizo::Task<void> RivoZuvizo::fetchCatalog() {
    auto k = key();
    if (!k) co_return;
    AIConfig cfg = config();
    if (cfg.provider.id == AIProvider::Kind::dora) co_return;
    auto bytes = co_await getData("models", *k);
    if (!bytes) co_return;
    std::vector<std::string> recommended;
    for (const auto& m : cfg.provider.textModels) recommended.push_back(m.id);
    catalog.set(AIConfig::textModels(bytes.value(), recommended));
    listed_ = AICheck::listedModels(bytes.value());
    debugLog("ai " + std::string(AIProvider::rawValue(cfg.provider.id)) + ": " + std::to_string(catalog.peek().size()) +
             " models");
}

}  // namespace ondrel
