/*
 * Hands stretches of newly heard text to the transcript lines they belong to. settle takes the
 * lines that are ready off the front of `lines`, asks split where their old texts end in
 * `pending`, and writes the leftover back, so both fields keep starting at the same place. split
 * aligns the two texts by edit distance, then shifts each raw cut to a punctuation mark or to an
 * edge found by wordStarts. The caller fills `lines`, `pending` and `heardThrough` before calling
 * settle, which only reads the last of them.
 */
#include "app/listening/record_refiner.h"

#include <algorithm>
#include <string_view>

#include "app/listening/heard_text.h"
#include "app/listening/text_chars.h"
#include "platform/text/tokenizer.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace text = platform::text;

namespace {

constexpr double kSettleTolerance = 0.05;
constexpr double kLastLineMargin = 2;
constexpr int kMarkReach = 5;

bool isCutMark(const std::string& c) {
    static const std::set<std::string> marks = {"，", "。", "？", "！", "；", "、", ",", ".", "?", "!", ";"};
    return marks.count(c) > 0;
}

// Ignores case, so a capital added by the second pass costs nothing in the alignment: "Hello" and
// "hello" are at distance 0.
bool sameCharacter(const std::string& a, const std::string& b) {
    return a == b || text::lowercased(a) == text::lowercased(b);
}

std::string joined(const std::vector<std::string>& characters, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += characters[static_cast<std::size_t>(i)];
    return out;
}

}  // namespace

