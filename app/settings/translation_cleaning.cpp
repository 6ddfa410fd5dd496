/*
 * Turns a model's raw reply into one line of translated text, or into nothing when the reply is
 * not a usable translation. The reply first loses its reasoning block, then is split into lines,
 * where labels and remarks about the task are removed and the rest is joined. Enclosing quotes
 * come off next. What remains is refused if it merely echoes the instruction or is in the wrong
 * script for the target language.
 */
#include <algorithm>
#include <array>

#include "app/settings/language.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace text = platform::text;

namespace {

// Compared with the start of a lower-cased line, so entries must be lower case. A match is not
// enough by itself: the line must also hold one of kMetaWords.
const std::array<std::string_view, 16> kMetaOpenings{"here is", "here's", "the subtitle", "this subtitle", "the text",
                                                     "this text", "the original", "the user", "note", "(note",
                                                     "i'm sorry", "i am sorry", "sorry", "it seems", "it appears",
                                                     "this appears"};
// Searched anywhere in the line, so a stem covers its forms: "translat" finds translate,
// translated and translation.
const std::array<std::string_view, 7> kMetaWords{"translat", "subtitle", "garbled", "transcri",
                                                 "asr", "speech recognition", "best-effort"};
const std::array<std::string_view, 7> kChineseMeta{"请提供", "似乎", "看起来", "无法", "乱码", "没有附上", "您只发送"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <std::size_t N>
bool anyOf(const std::array<std::string_view, N>& list, auto test) {
    return std::any_of(list.begin(), list.end(), test);
}

// "Here is the translation:" is commentary, by its opening and by "translat". "Note the time" has
// the opening but no such word, so it stays. Chinese remarks need 字幕 or 翻译 together with a phrase
// from kChineseMeta.
bool isMetaCommentary(std::string_view t, std::string_view lower) {
    const bool opening = anyOf(kMetaOpenings, [&](auto o) { return lower.starts_with(o); }) || t.ends_with(":") ||
                         t.ends_with("：");
    if (opening && anyOf(kMetaWords, [&](auto w) { return contains(lower, w); })) return true;
    return (contains(t, "字幕") || contains(t, "翻译")) && anyOf(kChineseMeta, [&](auto p) { return contains(t, p); });
}

bool inTranslationCJK(char32_t c) { return (c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF); }

}  // namespace

// Looked up after lower-casing and after everything but letters is removed, so entries must be
// lower case without spaces or punctuation.
const std::set<std::string>& TranslationTexts::instructionEchoes() {
    static const std::set<std::string> set{"翻译", "翻譯", "translate", "翻訳", "翻訳して", "翻訳する", "翻訳してください",
                                           "번역", "번역해", "번역하세요", "번역해주세요", "traducir", "traduce", "traduzca",
                                           "traduire", "traduisez", "traduis", "übersetzen", "übersetze", "traduzir",
                                           "traduza"};
    return set;
}

std::optional<std::string> TranslationTexts::cleanTranslation(std::string_view input, std::string_view target) {
    std::u32string scalars = text::toCodepoints(input);
    const std::u32string think = U"</think>";
    // Searches from the end, so a reply with several closing tags keeps just the text after the
    // last one.
    if (auto at = scalars.rfind(think); at != std::u32string::npos) scalars.erase(0, at + think.size());

    std::vector<std::string> kept;
    std::size_t from = 0;
    // Runs one step past the last character so that a final line without a newline is handled too.
    for (std::size_t i = 0; i <= scalars.size(); ++i) {
        if (i < scalars.size() && !text::isNewline(scalars[i])) continue;
        const std::string t = text::trimWhitespace(text::fromCodepoints(scalars.substr(from, i - from)));
        from = i + 1;
        if (t.empty()) continue;
        const std::string lower = text::lowercased(t);
        if (lower.starts_with("translation:")) {
            // Cuts the 12 bytes of "translation:". This branch comes before the commentary test,
            // which would also match a bare label and could end the loop.
            std::string rest = text::trimWhitespace(std::string_view(t).substr(12));
            if (!rest.empty()) kept.push_back(std::move(rest));
        } else if (isMetaCommentary(t, lower)) {
            // Remarks ahead of the translation are skipped; after a kept line they end it, and
            // later lines are dropped.
            if (!kept.empty()) break;
        } else {
            kept.push_back(t);
        }
    }
    std::string result;
    for (std::size_t i = 0; i < kept.size(); ++i) result += (i ? " " : "") + kept[i];

    const std::pair<std::string_view, std::string_view> quotes[] = {{"\"", "\""}, {"“", "”"}, {"「", "」"}};
    for (auto [open, close] : quotes) {
        // The length test keeps a lone quotation mark, which both starts and ends with itself,
        // from being stripped.
        if (!result.starts_with(open) || !result.ends_with(close) || result.size() < open.size() + close.size()) continue;
        // More than one character: counting the first few is enough.
        if (text::graphemeCount(std::string_view(result).substr(0, 64)) <= 1 && text::graphemeCount(result) <= 1)
            continue;
        const std::string inner = result.substr(open.size(), result.size() - open.size() - close.size());
        // An opening mark inside means the outer marks are not one pair: “A” and “B” stays as it
        // is.
        if (!contains(inner, open)) result = inner;
    }
    result = text::trimWhitespace(result);
    if (result.empty()) return std::nullopt;

    std::u32string letters;
    for (char32_t c : text::toCodepoints(text::lowercased(result)))
        if (text::isAlphabetic(c)) letters.push_back(c);
    // "Translate." becomes "translate" here and is refused.
    if (instructionEchoes().count(text::fromCodepoints(letters))) return std::nullopt;

    const auto cjk = std::count_if(letters.begin(), letters.end(), inTranslationCJK);
    // Digits or punctuation alone, such as 2026, show no language and pass for every target.
    if (letters.empty()) return result;
    if (target.starts_with("zh") || target.starts_with("ja") || target.starts_with("ko")) {
        // One CJK letter is enough, and the three targets are not told apart.
        if (cjk == 0) return std::nullopt;
        return result;
    }
    // 大家早上好 all has 5 CJK letters of 8, and 10 > 8 refuses it. Good morning 大家 has 2 of 13 and
    // passes, as would exactly half.
    if (2 * cjk > static_cast<std::ptrdiff_t>(letters.size())) return std::nullopt;
    return result;
}

}  // namespace ondrel
