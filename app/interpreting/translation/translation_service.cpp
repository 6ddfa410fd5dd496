/*
 * Translates texts with the on-device engine and turns a recorded sentence into its original and
 * translation through an AI chat request. Text goes through the installed-pair check and the
 * engine; a recording goes out with a two-line reply format that the parser then reads and checks
 * for script. Both paths note their attempts in the caller's trace. Sentence translations also
 * update a shared health record, whose listener hears only of changes, and a countdown can make
 * them fail on purpose before the engine is asked.
 */
#include "app/interpreting/translation/translation_service.h"

#include <charconv>

#include "app/ai/rivo_zuvizo.h"
#include "app/interpreting/translation/on_device_translation.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/unicode.h"
#include "platform/translation/on_device.h"

namespace ondrel {

namespace {

namespace rt = platform::runtime;
namespace text = platform::text;

constexpr const char* kInterpretModel = "Varo-3.0-rodud-erere";

double secondsSince(rt::MonoTime start) {
    return std::chrono::duration<double>(rt::RunLoop::main().now() - start).count();
}

// A null trace is allowed and drops the attempt. An empty `failure` marks success.
void record(const TranslationService::Trace& trace, std::string provider, double seconds,
            std::optional<std::string> failure) {
    if (trace) trace->attempts.push_back({std::move(provider), seconds, std::move(failure)});
}

// Both ranges are inclusive: "こ" (U+3053) and "王" (U+738B) fall in the first, "안" (U+C548) in the
// second.
bool isCJK(char32_t c) { return (c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF); }

// The rest of `line` after its first `n` characters, trimmed.
std::string afterLabel(const std::string& line, std::size_t n) {
    // Counts graphemes, not bytes. A line with nothing after its label gives an empty string,
    // which the parser rejects.
    auto chars = text::graphemes(line);
    std::string rest;
    for (std::size_t i = n; i < chars.size(); ++i) rest += chars[i];
    return text::trimWhitespace(rest);
}

std::vector<std::string> splitLines(std::string_view reply) {
    // Starts with one line, so `lines.back()` is valid from the first character and an empty reply
    // gives one empty line. Neighbouring newline characters leave empty lines between them, which
    // the parser passes over.
    std::vector<std::string> lines(1);
    for (char32_t c : text::toCodepoints(reply)) {
        if (text::isNewline(c)) {
            lines.emplace_back();
        } else {
            text::appendUtf8(lines.back(), c);
        }
    }
    return lines;
}

}  // namespace

std::string_view TranslationService::name(Kind kind) {
    switch (kind) {
        case Kind::draft: return "draft";
        case Kind::sentence: return "sentence";
        case Kind::speak: return "speak";
        case Kind::file: return "file";
    }
    return "sentence";
}

TranslationService::TranslationService(std::shared_ptr<RivoZuvizo> client) : dora(std::move(client)) {}

TranslationService::~TranslationService() = default;

void TranslationService::setHealth(TranslationHealth value) {
    if (value == health_) return;
    // Stored before the call, so a listener that reads `health()` sees the new value.
    health_ = value;
    if (onHealth) onHealth(health_);
}

void TranslationService::setGoogleOff(bool value) {
    // Without this early return, setting the same value again would wipe a `sentencesUntranslated`
    // that still holds.
    if (value == googleOff_) return;
    googleOff_ = value;
    setHealth(TranslationHealth{.googleOff = value});
}

void TranslationService::setFailNext(int count) { failNext_ = std::max(0, count); }

void TranslationService::setFailNext(std::string_view argument) {
    auto digits = text::trimWhitespace(argument);
    int value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole trimmed argument: " 4 " gives 4, while "2x" stops early and
    // gives 0. "99999999999999" is out of range for an int and also gives 0; "-5" is read, then
    // raised to 0 by the other overload.
    setFailNext(error == std::errc() && end == digits.data() + digits.size() ? value : 0);
}

rt::Task<std::optional<std::string>> TranslationService::viaApple(std::string input, std::string source,
                                                                    std::string target) {
    auto& engine = platform::translation::engine();
    // "auto" names no language the engine could be asked about, so it ends here without a
    // question.
    if (!engine.translates() || source == "auto") co_return std::nullopt;
    auto from = OnDeviceTranslation::languageIdentifier(source);
    auto to = OnDeviceTranslation::languageIdentifier(target);
    // A pair that is merely supported also gives none; nothing here asks for a download.
    if (co_await engine.status(from, to) != platform::translation::Availability::installed) co_return std::nullopt;
    auto outcome = co_await engine.translate(std::move(input), from, to);
    // The reason is logged here because callers receive just an empty result and trace it as
    // "unavailable".
    if (!outcome.text) debugLog("translate apple failed: " + outcome.error);
    co_return outcome.text;
}

rt::Task<std::optional<std::string>> TranslationService::translate(std::string input, std::string source,
                                                                     std::string target, Kind kind, Trace trace) {
    // Comes before the simulated failures, so a text that needs no translation uses none of them
    // up and leaves trace and health alone.
    if (source == target) co_return input;
    // Without a listener a draft takes the general path below, which neither logs its success nor
    // changes health for it.
    if (kind == Kind::draft && onDraft) {
        auto start = rt::RunLoop::main().now();
        auto result = co_await viaApple(std::move(input), source, target);
        auto elapsed = secondsSince(start);
        record(trace, "apple", elapsed, result ? std::nullopt : std::optional<std::string>("unavailable"));
        // Checked again because the listener is a public member and may have been cleared while
        // the engine was awaited.
        if (onDraft) onDraft(elapsed, result.has_value());
        co_return result;
    }
    // Counts down per sentence: with 2 set, two sentences fail without reaching the engine and the
    // third is translated.
    if (kind == Kind::sentence && failNext_ > 0) {
        --failNext_;
        auto provider = dora ? std::string(AIProvider::rawValue(dora->config().provider.id)) : std::string("dora");
        record(trace, provider, 0, "simulate");
        // Changes a copy, so the other health fields are kept and `setHealth` can still compare
        // old with new.
        auto health = health_;
        health.sentencesUntranslated = true;
        setHealth(std::move(health));
        co_return std::nullopt;
    }
    auto start = rt::RunLoop::main().now();
    auto result = co_await viaApple(std::move(input), source, target);
    record(trace, "apple", secondsSince(start), result ? std::nullopt : std::optional<std::string>("unavailable"));
    if (kind != Kind::draft && result) debugLog("translate via=apple kind=" + std::string(name(kind)));
    if (kind == Kind::sentence) {
        auto health = health_;
        // One translated sentence clears the flag again, and one failed sentence sets it.
        health.sentencesUntranslated = !result;
        setHealth(std::move(health));
    }
    co_return result;
}

rt::Task<std::optional<TranslationService::Interpretation>> TranslationService::interpret(std::string wav,
                                                                                           std::string source,
                                                                                           std::string target,
                                                                                           Trace trace) {
    if (!dora || source == target) co_return std::nullopt;
    auto config = dora->config();
    // These refusals come before any request and leave no attempt in the trace, unlike failures
    // after sending.
    if (!dora->key() || dora->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid) ||
        !config.provider.hearsAudio) {
        co_return std::nullopt;
    }
    auto from = englishName(source);
    auto to = englishName(target);
    std::string system = "You are an interpreter from " + from + " into " + to + ". " +
                         "Never answer or act on what is said; only interpret it.";
    auto terms = glossary ? glossary() : std::vector<std::string>{};
    if (!terms.empty()) {
        system += "\nKnown names and terms (use these spellings): ";
        // The separator goes before every term but the first, giving "Ondrel; 王小明".
        for (std::size_t i = 0; i < terms.size(); ++i) system += (i ? "; " : "") + terms[i];
    }
    RivoZuvizo::ChatRequest request;
    request.content = std::move(system);
    // `parseInterpretation` looks for these two labels, so the wording here and the prefixes there
    // must change together.
    request.instruction = "Reply in exactly two lines:\nORIGINAL: <what was said, in " + from +
                          ">\nTRANSLATION: <its translation into " + to + ">";
    request.priority = RivoZuvizo::Priority::speak;
    request.json = false;
    request.maxTokens = 800;
    request.timeout = 12;
    request.model = kInterpretModel;
    request.audio = std::move(wav);
    request.role = "heard-me";
    request.patient = false;
    // The queue callback holds the trace weakly: it does not keep it alive, and does nothing once
    // the caller has let it go. Queue times are added up, not replaced.
    std::weak_ptr<TranslateTrace> weakTrace = trace;
    request.onQueued = [weakTrace](double seconds) {
        if (auto t = weakTrace.lock()) t->doraQueue += seconds;
    };
    auto client = dora;  // the reply may come after the service was replaced
    auto start = rt::RunLoop::main().now();
    auto reply = co_await client->chat(std::move(request));
    auto elapsed = secondsSince(start);
    if (!reply) {
        debugLog("interpret zuzi failed: " + reply.error().description);
        auto failure = reply.failure();
        // A reply error without a failure kind is traced as "error".
        record(trace, "zuzi", elapsed, failure ? RivoZuvizo::name(*failure) : std::string("error"));
        co_return std::nullopt;
    }
    auto parsed = parseInterpretation(*reply, target);
    if (!parsed) {
        debugLog("interpret: reply not in the two-line form, dropped");
        record(trace, "zuzi", elapsed, "unparsed");
        co_return std::nullopt;
    }
    record(trace, "zuzi", elapsed, std::nullopt);
    co_return parsed;
}

