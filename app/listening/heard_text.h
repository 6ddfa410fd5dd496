#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/tokenizer.h"

namespace ondrel {

// The text rules that turn raw recognised speech into readable lines. Pure; any thread. "Characters" are
// user-perceived characters (grapheme clusters) throughout, and offsets count them.
struct HeardText {
    // Strength of a cut place: word < clause < sentence.
    enum class Boundary { word = 0, clause = 1, sentence = 2 };
    struct Cut {
        int at = 0;  // characters before the cut
        Boundary kind = Boundary::word;
        bool operator==(const Cut&) const = default;
    };
    struct Halves {
        std::string head, tail;
        bool operator==(const Halves&) const = default;
    };
    // The word tokeniser the cut places use: byte ranges of the words of a text, for a language hint.
    using WordTokens = std::function<std::vector<platform::text::TextRange>(std::string_view, std::string_view)>;

    static const std::set<std::string>& connectives();
    static const std::set<std::string>& particles();

    // Stutter punctuation and stray spaces removed.
    static std::string clean(std::string_view text);
    // The final text, or the cleaned draft when the draft is clearly longer.
    static std::string fuller(std::string_view final, std::string_view draft);
    // Letters of a CJK text, else words.
    static int size(std::string_view text);
    // Holds an ideograph or a kana.
    static bool isCJK(std::string_view text);
    // Longest line in size units: 60 for Chinese and Japanese, else 25.
    static int capped(std::string_view language);
    static bool endsSentence(std::string_view text);
    // Split after the last complete sentence that is followed by more words.
    static std::optional<Halves> splitAtSentenceEnd(std::string_view text);
    // Every place the text may be cut, in increasing offset.
    static std::vector<Cut> boundaries(std::string_view text, std::string_view language);
    static std::vector<Cut> boundaries(std::string_view text, std::string_view language, const WordTokens& words);
    // The best cut of at least `kind` within `within` characters of `near`.
    static std::optional<Halves> split(std::string_view text, int near, Boundary kind, int within,
                                       std::string_view language);
    static std::optional<Halves> split(std::string_view text, int near, Boundary kind, int within,
                                       std::string_view language, const WordTokens& words);
    // Offsets strictly inside each connective occurrence, mapped to the occurrence's start.
    static std::map<int, int> insideConnectives(const std::vector<std::string>& characters);
    // More than 14 ASCII letters after the last CJK or Hangul character.
    static bool endsInLatin(std::string_view text);
    // Whether `next` continues the sentence of `previous` (`gap` seconds between them; `cut`: previous
    // was cut rather than ended by the speaker).
    static bool continues(std::string_view previous, std::string_view next, double gap, bool cut);
    static std::string join(std::string_view previous, std::string_view next);
    // Full-width , ? ! : ; after Chinese or Japanese characters, for languages "zh…" and "ja…".
    static std::string fullWidthPunctuation(std::string_view text, std::string_view lang);
};

}  // namespace ondrel
