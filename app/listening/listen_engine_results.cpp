// The listening engine's result pipeline, subtitles and translation of lines.
#include <cmath>
#include <random>

#include "app/ai/rivo_zuvizo.h"
#include "app/listening/listen_engine.h"
#include "app/listening/recognition.h"
#include "app/listening/text_chars.h"
#include "app/settings/app_settings.h"
#include "platform/storage/defaults.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace runtime = platform::runtime;
namespace text = platform::text;
using listening_chars::characterCount;
using text::localized;

namespace {


// Used to tell real words from pieces that hold nothing but punctuation or digits.
bool hasLetter(std::string_view s) {
    for (const auto& c : text::graphemes(listening_chars::validText(s)))
        if (listening_chars::isLetter(c)) return true;
    return false;
}

std::string joinedNonEmpty(const std::string& a, const std::string& b, std::string_view separator) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + std::string(separator) + b;
}

// Makes a random version 4 UUID. The counter runs over the 32 hex digits without the dashes, which
// go in before digits 8, 12, 16 and 20 and give groups of 8, 4, 4, 4 and 12.
std::string newUUID() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        int v = static_cast<int>(random() & 15);
        if (i == 12) v = 4;
        // Keeps the two low bits and sets the variant, so the digit is 8, 9, A or B; 7, for
        // example, becomes B.
        if (i == 16) v = 8 | (v & 3);
        out += hex[v];
    }
    return out;
}

}  // namespace

// Chinese and Japanese lines are joined without a space.
std::string ListenEngine::separator() const {
    const auto code = activeCode().value_or("");
    return code.rfind("zh", 0) == 0 || code == "ja" ? "" : " ";
}

// The carry is the tail of a line that was split, so it is shown ahead of the words still being
// recognised.
std::string ListenEngine::shownDraft() const {
    if (carry) return joinedNonEmpty(carry->text, volatileText, separator());
    return volatileText;
}

void ListenEngine::lastDetected(const std::string& locale) {
    if (role == Role::main) settings.defaults().setString("lastDetected", locale);
}