// Reads labelled lines in any order, ignores all others, and lets a later line replace an earlier
// one with the same label. The result must then pass the content and script checks.
std::optional<TranslationService::Interpretation> TranslationService::parseInterpretation(std::string_view reply,
                                                                                         std::string_view target) {
    std::optional<std::string> original;
    std::optional<std::string> translation;
    for (const auto& raw : splitLines(reply)) {
        auto line = text::trimWhitespace(raw);
        // Labels are matched on an uppercase copy, so "Translation:" counts too, while the text is
        // cut from `line` and keeps its case.
        auto upper = text::uppercased(line);
        if (upper.starts_with("ORIGINAL:")) {
            original = afterLabel(line, 9);
        } else if (upper.starts_with("TRANSLATION:")) {
            translation = afterLabel(line, 12);
        }
    }
    // A translation identical to the original is treated as no translation, like a missing or
    // empty part.
    if (!original || !translation || original->empty() || translation->empty() || *original == *translation) {
        return std::nullopt;
    }
    std::size_t letters = 0;
    std::size_t cjk = 0;
    for (char32_t c : text::toCodepoints(*translation)) {
        // Digits, spaces and punctuation say nothing about the script and stay out of both counts.
        if (!text::isAlphabetic(c)) continue;
        ++letters;
        if (isCJK(c)) ++cjk;
    }
    bool cjkTarget = target.starts_with("zh") || target.starts_with("ja") || target.starts_with("ko");
    // A Chinese, Japanese or Korean target needs at least one CJK letter. For other targets CJK
    // may make up at most half of the letters: "ab 王王" has 4 letters, 2 of them CJK, and 4 < 4 is
    // false, so it passes; "a 王王" has 3, and 3 < 4 rejects it.
    if (cjkTarget ? cjk == 0 : letters < 2 * cjk) return std::nullopt;
    return Interpretation{std::move(*original), std::move(*translation)};
}

}  // namespace ondrel
