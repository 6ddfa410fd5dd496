/*
 * Draws paths, gradients, shadows, layers and images through cairo, and holds the path geometry
 * behind them. Saves and layers are put off until something needs them: outside a held layer save
 * only counts, and beginLayer only marks the layer as held, so code that changes cairo's state
 * first calls makeSaves, settle or both. Solid fills try cheaper routes before cairo's own: noted
 * in a held layer, computed by fillRound, or painted through a mask from fillKept. Images drawn by
 * a handler can keep their rasters and show them again while scale, pixel phase, size and
 * appearance match.
 */
#include "platform/ui/graphics.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <mutex>

namespace ondrel::platform::ui {

// ---- Affine ----

Affine Affine::rotation(double r) { return {std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0}; }

// This transform applies first and o second, and the order matters: moving by 1 and then scaling
// by 2 gives tx = 1 * 2 = 2, while scaling first and then moving gives tx = 1.
Affine Affine::then(const Affine& o) const {
    return {a * o.a + b * o.c,  a * o.b + b * o.d,  c * o.a + d * o.c,
            c * o.b + d * o.d,  tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
}

// ---- Path ----

void Path::moveTo(Point p) {
    // Each edit drops the round hint, which promises that the whole path is one known round shape;
    // the factories below set it once their outline is complete.
    round_.reset();
    elements_.push_back({Op::move, {p, {}, {}}});
}
void Path::lineTo(Point p) {
    round_.reset();
    elements_.push_back({Op::line, {p, {}, {}}});
}
void Path::curveTo(Point c1, Point c2, Point p) {
    round_.reset();
    elements_.push_back({Op::curve, {c1, c2, p}});
}
void Path::close() {
    round_.reset();
    elements_.push_back({Op::close, {}});
}

void Path::addRect(Rect r) {
    // Runs clockwise on screen, as the rounded rectangle and ellipse do. Shapes nested in one path
    // therefore add up under the nonzero rule, and a hole needs the even-odd one.
    moveTo({r.x, r.y});
    lineTo({r.maxX(), r.y});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.x, r.maxY()});
    close();
}

void Path::addRoundedRect(Rect r, double radius, bool continuous) {
    // No corner can take more than half the shorter side: a 20 by 10 rectangle asked for radius 50
    // gets 5. Negative radii become 0 and leave a plain rectangle.
    radius = std::max(0.0, std::min(radius, std::min(r.width, r.height) / 2));
    if (radius <= 0) return addRect(r);
    // Continuous corners start further along each edge and approach the corner more gently.
    double reach = continuous ? std::min(radius * 1.28, std::min(r.width, r.height) / 2) : radius;
    // k sets how far the control points sit from the corner, h = reach * (1 - k). For radius 10 in
    // a large rectangle, a circular corner has reach 10 and h = 4.477; a continuous one has reach
    // 12.8 and h of about 3.74.
    double k = continuous ? 0.708 : 0.5523;
    double h = reach * (1 - k);
    double x0 = r.x, y0 = r.y, x1 = r.maxX(), y1 = r.maxY();
    moveTo({x0 + reach, y0});
    lineTo({x1 - reach, y0});
    curveTo({x1 - h, y0}, {x1, y0 + h}, {x1, y0 + reach});
    lineTo({x1, y1 - reach});
    curveTo({x1, y1 - h}, {x1 - h, y1}, {x1 - reach, y1});
    lineTo({x0 + reach, y1});
    curveTo({x0 + h, y1}, {x0, y1 - h}, {x0, y1 - reach});
    lineTo({x0, y0 + reach});
    curveTo({x0, y0 + h}, {x0 + h, y0}, {x0 + reach, y0});
    close();
}

void Path::addEllipse(Rect r) {
    // The usual control distance for a quarter circle drawn as one cubic, scaled by each radius
    // along its own axis: rx = 100 puts the handle about 55.2 from the centre line.
    const double k = 0.5522847498;
    double cx = r.midX(), cy = r.midY(), rx = r.width / 2, ry = r.height / 2;
    moveTo({cx + rx, cy});
    curveTo({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry});
    curveTo({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy});
    curveTo({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry});
    curveTo({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy});
    close();
}

void Path::addPath(const Path& o) {
    // Two shapes together are no longer one round shape, even if both were.
    round_.reset();
    elements_.insert(elements_.end(), o.elements_.begin(), o.elements_.end());
}

Path Path::rect(Rect r) { Path p; p.addRect(r); return p; }
Path Path::roundedRect(Rect r, double radius, bool continuous) {
    Path p;
    p.addRoundedRect(r, radius, continuous);
    // Only circular corners get the hint, because fillRound measures distances to a true arc. The
    // radius is limited as in addRoundedRect, so hint and outline agree.
    if (!continuous && radius > 0 && !p.empty()) p.round_ = Round{r, std::min(radius, std::min(r.width, r.height) / 2)};
    return p;
}
Path Path::ellipse(Rect r) {
    Path p;
    p.addEllipse(r);
    // An ellipse with unequal radii has no single corner radius, so only a circle gets the hint.
    if (r.width == r.height && r.width > 0) p.round_ = Round{r, r.width / 2};
    return p;
}
Path Path::capsule(Rect r) {
    Path p;
    p.addRoundedRect(r, std::min(r.width, r.height) / 2, false);
    // An empty rectangle yields a plain outline and stays without the hint.
    if (r.width > 0 && r.height > 0) p.round_ = Round{r, std::min(r.width, r.height) / 2};
    return p;
}

namespace {
Point bezier(Point p0, Point p1, Point p2, Point p3, double t) {
    // The cubic's four weights always add up to 1; t = 0 gives p0 and t = 1 gives p3.
    double u = 1 - t;
    return {u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
            u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y};
}

// Parameters in (0,1) where the derivative of one coordinate of a cubic is zero.
void extrema(double a0, double a1, double a2, double a3, std::vector<double>& out) {
    // A third of the derivative, written as a*t*t + b*t + c.
    double a = -a0 + 3 * a1 - 3 * a2 + a3, b = 2 * (a0 - 2 * a1 + a2), c = a1 - a0;
    // With no square term the equation is linear, and the general formula would divide by zero.
    // Values 0, 1, 1, 0 give a = 0, b = -2, c = 1 and so t = 0.5, the top of the arch.
    if (std::abs(a) < 1e-12) {
        if (std::abs(b) > 1e-12) out.push_back(-c / b);
        return;
    }
    double disc = b * b - 4 * a * c;
    if (disc < 0) return;
    double s = std::sqrt(disc);
    // The roots go out as they are; bounds drops those outside 0 to 1.
    out.push_back((-b + s) / (2 * a));
    out.push_back((-b - s) / (2 * a));
}
}  // namespace

Rect Path::bounds() const {
    // Starts inside out, so the first point sets all four sides.
    double x0 = kInfinity, y0 = kInfinity, x1 = -kInfinity, y1 = -kInfinity;
    auto add = [&](Point p) {
        x0 = std::min(x0, p.x); y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x); y1 = std::max(y1, p.y);
    };
    Point cur{}, start{};
    for (auto& e : elements_) {
        switch (e.op) {
            case Op::move: cur = start = e.p[0]; add(cur); break;
            case Op::line: cur = e.p[0]; add(cur); break;
            case Op::curve: {
                std::vector<double> ts;
                extrema(cur.x, e.p[0].x, e.p[1].x, e.p[2].x, ts);
                extrema(cur.y, e.p[0].y, e.p[1].y, e.p[2].y, ts);
                // Adding the curve's own turning points instead of its control points makes the
                // box tight: an arch with control points at height 1 reaches only 0.75.
                for (double t : ts)
                    if (t > 0 && t < 1) add(bezier(cur, e.p[0], e.p[1], e.p[2], t));
                cur = e.p[2];
                add(cur);
                break;
            }
            case Op::close: cur = start; break;
        }
    }
    // Still inside out: no point was added, so the path has no extent.
    if (x0 > x1) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Path Path::transformed(const Affine& t) const {
    Path out;
    // The round hint isn't carried over, so a transformed circle is filled by the general routes.
    out.elements_ = elements_;
    for (auto& e : out.elements_)
        for (auto& p : e.p) p = t.apply(p);
    return out;
}