// A draft only replaces the running text and its timers. A final is cleaned, joined to the carry,
// split if a cut asked for it, stored as a segment, then delivered or held, and translated. Pieces
// from an earlier generation are dropped, so a replaced recognizer cannot add lines.
void ListenEngine::handle(const Recognition::Piece& piece, int gen) {
    if (gen != generation || !isRunning) return;
    const std::string said = text::trimWhitespaceAndNewlines(piece.text);
    if (!said.empty() && onWords) onWords();
    const bool debug = settings.defaults().boolValue("debug");

    if (!piece.isFinal) {
        // Letters are required so that stray punctuation does not start the clock of the language
        // question.
        if (!firstHeardAt && hasLetter(said)) firstHeardAt = now();
        // Has to come before the draft is stored, since an empty text is what marks the first
        // draft of a line.
        if (volatileText.empty()) {
            volatileStartedAt = now();
            volatileStartClock = router_->fedSeconds();
        }
        if (said != volatileText) volatileChangedAt = now();
        // Later drafts that run past the mark leave this alone, so a cut can still use the end
        // time of the finished sentence.
        if (HeardText::endsSentence(said)) volatileSentence = SentenceEnd{said, piece.end};
        volatileText = said;
        noteBoundaries(piece.end);
        checkForeignLetters(said);
        renderSubtitles();
        return;
    }

    const std::string cleaned = HeardText::clean(said);
    // After a sentence cut the running draft may already hold words of the next sentence.
    // Comparing with the head keeps those from being put into this line.
    const std::string kept = HeardText::fuller(cleaned, sentenceCutHead ? *sentenceCutHead : volatileText);
    const auto taken = pendingSplit;
    // These belong to this final alone and are cleared before the early return below, or they
    // would act on the next line.
    pendingSplit.reset();
    sentenceCutHead.reset();
    volatileSentence.reset();
    seenBoundaries.clear();
    std::string line = kept;
    if (kept != cleaned) {
        debugLog("final dropped words the draft had: kept the draft");
        if (debug) debugLog("FINAL was: " + cleaned);
    }
    double start = piece.start;
    double end = piece.end;
    if (carry) {
        line = HeardText::clean(carry->text + separator() + line);
        // The joined line begins where its carried part began.
        start = carry->start;
        carry.reset();
    }
    if (taken) {
        std::optional<HeardText::Halves> halves;
        if (taken->kind == HeardText::Boundary::sentence) {
            halves = HeardText::splitAtSentenceEnd(line);
        } else {
            // The search range grows with the position: 23 gives 8, 24 also gives 8, and 60 gives
            // 20.
            const int window = taken->near < 24 ? 8 : taken->near / 3;
            const std::string language = activeCode().value_or("");
            halves = HeardText::split(line, taken->near, taken->kind, window, language);
            // Without a sentence or clause mark in range, a plain word boundary is accepted, but
            // only within 3 characters.
            if (!halves && taken->kind != HeardText::Boundary::word)
                halves = HeardText::split(line, taken->near, HeardText::Boundary::word, 3, language);
        }
        if (halves) {
            // The time of the split is estimated from the share of characters. A line from 2 to 6
            // s with 30 of its 40 characters in the head is cut at 2 + 4 * 30 / 40 = 5 s. The
            // lower bound of 1 avoids dividing by zero.
            const double cut = start + (end - start) * characterCount(halves->head) / std::max(characterCount(line), 1);
            carry = Carry{halves->tail, cut};
            line = halves->head;
            end = cut;
        }
    }
    volatileText.clear();
    // A draft translation still under way compares this number and is dropped, so it cannot appear
    // beside the next line.
    ++volatileEpoch;
    if (!hasLetter(line)) {
        renderSubtitles();
        return;
    }
    if (cloudListening && piece.language) cloudHeard(*piece.language);
    const double confidence = piece.confidence.value_or(1.0);

    std::optional<std::string> translation;
    bool cameWithPiece = false;
    if (!translationOff() && piece.translation) {
        // A translation equal to the line is taken as no translation, unless the line was already
        // in the target language.
        if (*piece.translation != line || piece.language == settings.resolvedTarget(activeCode())) {
            translation = piece.translation;
            cameWithPiece = true;
        }
    }
    // The draft's translation only fills the gap: cameWithPiece stays false, so the finished line
    // is still sent for its own translation.
    if (!cameWithPiece && !volatileTranslation.empty()) translation = volatileTranslation;

    Segment seg;
    seg.id = nextSegmentID;
    seg.text = line;
    seg.sourceCode = piece.language ? *piece.language : activeCode().value_or("auto");
    seg.translation = translation;
    seg.start = start;
    seg.end = end;
    seg.clock = gen;
    seg.cut = cutAsked;
    seg.split = taken.has_value();
    seg.refining = refiner.has_value();
    cutAsked = false;

    // A piece without finite times cannot be placed in the audio, so it stays out of the refiner.
    if (refiner && std::isfinite(start) && std::isfinite(end)) {
        refiner->lines.push_back({seg.id, start, std::max(start, end), line});
        for (const auto& [id, refined] : refiner->settle(false))
            if (onRefined) onRefined(id, refined);
    }
    Segment forRecord = seg;
    // The samples go only into the copy for the record; the segments kept for display do without
    // them.
    if (settings.speakerVoices.peek()) forRecord.voiceSamples = router_->voiceSamples(start, end);
    ++nextSegmentID;

    const double lag = router_->fedSeconds() - end;
    // A lag that is negative, 30 or more, or not a number is stored as no value, while the time
    // itself is kept.
    finalTiming[seg.id] = FinalTiming{now(), lag >= 0 && lag < 30 ? std::optional(lag) : std::nullopt};
    if (finalTiming.size() > 40) finalTiming.erase(finalTiming.begin());

    segments.push_back(seg);
    if (segments.size() > 8) segments.erase(segments.begin());
    volatileTranslation.clear();
    lastVolatileSent.clear();
    if (debug)
        debugLog(text::cFormat("FINAL conf=%.2f [%s] %s", confidence, activeLang ? activeLang->locale.c_str() : "?",
                               line.c_str()));

    double duration = end - start;
    if (!std::isfinite(duration) || duration < 0) duration = 0;
    if (recordable()) {
        // Measures from the line's start to the audio fed so far. For a 3 s line, 10 s replaces
        // the duration, while 7 s is within the allowance of 5 and leaves it at 3.
        const double ran = router_->fedSeconds() - start;
        if (onFinal) onFinal(forRecord, std::isfinite(ran) && ran > duration + 5 ? ran : duration);
    } else {
        unconfirmed.push_back(Held{std::move(forRecord), now(), duration});
        // Only the newest 20 held lines keep their samples.
        if (unconfirmed.size() > 20) unconfirmed[unconfirmed.size() - 21].seg.voiceSamples.reset();
    }

    if (cameWithPiece) {
        // No translation request will follow to collect this timing.
        finalTiming.erase(seg.id);
        if (debug)
            debugLog("HEARD [" + seg.sourceCode + "→" + settings.resolvedTarget(activeCode()) + "] " + line + " => " +
                     *translation);
        if (onTranslated) onTranslated(seg.id, *translation);
    } else {
        translateSegment(seg.id, 0, std::nullopt);
    }
    // A piece without a confidence counts as 1.0 and does not ask for a pass.
    if (settings.sourceMode.peek().isAuto() && confidence < 0.6 && characterCount(line) >= 4 && !cloudListening)
        needsDetection = true;
    checkForeignLetters(line);
    renderSubtitles();
}