std::vector<std::pair<int, std::string>> RecordRefiner::settle(bool final) {
    if (lines.empty()) return {};
    std::size_t n = 0;
    if (final) {
        n = lines.size();
    } else {
        while (n < lines.size()) {
            const Line& line = lines[n];
            if (heardThrough < line.end - kSettleTolerance) break;
            // The newest line has no successor whose text could anchor its end, so it waits
            // longer: a line ending at 10.0 settles at 12.0, but already at 9.96 once another line
            // follows it.
            if (n + 1 == lines.size() && heardThrough < line.end + kLastLineMargin) break;
            ++n;
        }
    }
    if (n == 0) return {};

    // Copied before the erase, because afterwards lines.front() must be the first unsettled line,
    // which is used as the anchor below.
    std::vector<Line> settled(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
    const auto chars = text::graphemes(listening_chars::validText(pending));

    std::vector<std::string> old;
    for (const auto& line : settled) old.push_back(line.text);
    if (!lines.empty()) old.push_back(lines.front().text);  // anchors where the settled text ends
    const auto cuts = split(chars, old, !final);

    std::vector<std::pair<int, std::string>> out;
    int previous = 0;
    const int count = static_cast<int>(chars.size());
    for (std::size_t i = 0; i < settled.size(); ++i) {
        // On the final call nothing may stay pending, so the last line takes all the rest, even
        // where split answered 0 because the old texts were empty.
        int end = (final && i + 1 == settled.size()) ? count : cuts[i];
        end = std::clamp(end, previous, count);
        out.emplace_back(settled[i].id, joined(chars, previous, end));
        previous = end;
    }
    pending = joined(chars, previous, count);
    return out;
}

std::vector<int> RecordRefiner::split(const std::vector<std::string>& now, const std::vector<std::string>& texts,
                                      bool freeTail) {
    std::vector<std::string> old;
    std::vector<int> ends;
    for (const auto& t : texts) {
        for (auto& c : text::graphemes(listening_chars::validText(t))) old.push_back(std::move(c));
        ends.push_back(static_cast<int>(old.size()));
    }
    // With nothing to align every cut is 0, but there is still one entry per text, since settle
    // indexes the result by line.
    if (old.empty() || now.empty()) return std::vector<int>(texts.size(), 0);

    const int rows = static_cast<int>(old.size());
    const int cols = static_cast<int>(now.size());
    const int width = cols + 1;
    // Cell (i, j) holds the fewest edits that turn the first i old characters into the first j new
    // ones.
    std::vector<int> d(static_cast<std::size_t>((rows + 1) * width));
    auto at = [&](int i, int j) -> int& { return d[static_cast<std::size_t>(i * width + j)]; };
    auto cost = [&](int i, int j) {
        return sameCharacter(old[static_cast<std::size_t>(i - 1)], now[static_cast<std::size_t>(j - 1)]) ? 0 : 1;
    };
    for (int i = 0; i <= rows; ++i) at(i, 0) = i;
    for (int j = 0; j <= cols; ++j) at(0, j) = j;
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j)
            at(i, j) = std::min({at(i - 1, j - 1) + cost(i, j), at(i - 1, j) + 1, at(i, j - 1) + 1});

    int end = cols;
    // A free tail lets the old text end at any column without paying for the new text after it;
    // `<=` takes the rightmost of equally good columns.
    if (freeTail) {
        end = 0;
        for (int j = 1; j <= cols; ++j)
            if (at(rows, j) <= at(rows, end)) end = j;
    }

    // Walk back to row 0; the column where the walk enters row k is where old position k lands.
    std::vector<int> position(static_cast<std::size_t>(rows + 1), -1);
    int i = rows, j = end;
    position[static_cast<std::size_t>(i)] = j;
    while (i > 0) {
        if (j > 0 && at(i, j) == at(i - 1, j - 1) + cost(i, j)) {
            --i;
            --j;
        } else if (at(i, j) == at(i - 1, j) + 1) {
            --i;
        } else {
            // Column 0 never gets here, because its cell is one more than the cell above and the
            // branch before takes it. The skipped new character stays with the old text ending at
            // this row: "ab" and "c" against "ab.c" give a first cut of 3, after the mark.
            --j;
            continue;
        }
        if (position[static_cast<std::size_t>(i)] < 0) position[static_cast<std::size_t>(i)] = j;
    }

    const auto starts = wordStarts(now);
    const auto inside = HeardText::insideConnectives(now);
    std::vector<int> out;
    for (int e : ends) {
        int w = position[static_cast<std::size_t>(e)];
        if (w >= 1 && w < cols && !isCutMark(now[static_cast<std::size_t>(w - 1)])) {
            bool moved = false;
            // The nearest mark wins, and at equal n the one ahead. From w = 10, a mark at index 12
            // moves the cut to 13 and one at index 7 moves it to 8, so the mark stays with the
            // earlier text.
            for (int n = 0; n <= kMarkReach && !moved; ++n) {
                if (w + n < cols && isCutMark(now[static_cast<std::size_t>(w + n)])) {
                    w = w + n + 1;
                    moved = true;
                } else if (w - 1 - n >= 1 && isCutMark(now[static_cast<std::size_t>(w - 1 - n)])) {
                    w = w - n;
                    moved = true;
                }
            }
            // Both neighbours exist, because w lies strictly between 0 and cols and the set holds
            // both of those.
            if (!moved && !starts.count(w)) {
                const int before = *std::prev(starts.lower_bound(w));
                const int after = *starts.upper_bound(w);
                w = (w - before < after - w) ? before : after;
            }
        }
        if (auto mapped = inside.find(w); mapped != inside.end()) w = mapped->second;
        // Cuts moved separately could cross; a later one is raised to the one before, which leaves
        // an empty piece instead of a negative one.
        w = std::max(w, out.empty() ? 0 : out.back());
        out.push_back(w);
    }
    return out;
}

std::set<int> RecordRefiner::wordStarts(const std::vector<std::string>& characters) {
    std::set<int> out = {0, static_cast<int>(characters.size())};
    std::string whole;
    std::vector<std::size_t> offsets;  // byte offset of each character
    for (const auto& c : characters) {
        offsets.push_back(whole.size());
        whole += c;
    }
    offsets.push_back(whole.size());
    auto index = [&](std::size_t byte) {
        // A byte offset inside a character rounds up to the next character, and the extra last
        // offset maps the end of the text to the character count.
        return static_cast<int>(std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin());
    };
    for (const auto& token : text::wordTokens(whole)) {
        out.insert(index(token.begin));
        out.insert(index(token.end));
    }
    return out;
}

}  // namespace ondrel