std::vector<std::vector<Point>> Path::flatten(double tolerance) const {
    std::vector<std::vector<Point>> polys;
    Point cur{}, start{};
    for (auto& e : elements_) {
        switch (e.op) {
            case Op::move:
                // Each move opens a polygon of its own.
                polys.push_back({e.p[0]});
                cur = start = e.p[0];
                break;
            case Op::line:
                // A path that starts without a move is taken to start at (0, 0).
                if (polys.empty()) polys.push_back({cur});
                polys.back().push_back(e.p[0]);
                cur = e.p[0];
                break;
            case Op::curve: {
                if (polys.empty()) polys.push_back({cur});
                double len = std::hypot(e.p[0].x - cur.x, e.p[0].y - cur.y) +
                             std::hypot(e.p[1].x - e.p[0].x, e.p[1].y - e.p[0].y) +
                             std::hypot(e.p[2].x - e.p[1].x, e.p[2].y - e.p[1].y);
                // The number of steps is the length of the control polygon over the tolerance,
                // held between 4 and 256, so the tolerance is closer to a step length than to an
                // allowed error: length 100 at 0.5 gives 200 steps.
                int n = std::clamp(int(len / std::max(tolerance, 0.01)), 4, 256);
                for (int i = 1; i <= n; ++i) polys.back().push_back(bezier(cur, e.p[0], e.p[1], e.p[2], double(i) / n));
                cur = e.p[2];
                break;
            }
            case Op::close:
                // Skips the closing point when the outline already ends there, which avoids a
                // segment of no length.
                if (!polys.empty() && !(polys.back().back() == start)) polys.back().push_back(start);
                cur = start;
                break;
        }
    }
    return polys;
}

Path Path::trimmed(double from, double to) const {
    from = std::clamp(from, 0.0, 1.0);
    to = std::clamp(to, 0.0, 1.0);
    Path out;
    if (to <= from) return out;
    // The result consists of short straight lines, even where the path was curved.
    auto polys = flatten(0.1);
    double total = 0;
    for (auto& poly : polys)
        for (size_t i = 1; i < poly.size(); ++i) total += std::hypot(poly[i].x - poly[i - 1].x, poly[i].y - poly[i - 1].y);
    // The fractions run over all subpaths together: for two of length 100, from 0.25 to 0.75 means
    // distances 50 to 150, the second half of one and the first half of the other.
    double a = from * total, b = to * total, walked = 0;
    for (auto& poly : polys) {
        bool open = false;
        for (size_t i = 1; i < poly.size(); ++i) {
            Point p = poly[i - 1], q = poly[i];
            double seg = std::hypot(q.x - p.x, q.y - p.y);
            double s0 = walked, s1 = walked + seg;
            walked = s1;
            // A segment of no length must be skipped here, because the interpolation below divides
            // by seg.
            if (s1 < a || s0 > b || seg == 0) continue;
            auto at = [&](double s) {
                double t = std::clamp((s - s0) / seg, 0.0, 1.0);
                return Point{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
            };
            // Each polygon gets its own move, so no line bridges the gap between subpaths.
            if (!open) {
                out.moveTo(at(std::max(a, s0)));
                open = true;
            }
            out.lineTo(at(std::min(b, s1)));
        }
    }
    return out;
}

// Sends a ray from pt towards greater x and looks at the edges it meets: their number decides the
// even-odd rule, their directions the nonzero one.
bool Path::contains(Point pt, FillRule rule) const {
    int winding = 0, crossings = 0;
    for (auto& poly : flatten(0.5)) {
        // The extra round of the loop joins the last point to the first, so an open polygon of
        // three or more points counts as closed.
        for (size_t i = 0; i + 1 < poly.size() || (i + 1 == poly.size() && poly.size() > 2); ++i) {
            Point a = poly[i], b = poly[(i + 1) % poly.size()];
            // An edge counts when exactly one end is at or above the ray. A corner lying on the
            // ray is then not counted twice, and horizontal edges drop out, so the division below
            // never has a zero divisor.
            if ((a.y <= pt.y) != (b.y <= pt.y)) {
                double x = a.x + (pt.y - a.y) / (b.y - a.y) * (b.x - a.x);
                if (x > pt.x) {
                    ++crossings;
                    winding += b.y > a.y ? 1 : -1;
                }
            }
            // The polygon ends where it began, so the joining edge would have no length.
            if (i + 1 == poly.size() - 1 && poly.front() == poly.back()) break;
        }
    }
    return rule == FillRule::nonZero ? winding != 0 : (crossings % 2) == 1;
}

// ---- GraphicsContext ----

namespace {
cairo_t* C(void* p) { return static_cast<cairo_t*>(p); }

void applyPath(cairo_t* cr, const Path& path) {
    // Replaces whatever path was pending. Cairo maps the points as they are added, so the matrix
    // must be set before this is called.
    cairo_new_path(cr);
    for (auto& e : path.elements()) {
        switch (e.op) {
            case Path::Op::move: cairo_move_to(cr, e.p[0].x, e.p[0].y); break;
            case Path::Op::line: cairo_line_to(cr, e.p[0].x, e.p[0].y); break;
            case Path::Op::curve:
                cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
                break;
            case Path::Op::close: cairo_close_path(cr); break;
        }
    }
}

void setRule(cairo_t* cr, FillRule rule) {
    cairo_set_fill_rule(cr, rule == FillRule::nonZero ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
}

cairo_operator_t cairoOp(CompositeOp op) {
    switch (op) {
        case CompositeOp::clear: return CAIRO_OPERATOR_CLEAR;
        case CompositeOp::sourceIn: return CAIRO_OPERATOR_IN;
        case CompositeOp::copy: return CAIRO_OPERATOR_SOURCE;
        case CompositeOp::destinationOut: return CAIRO_OPERATOR_DEST_OUT;
        case CompositeOp::sourceOver: break;
    }
    return CAIRO_OPERATOR_OVER;
}

// Blurs by averaging along rows and then columns, three times over, which comes close to a
// Gaussian. The running sum makes the cost independent of the radius. With r = 1, the values 0,
// 90, 0 give 30 in the middle after one row pass.
void boxBlurAlpha(unsigned char* data, int w, int h, int stride, int r) {
    if (r <= 0) return;
    std::vector<unsigned> tmp(std::max(w, h));
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            unsigned char* row = data + y * stride;
            unsigned sum = 0;
            // Fills the window for x = 0; positions beyond the border repeat the border pixel.
            for (int x = -r; x <= r; ++x) sum += row[std::clamp(x, 0, w - 1)];
            for (int x = 0; x < w; ++x) {
                tmp[x] = sum / (2 * r + 1);
                // Moves the window on by one: the pixel at x + r + 1 enters and the one at x - r
                // leaves.
                sum += row[std::clamp(x + r + 1, 0, w - 1)];
                sum -= row[std::clamp(x - r, 0, w - 1)];
            }
            // Written back only when the row is done, because the sum still has to subtract the
            // old values on the left.
            for (int x = 0; x < w; ++x) row[x] = static_cast<unsigned char>(tmp[x]);
        }
        for (int x = 0; x < w; ++x) {
            unsigned sum = 0;
            for (int y = -r; y <= r; ++y) sum += data[std::clamp(y, 0, h - 1) * stride + x];
            for (int y = 0; y < h; ++y) {
                tmp[y] = sum / (2 * r + 1);
                sum += data[std::clamp(y + r + 1, 0, h - 1) * stride + x];
                sum -= data[std::clamp(y - r, 0, h - 1) * stride + x];
            }
            for (int y = 0; y < h; ++y) data[y * stride + x] = static_cast<unsigned char>(tmp[y]);
        }
    }
}
}  // namespace

namespace {
class SurfaceContext final : public GraphicsContext {
public:
    // Takes over the reference to cr; the base class's destructor releases it.
    explicit SurfaceContext(cairo_t* cr) : GraphicsContext(cr) {}
};
}  // namespace

GraphicsContext::~GraphicsContext() {
    if (cr_) cairo_destroy(C(cr_));
}