// Shows the newest line and the running draft together. Until an automatically chosen language is
// recordable, the second row holds a notice instead of a translation.
void ListenEngine::renderSubtitles() {
    const std::string draft = shownDraft();
    if (segments.empty() && draft.empty()) return;
    const std::string source = joinedNonEmpty(segments.empty() ? "" : segments.back().text, draft, " ");
    if (settings.sourceMode.peek().isAuto() && !recordable()) {
        if (onSubtitle)
            onSubtitle(source, asksLanguage() ? localized("听不出是哪种语言，到菜单栏里选一下") : localized("正在识别语言…"));
        return;
    }
    const std::string target = settings.resolvedTarget(activeCode());
    const std::string join = target.rfind("zh", 0) == 0 || target == "ja" ? "" : " ";
    const std::string lastTranslation = segments.empty() ? "" : segments.back().translation.value_or("");
    if (onSubtitle) onSubtitle(source, joinedNonEmpty(lastTranslation, volatileTranslation, join));
}

// Turns the carry into a final of its own. The carry is emptied first because handle would join it
// to its own text, and the draft because its words could be merged into the line.
void ListenEngine::flushCarry() {
    if (!carry || !isRunning) {
        carry.reset();
        return;
    }
    const Carry c = *carry;
    carry.reset();
    volatileText.clear();
    volatileSentence.reset();
    sentenceCutHead.reset();
    handle(Recognition::Piece{c.text, true, c.start, std::max(router_->fedSeconds(), c.start), std::nullopt,
                              std::nullopt, std::nullopt},
           generation);
}

// The list is moved out first, so a callback that leads to new held lines does not disturb the
// loop.
void ListenEngine::flushUnconfirmed() {
    auto held = std::move(unconfirmed);
    unconfirmed.clear();
    for (auto& h : held) {
        for (const auto& s : segments)
            if (s.id == h.seg.id) h.seg.translation = s.translation;
        // The waiting time is added: 3 s of speech held for 12 s is delivered as 15.
        if (onFinal) onFinal(h.seg, h.duration + since(h.at));
    }
}

void ListenEngine::cloudHeard(const std::string& language) {
    const auto& rows = sourceLanguages();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Lang& l) { return l.code == language; });
    // A Chinese code without a row of its own takes the first Chinese row; other unknown codes are
    // ignored.
    if (row == rows.end() && language.rfind("zh", 0) == 0)
        row = std::find_if(rows.begin(), rows.end(), [](const Lang& l) { return l.code.rfind("zh", 0) == 0; });
    if (row == rows.end()) return;
    if (cloudLang != *row) debugLog("cloud: heard " + row->locale);
    cloudLang = *row;
    // In fixed mode the heard language is noted, but the active one stays as it was set.
    if (!settings.sourceMode.peek().isAuto()) return;
    if (activeLang == *row) return;
    activeLang = *row;
    lastDetected(row->locale);
}

