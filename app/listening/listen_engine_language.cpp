// The listening engine's spoken-language detection and choice.
#include "app/listening/listen_engine.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;

namespace {

bool contains(const std::vector<Lang>& list, const Lang& lang) {
    return std::find(list.begin(), list.end(), lang) != list.end();
}

}  // namespace

// A lone candidate gets a pass only while it is the active language and still unconfirmed, because
// such a pass can merely confirm or reject it. Otherwise two candidates are needed.
void ListenEngine::maybeDetectLanguage() {
    if (!isRunning || !settings.sourceMode.peek().isAuto() || detecting || cloudListening) return;
    if (candidates.size() < 2 &&
        !(!languageConfirmed && activeLang && candidates.size() == 1 && candidates.front() == *activeLang))
        return;
    const auto stats = router_->stats(6);
    // The flag stays set when a later check returns, so a pass that is due waits for enough speech
    // instead of being lost.
    if (stats.silenceRun >= 1.5 || stats.voicedTotal >= nextPeriodicDetection) needsDetection = true;
    if (!needsDetection || since(lastDetectionAt) < 3) return;
    // With 2.5 since the last gap the window is too short and nothing runs; with 3.5 it is 3.5,
    // and with 9 it is capped at 6.
    const double window = std::min(6.0, stats.sinceGap);
    if (window < 3) return;
    // The first reading covered 6 seconds, so the voiced share has to be read again for the window
    // that is really used.
    const auto recent = router_->stats(window);
    if (recent.recentVoiced < 2.5) return;
    nextPeriodicDetection = recent.voicedTotal + 20;
    runDetection(router_->snapshot(window));
}

// Both the request flag and the time are settled before the task starts, so a request raised while
// the pass runs survives it, and detecting keeps a second pass from starting.
void ListenEngine::runDetection(std::vector<PCMBufferPtr> buffers) {
    needsDetection = false;
    lastDetectionAt = now();
    detecting = true;
    if (onStateChange) onStateChange();
    // The lambda captures nothing and takes its data as parameters: those are kept in the
    // coroutine frame, while captures would die with the temporary lambda. The weak pointer lets
    // the engine go away during the wait.
    runtime::spawn([](std::weak_ptr<ListenEngine> weak, std::vector<PCMBufferPtr> buffers, std::vector<Lang> candidates,
                      LanguageDetector::Step step) -> runtime::Task<void> {
        const auto started = runtime::RunLoop::main().now();
        auto ranking = co_await LanguageDetector::rank(std::move(buffers), std::move(candidates), std::move(step));
        auto self = weak.lock();
        if (!self) co_return;
        // This comes before the next check, or a pass that ends after a stop or a change of mode
        // would block later passes.
        self->detecting = false;
        if (!self->isRunning || !self->settings.sourceMode.peek().isAuto()) co_return;
        const double took = std::chrono::duration<double>(runtime::RunLoop::main().now() - started).count();
        std::string line = platform::text::cFormat("detect (%.2fs): ", took);
        for (std::size_t i = 0; i < ranking.size(); ++i) {
            const auto& c = ranking[i];
            line += (i ? " | " : "") + platform::text::cFormat("%s s=%.2f c=%.2f n=%d", c.lang.locale.c_str(), c.score,
                                                                c.confidence, c.chars);
        }
        debugLog(line);
        self->applyDetection(ranking);
        if (self->onStateChange) self->onStateChange();
    }(weak_from_this(), std::move(buffers), candidates, detectionStep));
}

void ListenEngine::switchTo(const Lang& lang, double replay) {
    runtime::spawn([](std::weak_ptr<ListenEngine> weak, Lang lang, double replay) -> runtime::Task<void> {
        if (auto self = weak.lock()) co_await self->switchTranscriber(std::move(lang), replay);
    }(weak_from_this(), lang, replay));
}

