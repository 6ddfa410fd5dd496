/*
 * Splits UTF-8 text into words, sentences or user-visible characters with ICU break iterators. The
 * public functions share segments(), which walks the boundaries and hands each stretch to a
 * callback that decides what to keep. Offsets stay in bytes because the iterator reads the UTF-8
 * directly through a UText.
 */
#include "platform/text/tokenizer.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "platform/text/icu_locale.h"

namespace ondrel::platform::text {

namespace {

enum class Unit { Character, Word, Sentence };

// Walks the boundaries of a UTF-8 text (byte offsets); fn(begin, end, ruleStatus) per segment.
template <class Fn>
void segments(std::string_view text, Unit unit, std::string_view languageHint, Fn fn) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = languageHint.empty() ? icu::Locale::getRoot() : icuLocale(languageHint);
    std::unique_ptr<icu::BreakIterator> it;
    switch (unit) {
        case Unit::Character: it.reset(icu::BreakIterator::createCharacterInstance(locale, status)); break;
        case Unit::Word: it.reset(icu::BreakIterator::createWordInstance(locale, status)); break;
        case Unit::Sentence: it.reset(icu::BreakIterator::createSentenceInstance(locale, status)); break;
    }
    // On failure the callback is not called, so the word and sentence lists come back empty.
    if (U_FAILURE(status) || !it) return;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        int32_t begin = it->first();
        // Each boundary ends one segment and starts the next, so segments adjoin without gaps: "ab
        // c" has word boundaries 0, 2, 3 and 4, giving [0,2), [2,3) and [3,4).
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE; begin = end, end = it->next())
            fn(static_cast<std::size_t>(begin), static_cast<std::size_t>(end), it->getRuleStatus());
    }
    // The iterator reads through the UText, so it is destroyed before the text is closed.
    it.reset();
    utext_close(ut);
}

}  // namespace

std::vector<TextRange> wordTokens(std::string_view text, std::string_view languageHint) {
    std::vector<TextRange> out;
    segments(text, Unit::Word, languageHint, [&](std::size_t begin, std::size_t end, int32_t rule) {
        // Blanks and punctuation have the "none" status; letters, numbers, kana and ideographs do not.
        if (rule >= UBRK_WORD_NONE_LIMIT) out.push_back({begin, end});
    });
    return out;
}

std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view languageHint) {
    std::vector<TextRange> out;
    segments(text, Unit::Sentence, languageHint,
             [&](std::size_t begin, std::size_t end, int32_t) { out.push_back({begin, end}); });
    return out;
}

std::vector<std::size_t> characterOffsets(std::string_view text) {
    std::vector<std::size_t> out;
    segments(text, Unit::Character, {}, [&](std::size_t begin, std::size_t, int32_t) { out.push_back(begin); });
    // The closing offset lets callers take character i as [out[i], out[i + 1]); an empty text
    // gives just {0}.
    out.push_back(text.size());
    return out;
}

}  // namespace ondrel::platform::text