namespace {
Affine matrixOf(cairo_t* cr) {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    // Cairo names the fields by row and column, so b is yx and c is xy.
    return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
}
void setMatrix(cairo_t* cr, const Affine& a) {
    const cairo_matrix_t m{a.a, a.b, a.c, a.d, a.tx, a.ty};
    cairo_set_matrix(cr, &m);
}
void setSource(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Paints `color` through the coverage `mask` placed at device pixel (x, y), and releases the mask.
void paintThrough(cairo_t* cr, cairo_surface_t* mask, const Rgba& color, double x, double y) {
    cairo_save(cr);
    // In device space and at whole x and y, one byte of the mask covers one pixel without
    // resampling. The clip is unaffected by the matrix and still applies.
    cairo_identity_matrix(cr);
    setSource(cr, color);
    cairo_mask_surface(cr, mask, x, y);
    cairo_restore(cr);
    cairo_surface_destroy(mask);
}

// The share of a pixel (a unit square about its centre) on the inner side of a straight edge at signed
// distance `d` from its centre (positive outside) whose normal is (nx, ny).
double edgeCoverage(double d, double nx, double ny) {
    // Up to `near`, the edge cuts two opposite sides of the pixel and the share grows linearly;
    // from there to `far` it cuts off a corner, a triangle of area t. An upright edge through the
    // centre gives 0.5. A diagonal one 0.354 inwards from the centre gives t = 0.354 * 0.354 =
    // 0.125.
    const double a = std::max(std::abs(nx), std::abs(ny)), b = std::min(std::abs(nx), std::abs(ny));
    const double u = -d, near = (a - b) / 2, far = (a + b) / 2;
    if (u <= -far) return 0;
    if (u >= far) return 1;
    if (b < 1e-6 || std::abs(u) <= near) return std::clamp(0.5 + u / a, 0.0, 1.0);
    const double t = (far - std::abs(u)) * (far - std::abs(u)) / (2 * a * b);
    return u < 0 ? t : 1 - t;
}
}  // namespace

// Pushes the layer held back at the level it began at, with the fill drawn in it, then saves the levels
// entered since again.
void GraphicsContext::settle() const {
    if (!layerHeld_) return;
    layerHeld_ = false;
    cairo_t* cr = C(cr_);
    const Affine current = matrixOf(cr);
    // Pushing a group saves the state as well, so the saves made since must be undone first and
    // made again inside it; otherwise later restores would meet the group in the wrong order.
    for (size_t i = 0; i < heldLevels_.size(); ++i) cairo_restore(cr);
    cairo_push_group(cr);
    // The fill is drawn under the matrix noted with it, since the current one may have moved on.
    if (auto held = std::exchange(heldFill_, std::nullopt); held && !fillRound(held->path, held->color, held->matrix, false)) {
        cairo_save(cr);
        setMatrix(cr, held->matrix);
        applyPath(cr, held->path);
        setRule(cr, held->rule);
        setSource(cr, held->color);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    // Entry k is the matrix at the moment of save k. With two levels this makes a save, sets entry
    // 1, makes a save and sets the current matrix. Only matrices need putting back, because clip
    // and setCompositeOp settle before they change anything.
    for (size_t level = 1; level <= heldLevels_.size(); ++level) {
        cairo_save(cr);
        setMatrix(cr, level < heldLevels_.size() ? heldLevels_[level] : current);
    }
    heldLevels_.clear();
}

void GraphicsContext::makeSaves() const {
    // Must run before a change of matrix, clip or operator that a restore has to undo. A level
    // that makes no such change may never reach cairo.
    for (; unmadeSaves_ > 0; --unmadeSaves_) cairo_save(C(cr_));
}

void GraphicsContext::save() {
    // In a held layer the save is made at once and its matrix remembered, so that settle can play
    // the levels back.
    if (layerHeld_) {
        heldLevels_.push_back(matrixOf(C(cr_)));
        cairo_save(C(cr_));
    } else {
        ++unmadeSaves_;
    }
    // These stacks mirror state kept outside cairo; a new level starts as a copy of the one around
    // it.
    shadows_.push_back(shadows_.back());
    ops_.push_back(ops_.back());
    clipBoxes_.push_back(clipBoxes_.back());
    clipLevels_.push_back(clipLevels_.back());
}
void GraphicsContext::restore() {
    // Undoes the newest kind of save first: one made inside the held layer, then one only counted,
    // and last a real one.
    if (layerHeld_ && !heldLevels_.empty()) {
        heldLevels_.pop_back();
        cairo_restore(C(cr_));
    } else if (unmadeSaves_ > 0) {
        --unmadeSaves_;
    } else {
        settle();
        cairo_restore(C(cr_));
    }
    // The bottom entry of each stack stays, so back() remains valid even after one restore too
    // many.
    if (shadows_.size() > 1) shadows_.pop_back();
    if (ops_.size() > 1) ops_.pop_back();
    if (clipBoxes_.size() > 1) clipBoxes_.pop_back();
    if (clipLevels_.size() > 1) clipLevels_.pop_back();
}
void GraphicsContext::translate(double dx, double dy) {
    // A change of matrix needn't push a held layer: the noted fill has its own matrix, and settle
    // restores the current one.
    makeSaves();
    cairo_translate(C(cr_), dx, dy);
}
void GraphicsContext::scale(double sx, double sy) {
    makeSaves();
    cairo_scale(C(cr_), sx, sy);
}
void GraphicsContext::rotate(double r) {
    makeSaves();
    cairo_rotate(C(cr_), r);
}

namespace {
Point mapped(const cairo_matrix_t& m, Point p) { return {m.xx * p.x + m.xy * p.y + m.x0, m.yx * p.x + m.yy * p.y + m.y0}; }

// Lets through the rounding left over from scaling and translating.
bool whole(double v) { return std::abs(v - std::round(v)) < 1e-9; }

// Whether `path` lies in device space as an upright rectangle on whole pixels (a clip the raster engine keeps
// as a region): four corners, each on whole pixels, joined by lines.
bool onWholePixels(const cairo_matrix_t& m, const Path& path) {
    Point corners[4];
    size_t n = 0;
    for (const auto& e : path.elements()) {
        // A curve, or a second subpath, can't be a single rectangle.
        if (e.op == Path::Op::curve || (e.op == Path::Op::move && n > 0)) return false;
        if (e.op == Path::Op::close) continue;
        if (n == 4) return false;
        corners[n++] = mapped(m, e.p[0]);
    }
    if (n != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        const Point a = corners[i], b = corners[(i + 1) % 4];
        // Neighbouring corners must share x or y, which shuts out rotated shapes. An edge at 0.5
        // passes at scale 2, where it lands on pixel 1, but not at scale 1.
        if (!whole(a.x) || !whole(a.y) || (a.x != b.x && a.y != b.y)) return false;
    }
    return true;
}
}  // namespace

// The device box around a path's points and control points, which hold its outline.
GraphicsContext::Box GraphicsContext::deviceBox(void* cr, const Path& path) {
    double bx0 = kInfinity, by0 = kInfinity, bx1 = -kInfinity, by1 = -kInfinity;
    for (const auto& e : path.elements()) {
        const int points = e.op == Path::Op::curve ? 3 : e.op == Path::Op::close ? 0 : 1;
        for (int i = 0; i < points; ++i) {
            bx0 = std::min(bx0, e.p[i].x);
            by0 = std::min(by0, e.p[i].y);
            bx1 = std::max(bx1, e.p[i].x);
            by1 = std::max(by1, e.p[i].y);
        }
    }
    // A path without points gets an empty box at the device origin.
    if (bx0 > bx1) return {0, 0, 0, 0};
    cairo_matrix_t m;
    cairo_get_matrix(C(cr), &m);
    Box d{kInfinity, kInfinity, -kInfinity, -kInfinity};
    // Maps all four corners, since a rotation can make any of them the outermost. The box may then
    // be larger than the outline needs, but not smaller.
    for (const Point& p : {Point{bx0, by0}, Point{bx1, by0}, Point{bx0, by1}, Point{bx1, by1}}) {
        const double x = m.xx * p.x + m.xy * p.y + m.x0, y = m.yx * p.x + m.yy * p.y + m.y0;
        d = {std::min(d.x0, x), std::min(d.y0, y), std::max(d.x1, x), std::max(d.y1, y)};
    }
    return d;
}

bool GraphicsContext::outsideClip(const Path& path) const {
    const auto& clip = clipBoxes_.back();
    // Without a recorded clip nothing can be ruled out.
    if (!clip) return false;
    const Box b = deviceBox(cr_, path);
    // A pixel apart at least: nothing the rasteriser rounds reaches across.
    return b.x1 + 1 <= clip->x0 || b.x0 - 1 >= clip->x1 || b.y1 + 1 <= clip->y0 || b.y0 - 1 >= clip->y1;
}

void GraphicsContext::noteClip(void* cr, const Path& path, const Box& b, FillRule rule, ClipLevel& level) {
    cairo_matrix_t m;
    cairo_get_matrix(C(cr), &m);
    // Sorts the clip into one of two kinds. Rectangles on whole pixels fold into the single box
    // `plain`; other shapes form a chain, newest first. drawKept relies on the split to replace
    // the shaped ones by a mask.
    if (onWholePixels(m, path)) {
        level.plain = level.plain ? Box{std::max(b.x0, level.plain->x0), std::max(b.y0, level.plain->y0),
                                        std::min(b.x1, level.plain->x1), std::min(b.y1, level.plain->y1)}
                                  : b;
        return;
    }
    // Kept in device coordinates, because the matrix may have changed by the time the outlines are
    // compared.
    std::vector<Path::Element> device = path.elements();
    for (auto& e : device)
        for (Point& p : e.p) p = mapped(m, p);
    ++level.shaped;
    // The new link points to the older ones and none of them changes, so the copy made by save can
    // share the chain and an outer level isn't affected.
    level.last = std::make_shared<const ShapedClip>(ShapedClip{std::move(device), rule, level.last});
}

double GraphicsContext::deviceScale() const {
    cairo_matrix_t m;
    cairo_get_matrix(C(cr_), &m);
    // Under a quarter turn xx is zero, and the length of the mapped x axis stands in for it.
    return std::abs(m.xx) > 1e-12 ? std::abs(m.xx) : std::hypot(m.xx, m.yx);
}

void GraphicsContext::clip(const Path& path, FillRule rule) {
    // A held layer has to be pushed first so that the clip falls inside it, and counted saves have
    // to be made so that restore can lift the clip again.
    settle();
    makeSaves();
    const Box own = deviceBox(cr_, path);
    Box b = own;
    if (const auto& outer = clipBoxes_.back())
        b = {std::max(b.x0, outer->x0), std::max(b.y0, outer->y0), std::min(b.x1, outer->x1), std::min(b.y1, outer->y1)};
    // This running intersection is what outsideClip tests. noteClip gets the path's own box
    // instead, since it does its own intersecting of the plain clips.
    clipBoxes_.back() = b;
    noteClip(cr_, path, own, rule, clipLevels_.back());
    applyPath(C(cr_), path);
    setRule(C(cr_), rule);
    cairo_clip(C(cr_));
}

void GraphicsContext::setShadow(const Color& color, double blur, double dx, double dy) {
    // Only noted here; fill reads it, and takes blur and offsets in the units of the matrix in
    // force at that time.
    shadows_.back() = Shadow{color, blur, dx, dy, true};
}
void GraphicsContext::clearShadow() { shadows_.back().on = false; }
void GraphicsContext::setCompositeOp(CompositeOp op) {
    // A noted fill counts on being drawn source over, so it must be down before the operator
    // changes.
    settle();
    makeSaves();
    ops_.back() = op;
    cairo_set_operator(C(cr_), cairoOp(op));
}

// Zeroes the pixels' bytes directly. False means nothing was touched and the caller has to clear
// in another way. The clip isn't consulted, so all of r that lies on the surface is emptied.
bool GraphicsContext::clearPixels(const Rect& r) {
    cairo_t* cr = C(nativeHandle());
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE || cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32)
        return false;
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    double sx = 1, sy = 1, ox = 0, oy = 0;
    cairo_surface_get_device_scale(target, &sx, &sy);
    // A group's surface can begin away from the device origin; the offset turns device coordinates
    // into its own pixels.
    cairo_surface_get_device_offset(target, &ox, &oy);
    if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0 || sx != 1 || sy != 1) return false;
    const double dx0 = m.xx * r.x + m.x0 + ox, dy0 = m.yy * r.y + m.y0 + oy;
    const double dx1 = m.xx * r.maxX() + m.x0 + ox, dy1 = m.yy * r.maxY() + m.y0 + oy;
    auto onPixel = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
    // An edge inside a pixel would need partial coverage, which writing zeros can't give.
    if (!onPixel(dx0) || !onPixel(dy0) || !onPixel(dx1) || !onPixel(dy1)) return false;
    const int x0 = std::max(0, int(std::lround(dx0))), y0 = std::max(0, int(std::lround(dy0)));
    const int x1 = std::min(cairo_image_surface_get_width(target), int(std::lround(dx1)));
    const int y1 = std::min(cairo_image_surface_get_height(target), int(std::lround(dy1)));
    // Nothing of r lies on the surface, which counts as done.
    if (x1 <= x0 || y1 <= y0) return true;
    // Cairo needs a flush before its bytes are changed directly and a dirty mark after.
    cairo_surface_flush(target);
    unsigned char* data = cairo_image_surface_get_data(target);
    const size_t stride = size_t(cairo_image_surface_get_stride(target));
    for (int y = y0; y < y1; ++y) std::memset(data + size_t(y) * stride + size_t(x0) * 4, 0, size_t(x1 - x0) * 4);
    cairo_surface_mark_dirty_rectangle(target, x0, y0, x1 - x0, y1 - y0);
    return true;
}

