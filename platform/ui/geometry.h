/*
 * Gives layout and drawing code plain value types for positions, sizes, rectangles, insets, size
 * offers and alignments. Their defaulted equality compares doubles exactly, so two values that
 * differ by a rounding error are unequal. Y grows downwards, so a rectangle's origin is its top
 * leading corner. Negative widths and heights are not refused, and insetBy can produce them.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <iosfwd>
#include <limits>
#include <optional>

namespace ondrel::platform::ui {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    Size size() const { return {width, height}; }
    Point origin() const { return {x, y}; }
    // The left and top edges belong to the rectangle, the right and bottom ones don't, so
    // neighbours that share an edge never both claim a point on it. A rectangle of zero size
    // contains nothing.
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < maxX() && p.y < maxY(); }
    // Negative insets grow the rectangle. The result isn't clamped: a width of 10 inset by 6
    // becomes -2.
    Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
    Rect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
    Rect intersection(const Rect& o) const {
        double x0 = std::max(x, o.x), y0 = std::max(y, o.y);
        double x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
        // Rectangles that lie apart or only touch give a zero size, not a negative one: x ranges 0
        // to 10 and 20 to 30 give x = 20, width 0.
        if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    // A rectangle of zero size still counts by its position: {0, 0, 0, 0} with {10, 10, 5, 5}
    // gives {0, 0, 15, 15}.
    Rect unionWith(const Rect& o) const {
        double x0 = std::min(x, o.x), y0 = std::min(y, o.y);
        return {x0, y0, std::max(maxX(), o.maxX()) - x0, std::max(maxY(), o.maxY()) - y0};
    }
};

struct EdgeInsets {
    double top = 0, leading = 0, bottom = 0, trailing = 0;
    bool operator==(const EdgeInsets&) const = default;
    double horizontal() const { return leading + trailing; }
    double vertical() const { return top + bottom; }
};

// One edge of a rectangle.
enum class Edge { top, leading, bottom, trailing };

// Which edges a padding applies to.
enum class Edges : unsigned {
    // One bit for each edge, so that sets combine by |.
    top = 1, leading = 2, bottom = 4, trailing = 8,
    horizontal = 2 | 8, vertical = 1 | 4, all = 15,
};
inline Edges operator|(Edges a, Edges b) { return Edges(unsigned(a) | unsigned(b)); }
// True when the two sets share an edge, not only when all of e is in the set: has(Edges::top,
// Edges::vertical) tests 1 & 5 and is true.
inline bool has(Edges set, Edges e) { return (unsigned(set) & unsigned(e)) != 0; }

// A size offered by a parent; an empty dimension asks for the child's ideal size.
struct Proposal {
    std::optional<double> width, height;
    bool operator==(const Proposal&) const = default;

    static Proposal unspecified() { return {}; }
    static Proposal zero() { return {0.0, 0.0}; }
    static Proposal infinity() { return {kInfinity, kInfinity}; }
    static Proposal of(Size s) { return {s.width, s.height}; }
    // Fills in empty dimensions only. Infinity is a value like others and passes through, so
    // callers that need a finite size must check for it.
    Size orDefault(double w, double h) const { return {width.value_or(w), height.value_or(h)}; }
};

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom, firstTextBaseline, lastTextBaseline };

struct Alignment {
    // Both defaults are center, which is why center() can return an empty initialiser.
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;
    bool operator==(const Alignment&) const = default;

    static constexpr Alignment center() { return {}; }
    static constexpr Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
    static constexpr Alignment trailing() { return {HorizontalAlignment::trailing, VerticalAlignment::center}; }
    static constexpr Alignment top() { return {HorizontalAlignment::center, VerticalAlignment::top}; }
    static constexpr Alignment bottom() { return {HorizontalAlignment::center, VerticalAlignment::bottom}; }
    static constexpr Alignment topLeading() { return {HorizontalAlignment::leading, VerticalAlignment::top}; }
    static constexpr Alignment topTrailing() { return {HorizontalAlignment::trailing, VerticalAlignment::top}; }
    static constexpr Alignment bottomLeading() { return {HorizontalAlignment::leading, VerticalAlignment::bottom}; }
    static constexpr Alignment bottomTrailing() { return {HorizontalAlignment::trailing, VerticalAlignment::bottom}; }
};

// Unit point inside a rectangle (0,0 top leading; 1,1 bottom trailing).
struct UnitPoint {
    double x = 0.5, y = 0.5;
    bool operator==(const UnitPoint&) const = default;
    static constexpr UnitPoint center() { return {0.5, 0.5}; }
    static constexpr UnitPoint top() { return {0.5, 0}; }
    static constexpr UnitPoint bottom() { return {0.5, 1}; }
    static constexpr UnitPoint leading() { return {0, 0.5}; }
    static constexpr UnitPoint trailing() { return {1, 0.5}; }
    static constexpr UnitPoint topLeading() { return {0, 0}; }
    static constexpr UnitPoint bottomTrailing() { return {1, 1}; }
};

enum class Axis { horizontal, vertical };

// Only iosfwd is included here, so code that prints these needs <ostream> itself.
std::ostream& operator<<(std::ostream& os, const Point& p);
std::ostream& operator<<(std::ostream& os, const Size& s);
std::ostream& operator<<(std::ostream& os, const Rect& r);

}  // namespace ondrel::platform::ui
