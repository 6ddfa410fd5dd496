/*
 * Tidies recognised speech, measures it, and cuts or joins it by rules that differ between Chinese
 * or Japanese text and text with spaces between words. The cutting path runs from word tokens to
 * boundaries, which merges tokens, punctuation and connectives into one ordered list, and then to
 * split, which picks from that list by strength, distance and length. Thresholds come in pairs
 * because the first kind of text is counted in letters and the other in words. Calls may come in
 * any order, since the only state kept between them is constant tables built on first use.
 */
#include "app/listening/heard_text.h"

#include <algorithm>
#include <cstdlib>

#include "app/listening/text_chars.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace text = platform::text;
using namespace listening_chars;

namespace {

// The single character "…" is left out, so a text that trails off does not count as ended.
bool isSentenceMark(std::string_view c) {
    return c == "。" || c == "！" || c == "？" || c == "!" || c == "?" || c == ".";
}

bool inRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Every code point must be in range, so 字 with a combining accent fails. The empty check is needed
// because all_of is true for an empty list.
bool isHanOrKanaChar(std::string_view c) {
    auto scalars = text::toCodepoints(c);
    if (scalars.empty()) return false;
    return std::all_of(scalars.begin(), scalars.end(), [](char32_t s) {
        return inRange(s, 0x3400, 0x9FFF) || inRange(s, 0x3040, 0x30FF) || inRange(s, 0xF900, 0xFAFF);
    });
}

// One matching code point is enough. The range starts above 。 (U+3002), so that mark does not
// count as a CJK character.
bool isCJKOrHangulChar(std::string_view c) {
    auto scalars = text::toCodepoints(c);
    return std::any_of(scalars.begin(), scalars.end(),
                       [](char32_t s) { return inRange(s, 0x3040, 0x9FFF) || inRange(s, 0xAC00, 0xD7AF); });
}

bool isIdeographText(std::string_view t) {
    auto scalars = text::toCodepoints(t);
    return std::any_of(scalars.begin(), scalars.end(), text::isIdeograph);
}

int lettersOf(const std::vector<std::string>& chars) {
    return static_cast<int>(std::count_if(chars.begin(), chars.end(), [](const std::string& c) { return isLetter(c); }));
}

bool anyLetter(const std::vector<std::string>& chars) {
    return std::any_of(chars.begin(), chars.end(), [](const std::string& c) { return isLetter(c); });
}

// Parts between single spaces, empty parts dropped.
int spaceWords(std::string_view t) {
    int count = 0;
    bool inWord = false;
    // Only the plain space separates words here, unlike in size, so "a\nb" is one word. Going byte
    // by byte works because no multi-byte UTF-8 character contains the space byte.
    for (char c : t) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

std::string joined(const std::vector<std::string>& chars, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const HeardText::WordTokens& platformWords() {
    static const HeardText::WordTokens words = [](std::string_view t, std::string_view hint) {
        return text::wordTokens(t, hint);
    };
    return words;
}

}  // namespace

const std::set<std::string>& HeardText::connectives() {
    static const std::set<std::string> set{"所以", "但是", "因为", "然后", "可是", "而且", "不过", "其实", "反正",
                                           "如果", "虽然", "或者", "另外", "接下来", "总之", "因此", "于是", "就是说"};
    return set;
}

const std::set<std::string>& HeardText::particles() {
    static const std::set<std::string> set{"吧", "呢", "吗", "啊", "嘛", "呀", "啦"};
    return set;
}

std::string HeardText::clean(std::string_view input) {
    struct Rule {
        text::Regex regex;
        const char* replacement;
    };
    static const std::vector<Rule> rules = [] {
        // Order matters, as each rule works on the result of the one before. "wait … … , okay"
        // becomes "wait…… , okay" by the first rule, "wait… , okay" by the second and "wait… okay"
        // by the fourth.
        const std::pair<const char*, const char*> table[] = {
            {"\\s*[.。]{2,}|\\s*…+", "…"},
            {"…(?:[\\s,，]*…)+", "…"},
            {"([,，])(?:\\s*[,，])+", "$1"},
            {"[,，]\\s*…|…\\s*[,，]", "…"},
            {"\\s+([,，.。…?？!！;；:：])", "$1"},
            {"\\s{2,}", " "},
        };
        std::vector<Rule> out;
        // The result of make is dereferenced at once, so a pattern added to the table must
        // compile.
        for (auto& [pattern, replacement] : table) out.push_back({*text::Regex::make(pattern), replacement});
        return out;
    }();
    std::string s = validText(input);
    for (const auto& rule : rules) s = rule.regex.replaceAll(s, rule.replacement);
    static const std::set<std::string_view> leading{".", ",", ";", ":", "!", "?", "…", "、", "，",
                                                    "。", "；", "：", "！", "？", "-", "–", "—"};
    auto chars = text::graphemes(s);
    // Marks and spaces are dropped together up to the first other character, so "- ok then" loses
    // the dash and the space behind it. A text of nothing else ends up empty.
    std::size_t drop = 0;
    while (drop < chars.size() && (isSpaceOrBreak(chars[drop]) || leading.count(chars[drop]))) ++drop;
    return text::trimWhitespaceAndNewlines(joined(chars, drop, chars.size()));
}

std::string HeardText::fuller(std::string_view final, std::string_view draft) {
    // Both texts are judged together so that they are counted in the same unit, even when only one
    // of them holds an ideograph.
    const bool cjk = isIdeographText(std::string(final) + std::string(draft));
    auto measure = [cjk](std::string_view t) {
        auto chars = text::graphemes(t);
        if (cjk) return static_cast<int>(std::count_if(chars.begin(), chars.end(), letterOrNumber));
        int words = 0;
        // A run between spaces adds one word at its first letter or digit. A lone dash has neither
        // and adds nothing.
        bool counted = false, inWord = false;
        for (const auto& c : chars) {
            if (isSpaceOrBreak(c)) {
                inWord = false;
                continue;
            }
            if (!inWord) {
                inWord = true;
                counted = false;
            }
            if (!counted && letterOrNumber(c)) {
                counted = true;
                ++words;
            }
        }
        return words;
    };
    const int f = measure(final), d = measure(draft);
    const int margin = cjk ? 6 : 3;
    // Both margins must be met. Against a final of 30 words the draft needs 35, because 1.15 × 30
    // is 34.5, although 33 would meet the fixed margin. Against 2 words the fixed margin decides
    // and 5 are enough. Only a winning draft is cleaned; the final text is returned as it came.
    if (d >= f + margin && static_cast<double>(d) >= 1.15 * static_cast<double>(f)) return clean(draft);
    return std::string(final);
}

// A single ideograph or kana switches the whole text to letters, Latin ones included: "你好，世界 ok"
// is 6. Otherwise each run between spaces counts, even a lone dash, which fuller would not count.
int HeardText::size(std::string_view t) {
    auto chars = text::graphemes(t);
    if (isCJK(t)) return lettersOf(chars);
    int words = 0;
    bool inWord = false;
    for (const auto& c : chars) {
        if (isSpaceOrBreak(c)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

bool HeardText::isCJK(std::string_view t) {
    auto scalars = text::toCodepoints(t);
    return std::any_of(scalars.begin(), scalars.end(),
                       [](char32_t s) { return text::isIdeograph(s) || inRange(s, 0x3040, 0x30FF); });
}

int HeardText::capped(std::string_view language) {
    return language.starts_with("zh") || language.starts_with("ja") ? 60 : 25;
}

bool HeardText::endsSentence(std::string_view input) {
    const std::string t = text::trimWhitespace(input);
    if (t.empty()) return false;
    auto chars = text::graphemes(t);
    const std::string& last = chars.back();
    if (!isSentenceMark(last)) return false;
    // Two full stops are a trailing off, not an end. A full stop after a digit is refused too, as
    // in "It is 3.", since it may belong to a number.
    if (endsWith(t, "..")) return false;
    if (last == "." && chars.size() >= 2 && isNumber(chars[chars.size() - 2])) return false;
    // Short texts do not count as complete sentences. The closing mark is no letter, so 11
    // characters and "。" fail while 12 pass; without CJK, four words fail and five pass.
    if (isCJK(t)) return lettersOf(chars) >= 12;
    return spaceWords(t) >= 5;
}

std::optional<HeardText::Halves> HeardText::splitAtSentenceEnd(std::string_view t) {
    auto chars = text::graphemes(t);
    // Searching from the back makes the first mark that passes the last complete sentence end.
    for (std::size_t i = chars.size(); i-- > 0;) {
        if (!isSentenceMark(chars[i])) continue;
        const std::string head = joined(chars, 0, i + 1);
        // The whole head is measured, not just its last sentence, so a short sentence can pass
        // thanks to the words before it.
        if (!endsSentence(head)) continue;
        std::string tail = text::trimWhitespace(joined(chars, i + 1, chars.size()));
        // With no letter after the last complete sentence the search stops here; earlier marks are
        // not tried.
        if (!anyLetter(text::graphemes(tail))) return std::nullopt;
        return Halves{text::trimWhitespace(head), std::move(tail)};
    }
    return std::nullopt;
}

std::vector<HeardText::Cut> HeardText::boundaries(std::string_view t, std::string_view language) {
    return boundaries(t, language, platformWords());
}

std::vector<HeardText::Cut> HeardText::boundaries(std::string_view input, std::string_view language,
                                                   const WordTokens& words) {
    const std::string t = validText(input);
    const auto chars = text::graphemes(t);
    const int count = static_cast<int>(chars.size());
    const bool zh = language.starts_with("zh");
    // Keyed by character offset, with one entry for each offset. When several rules hit the same
    // place, the strongest kind stays.
    std::map<int, Boundary> found;
    auto add = [&](int at, Boundary kind) {
        // A cut at the start or the end would leave one side empty.
        if (at <= 0 || at >= count) return;
        auto [it, inserted] = found.emplace(at, kind);
        if (!inserted && it->second < kind) it->second = kind;
    };

    std::set<std::string_view> clauseMarks;
    if (zh) clauseMarks = {"，", ","};
    else if (language == "ja") clauseMarks = {"、", "，"};
    else clauseMarks = {","};
    for (int i = 0; i < count; ++i) {
        const std::string& c = chars[i];
        const int at = i + 1;
        if (c == "。" || c == "！" || c == "？" || c == "!" || c == "?" || (c == "." && at < count)) add(at, Boundary::sentence);
        if (clauseMarks.count(c)) add(at, Boundary::clause);
    }

    // Byte offsets of the characters, to read the tokeniser's ranges as character offsets.
    const auto offsets = text::characterOffsets(t);
    // Gives the first character that starts at or after the byte, so a byte inside a character
    // rounds up to the next one.
    auto charAt = [&](std::size_t byte) {
        return static_cast<int>(std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin());
    };
    std::set<int> starts;
    for (const auto& token : words(t, zh ? "zh-Hans" : "")) {
        const int start = charAt(token.begin), end = charAt(token.end);
        add(start, Boundary::word);
        // Offset 0 is kept here although add refuses it as a cut, so that a connective opening the
        // text is still found below.
        starts.insert(start);
        if (zh && particles().count(std::string(t.substr(token.begin, token.end - token.begin)))) add(end, Boundary::clause);
    }

    if (zh) {
        std::vector<std::pair<int, int>> spans;  // start, length
        for (int s : starts) {
            for (const auto& connective : connectives()) {
                const int n = static_cast<int>(text::graphemeCount(connective));
                if (s + n > count || joined(chars, s, s + n) != connective) continue;
                // A connective must begin and end at token edges. With the tokens 所以然, 后 and 呢, 所以
                // ends at offset 2, where no token starts, and 然后 begins there, so neither counts.
                if (s + n == count || starts.count(s + n)) spans.emplace_back(s, n);
            }
        }
        for (auto [s, n] : spans) {
            // A connective directly behind another is not raised to a clause cut, which would
            // invite a split between the two.
            const bool another = std::any_of(spans.begin(), spans.end(), [s = s](auto& o) { return o.first + o.second == s; });
            if (another || s <= 0 || s >= count) continue;
            auto [it, inserted] = found.emplace(s, Boundary::clause);
            if (!inserted && it->second < Boundary::clause) it->second = Boundary::clause;
        }
        // The tokeniser may split 所以 into 所 and 以. Erasing the word cut between them keeps the
        // connective whole; clause and sentence cuts stay.
        for (auto [s, n] : spans) {
            for (int inside = s + 1; inside < s + n; ++inside) {
                auto it = found.find(inside);
                if (it != found.end() && it->second == Boundary::word) found.erase(it);
            }
        }
    }

    std::vector<Cut> out;
    // Cuts move past the spaces behind them so that the next part starts at a character. Order is
    // kept, but nothing is merged: in "Hi there, you" the clause cut moves from 9 to 10, where a
    // word cut already stands. A cut may also land on the end of the text.
    for (auto [at, kind] : found) {
        int moved = at;
        while (moved < count && isSpaceOrBreak(chars[moved])) ++moved;
        out.push_back({moved, kind});
    }
    return out;
}

std::optional<HeardText::Halves> HeardText::split(std::string_view t, int near, Boundary kind, int within,
                                                  std::string_view language) {
    return split(t, near, kind, within, language, platformWords());
}

std::optional<HeardText::Halves> HeardText::split(std::string_view input, int near, Boundary kind, int within,
                                                  std::string_view language, const WordTokens& words) {
    // boundaries gets this same repaired text, so its offsets fit the characters held here.
    const std::string t = validText(input);
    const auto chars = text::graphemes(t);
    std::optional<Cut> best;
    for (const Cut& cut : boundaries(t, language, words)) {
        if (cut.kind < kind || std::abs(cut.at - near) > within) continue;
        const std::string head = joined(chars, 0, static_cast<std::size_t>(cut.at));
        if (size(head) < (isCJK(head) ? 12 : 5)) continue;
        // Also drops cuts that were moved to the end of the text, where the tail is empty. Unlike
        // the head, the tail needs no more than one letter.
        if (!anyLetter(std::vector<std::string>(chars.begin() + cut.at, chars.end()))) continue;
        if (!best) {
            best = cut;
            continue;
        }
        const int d = std::abs(cut.at - near), bestD = std::abs(best->at - near);
        // In "a1 a2 a3 a4 a5, b1 b2 b3 b4.c1" with near 22, the clause cut at 16 and the sentence
        // cut at 28 are both 6 away, and the sentence wins. With equal kinds the earlier cut
        // stays.
        if (d < bestD || (d == bestD && best->kind < cut.kind)) best = cut;
    }
    if (!best) return std::nullopt;
    return Halves{text::trimWhitespace(joined(chars, 0, static_cast<std::size_t>(best->at))),
                  text::trimWhitespace(joined(chars, static_cast<std::size_t>(best->at), chars.size()))};
}

// Compares characters only, without the token edges that boundaries asks for. For 我们所以就是说 the
// result maps 3 to 2, and both 5 and 6 to 4.
std::map<int, int> HeardText::insideConnectives(const std::vector<std::string>& characters) {
    std::map<int, int> out;
    const int count = static_cast<int>(characters.size());
    for (const auto& connective : connectives()) {
        const auto parts = text::graphemes(connective);
        const int n = static_cast<int>(parts.size());
        for (int s = 0; s + n <= count; ++s) {
            if (!std::equal(parts.begin(), parts.end(), characters.begin() + s)) continue;
            for (int inside = s + 1; inside < s + n; ++inside) out[inside] = s;
        }
    }
    return out;
}

bool HeardText::endsInLatin(std::string_view t) {
    const auto chars = text::graphemes(t);
    std::size_t from = 0;
    for (std::size_t i = chars.size(); i-- > 0;) {
        if (isCJKOrHangulChar(chars[i])) {
            from = i + 1;
            break;
        }
    }
    int ascii = 0;
    for (std::size_t i = from; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        // A letter with a combining accent takes more than one byte and is not counted.
        if (c.size() == 1 && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'))) ++ascii;
    }
    return ascii > 14;
}

bool HeardText::continues(std::string_view previous, std::string_view next, double gap, bool cut) {
    // A small negative gap is accepted, so pieces that overlap by up to half a second can still
    // belong together.
    if (gap < -0.5 || gap > 1.5 || previous.empty() || next.empty()) return false;
    if (isIdeographText(previous)) {
        if (text::graphemeCount(previous) / 2 > 39) return false;
    } else if (spaceWords(previous) > 39) {
        return false;
    }
    const std::string both = std::string(previous) + std::string(next);
    // Only CJK text has a limit on the joint size: 30 letters and 30 more pass, 30 and 31 do not.
    if (isCJK(both) && size(both) > capped("zh")) return false;
    const std::string last = text::graphemeSuffix(previous, 1);
    if (last == "?" || last == "!" || last == "？" || last == "！") return false;
    // A full stop is overruled only when the piece was cut and the next one starts in lower case:
    // "We stopped." goes on with "and then" but not with "And then".
    if (last == "." || last == "。") return cut && isLowercase(text::graphemePrefix(next, 1));
    return true;
}

std::string HeardText::join(std::string_view previous, std::string_view next) {
    // Only the previous piece decides about the space between the two; next is not looked at.
    const bool ideographs = isIdeographText(previous);
    std::string_view p = previous;
    if (endsWith(p, ".")) p.remove_suffix(1);
    // "。" takes several bytes in UTF-8, so the size of the literal is removed rather than one
    // byte.
    if (endsWith(p, "。")) p.remove_suffix(std::string_view("。").size());
    return std::string(p) + (ideographs ? "" : " ") + std::string(next);
}

std::string HeardText::fullWidthPunctuation(std::string_view t, std::string_view lang) {
    if (!lang.starts_with("zh") && !lang.starts_with("ja")) return std::string(t);
    static const std::map<std::string_view, std::string_view> wide{
        {",", "，"}, {"?", "？"}, {"!", "！"}, {":", "："}, {";", "；"}};
    std::string out;
    std::string lastOut;
    bool skipping = false;
    for (const std::string& c : text::graphemes(t)) {
        // Every space after a widened mark is dropped, so "本当?  はい" becomes "本当？はい".
        if (skipping && c == " ") continue;
        skipping = false;
        auto it = wide.find(c);
        // The mark must directly follow a Han or kana character in the output. "OK, fine" and "你好
        // , 世界" therefore keep their narrow commas, and so does a mark at the very start.
        if (it != wide.end() && !lastOut.empty() && isHanOrKanaChar(lastOut)) {
            out += it->second;
            lastOut = std::string(it->second);
            skipping = true;
            continue;
        }
        out += c;
        lastOut = c;
    }
    return out;
}

}  // namespace ondrel
