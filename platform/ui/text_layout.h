#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/geometry.h"

namespace ondrel::platform::ui {

class GraphicsContext;

enum class Truncation { head, middle, tail };
enum class TextAlignment { leading, center, trailing };

// A styled piece of a text; unset fields follow the text's style.
struct TextRun {
    std::string text;
    std::optional<FontWeight> weight = std::nullopt;
    std::optional<Color> color = std::nullopt;
    std::optional<double> size = std::nullopt;
    bool underline = false;
    std::optional<Color> background = std::nullopt;  // a highlight behind the run (search hits, selections)
    // A click on the run opens this address in the desktop's browser.
    std::optional<std::string> link = std::nullopt;
    bool operator==(const TextRun&) const = default;
    TextRun highlighted(Color c) const {
        TextRun r = *this;
        r.background = std::move(c);
        return r;
    }
};

struct TextStyle {
    Font font;
    double lineSpacing = 0;
    std::optional<int> lineLimit;
    Truncation truncation = Truncation::tail;
    TextAlignment alignment = TextAlignment::leading;
    bool underline = false;
    std::string family;  // empty: the system font
    double letterSpacing = 0;  // points added between characters
    // A text that needs more lines than it may have first shrinks, down to this share of its size, before
    // it is cut.
    double minimumScaleFactor = 1;
    bool operator==(const TextStyle&) const = default;
};

namespace text {
struct Drawn;
}

struct TextMetrics {
    Size size;
    double firstBaseline = 0;
    double lastBaseline = 0;
    int lines = 0;
    bool truncated = false;
    double scale = 1;  // the share of its size the text was shrunk to
    std::vector<TextRun> shown;  // the runs as drawn (shrunk ones with their size), with the ellipsis when truncated
    // The layout these runs were last drawn with and what it was made for, shared by the copies of the
    // metrics: drawn again as then, the text takes it without a look-up.
    mutable std::shared_ptr<text::Drawn> drawn;
};

// Shaping and measurement (pango with Noto Sans CJK through fontconfig).
namespace text {

inline constexpr const char* kFamily = "Noto Sans CJK SC";
// Latin letters of the rounded design; other scripts fall back to the system family.
inline constexpr const char* kRoundedFamily = "Comfortaa, Noto Sans CJK SC";
inline constexpr const char* kSymbolFamily = "Material Icons";
inline constexpr const char* kEllipsis = "\u2026";

// The desktop's text scale, which every text but the symbols is drawn at (as the desktop's toolkit draws its
// own): the desktop backend sets it before any text is measured; 1 until then.
void setTextScale(double scale);
double textScale();

// Looks up and loads the fonts that windows use most on a thread of its own, for the first measurement to
// find them ready: for a process's start, while it does other work. Called once, before any measurement.
void prepareFonts();

// The measurements of one text in one style at the widths and heights it was offered, kept for a text
// laid out again (the same texts are built again at every render).
class Measures {
public:
    Measures(std::vector<TextRun> runs, TextStyle style);
    // Valid until the next measurement of this text.
    const TextMetrics& at(std::optional<double> width, std::optional<double> maxHeight);

private:
    using Kept = std::shared_ptr<const TextMetrics>;
    const TextMetrics& natural();
    // A height offered only limits the lines: each width is shaped once whole (a long text that is cut
    // there, in a piece at each end), and cut once for each number of lines it is given.
    Kept laidOut(double width, std::optional<double> maxHeight);
    Kept cutFromPieces(double width, std::optional<double> maxHeight);
    // `fullLines`: the whole text's at that width, or a guess of them.
    Kept cutTo(double width, int lines, int fullLines);
    struct Sized {
        std::optional<double> width, maxHeight;
        Kept metrics;  // null: laid out as without them
    };
    struct Wrapped {
        double width;  // -1: unwrapped
        double lineHeight;
        Kept metrics;  // every line
    };
    struct Cut {
        double width;
        int lines;
        Kept metrics;
    };
    // What the pieces at the ends of a long text told of it at a width (no lines: nothing).
    struct Pieces {
        double width;
        double lineHeight = 0;
        int keptLines = 0;  // of the piece at the end a cut keeps
        int fullLines = 0;  // the whole text's, as many a letter as the piece's
    };
    std::vector<TextRun> runs_;
    TextStyle style_;
    Kept natural_;  // unwrapped
    std::vector<Sized> sizes_;
    std::vector<Wrapped> wrapped_;
    std::vector<Cut> cuts_;
    std::vector<Pieces> pieces_;
};
// The measures of these runs in this style, shared by every text that shows them.
std::shared_ptr<Measures> measuresOf(const std::vector<TextRun>& runs, const TextStyle& style);

// `width` empty: the ideal (unwrapped) size. `maxHeight`: the lines that fit it are kept (at least one).
TextMetrics measure(const std::vector<TextRun>& runs, const TextStyle& style, std::optional<double> width,
                    std::optional<double> maxHeight = std::nullopt);
// The same from the thread's cache of measurements, without a copy: valid until the next measurement
// on this thread.
const TextMetrics& measured(const std::vector<TextRun>& runs, const TextStyle& style, std::optional<double> width,
                            std::optional<double> maxHeight = std::nullopt);
// `selection`: byte offsets of the shown text drawn highlighted.
void draw(GraphicsContext& ctx, const TextMetrics& metrics, const TextStyle& style, Rect frame,
          const Color& color, std::optional<std::pair<size_t, size_t>> selection = std::nullopt);
std::string plain(const std::vector<TextRun>& runs);

// The byte offset in the shown text nearest to `p` (relative to the text's frame), as a click places a
// caret; `width` is the width the text was laid out in.
size_t indexAt(const TextMetrics& metrics, const TextStyle& style, double width, Point p);
// The link of the run drawn at byte offset `index` of the shown text, if it has one.
std::optional<std::string> linkAt(const TextMetrics& metrics, size_t index);
// The caret before the byte offset `index` of the shown text: x, the top of its line and the line height.
Rect caretRect(const TextMetrics& metrics, const TextStyle& style, double width, size_t index);

}  // namespace text
}  // namespace ondrel::platform::ui
