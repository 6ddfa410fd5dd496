/*
 * Collects latency records during a meeting and turns them into percentile lines for a report. The
 * record calls pass the enabled() gate, update the published lists and, for sentences and
 * requests, append to the live record's metrics file. The queries filter the held sentences by
 * side and path, pull one number from each and hand the numbers to stat(), so nothing is computed
 * until asked for. begin() clears the lists that those queries read, and report() combines the
 * queries with the start and end times.
 */
#include "app/diagnostics/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/settings/debug_log.h"
#include "app/settings/localization.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace {

namespace storage = platform::storage;
using platform::text::interpolate;
using platform::text::localized;

// Compared with a sentence's via. A match puts the sentence in lead() and tail() and keeps it out
// of the listening series.
constexpr std::string_view live = "live";

// Drops from the front, so the newest entries stay: with a cap of 500, the 501st append removes
// the oldest one. T is deduced from both arguments, so the value must have exactly the list's
// element type.
template <class T>
void appendCapped(std::vector<T>& list, T value, std::size_t cap) {
    list.push_back(std::move(value));
    if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

// A sentence whose value is absent is skipped, not counted as 0, so the resulting n can be smaller
// than the number of sentences that passed keep.
template <class Keep, class Value>
std::optional<Diagnostics::Stat> series(const std::vector<SentenceTiming>& sentences, Keep keep, Value value) {
    std::vector<double> values;
    for (const auto& s : sentences) {
        if (!keep(s)) continue;
        if (std::optional<double> v = value(s)) values.push_back(*v);
    }
    return Diagnostics::stat(std::move(values));
}

// The listening path's sentences of one side (not the live legs).
bool isHeard(const SentenceTiming& s) { return s.side == "them" && s.via != live; }
bool isSaid(const SentenceTiming& s) { return s.side == "me" && s.via != live; }

template <class Keep>
std::vector<SentenceTiming> only(const std::vector<SentenceTiming>& sentences, Keep keep) {
    std::vector<SentenceTiming> out;
    std::copy_if(sentences.begin(), sentences.end(), std::back_inserter(out), keep);
    return out;
}

// Hearing (recognise + translate), with a missing recognition counted as 0.
double heardSeconds(const SentenceTiming& s) { return s.recognize.value_or(0) + s.translate; }

// Time comes from the main run loop and not from the system clock directly, which lets tests move
// it by hand.
platform::runtime::Date now() { return platform::runtime::RunLoop::main().date(); }

std::string joined(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// The order matters little to the result: write() gives up silently, so a lost metrics line costs
// neither the kept timing nor the log line.
void Diagnostics::record(const SentenceTiming& timing) {
    if (!enabled()) return;
    sentences.modify([&](auto& list) { appendCapped(list, timing, maxSentences); });
    write("sentence", timing.toJson());

    // The leading space belongs to the optional part, so a line without fallbacks ends right after
    // via.
    std::string fallbacks = timing.fallbacks.empty() ? "" : " fallbacks=" + joined(timing.fallbacks, ',');
    // A dash keeps "no recognition time" apart from a measured 0.00.
    std::string recognized = timing.recognize ? interpolate("%.2f", {*timing.recognize}) : "-";
    debugLog(interpolate("diag: %@ recognize=%@ translate=%.2f queue=%.2f via=%@%@",
                         {timing.side, recognized, timing.translate, timing.queue, timing.via, fallbacks}));
}

void Diagnostics::record(const AICall& call) {
    if (!enabled()) return;
    calls.modify([&](auto& list) { appendCapped(list, call, maxCalls); });
    write("call", call.toJson());
}

// n counts successes and failures alike and is not capped, so after 2001 good drafts n is 2001
// while seconds holds 2000 values.
void Diagnostics::recordDraft(double seconds, bool ok) {
    if (!enabled()) return;
    drafts.modify([&](Drafts& d) {
        ++d.n;
        if (ok)
            appendCapped(d.seconds, seconds, maxDraftSeconds);
        else
            ++d.failed;
    });
}

void Diagnostics::begin() {
    sentences.set({});
    calls.set({});
    drafts.set({});
    startedAt.set(now());
    endedAt.set(std::nullopt);
}

// The endedAt check keeps a repeated call from stretching the minutes shown by report(). begin()
// clears endedAt, which arms this again.
void Diagnostics::end() {
    if (startedAt.peek() && !endedAt.peek()) endedAt.set(now());
}

// One line: the record's own encoding with "type" added and "id" dropped, keys sorted, "/" written "\/",
// one line feed at the end. A record that cannot be encoded (a number that is not finite) loses its line;
// so does one whose folder or file cannot be written. Nothing stays open between lines.
void Diagnostics::write(std::string_view type, nlohmann::json&& object) {
    // Asked anew for each line, so a change of live record takes effect with the next one.
    std::optional<std::filesystem::path> dir = folder();
    if (!dir) return;
    object["type"] = type;
    object.erase("id");
    std::optional<std::string> line = storage::encodeJson(object, {.pretty = false, .escapeSlashes = true});
    if (!line) return;
    *line += '\n';
    (void)storage::appendToFile(*dir / metricsFileName, *line);
}

// Takes its own copy because sorting would disturb the caller's order. The empty check must come
// first: n - 1 is unsigned and would wrap.
std::optional<Diagnostics::Stat> Diagnostics::stat(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    // A total order, so a stray NaN sorts last instead of breaking the sort.
    std::sort(values.begin(), values.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t n = values.size();
    // Picks an existing value, without interpolation. For n = 4, 3 × 0.5 = 1.5 rounds to index 2
    // and 3 × 0.95 = 2.85 to index 3; for n = 2 both land on the larger value.
    auto percentile = [&](double q) {
        auto i = static_cast<std::size_t>(std::lround(static_cast<double>(n - 1) * q));
        return values[std::min(n - 1, i)];
    };
    return Stat{percentile(0.5), percentile(0.95), static_cast<std::int64_t>(n)};
}

std::vector<SentenceTiming> Diagnostics::heard() const { return only(sentences.get(), isHeard); }

std::vector<SentenceTiming> Diagnostics::said() const { return only(sentences.get(), isSaid); }

// Looks at recorded sentences, not at whether a record is open; one live sentence is enough.
bool Diagnostics::isLive() const {
    const auto& list = sentences.get();
    return std::any_of(list.begin(), list.end(), [](const SentenceTiming& s) { return s.via == live; });
}

std::optional<Diagnostics::Stat> Diagnostics::lead(std::string_view side) const {
    return series(
        sentences.get(), [&](const SentenceTiming& s) { return s.via == live && s.side == side; },
        [](const SentenceTiming& s) { return s.firstAudio; });
}

// translate is present in each sentence, so n here can exceed that of lead(), which skips those
// without firstAudio.
std::optional<Diagnostics::Stat> Diagnostics::tail(std::string_view side) const {
    return series(
        sentences.get(), [&](const SentenceTiming& s) { return s.via == live && s.side == side; },
        [](const SentenceTiming& s) { return std::optional(s.translate); });
}

std::int64_t Diagnostics::count(std::string_view side) const {
    const auto& list = sentences.get();
    return std::count_if(list.begin(), list.end(), [&](const SentenceTiming& s) { return s.side == side; });
}

std::optional<Diagnostics::Stat> Diagnostics::firstSound() const {
    return series(sentences.get(), isSaid, [](const SentenceTiming& s) { return s.firstAudio; });
}

// Sentences without a recognition time still count here, with their translate time alone, while
// recognize() leaves them out.
std::optional<Diagnostics::Stat> Diagnostics::endToEnd() const {
    return series(sentences.get(), isHeard, [](const SentenceTiming& s) { return std::optional(heardSeconds(s)); });
}

std::optional<Diagnostics::Stat> Diagnostics::recognize() const {
    return series(sentences.get(), isHeard, [](const SentenceTiming& s) { return s.recognize; });
}

std::optional<Diagnostics::Stat> Diagnostics::translate() const {
    return series(sentences.get(), isHeard, [](const SentenceTiming& s) { return std::optional(s.translate); });
}

// Adds the hearing time to firstAudio: 0.125 recognise + 0.5 translate + 0.5 to first audio gives
// 1.125.
std::optional<Diagnostics::Stat> Diagnostics::toRoom() const {
    return series(sentences.get(), isSaid, [](const SentenceTiming& s) -> std::optional<double> {
        if (!s.firstAudio) return std::nullopt;
        return *s.firstAudio + heardSeconds(s);
    });
}

std::optional<Diagnostics::Stat> Diagnostics::recognizeMine() const {
    return series(
        sentences.get(), [](const SentenceTiming& s) { return isSaid(s) && s.via != "zuzi"; },
        [](const SentenceTiming& s) { return s.recognize; });
}

std::string Diagnostics::statText(const std::optional<Stat>& stat) {
    if (!stat) return "-";
    return interpolate("p50 %.2fs p95 %.2fs n=%d", {stat->p50, stat->p95, stat->n});
}

std::string Diagnostics::report(std::string_view version, std::string_view engine) const {
    // Read once, so the title's time and the minutes of a run still going refer to the same
    // moment.
    const platform::runtime::Date at = now();
    std::vector<std::string> lines;
    lines.push_back(localized("%@ %@ 诊断  %@", appDisplayName(), version, debugLogTimestamp(at)));
    // The trailing space is part of the lookup key. The engine name is appended after the lookup,
    // so a percent sign in it is not read as a format.
    lines.push_back(localized("翻译方式 ") + std::string(engine));
    if (const auto& started = startedAt.get()) {
        const platform::runtime::Date until = endedAt.get().value_or(at);
        const double minutes = std::chrono::duration<double>(until - *started).count() / 60;
        // Rounded to whole minutes: 211 s is 3.52 and shows as 4.
        lines.push_back(localized("本场 %.0f 分钟", minutes));
    }
    auto add = [&](const char* label, const std::optional<Stat>& stat) {
        lines.push_back(localized(label) + statText(stat));
    };
    // The sentences decide which four series appear, whatever the engine text says. In a mixed run
    // the live set wins and listening sentences are not shown.
    if (isLive()) {
        add("对方开口到译文 ", lead("them"));
        add("对方说完到译完 ", tail("them"));
        add("你开口到对方听到 ", lead("me"));
        add("你说完到译完 ", tail("me"));
    } else {
        add("说完到出字幕 ", endToEnd());
        add("识别定稿 ", recognize());
        add("翻译 ", translate());
        add("同声传译（松开到对方听到）", toRoom());
    }
    return joined(lines, '\n');
}

}  // namespace ondrel