// Folds one line into another and translates the result again. The removed id is remembered so
// that a waiting retry does not bring the line back.
void ListenEngine::join(int id, int into, const std::string& joined) {
    std::optional<std::string> removedCode;
    for (auto it = segments.begin(); it != segments.end(); ++it)
        if (it->id == id) {
            // Saved before the erase because the target may need it below.
            removedCode = it->sourceCode;
            segments.erase(it);
            break;
        }
    joinedAway.insert(id);
    if (joinedAway.size() > 200) joinedAway.erase(joinedAway.begin());
    auto target = std::find_if(segments.begin(), segments.end(), [&](const Segment& s) { return s.id == into; });
    // Only eight segments are kept, so the target may have dropped out; it is then added again as
    // the newest.
    if (target != segments.end()) {
        target->text = joined;
    } else {
        Segment seg;
        seg.id = into;
        seg.text = joined;
        seg.sourceCode = removedCode ? *removedCode : activeCode().value_or("auto");
        segments.push_back(std::move(seg));
    }
    finalTiming.erase(id);
    translateSegment(into, 0, std::nullopt);
    renderSubtitles();
}

bool ListenEngine::serverHears() const {
    if (!Recognition::serverPreferred || serverFellBack || !translator || !translator->dora) return false;
    const RivoZuvizo& dora = *translator->dora;
    return dora.key().has_value() && !dora.keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid) &&
           dora.config().transcribes();
}

// ---- translation ----------------------------------------------------------------------------------------

namespace {

runtime::Task<std::optional<std::string>> answered(std::optional<std::string> answer) { co_return answer; }

// Holds the service but only a weak engine, so a slow answer does not keep the engine alive.
runtime::Task<std::optional<std::string>> translated(std::weak_ptr<ListenEngine> weak,
                                                     std::shared_ptr<TranslationService> service, std::string original,
                                                     std::string source, std::string target,
                                                     TranslationService::Kind kind,
                                                     std::shared_ptr<TranslateTrace> trace) {
    auto answer = co_await service->translate(std::move(original), std::move(source), std::move(target), kind, trace);
    if (answer) co_return answer;
    bool usable = false;
    if (service->dora) {
        const RivoZuvizo& dora = *service->dora;
        usable = (dora.key().has_value() || dora.relayAvailable()) &&
                 !dora.keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid);
    }
    // A failed draft brings no notice while a provider is still usable; a failed sentence does.
    if (kind == TranslationService::Kind::draft && usable) co_return answer;
    if (auto self = weak.lock()) self->unavailableNotice();
    co_return answer;
}

}  // namespace

// Everything that reads the engine happens before the returned task first waits.
runtime::Task<std::optional<std::string>> ListenEngine::translate(std::string original, std::optional<std::string> source,
                                                                  std::optional<std::string> target, Kind kind,
                                                                  std::shared_ptr<TranslateTrace> trace) {
    std::string to = target ? *target : settings.resolvedTarget(activeCode());
    // Text already in the target language is its own translation, and no provider is asked.
    if (source && *source == to) return answered(std::move(original));
    if (!translator) {
        unavailableNotice();
        return answered(std::nullopt);
    }
    return translated(weak_from_this(), translator, std::move(original), source.value_or("auto"), std::move(to), kind,
                      std::move(trace));
}

// Stays silent as soon as one translation is present, so the notice does not replace something
// readable.
void ListenEngine::unavailableNotice() {
    if (!volatileTranslation.empty() || !onSubtitle) return;
    for (const auto& s : segments)
        if (s.translation) return;
    std::string source = shownDraft();
    if (source.empty() && !segments.empty()) source = segments.back().text;
    onSubtitle(source, localized("翻译暂不可用"));
}