void GraphicsContext::beginLayer() {
    // Pushes an outer layer that is still held, so at most one is held at a time. Counted saves
    // belong outside the new layer and are made before it starts.
    settle();
    makeSaves();
    layerHeld_ = true;
}
void GraphicsContext::endLayer(double opacity) {
    if (layerHeld_ && heldLevels_.empty()) {
        // Nothing, or one fill, drawn in it.
        layerHeld_ = false;
        if (auto held = std::exchange(heldFill_, std::nullopt)) {
            // One fill in a layer looks the same as the fill with its alpha scaled, so no group is
            // needed: alpha 0.8 at opacity 0.5 is drawn at 0.4.
            Rgba color = held->color;
            color.a *= std::clamp(opacity, 0.0, 1.0);
            if (fillRound(held->path, color, held->matrix, false) || fillKept(held->path, color, held->matrix, held->rule)) return;
            cairo_t* cr = C(cr_);
            cairo_save(cr);
            setMatrix(cr, held->matrix);
            applyPath(cr, held->path);
            setRule(cr, held->rule);
            setSource(cr, color);
            cairo_fill(cr);
            cairo_restore(cr);
        }
        return;
    }
    // The content was drawn into a real group, so the opacity applies to it as a whole and
    // overlapping parts don't show through one another. settle does nothing if the group is
    // already pushed.
    settle();
    cairo_pop_group_to_source(C(cr_));
    cairo_paint_with_alpha(C(cr_), std::clamp(opacity, 0.0, 1.0));
}

void GraphicsContext::endLayerMasked(const std::function<void(GraphicsContext&)>& drawMask, double opacity) {
    // The content is popped as a pattern below, so a real group is needed even for an empty or
    // single-fill layer.
    settle();
    cairo_t* cr = C(cr_);
    cairo_pattern_t* content = cairo_pop_group(cr);
    cairo_push_group(cr);
    // Draws into the second group through this same context, so the callback has to balance its
    // saves and layers before it returns.
    drawMask(*this);
    cairo_pattern_t* mask = cairo_pop_group(cr);
    if (opacity >= 1) {
        // Fully opaque: the masked content goes straight onto the surface, without a third layer.
        cairo_set_source(cr, content);
        cairo_mask(cr, mask);
    } else {
        // cairo_mask takes no opacity, so the masked result is gathered in a group and painted
        // with alpha.
        cairo_push_group(cr);
        cairo_set_source(cr, content);
        cairo_mask(cr, mask);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, std::clamp(opacity, 0.0, 1.0));
    }
    // Popping a group hands its pattern to the caller, who must release it.
    cairo_pattern_destroy(mask);
    cairo_pattern_destroy(content);
}

