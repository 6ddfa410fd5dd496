// The listening engine's tick and sentence cutter.
#include "app/listening/listen_engine.h"
#include "app/listening/text_chars.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace runtime = platform::runtime;
namespace text = platform::text;
using listening_chars::characterCount;

namespace {

// Positions and lengths here count graphemes, not bytes, so a cut can't fall inside a multi-byte
// character.
std::vector<std::string> chars(std::string_view s) { return text::graphemes(listening_chars::validText(s)); }

// An n beyond the end gives the whole text, and zero or a negative n gives an empty string.
std::string firstCharacters(std::string_view s, int n) {
    std::string out;
    const auto all = chars(s);
    for (int i = 0; i < n && i < static_cast<int>(all.size()); ++i) out += all[static_cast<std::size_t>(i)];
    return out;
}

// Only the space character separates words, and empty runs don't count: "go  on " gives 2 despite
// the double and the trailing space.
int wordCount(std::string_view s) {
    int n = 0;
    std::size_t at = 0;
    while (at <= s.size()) {
        const std::size_t space = s.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? s.size() : space;
        if (end > at) ++n;
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    return n;
}

}  // namespace

// The callback holds the engine weakly, so a pending timer can't keep it alive.
void ListenEngine::startTickTimer() {
    tickTimer_ = runtime::Timer::every(std::chrono::milliseconds(250), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
}

// Runs four times a second. The cutter looks at every tick because its thresholds are fractions of
// a second; the rest runs on every fourth tick, about once a second.
void ListenEngine::tick() {
    maybeCutSentence();
    if (++ticks % 4 != 0) return;
    translateVolatile();
    maybeDetectLanguage();
    if (ticks % 20 == 0 && isRunning && modelProblem && modelProblem->cause.kind == ModelProblem::Cause::Kind::dictation) {
        // The retry is posted rather than run inside the tick, and goes ahead only if the problem
        // still equals the copy taken here. One that was cleared or replaced in between is left
        // alone.
        runtime::RunLoop::main().post([weak = weak_from_this(), seen = *modelProblem] {
            auto self = weak.lock();
            if (self && self->modelProblem == seen) self->retryModel();
        });
    }
    if (cloudBack && since(cloudBack->at) > 6) cloudBack.reset();
    const bool asks = asksLanguage();
    // With the language question unchanged, the state hook still fires each second while a
    // download, cloud hearing or a cloudBack notice is present.
    if (asks == askShown && downloads.empty() && !cloudListening && !cloudBack) return;
    const bool changed = asks != askShown;
    if (changed) debugLog(asks ? "language ask shown" : "language ask hidden");
    askShown = asks;
    if (onStateChange) onStateChange();
    if (changed) renderSubtitles();
}

// Makes at most one cut per call. The candidates are tried in order: a finished sentence, present
// silence, a recent pause, a text boundary, and last a draft that stopped changing. A draft equal
// to the last one cut is skipped, so the same text isn't settled twice.
void ListenEngine::maybeCutSentence() {
    if (!isRunning || cutting || !recognizer || volatileText.empty() || volatileText == lastCut) return;
    // An earlier cut whose outcome is still marked pending gets up to two seconds before another
    // may be asked for.
    if ((pendingSplit || cutAsked) && since(cutAskedAt) <= 2) return;
    const std::string code = activeCode().value_or("");
    // Chinese and Japanese are measured in characters since spaces don't mark their words; other
    // codes, an unknown language included, need ten words.
    if (code.starts_with("zh") || code == "ja") {
        if (characterCount(volatileText) < 24) return;
    } else if (wordCount(volatileText) < 10) {
        return;
    }
    const double age = since(volatileStartedAt);
    // From eight seconds on, shorter silences and stalls are enough, so a long draft ends sooner.
    const bool fast = age >= 8;
    const AudioRouter::Clock clock = router_->clock();
    const double fed = clock.fed;

    if (volatileSentence) {
        const auto draft = chars(volatileText);
        const int head = characterCount(volatileSentence->head);
        if (head <= static_cast<int>(draft.size()) - 2) {
            // The end mark may have moved a little since the head was noted, so five characters
            // around it are searched. A head of 30 characters gives upTo 32 and looks at indices
            // 27 to 31.
            const int upTo = head + 2;
            bool mark = false;
            for (int i = std::max(0, upTo - 5); i < upTo; ++i) {
                static const std::set<std::string> ends = {"。", "！", "？", ".", "!", "?"};
                if (ends.count(draft[static_cast<std::size_t>(i)])) mark = true;
            }
            // Half a second of audio must follow the sentence end. With a draft begun at 40.0 and
            // an end at 43.2, fed 43.5 waits and fed 43.8 cuts at 43.2.
            const double end = volatileSentence->end;
            if (mark && end > lastCutThrough && end > volatileStartClock + 1.0 && fed - end >= 0.5)
                return makeCut("sentence", end, age, fed, std::nullopt);
        }
    }
    const double q = fast ? 0.15 : 0.3;
    if (clock.silence >= q) return makeCut("quiet", fed, age, fed, std::nullopt);
    const auto& pause = clock.pause;
    // The cut lands in the middle of the pause, away from the words on both sides: an end of 12.0
    // and a length of 0.4 give 11.8.
    const double mid = pause.end - pause.length / 2;
    if (pause.length >= q && mid > volatileStartClock + 1.5 && mid > lastCutThrough && fed >= pause.end)
        return makeCut("pause", mid, age, fed, std::nullopt);
    if (auto boundary = boundaryCut(fed, age))
        return makeCut(boundary->kind == HeardText::Boundary::clause ? "clause" : "word", boundary->end, age, fed, boundary);
    if (since(volatileChangedAt) >= (fast ? 0.6 : 1.2)) makeCut("stalled", fed, age, fed, std::nullopt);
}

// Records the cut before the recogniser is asked, so a later tick already sees it as pending. Cuts
// by sound set cutAsked and cuts by text set pendingSplit, never both.
void ListenEngine::makeCut(const std::string& reason, double through, double age, double fed,
                           std::optional<BoundaryCut> boundary) {
    cutting = true;
    cutAskedAt = now();
    cutAsked = reason == "quiet" || reason == "pause" || reason == "stalled";
    // The shown draft can hold text ahead of volatileText, and split positions count from the
    // start of the shown draft. With 40 characters shown and 30 volatile the offset is 10, so a
    // sentence head of 18 splits near 28.
    const int offset = characterCount(shownDraft()) - characterCount(volatileText);
    if (reason == "sentence") {
        sentenceCutHead = volatileSentence->head;
        pendingSplit = Split{offset + characterCount(volatileSentence->head), HeardText::Boundary::sentence};
    } else if (boundary) {
        // The reverse conversion: a boundary at 28 with offset 10 keeps the first 18 volatile
        // characters.
        sentenceCutHead = firstCharacters(volatileText, std::max(boundary->at - offset, 0));
        pendingSplit = Split{boundary->at, boundary->kind};
    } else {
        sentenceCutHead.reset();
        pendingSplit.reset();
    }
    // These two stay set when the settle fails, so the unchanged draft isn't tried again on every
    // tick.
    lastCut = volatileText;
    lastCutThrough = through;
    const int n = characterCount(volatileText);
    // The lambda captures nothing because its object is gone before the coroutine resumes;
    // parameters are kept in the coroutine's frame. The stream is held strongly through the wait,
    // the engine only weakly.
    runtime::spawn([](std::weak_ptr<ListenEngine> weak, std::shared_ptr<RecognitionStream> stream, std::string reason,
                      double through, double age, double fed, int n) -> runtime::Task<void> {
        std::string failure;
        bool failed = false;
        try {
            co_await stream->finalize(through);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure = "unknown error";
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (failed) {
            debugLog("cut: finalize failed " + failure);
            // No settled line is to be expected, so the pending marks go and the two-second wait
            // no longer applies.
            self->cutAsked = false;
            self->sentenceCutHead.reset();
            self->pendingSplit.reset();
        } else {
            debugLog(text::cFormat("cut: line of %d chars ended after %.1f s (%s) at %.1f s of %.1f s", n, age,
                                   reason.c_str(), through, fed));
        }
        self->cutting = false;
    }(weak_from_this(), recognizer, reason, through, age, fed, n));
}

// Picks the furthest usable boundary in the shown draft, or none. A draft over its size limit or
// held too long is forced, which also admits plain word boundaries.
std::optional<ListenEngine::BoundaryCut> ListenEngine::boundaryCut(double fed, double held) const {
    const std::string code = activeCode().value_or("");
    const std::string shown = shownDraft();
    const int size = HeardText::size(shown);
    // Chinese outside the "bar" display mode gets 20 more units of size and 15 seconds instead of
    // 12.
    const bool wide = settings.displayMode.peek() != "bar" && code.starts_with("zh");
    const int limit = HeardText::capped(code) + (wide ? 20 : 0);
    const bool forced = size >= limit || held >= (wide ? 15 : 12);
    if (!forced) {
        const int least = code.starts_with("zh") ? 24 : code == "ja" ? 40 : 20;
        if (size < least) return std::nullopt;
    }
    const bool cjk = HeardText::isCJK(shown);
    std::vector<BoundaryCut> found;
    for (const auto& b : seenBoundaries) {
        if (!forced && b.kind == HeardText::Boundary::word) continue;
        // The boundary must lie after the last cut, and 0.4 seconds of audio must have been fed
        // since it was first seen, which leaves the recogniser time to revise it.
        if (!(b.end > lastCutThrough && b.end > volatileStartClock + 0.5 && fed - b.end >= 0.4)) continue;
        if (HeardText::size(firstCharacters(shown, b.at)) < (cjk ? 12 : 5)) continue;
        found.push_back({b.at, b.kind, b.end});
    }
    if (forced) {
        std::vector<BoundaryCut> preferred;
        const int total = characterCount(shown);
        // A forced cut prefers a clause or sentence boundary in the second half. Of 50 characters,
        // a clause at 30 beats a word at 45, while a clause at 24 gets no preference.
        for (const auto& c : found)
            if (c.kind != HeardText::Boundary::word && c.at * 2 >= total) preferred.push_back(c);
        if (!preferred.empty()) found = std::move(preferred);
    }
    std::optional<BoundaryCut> best;
    for (const auto& c : found)
        if (!best || c.at > best->at) best = c;
    return best;
}

// Rebuilds the boundary list from the current draft, keeping the time each boundary was first
// seen. Without that, steady drafts would renew the times and boundaryCut's wait might never pass.
void ListenEngine::noteBoundaries(double end) {
    const std::string shown = shownDraft();
    const int offset = characterCount(shown) - characterCount(volatileText);
    std::vector<SeenBoundary> next;
    for (const auto& cut : HeardText::boundaries(shown, activeCode().value_or(""))) {
        // Boundaries within the text ahead of volatileText are left out.
        if (cut.at <= offset) continue;
        double seen = end;
        for (const auto& before : seenBoundaries)
            if (before.kind == cut.kind && std::abs(before.at - cut.at) <= 1) {
                seen = before.end;
                break;
            }
        next.push_back({cut.at, cut.kind, seen});
    }
    seenBoundaries = std::move(next);
}

// Only raises needsDetection; the detection itself is left to the tick. It applies to automatic
// mode with a Chinese, Japanese or Korean model, where Latin letters at the end hint at another
// language.
void ListenEngine::checkForeignLetters(const std::string& said) {
    if (!settings.sourceMode.peek().isAuto() || needsDetection || cloudListening || !activeLang) return;
    const std::string& code = activeLang->code;
    if (!code.starts_with("zh") && !code.starts_with("ja") && !code.starts_with("ko")) return;
    if (since(lastForeignCheck) >= 8 && HeardText::endsInLatin(said)) {
        // The time moves only on a hit, so eight seconds separate two requests, not two looks.
        lastForeignCheck = now();
        debugLog("detect: Latin letters from the " + code + " model, checking the language");
        needsDetection = true;
    }
}

}  // namespace ondrel
