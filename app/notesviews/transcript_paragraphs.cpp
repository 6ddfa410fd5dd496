/*
 * Groups transcript lines into paragraphs by comparing each line's key of speaker and place with
 * that of the line before it, and joins text pieces with spacing that depends on the script.
 * Grouping asks whether the open paragraph is full before adding to it, so the line that reaches
 * the limit stays in. Separately, a scroll-wheel monitor writes one shared timestamp, which keeps
 * its default value until the monitor is installed and a wheel event arrives.
 */
#include "app/notesviews/transcript_paragraphs.h"

#include <string_view>

#include "platform/runtime/run_loop.h"
#include "platform/text/unicode.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace text = platform::text;

namespace {

// Speaker "me" wins over any number in the map; a line numbered 2 gives "n2", and unnumbered lines
// share "?". The place is appended, so the same speaker heard through another place gets another
// key.
std::string speakerKey(const TranscriptLine& line, const std::map<std::string, int>& speakers) {
    std::string key;
    if (line.speaker == "me")
        key = "me";
    else if (auto it = speakers.find(line.id); it != speakers.end())
        key = "n" + std::to_string(it->second);
    else
        key = "?";
    if (line.via) key += line.via->str();
    return key;
}

bool isKana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }

}  // namespace

std::vector<TranscriptParagraphs::Paragraph> TranscriptParagraphs::group(const std::vector<TranscriptLine>& lines,
                                                                          const std::map<std::string, int>& speakers) {
    std::vector<Paragraph> out;
    std::string previous;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        std::string key = speakerKey(line, speakers);
        // Time is measured from the paragraph's first line, not its last: one starting at 12 takes
        // lines up to 42 inclusive. The fullness check comes last because it rejoins and rescans
        // the whole paragraph.
        bool append = i > 0 && key == previous && !out.empty() && !out.back().empty() &&
                      line.t - out.back().front().t <= 30 && !isFull(out.back());
        if (append)
            out.back().push_back(line);
        else
            out.push_back({line});
        previous = std::move(key);
    }
    return out;
}

bool TranscriptParagraphs::isFull(const Paragraph& paragraph) {
    std::string joined;
    for (size_t i = 0; i < paragraph.size(); ++i) {
        if (i) joined += ' ';
        joined += paragraph[i].src;
    }
    const std::u32string scalars = text::toCodepoints(joined);
    // One ideograph or kana switches the whole paragraph to counting letters, Latin ones included.
    bool cjk = false;
    for (char32_t c : scalars)
        if (text::isIdeograph(c) || isKana(c)) {
            cjk = true;
            break;
        }
    if (cjk) {
        size_t letters = 0;
        // Graphemes are judged by their first code point, so a letter with combining marks counts
        // once.
        for (const auto& g : text::graphemes(joined)) {
            auto first = text::toCodepoints(g);
            if (!first.empty() && text::isLetter(first.front()) && ++letters >= 80) return true;
        }
        return false;
    }
    size_t words = 0;
    bool inWord = false;
    for (char32_t c : scalars) {
        if (text::isWhitespaceOrNewline(c)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            if (++words >= 40) return true;
        }
    }
    return false;
}

std::string TranscriptParagraphs::join(const std::vector<std::string>& parts) {
    static const std::u32string closers = U"。！？，、；：”）";
    std::string out;
    char32_t last = 0;
    for (const auto& part : parts) {
        std::u32string s = text::toCodepoints(part);
        size_t a = 0, b = s.size();
        while (a < b && text::isWhitespace(s[a])) ++a;
        while (b > a && text::isWhitespace(s[b - 1])) --b;
        // A blank part is skipped before last is set, so spacing still depends on the last part
        // that added text.
        if (a == b) continue;
        if (!out.empty() && !text::isIdeograph(last) && closers.find(last) == std::u32string::npos) out += ' ';
        out += text::fromCodepoints(std::u32string_view(s).substr(a, b - a));
        last = s[b - 1];
    }
    return out;
}

namespace {
platform::ui::Date lastWheel{};
std::optional<platform::ui::EventMonitor::Token> monitor;
}  // namespace

void UserScroll::install() {
    if (monitor) return;
    using platform::ui::Event;
    monitor = platform::ui::EventMonitor::addLocal(platform::ui::maskOf(Event::Type::scrollWheel), [](const Event& e) {
        lastWheel = std::chrono::time_point_cast<std::chrono::microseconds>(platform::runtime::RunLoop::main().date());
        return std::optional<Event>(e);
    });
}

platform::ui::Date UserScroll::last() { return lastWheel; }

// Clears the time only; the monitor stays installed.
void UserScroll::resetForTesting() { lastWheel = {}; }

}  // namespace ondrel