void GraphicsContext::fill(const Path& path, const Fill& f, FillRule rule) {
    if (f.isGradient()) {
        // The gradient's ends are fractions of the path's bounds: with x = 10, width 200 and
        // start.x = 0.5 the gradient starts at x = 110.
        Rect b = path.bounds();
        const auto& g = *f.gradient;
        fillLinearGradient(path, g, {b.x + g.start.x * b.width, b.y + g.start.y * b.height},
                           {b.x + g.end.x * b.width, b.y + g.end.y * b.height}, rule);
        return;
    }
    const Shadow& sh = shadows_.back();
    const bool shadowed = sh.on && !sh.color.isClear();
    // Drawn over what is there, a clear fill (a row's highlight while it is off) leaves it as it was.
    if (!shadowed && ops_.back() == CompositeOp::sourceOver && (f.color.isClear() || outsideClip(path))) return;
    // The first plain fill in a held layer is only noted, in the hope that endLayer finds nothing
    // else. The next drawing that settles pushes the layer and draws this one first.
    if (layerHeld_ && !heldFill_ && !shadowed && ops_.back() == CompositeOp::sourceOver) {
        heldFill_ = HeldFill{path, f.color.resolve(appearance_), rule, matrixOf(C(cr_))};
        return;
    }
    settle();
    cairo_t* cr = C(cr_);
    if (shadowed) {
        // Shadow: the shape's alpha, offset and blurred in device space, tinted with the shadow colour.
        cairo_save(cr);
        applyPath(cr, path);
        double x0, y0, x1, y1;
        cairo_fill_extents(cr, &x0, &y0, &x1, &y1);
        double ds = deviceScale();
        // The blur spreads three times its radius. For blur 8 at scale 2 that radius is 8 pixels
        // and the spread 24, well within the pad of 34.
        double pad = sh.blur * ds * 2 + 2;
        double ux[4] = {x0, x1, x0, x1}, uy[4] = {y0, y0, y1, y1};
        double dx0 = kInfinity, dy0 = kInfinity, dx1 = -kInfinity, dy1 = -kInfinity;
        for (int i = 0; i < 4; ++i) {
            double px = ux[i], py = uy[i];
            cairo_user_to_device(cr, &px, &py);
            dx0 = std::min(dx0, px); dy0 = std::min(dy0, py); dx1 = std::max(dx1, px); dy1 = std::max(dy1, py);
        }
        double odx = sh.dx, ody = sh.dy;
        // The offset scales and turns with the matrix, like the shape itself.
        cairo_user_to_device_distance(cr, &odx, &ody);
        int ox = int(std::floor(std::min(dx0, dx0 + odx) - pad)), oy = int(std::floor(std::min(dy0, dy0 + ody) - pad));
        int w = int(std::ceil(std::max(dx1, dx1 + odx) + pad)) - ox, h = int(std::ceil(std::max(dy1, dy1 + ody) + pad)) - oy;
        // A shadow with no extent, or one needing a mask of 8192 pixels or more on a side, is left
        // out; the shape below is still drawn.
        if (w > 0 && h > 0 && w < 8192 && h < 8192) {
            cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
            cairo_t* mc = cairo_create(mask);
            cairo_matrix_t m;
            cairo_get_matrix(cr, &m);
            // Shifts the drawing so that the mask's pixel (0, 0) stands for device pixel (ox, oy),
            // with the shadow's offset added.
            m.x0 += odx - ox;
            m.y0 += ody - oy;
            cairo_set_matrix(mc, &m);
            applyPath(mc, path);
            setRule(mc, rule);
            cairo_set_source_rgba(mc, 0, 0, 0, 1);
            cairo_fill(mc);
            cairo_destroy(mc);
            cairo_surface_flush(mask);
            boxBlurAlpha(cairo_image_surface_get_data(mask), w, h, cairo_image_surface_get_stride(mask),
                         int(std::lround(sh.blur * ds / 2)));
            cairo_surface_mark_dirty(mask);
            cairo_identity_matrix(cr);
            setSource(cr, sh.color.resolve(appearance_));
            // Painted before the shape, so it lies beneath it.
            cairo_mask_surface(cr, mask, ox, oy);
            cairo_surface_destroy(mask);
        }
        cairo_restore(cr);
    }
    const Rgba color = f.color.resolve(appearance_);
    if (!shadowed) {
        const Affine m = matrixOf(cr);
        // Both return false without having drawn when the shape or target doesn't suit them, and
        // the general fill below takes over.
        if (fillRound(path, color, m, true) || fillKept(path, color, m, rule)) return;
    }
    applyPath(cr, path);
    setRule(cr, rule);
    setSource(cr, color);
    cairo_fill(cr);
}

// The raster engine's general scan conversion of a round shape (a breathing ring, a dot) costs several times
// the compositing of its mask: the mask is made here. Pixels wholly inside or outside are found by row;
// each one the outline crosses is covered as the edge through its centre's nearest point of the outline
// would cover it, exact along straight edges and close along curves of a few pixels' radius or more.
bool GraphicsContext::fillRound(const Path& path, const Rgba& color, const Affine& m, bool inClip) const {
    const auto& round = path.round();
    // The hint holds only while circles stay circles: no turning or mirroring, and the same scale
    // both ways.
    if (!round || m.b != 0 || m.c != 0 || m.a <= 0 || m.a != m.d) return false;
    cairo_t* cr = C(cr_);
    cairo_surface_t* target = cairo_get_group_target(cr);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(target, &sx, &sy);
    // The mask is computed for the target's own pixels, so it needs an image surface without a
    // scale of its own.
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE || sx != 1 || sy != 1) return false;
    const double x = round->box.x * m.a + m.tx, y = round->box.y * m.a + m.ty;
    const double w = round->box.width * m.a, h = round->box.height * m.a, r = std::min(round->radius * m.a, std::min(w, h) / 2);
    // Tighter curves than that bend too much within a pixel for an edge to stand for them.
    if (!(r >= 4) || !std::isfinite(x + w) || !std::isfinite(y + h)) return false;
    // The whole pixels around the shape; with inClip they are cut down to the clip's box, so no
    // coverage is worked out for hidden ones.
    double left = std::floor(x), top = std::floor(y), right = std::ceil(x + w), bottom = std::ceil(y + h);
    if (const auto& clip = clipBoxes_.back(); clip && inClip) {
        left = std::max(left, std::floor(clip->x0));
        top = std::max(top, std::floor(clip->y0));
        right = std::min(right, std::ceil(clip->x1));
        bottom = std::min(bottom, std::ceil(clip->y1));
    }
    // Nothing would show, which counts as drawn.
    if (right <= left || bottom <= top) return true;
    // Larger shapes are mostly inside: the engine fills those by spans.
    if (right - left > 128 || bottom - top > 128) return false;
    const int width = int(right - left), height = int(bottom - top);
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, width);
    // Kept between calls so that an animation doesn't allocate at each frame. The mask surface
    // only borrows these bytes, and paintThrough releases it before they are used again.
    thread_local std::vector<unsigned char> coverage;
    coverage.assign(size_t(stride) * size_t(height), 0);
    // The shape is symmetric, so distances from its centre suffice. innerX and innerY reach to the
    // centres of the corner arcs: a capsule of 100 by 40 with radius 20 has innerX = 30 and innerY
    // = 0.
    const double cx = x + w / 2, cy = y + h / 2, innerX = w / 2 - r, innerY = h / 2 - r;
    for (int row = 0; row < height; ++row) {
        // How far the row's centre lies beyond the arcs' centres; zero or less means the row
        // crosses the straight sides.
        const double qy = std::abs(top + row + 0.5 - cy) - innerY;
        if (qy >= r + 1) continue;
        // Horizontal reach from the centre of the pixels a whole pixel inside the outline, and of those
        // less than a pixel outside it.
        const double inside = qy <= 0 ? innerX + r - 1 : qy < r - 1 ? innerX + std::sqrt((r - 1) * (r - 1) - qy * qy) : -1;
        const double reach = qy <= 0 ? innerX + r + 1 : innerX + std::sqrt((r + 1) * (r + 1) - qy * qy);
        unsigned char* out = coverage.data() + size_t(row) * size_t(stride);
        const auto distance = [&](int col) { return std::abs(left + col + 0.5 - cx); };
        // The columns whose centres lie within `d` of the centre, one run: estimated a column wide of it
        // each side, then narrowed by the pixels' own test.
        const auto within = [&](double d, auto&& in) {
            // The estimate is clamped to the mask, so the pixel test that follows never leaves the
            // row.
            int a = int(std::clamp(std::floor(cx - d - left - 0.5) - 1, 0.0, double(width)));
            int b = int(std::clamp(std::ceil(cx + d - left - 0.5) + 2, double(a), double(width)));
            while (a < b && !in(a)) ++a;
            while (b > a && !in(b - 1)) --b;
            return std::pair{a, b};
        };
        const auto [from, to] = within(reach, [&](int col) { return distance(col) < reach; });
        // When no pixel of the row is wholly inside, `inside` is -1 and no distance matches. The
        // line below then places an empty run at `from`, so the second loop covers the whole row
        // and no pixel is done twice.
        auto [solidFrom, solidTo] = within(inside, [&](int col) { return distance(col) <= inside; });
        if (solidFrom == solidTo) solidFrom = solidTo = from;
        std::memset(out + solidFrom, 255, size_t(solidTo - solidFrom));
        const auto edge = [&](int col) {
            // Beyond both arc centres the nearest outline point is on a corner's arc and the
            // normal points away from its centre. Elsewhere it is on a straight side, with a
            // normal along one axis.
            const double qx = distance(col) - innerX;
            double d, nx = qx > qy ? 1 : 0, ny = qx > qy ? 0 : 1;
            if (qx > 0 && qy > 0) {
                const double corner = std::sqrt(qx * qx + qy * qy);
                nx = qx / corner;
                ny = qy / corner;
                // Along the pixel the arc falls behind the edge through its nearest point by an area of
                // the chord's cube over 24 radii: the edge moves in by that area over the chord.
                const double along = std::max(nx, ny);
                // For radius 10 at 45 degrees, along squared is 0.5 and the edge moves by 1 / (24
                // * 10 * 0.5), about 0.008 of a pixel.
                d = corner - r + 1 / (24 * r * along * along);
            } else {
                d = std::max(qx, qy) - r;
            }
            out[col] = static_cast<unsigned char>(std::lround(edgeCoverage(d, nx, ny) * 255));
        };
        for (int col = from; col < solidFrom; ++col) edge(col);
        for (int col = solidTo; col < to; ++col) edge(col);
    }
    cairo_surface_t* mask = cairo_image_surface_create_for_data(coverage.data(), CAIRO_FORMAT_A8, width, height, stride);
    paintThrough(cr, mask, color, left, top);
    return true;
}