// again carries the line itself for a retry, since by then it may have left the short segment
// list.
void ListenEngine::translateSegment(int id, int retry, std::optional<Segment> again) {
    if (translationOff()) return;
    std::optional<Segment> line = again;
    if (!line)
        for (const auto& s : segments)
            if (s.id == id) line = s;
    if (!line) return;
    auto trace = std::make_shared<TranslateTrace>();
    const Date started = now();
    const std::string target = settings.resolvedTarget(activeCode());
    runtime::spawn([](std::weak_ptr<ListenEngine> weak, Segment line, int retry, std::shared_ptr<TranslateTrace> trace,
                      std::string target, Date started) -> runtime::Task<void> {
        std::optional<std::string> answer;
        if (auto self = weak.lock()) {
            auto translating = self->translate(line.text, line.sourceCode, target, Kind::sentence, trace);
            // The strong pointer is given up before the wait, or this task would keep the engine
            // alive until the answer came.
            self.reset();
            answer = co_await std::move(translating);
        }
        auto self = weak.lock();
        if (!self) co_return;
        // Taking the entry out means the timing is reported at most once; a retry finds none.
        if (auto timing = self->finalTiming.extract(line.id); timing && !trace->attempts.empty() && self->onTiming) {
            SentenceTiming t;
            t.id = newUUID();
            t.at = timing.mapped().at;
            t.side = "them";
            t.chars = characterCount(line.text);
            t.recognize = timing.mapped().recognize;
            t.queue = trace->doraQueue;
            t.translate = self->since(started);
            t.failed = trace->failedSeconds();
            t.via = answer ? trace->via() : "none";
            t.fallbacks = trace->fallbacks();
            self->onTiming(t);
        }
        if (!self->isRunning) co_return;
        auto current = std::find_if(self->segments.begin(), self->segments.end(),
                                    [&](const Segment& s) { return s.id == line.id; });
        // The line was joined with another meanwhile. Joining starts its own translation, so this
        // answer would belong to the old text.
        if (current != self->segments.end() && current->text != line.text) co_return;
        if (answer) {
            if (current != self->segments.end()) current->translation = answer;
            if (self->settings.defaults().boolValue("debug"))
                debugLog("TRANSLATE [" + line.sourceCode + "→" + target + "] " + line.text + " => " + *answer);
            if (self->onTranslated) self->onTranslated(line.id, *answer);
            self->renderSubtitles();
            co_return;
        }
        // The first failure waits 10 s and the second 20 s; the third ends it.
        if (retry >= 2) co_return;
        const int delay = retry == 0 ? 10 : 20;
        debugLog("translate: every provider failed, again in " + std::to_string(delay) + " s");
        runtime::RunLoop::main().postAfter(std::chrono::seconds(delay), [weak, line, retry] {
            auto self = weak.lock();
            if (!self || !self->isRunning || self->joinedAway.count(line.id)) return;
            for (const auto& s : self->segments)
                if (s.id == line.id && s.text != line.text) return;
            self->translateSegment(line.id, retry + 1, line);
        });
    }(weak_from_this(), *line, retry, trace, target, started));
}

// Keeps one draft request under way at a time, and sends a draft only if it differs from the last
// one sent.
void ListenEngine::translateVolatile() {
    if (!isRunning || translationOff() || volatileInFlight) return;
    const std::string draft = shownDraft();
    if (characterCount(draft) < 2 || draft == lastVolatileSent) return;
    const std::string source = activeCode().value_or("auto");
    lastVolatileSent = draft;
    volatileInFlight = true;
    const int epoch = volatileEpoch;
    runtime::spawn([](std::weak_ptr<ListenEngine> weak, std::string draft, std::string source,
                      int epoch) -> runtime::Task<void> {
        std::optional<std::string> answer;
        if (auto self = weak.lock()) {
            auto translating = self->translate(draft, source, std::nullopt, Kind::draft, nullptr);
            self.reset();
            answer = co_await std::move(translating);
        }
        auto self = weak.lock();
        if (!self) co_return;
        // Cleared before the checks below, since a flag left set would stop further draft
        // translations.
        self->volatileInFlight = false;
        if (answer && self->isRunning && epoch == self->volatileEpoch) {
            self->volatileTranslation = *answer;
            self->renderSubtitles();
        }
    }(weak_from_this(), draft, source, epoch));
}

void ListenEngine::retranslateVisible() {
    volatileTranslation.clear();
    // Without this an unchanged draft would be taken as already sent and keep its place without a
    // translation.
    lastVolatileSent.clear();
    const std::size_t from = segments.size() > 3 ? segments.size() - 3 : 0;
    // Gathered first so that the old translations of all three lines are gone before the first
    // request starts.
    std::vector<int> ids;
    for (std::size_t i = from; i < segments.size(); ++i) {
        segments[i].translation.reset();
        ids.push_back(segments[i].id);
    }
    for (int id : ids) translateSegment(id, 0, std::nullopt);
    renderSubtitles();
}

}  // namespace ondrel