// Expects the best candidate first, since the front is taken as the winner and the second as the
// runner-up. The checks run from lone candidate through too little text, weak score and recovery
// from a mismatch to the final margin.
void ListenEngine::applyDetection(const std::vector<LanguageDetector::Candidate>& ranking) {
    if (ranking.empty()) return;
    const auto& top = ranking.front();
    const std::string active = activeLang ? activeLang->locale : "-";
    auto hold = [&] {
        mismatch = true;
        // asksLanguage returns false without this time, so a mismatch has to fill it in if no
        // draft has.
        if (!firstHeardAt) firstHeardAt = now();
    };
    auto decide = [&] {
        if (activeLang == top.lang) {
            languageConfirmed = true;
            mismatch = false;
            router_->holdAudio(10);
            flushUnconfirmed();
            pendingSwitch.reset();
            lastDetected(top.lang.locale);
            renderSubtitles();
            return;
        }
        // Stays 0 when the active language was not ranked. A top score that gets here is at least
        // 0.72, so the 0.3 margin is then met and the switch is immediate.
        double activeScore = 0;
        for (const auto& c : ranking)
            if (activeLang == c.lang) {
                activeScore = c.score;
                break;
            }
        // A confirmed language yields to a lead of 0.3 or to the same challenger twice. 0.9
        // against 0.7 is noted and asks for another pass; if that pass names the same language,
        // this test fails and the switch goes ahead.
        if (languageConfirmed && top.score - activeScore < 0.3 && pendingSwitch != top.lang) {
            pendingSwitch = top.lang;
            needsDetection = true;
            return;
        }
        debugLog("detect: switching " + active + " → " + top.lang.locale);
        // Read before the flag is set below, otherwise the result would be 8 even for an
        // unconfirmed language.
        const double replay = languageConfirmed ? 8 : 180;
        languageConfirmed = true;
        unconfirmed.clear();
        pendingSwitch.reset();
        lastDetected(top.lang.locale);
        switchTo(top.lang, replay);
    };

    // There is no runner-up to compare with, so fixed floors of 0.6 decide. A score of 0.65 with
    // confidence 0.7 confirms; 0.55 holds the lines, logged once because hold sets mismatch.
    if (ranking.size() == 1) {
        if (activeLang == top.lang && top.confidence >= 0.6 && top.score >= 0.6) {
            mismatch = false;
            unsureStreak = 0;
            return decide();
        }
        if (!mismatch) debugLog("detect: not " + top.lang.locale + ", holding lines for another model");
        hold();
        renderSubtitles();
        return;
    }
    // With no text longer than 3 characters the scores are ignored and the streaks stay as they
    // are.
    if (std::none_of(ranking.begin(), ranking.end(), [](const auto& c) { return c.chars > 3; })) {
        if (!(languageConfirmed && !mismatch)) needsDetection = true;
        return;
    }
    if (top.score < 0.72) {
        ++unsureStreak;
        sureStreak = 0;
        // One weak pass only counts; the second in a row starts holding, and a confirmed language
        // is left alone.
        if (unsureStreak >= 2 && !mismatch && !languageConfirmed) {
            std::string locales;
            for (std::size_t i = 0; i < ranking.size(); ++i) locales += (i ? ", " : "") + ranking[i].lang.locale;
            debugLog("detect: none of " + locales + ", holding lines");
            hold();
        }
        if (!languageConfirmed) needsDetection = true;
        renderSubtitles();
        return;
    }
    unsureStreak = 0;
    // The streak grows only while a mismatch stands. The first sure pass makes it 1 and asks
    // again, the second makes it 2 and falls through to the decision.
    if (mismatch && ++sureStreak <= 1) {
        needsDetection = true;
        return;
    }
    // A ranking here has at least two entries. 0.80 against 0.75 leads by less than 0.08 and is
    // ambiguous.
    if (top.confidence >= 0.6 && top.score - ranking[1].score >= 0.08) return decide();
    debugLog("detect: ambiguous, keeping " + active);
    ++ambiguousDetections;
    if (!languageConfirmed) needsDetection = true;
    if (recordable()) flushUnconfirmed();
    renderSubtitles();
}

// An explicit pick skips scores and streaks and confirms at once, wiping what earlier passes left
// behind.
void ListenEngine::pickLanguage(const Lang& lang) {
    if (!isRunning || !settings.sourceMode.peek().isAuto()) return;
    debugLog("language picked: " + lang.locale + " (was " + (activeLang ? activeLang->locale : "-") + ")");
    const double replay = languageConfirmed ? 8 : 180;
    languageConfirmed = true;
    mismatch = false;
    pendingSwitch.reset();
    needsDetection = false;
    askShown = false;
    unsureStreak = sureStreak = 0;
    modelProblem.reset();
    lastDetected(lang.locale);
    // Without a recognizer even the same language goes through switchTo.
    if (activeLang == lang && recognizer) {
        router_->holdAudio(10);
        flushUnconfirmed();
        renderSubtitles();
        if (onStateChange) onStateChange();
        return;
    }
    unconfirmed.clear();
    switchTo(lang, replay);
}

std::string ListenEngine::languageSummary() const {
    const std::string target = targetName(settings.resolvedTarget(activeCode()));
    const SourceMode mode = settings.sourceMode.peek();
    if (cloudListening)
        if (auto service = cloudService())
            return (activeLang ? activeLang->name : "…") + " → " + target + " · " + *service;
    if (const Lang* fixed = mode.fixedLang()) return fixed->name + " → " + target;
    if (!activeLang) return localized("自动识别 → ") + target;
    if (languageConfirmed && !detecting) return activeLang->name + " → " + target;
    return localized("%@（识别中…）→ ", activeLang->name) + target;
}

bool ListenEngine::asksLanguage() const {
    if (!isRunning || !settings.sourceMode.peek().isAuto() || languageConfirmed || fetchingModel || cloudListening ||
        !firstHeardAt)
        return false;
    // Tested before detecting, so a question already shown is not withdrawn when a pass starts.
    if (askShown || mismatch) return true;
    if (detecting) return false;
    return since(*firstHeardAt) >= 20;
}

std::vector<Lang> ListenEngine::askChoices() const {
    const auto system = preferredLanguages();
    auto firstThree = [](std::vector<Lang> list) {
        if (list.size() > 3) list.resize(3);
        return list;
    };
    if (mismatch) {
        std::vector<Lang> out;
        // Likely languages go in first because only the first three survive. If the filter leaves
        // nothing, the general list below is used.
        auto offer = likelySourceLanguages(std::nullopt, system);
        offer.insert(offer.end(), sourceLanguages().begin(), sourceLanguages().end());
        for (const auto& l : offer)
            if (!contains(candidates, l) && !fetchFailed.count(l.locale) && !contains(out, l)) out.push_back(l);
        if (!out.empty()) return firstThree(out);
    }
    std::vector<Lang> out;
    auto offer = likelySourceLanguages(activeLang ? std::optional(activeLang->locale) : std::nullopt, system);
    offer.insert(offer.end(), candidates.begin(), candidates.end());
    offer.insert(offer.end(), sourceLanguages().begin(), sourceLanguages().end());
    for (const auto& l : offer)
        if (!fetchFailed.count(l.locale) && !contains(out, l)) out.push_back(l);
    return firstThree(out);
}

bool ListenEngine::identifyingLanguage() const {
    return isRunning && settings.sourceMode.peek().isAuto() && !recordable() && firstHeardAt.has_value();
}

}  // namespace ondrel