namespace {
// Coverage masks of outlines filled again and again where they stand, by their outline less whole pixels.
class KeptMasks {
public:
    // One store for each thread, so no lock is needed.
    static KeptMasks& ofThread() {
        thread_local KeptMasks masks;
        return masks;
    }
    // The mask of the outline `key` names, `width` by `height` pixels, to be released by the caller: kept
    // from an earlier fill, or made by `make` (a fill of the outline into it) and kept from the second time
    // the key is met on.
    template <class Make>
    cairo_surface_t* find(const std::string& key, int width, int height, Make&& make) {
        if (auto it = masks_.find(key); it != masks_.end()) {
            // Moves the key to the front as most recently used; splice leaves the stored iterator
            // valid.
            order_.splice(order_.begin(), order_, it->second.place);
            return cairo_surface_reference(it->second.mask);
        }
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        make(mask);
        // A shape that changes at each frame (a ring growing) is met once: its mask is not kept.
        const size_t hash = std::hash<std::string>{}(key);
        // Keeps the set small by forgetting everything once it is full; a shape then has to be met
        // once more before its mask is kept.
        if (seen_.size() >= kSeen) seen_.clear();
        // True on the first meeting: the caller gets the mask and the store keeps nothing. Two
        // keys with the same hash could only make a mask be kept one fill early, since masks_
        // compares the whole key.
        if (seen_.insert(hash).second) return mask;
        const size_t bytes = size_t(cairo_image_surface_get_stride(mask)) * size_t(height);
        // Drops the least recently used masks until the new one fits. A mask still held by a
        // caller survives through the caller's own reference.
        while (!order_.empty() && held_ + bytes > kBytes) {
            auto last = masks_.find(order_.back());
            held_ -= last->second.bytes;
            cairo_surface_destroy(last->second.mask);
            masks_.erase(last);
            order_.pop_back();
        }
        // The key goes into the list first, because the entry stores its place there.
        order_.push_front(key);
        // The store takes a second reference; the first one goes to the caller.
        masks_.emplace(key, Entry{cairo_surface_reference(mask), bytes, order_.begin()});
        held_ += bytes;
        return mask;
    }
    ~KeptMasks() {
        for (auto& [key, e] : masks_) cairo_surface_destroy(e.mask);
    }

private:
    // Eight mebibytes of masks for each thread, and 512 remembered hashes.
    static constexpr size_t kBytes = 8u << 20, kSeen = 512;
    struct Entry {
        cairo_surface_t* mask;
        size_t bytes;
        std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, Entry> masks_;
    std::list<std::string> order_;
    std::unordered_set<size_t> seen_;
    size_t held_ = 0;
};
}  // namespace

// The raster engine converts a fill's whole outline, however little of it the clip shows: a toolbar's
// capsule of continuous corners behind a breathing mark cost that at each of the mark's frames. An outline
// is filled by its coverage mask, composed where it lands, and the mask of one filled a second time at the
// same place (within whole pixels) is kept. Every fill goes by a mask, kept or not, so that a part drawn
// again shows the same pixels as when drawn whole.
bool GraphicsContext::fillKept(const Path& path, const Rgba& color, const Affine& m, FillRule rule) const {
    cairo_t* cr = C(cr_);
    cairo_surface_t* target = cairo_get_group_target(cr);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(target, &sx, &sy);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE || sx != 1 || sy != 1) return false;
    // Straight outlines (boxes, mostly) the engine fills by spans at little cost.
    if (std::none_of(path.elements().begin(), path.elements().end(), [](const auto& e) { return e.op == Path::Op::curve; })) return false;
    const auto pointsOf = [](Path::Op op) { return op == Path::Op::curve ? 3 : op == Path::Op::close ? 0 : 1; };
    double x0 = kInfinity, y0 = kInfinity, x1 = -kInfinity, y1 = -kInfinity;
    for (const auto& e : path.elements())
        for (int i = 0; i < pointsOf(e.op); ++i) {
            const Point q = m.apply(e.p[i]);
            x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
        }
    // An infinity or NaN in one of the four spoils the sum, so a single test covers them all.
    if (!std::isfinite(x0 + y0 + x1 + y1)) return false;
    // The control points hold the curves: the box of whole pixels around them holds every pixel covered.
    const double left = std::floor(x0), top = std::floor(y0);
    const double width = std::ceil(x1) - left, height = std::ceil(y1) - top;
    // A small outline (a dot, a level meter's bar) costs the engine little, and changes at each frame
    // more often than not; a large one's inside is filled by spans faster than composed through a mask.
    if (width * height < 1024 || width * height > 16384) return false;
    // Takes off the whole pixels but keeps the fraction: with left = 100, a point at 100.25 is
    // drawn at 0.25 in the mask.
    const Affine inMask{m.a, m.b, m.c, m.d, m.tx - left, m.ty - top};
    thread_local std::string key;
    // The key holds the fill rule, the ops and the exact bytes of the shifted points. Size and
    // colour needn't be in it: the size follows from the points, and the colour is applied when
    // the mask is painted.
    key.assign(1, char(rule));
    for (const auto& e : path.elements()) {
        key.push_back(char(e.op));
        for (int i = 0; i < pointsOf(e.op); ++i) {
            const Point q = inMask.apply(e.p[i]);
            key.append(reinterpret_cast<const char*>(&q), sizeof q);
        }
    }
    cairo_surface_t* mask = KeptMasks::ofThread().find(key, int(width), int(height), [&](cairo_surface_t* surface) {
        cairo_t* mc = cairo_create(surface);
        setMatrix(mc, inMask);
        applyPath(mc, path);
        setRule(mc, rule);
        // The mask has only an alpha channel, so the colour doesn't matter but full opacity does.
        cairo_set_source_rgba(mc, 0, 0, 0, 1);
        cairo_fill(mc);
        cairo_destroy(mc);
        cairo_surface_flush(surface);
    });
    // Puts back the whole pixels taken off above and releases the reference that find returned.
    paintThrough(cr, mask, color, left, top);
    return true;
}

void GraphicsContext::fillLinearGradient(const Path& path, const LinearGradient& g, Point from, Point to,
                                         FillRule rule) {
    settle();
    cairo_t* cr = C(cr_);
    cairo_pattern_t* pat = cairo_pattern_create_linear(from.x, from.y, to.x, to.y);
    for (auto& s : g.stops) {
        // Resolved for the context's current appearance, so a gradient can differ between
        // appearances.
        Rgba c = s.color.resolve(appearance_);
        cairo_pattern_add_color_stop_rgba(pat, s.location, c.r, c.g, c.b, c.a);
    }
    // Beyond the first and last stop the end colours carry on, which fills the parts of the path
    // outside the gradient's line.
    cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
    applyPath(cr, path);
    setRule(cr, rule);
    cairo_set_source(cr, pat);
    cairo_fill(cr);
    // The context keeps its own reference to its source, so this one can go.
    cairo_pattern_destroy(pat);
}

void GraphicsContext::stroke(const Path& path, const Color& color, const StrokeStyle& s) {
    settle();
    cairo_t* cr = C(cr_);
    applyPath(cr, path);
    // In user units, so the line grows with the matrix.
    cairo_set_line_width(cr, s.width);
    cairo_set_line_cap(cr, s.cap == LineCap::round ? CAIRO_LINE_CAP_ROUND
                           : s.cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, s.join == LineJoin::round ? CAIRO_LINE_JOIN_ROUND
                            : s.join == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER);
    cairo_set_dash(cr, s.dash.data(), int(s.dash.size()), s.dashPhase);
    setSource(cr, color.resolve(appearance_));
    cairo_stroke(cr);
    // The dash would otherwise stay in the context's state for whatever strokes next; width, cap
    // and join are set again by each stroke here.
    cairo_set_dash(cr, nullptr, 0, 0);
}

void GraphicsContext::drawImage(const Image& image, Rect into, bool) { image.draw(*this, into); }

// ---- Bitmap ----

namespace {
cairo_surface_t* S(void* p) { return static_cast<cairo_surface_t*>(p); }

// Called by cairo once for each piece of the file; the closure is the vector that collects them.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}
}  // namespace

// At least one pixel each way, so a size of zero or less still gives a usable surface.
Bitmap::Bitmap(int w, int h)
    : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1))) {}
Bitmap::~Bitmap() { cairo_surface_destroy(S(surface_)); }
int Bitmap::width() const { return cairo_image_surface_get_width(S(surface_)); }
int Bitmap::height() const { return cairo_image_surface_get_height(S(surface_)); }

