/*
 * Turns command text into values and values back into printable text. The parsing half accepts a
 * number only when the whole input matches and reports failure as nullopt, while the splitters cut
 * text into owned strings. The formatting half builds on small pieces: quoted strings feed the
 * bracketed list, and rectangles are written through the same double formatter that fixed-point
 * output falls back to. The functions defined here share no state and can be called in any order.
 */
#include "app/debug/debug_format.h"

#include <charconv>
#include <cmath>

#include "app/settings/debug_log.h"

namespace ondrel::debugcmd {

// The grammar is checked by hand first because from_chars alone would accept "inf" and "nan" and
// would stop quietly before trailing junk. "5.", ".5" and "-1e3" pass; ".", "1e" and "1 " give
// nullopt.
std::optional<double> number(std::string_view text) {
    // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t mantissa = i;
    bool intPart = digits();
    bool fraction = false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (!intPart && !fraction) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    // from_chars takes no leading '+'.
    auto res = std::from_chars(text.data() + mantissa, text.data() + text.size(), value);
    // Catches well-formed text that does not fit a double, such as "1e999".
    if (res.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return mantissa > 0 && text[0] == '-' ? -value : value;
}

// Digits are parsed without their sign, so the result is never below -LLONG_MAX and the negation
// cannot overflow.
std::optional<long long> whole(std::string_view text) {
    std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Rejects a lone sign and also empty text, which keeps the text[0] read at the end in bounds.
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    long long value = 0;
    auto res = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (res.ec != std::errc()) return std::nullopt;
    return text[0] == '-' ? -value : value;
}

// Empty pieces are dropped: "a,,b," split at ',' gives "a" and "b".
std::vector<std::string> items(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find(separator, at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Splits only at the first separator after any leading ones; later separators stay in the second
// piece. With a space, " set a b" gives "set" and "a b", and "set " gives just "set".
std::vector<std::string> twoPieces(std::string_view text, char separator) {
    std::size_t start = text.find_first_not_of(separator);
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    auto cut = text.find(separator);
    if (cut == std::string_view::npos) return {std::string(text)};
    std::string rest(text.substr(cut + 1));
    if (rest.empty()) return {std::string(text.substr(0, cut))};
    return {std::string(text.substr(0, cut)), rest};
}

// Folds ASCII letters only, and an empty part matches every name.
bool containsIgnoringCase(std::string_view name, std::string_view part) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    };
    return lower(name).find(lower(part)) != std::string::npos;
}

std::string flag(bool value) { return value ? "true" : "false"; }

std::string decimal(double value) {
    char buffer[64];
    auto res = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, res.ptr);
    // Shortest form writes 5 as "5", so ".0" is added; "1e+20", "inf" and "nan" stay as they are.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string fixed1(double value) {
    char buffer[64];
    auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    // Fixed notation of a huge value such as 1e100 overflows the buffer, so it is written in
    // shortest form instead.
    if (res.ec != std::errc()) return decimal(value);
    return std::string(buffer, res.ptr);
}

std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// Elements must already be rendered, since they are joined without quoting; array() quotes them
// first.
std::string list(const std::vector<std::string>& written) {
    std::string out = "[";
    for (std::size_t i = 0; i < written.size(); ++i) out += (i ? ", " : "") + written[i];
    return out + "]";
}

std::string array(const std::vector<std::string>& texts) {
    std::vector<std::string> written;
    for (const auto& t : texts) written.push_back(inQuotes(t));
    return list(written);
}

// An empty label leaves just its value, so name "move" with {"x", "1"} and {"", "2"} gives
// "move(x: 1, 2)".
std::string caseText(std::string_view name, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out(name);
    if (values.empty()) return out;
    out += '(';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        if (!values[i].first.empty()) out += values[i].first + ": ";
        out += values[i].second;
    }
    return out + ')';
}

// Values {0, 1.5} become "Optional((0.0, 1.5))"; the element count is not checked.
std::string optionalRect(const std::optional<std::vector<double>>& rect) {
    if (!rect) return "nil";
    std::vector<std::string> parts;
    for (double v : *rect) parts.push_back(decimal(v));
    std::string inner;
    for (std::size_t i = 0; i < parts.size(); ++i) inner += (i ? ", " : "") + parts[i];
    return "Optional((" + inner + "))";
}

std::string dateText(platform::runtime::Date date) { return debugLogTimestamp(date); }

}  // namespace ondrel::debugcmd