std::unique_ptr<GraphicsContext> Bitmap::context(double scale, Appearance appearance) {
    // The cairo context holds its own reference to the surface. The scale becomes the base matrix,
    // so that callers draw in points.
    cairo_t* cr = cairo_create(S(surface_));
    cairo_scale(cr, scale, scale);
    auto ctx = std::make_unique<SurfaceContext>(cr);
    ctx->setAppearance(appearance);
    return ctx;
}

Rgba Bitmap::pixel(int x, int y) const {
    // Drawing still pending in cairo must reach the bytes before they are read.
    cairo_surface_flush(S(surface_));
    if (x < 0 || y < 0 || x >= width() || y >= height()) return {};
    const unsigned char* row = cairo_image_surface_get_data(S(surface_)) + y * cairo_image_surface_get_stride(S(surface_));
    // Each pixel is one 32-bit word in the machine's byte order with alpha on top, so copying it
    // into an integer works on either byte order.
    uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    double a = ((v >> 24) & 0xFF) / 255.0;
    // A clear pixel has no colour to recover, and the division below would be by zero.
    if (a == 0) return {};
    // Colours are stored multiplied by alpha; dividing gives them back: red 64 under alpha 128 is
    // (64 / 255) / (128 / 255) = 0.5.
    return {((v >> 16) & 0xFF) / 255.0 / a, ((v >> 8) & 0xFF) / 255.0 / a, (v & 0xFF) / 255.0 / a, a};
}

void Bitmap::movePixels(int x, int y, int w, int h, int dx, int dy) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0), x1 = std::min(x + w, width()), y1 = std::min(y + h, height());
    // The rows and columns that stay inside after the move, where they come from.
    const int fromX = std::max(x0, x0 - dx), toX = std::min(x1, x1 - dx), fromY = std::max(y0, y0 - dy), toY = std::min(y1, y1 - dy);
    // Moving an area 100 wide from x = 0 by dx = 10 copies columns 0 to 89 onto 10 to 99. The
    // uncovered columns 0 to 9 keep their old pixels until the caller redraws them.
    if (fromX >= toX || fromY >= toY || (dx == 0 && dy == 0)) return;
    cairo_surface_flush(S(surface_));
    unsigned char* data = cairo_image_surface_get_data(S(surface_));
    const int stride = cairo_image_surface_get_stride(S(surface_));
    const size_t bytes = size_t(toX - fromX) * 4;
    // memmove, because with dy = 0 source and destination overlap within one row.
    auto row = [&](int sy) { std::memmove(data + (sy + dy) * stride + (fromX + dx) * 4, data + sy * stride + fromX * 4, bytes); };
    // Rows go in the order that reads each before it is written over.
    if (dy > 0)
        for (int sy = toY; sy-- > fromY;) row(sy);
    else
        for (int sy = fromY; sy < toY; ++sy) row(sy);
    cairo_surface_mark_dirty(S(surface_));
}

bool Bitmap::writePng(const std::string& path) const {
    return cairo_surface_write_to_png(S(surface_), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::vector<unsigned char> Bitmap::png() const {
    std::vector<unsigned char> out;
    cairo_surface_write_to_png_stream(S(surface_), appendBytes, &out);
    return out;
}

// ---- Image ----

Image Image::drawn(Size size, Handler handler) {
    Image i;
    i.size_ = size;
    i.handler_ = std::move(handler);
    return i;
}

// On failure cairo returns a surface in an error state, not null, and fromSurface checks for that.
Image Image::fromPng(const std::string& path) { return fromSurface(cairo_image_surface_create_from_png(path.c_str())); }

namespace {
struct PngReader {
    const std::vector<unsigned char>* bytes;
    size_t at = 0;
    static cairo_status_t read(void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<PngReader*>(closure);
        // `at` never passes the size, so the subtraction can't wrap. Data that ends early becomes
        // a read error, and the load fails.
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->bytes->data() + r->at, length, data);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    }
};
}  // namespace

Image Image::fromPngData(const std::vector<unsigned char>& bytes) {
    // Can live on the stack, since cairo finishes reading before the call returns.
    PngReader reader{&bytes};
    return fromSurface(cairo_image_surface_create_from_png_stream(&PngReader::read, &reader));
}

// Takes over the surface and releases it on both ways out. A failed load gives an image with
// neither raster nor handler, which draw answers with false.
Image Image::fromSurface(void* surface) {
    Image i;
    auto* s = static_cast<cairo_surface_t*>(surface);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return i;
    }
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    // Copied into a bitmap because a PNG can load in another pixel format, such as one without
    // alpha, while Bitmap::pixel counts on ARGB32.
    auto bm = std::make_shared<Bitmap>(w, h);
    cairo_t* cr = cairo_create(S(bm->surface_));
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    i.raster_ = bm;
    // One point to a pixel.
    i.size_ = {double(w), double(h)};
    return i;
}

// Rasters of a kept image, most recently drawn first. A raster's pixel (0, 0) is the device pixel that holds
// the rect's origin; everything that decides its pixels is in its key.
struct Image::Kept {
    struct Key {
        // The phase is the fraction of a pixel by which the origin is off. These are compared
        // exactly, so the slightest change of scale or phase calls for a new raster.
        double xx, yy, phaseX, phaseY, width, height;
        Appearance appearance;
        bool operator==(const Key&) const = default;
    };
    // The coverage of the shaped clips a raster was drawn under, by their outlines relative to the raster's
    // pixel (0, 0), in the order they were made: made the second time it is drawn under them, where the
    // raster engine would make it again.
    struct Outline {
        std::vector<Path::Element> elements;
        FillRule rule;
    };
    struct Masked {
        std::vector<Outline> clips;
        cairo_surface_t* surface = nullptr;  // none yet: drawn once so
        // Whether `last` and the clips before it, moved by `by`, are these.
        bool are(const GraphicsContext::ShapedClip* last, Point by) const {
            // The clips are stored oldest first while the chain starts at the newest, so they are
            // walked from the back.
            auto o = clips.rbegin();
            for (; last && o != clips.rend(); last = last->before.get(), ++o) {
                if (o->rule != last->rule || o->elements.size() != last->device.size()) return false;
                for (size_t i = 0; i < o->elements.size(); ++i) {
                    const Path::Element &x = o->elements[i], &y = last->device[i];
                    if (x.op != y.op) return false;
                    for (int k = 0; k < 3; ++k)
                        if (x.p[k].x != y.p[k].x - by.x || x.p[k].y != y.p[k].y - by.y) return false;
                }
            }
            // Both must run out together; a clip left over on either side means they differ.
            return !last && o == clips.rend();
        }
    };
    struct Raster {
        Key key;
        cairo_surface_t* surface;
        std::list<Masked> masked;
    };
    // Guards the rasters and their masks, as copies of an image share one Kept and may draw on
    // different threads.
    std::mutex lock;
    std::list<Raster> rasters;
    static void release(Raster& r) {
        // The list holds bare pointers, so a raster must pass through here before it is removed.
        cairo_surface_destroy(r.surface);
        for (auto& m : r.masked)
            if (m.surface) cairo_surface_destroy(m.surface);
    }
    ~Kept() {
        for (auto& r : rasters) release(r);
    }
};

namespace {
void addDevicePath(cairo_t* cr, const std::vector<Path::Element>& device) {
    // The points are in device space already, so cr must have the identity matrix.
    cairo_new_path(cr);
    for (const auto& e : device) switch (e.op) {
            case Path::Op::move: cairo_move_to(cr, e.p[0].x, e.p[0].y); break;
            case Path::Op::line: cairo_line_to(cr, e.p[0].x, e.p[0].y); break;
            case Path::Op::curve: cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y); break;
            case Path::Op::close: cairo_close_path(cr); break;
        }
}
}  // namespace

Image Image::keptAsRaster() const {
    Image i = *this;
    // Only handler images need a store. One that has it keeps it, so its copies go on sharing
    // rasters.
    if (i.handler_ && !i.kept_) i.kept_ = std::make_shared<Kept>();
    return i;
}

// Nothing when the image must be drawn by its handler here: the context turns or mirrors it, casts shadows,
// composites other than over, or its target has a device scale of its own.
std::optional<bool> Image::drawKept(GraphicsContext& ctx, Rect rect) const {
    constexpr size_t kRasters = 8;
    constexpr double kMaxPixels = 256.0 * 256.0;
    cairo_t* cr = C(ctx.nativeHandle());
    // The state stacks are read directly, because shadows never reach cairo's own state.
    if (ctx.shadows_.back().on || ctx.ops_.back() != CompositeOp::sourceOver) return std::nullopt;
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return std::nullopt;
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(cairo_get_group_target(cr), &sx, &sy);
    if (sx != 1 || sy != 1) return std::nullopt;
    const double devX = m.xx * rect.x + m.x0, devY = m.yy * rect.y + m.y0;
    const double pw = m.xx * rect.width, ph = m.yy * rect.height;
    // Written as a negation so that NaN is turned away too. Above 256 by 256 pixels a raster would
    // cost too much memory to keep.
    if (!(pw > 0 && ph > 0) || pw * ph > kMaxPixels) return std::nullopt;
    // Splits the origin into a whole pixel and a phase: 10.25 becomes 10 and 0.25. An image moved
    // by whole pixels, as in scrolling, finds its raster again.
    const double originX = std::floor(devX), originY = std::floor(devY);
    const Kept::Key key{m.xx, m.yy, devX - originX, devY - originY, rect.width, rect.height, ctx.appearance()};
    cairo_surface_t* surface = nullptr;
    bool ok = true;
    {
        std::lock_guard guard(kept_->lock);
        auto& rs = kept_->rasters;
        auto hit = std::find_if(rs.begin(), rs.end(), [&](const Kept::Raster& r) { return r.key == key; });
        if (hit != rs.end()) {
            rs.splice(rs.begin(), rs, hit);
            // An own reference, so the raster outlives its removal by another thread once the lock
            // is released.
            surface = cairo_surface_reference(hit->surface);
        }
    }
    // The handler runs without the lock, so it may draw other images, or this one at another size.
    // Two threads can make the same raster at once; both are stored, and the spare one drops out
    // in time.
    if (!surface) {
        // The phase adds to the extent: 10 pixels starting at 0.25 reach to 10.25 and need 11.
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(std::ceil(key.phaseX + pw)),
                                             int(std::ceil(key.phaseY + ph)));
        cairo_t* kc = cairo_create(surface);
        cairo_matrix_t km = m;
        // Moves the drawing so that the raster's first pixel stands for the device pixel at the
        // origin, with the phase kept.
        km.x0 -= originX;
        km.y0 -= originY;
        cairo_set_matrix(kc, &km);
        SurfaceContext kctx(kc);
        kctx.setAppearance(ctx.appearance());
        kctx.save();
        ok = handler_(kctx, rect);
        kctx.restore();
        cairo_surface_flush(surface);
        // A drawing that failed shows as far as it got, and is asked for again next time.
        if (ok) {
            std::lock_guard guard(kept_->lock);
            auto& rs = kept_->rasters;
            // The store takes its own reference, as the one in `surface` is released at the end.
            rs.push_front({key, cairo_surface_reference(surface), {}});
            while (rs.size() > kRasters) {
                Kept::release(rs.back());
                rs.pop_back();
            }
        }
    }
    // Under shaped clips the raster is drawn through a kept mask of them, under the other clips only: the
    // same pixels, without the clips' mask made anew for each drawing.
    constexpr int kMostClips = 3;
    cairo_surface_t* masked = nullptr;
    const GraphicsContext::ClipLevel& clips = ctx.clipLevels_.back();
    // A failed drawing was not stored and has nowhere to keep a mask, so it goes under the
    // ordinary clips.
    if (ok && clips.shaped > 0 && clips.shaped <= kMostClips) {
        const Point origin{originX, originY};
        std::lock_guard guard(kept_->lock);
        // Looked up again, because the lock was released in between and the raster may have been
        // dropped.
        auto raster = std::find_if(kept_->rasters.begin(), kept_->rasters.end(), [&](const Kept::Raster& r) { return r.key == key; });
        if (raster != kept_->rasters.end()) {
            constexpr size_t kMasks = 4;
            auto& ms = raster->masked;
            auto m = std::find_if(ms.begin(), ms.end(), [&](const Kept::Masked& k) { return k.are(clips.last.get(), origin); });
            if (m == ms.end()) {
                // First drawing under these clips: only the outlines are recorded, and this time
                // cairo's own clips do the work.
                Kept::Masked seen;
                for (const auto* c = clips.last.get(); c; c = c->before.get()) {
                    Kept::Outline o{c->device, c->rule};
                    for (auto& e : o.elements)
                        for (Point& p : e.p) p = {p.x - origin.x, p.y - origin.y};
                    // Inserting at the front turns the chain's newest-first order into oldest
                    // first, the order in which the clips were made.
                    seen.clips.insert(seen.clips.begin(), std::move(o));
                }
                ms.push_front(std::move(seen));
                while (ms.size() > kMasks) {
                    if (ms.back().surface) cairo_surface_destroy(ms.back().surface);
                    ms.pop_back();
                }
            } else {
                ms.splice(ms.begin(), ms, m);
                if (!m->surface) {
                    // As large as the raster, so the two line up pixel for pixel.
                    m->surface = cairo_image_surface_create(CAIRO_FORMAT_A8, cairo_image_surface_get_width(surface),
                                                            cairo_image_surface_get_height(surface));
                    cairo_t* mc = cairo_create(m->surface);
                    // Each clip narrows the last, so the paint below leaves exactly the coverage
                    // they share.
                    for (const Kept::Outline& o : m->clips) {
                        addDevicePath(mc, o.elements);
                        setRule(mc, o.rule);
                        cairo_clip(mc);
                    }
                    cairo_set_source_rgba(mc, 0, 0, 0, 1);
                    cairo_paint(mc);
                    cairo_destroy(mc);
                    cairo_surface_flush(m->surface);
                }
                // Referenced for use after the lock, as with the raster itself.
                masked = cairo_surface_reference(m->surface);
            }
        }
    }
    cairo_save(cr);
    cairo_identity_matrix(cr);
    if (masked) {
        // The mask already holds the shaped clips. Leaving them in force would apply their soft
        // edges twice, turning a coverage of 0.5 into 0.25. The restore below brings them back.
        cairo_reset_clip(cr);
        // The plain clips aren't in the mask, so they return as one rectangle, in device
        // coordinates under the identity matrix.
        if (const auto& b = clips.plain) {
            cairo_rectangle(cr, b->x0, b->y0, b->x1 - b->x0, b->y1 - b->y0);
            cairo_clip(cr);
        }
    }
    cairo_set_source_surface(cr, surface, originX, originY);
    if (masked) cairo_mask_surface(cr, masked, originX, originY);
    else cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
    if (masked) cairo_surface_destroy(masked);
    return ok;
}

bool Image::drawsSameAs(const Image& o) const {
    // Compares what can be told without drawing; false means the two may differ, not that they
    // must.
    if (!(size_ == o.size_) || template_ != o.template_) return false;
    // Two images that draw nothing are alike.
    if (!valid() || !o.valid()) return valid() == o.valid();
    // Handlers can't be compared, so only a shared store of rasters shows that two images draw the
    // same.
    if (handler_ || o.handler_) return kept_ && kept_ == o.kept_;
    // Compares the bitmap's identity, not its pixels.
    return raster_ == o.raster_;
}

bool Image::draw(GraphicsContext& ctx, Rect rect) const {
    // An empty result means a kept raster can't serve in this context, and the handler draws
    // directly below.
    if (kept_)
        if (auto drawn = drawKept(ctx, rect)) return *drawn;
    if (handler_) {
        // Whatever the handler does to matrix, clip or shadow ends with its drawing, provided its
        // own saves are balanced.
        ctx.save();
        bool ok = handler_(ctx, rect);
        ctx.restore();
        return ok;
    }
    // A size of zero would also make the scale below divide by zero.
    if (!raster_ || size_.width <= 0 || size_.height <= 0) return false;
    cairo_t* cr = C(ctx.nativeHandle());
    cairo_save(cr);
    cairo_translate(cr, rect.x, rect.y);
    // Stretches each axis on its own to fill rect, so the proportions are the caller's concern.
    cairo_scale(cr, rect.width / size_.width, rect.height / size_.height);
    cairo_set_source_surface(cr, S(raster_->surface_), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    // Beyond the bitmap the source is transparent, so painting over the whole clip changes only
    // what lies in rect.
    cairo_paint(cr);
    cairo_restore(cr);
    return true;
}

std::unique_ptr<Bitmap> Image::render(double scale, Appearance appearance) const {
    // Rounded up, so a partly covered last pixel is kept: 10.5 points at scale 1 give 11 pixels.
    auto bm = std::make_unique<Bitmap>(int(std::ceil(size_.width * scale)), int(std::ceil(size_.height * scale)));
    auto ctx = bm->context(scale, appearance);
    // The result isn't passed on: an image that fails to draw still yields a bitmap, showing as
    // much as was drawn.
    draw(*ctx, {0, 0, size_.width, size_.height});
    return bm;
}

}  // namespace ondrel::platform::ui
