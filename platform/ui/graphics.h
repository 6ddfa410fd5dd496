#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

namespace ondrel::platform::ui {

struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    static Affine translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static Affine scaling(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static Affine rotation(double radians);
    Affine then(const Affine& o) const;  // apply this, then o
};

enum class FillRule { nonZero, evenOdd };

// A vector path in points.
class Path {
public:
    enum class Op { move, line, curve, close };
    struct Element {
        Op op;
        Point p[3];
    };

    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point c1, Point c2, Point p);
    void close();
    void addRect(Rect r);
    // Continuous (squircle-like) corners when `continuous`, circular arcs otherwise.
    void addRoundedRect(Rect r, double radius, bool continuous = true);
    void addEllipse(Rect r);
    void addPath(const Path& other);

    static Path rect(Rect r);
    static Path roundedRect(Rect r, double radius, bool continuous = true);
    static Path ellipse(Rect r);
    static Path capsule(Rect r);

    // A circle, a capsule or a box with circular corners as made by `ellipse`, `capsule` or `roundedRect`
    // and nothing added since: its box and corner radius.
    struct Round {
        Rect box;
        double radius;
    };
    const std::optional<Round>& round() const { return round_; }

    const std::vector<Element>& elements() const { return elements_; }
    bool empty() const { return elements_.empty(); }
    // Tight bounds of the outline (curve extrema, not control points).
    Rect bounds() const;
    Path transformed(const Affine& t) const;
    // The part of the outline between the fractions `from` and `to` of its length (as open polylines).
    Path trimmed(double from, double to) const;
    bool contains(Point p, FillRule rule = FillRule::nonZero) const;
    std::vector<std::vector<Point>> flatten(double tolerance = 0.25) const;

private:
    std::vector<Element> elements_;
    std::optional<Round> round_;
};

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct StrokeStyle {
    double width = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    std::vector<double> dash = {};
    double dashPhase = 0;
};

enum class CompositeOp { sourceOver, clear, sourceIn, copy, destinationOut };

class Image;

// Drawing surface: a thin layer over the raster engine, in points with y pointing down.
class GraphicsContext {
public:
    virtual ~GraphicsContext();

    void save();
    void restore();
    void translate(double dx, double dy);
    void scale(double sx, double sy);
    void rotate(double radians);
    // Device pixels per point along x of the current transform.
    double deviceScale() const;
    Appearance appearance() const { return appearance_; }
    void setAppearance(Appearance a) { appearance_ = a; }

    void clip(const Path& path, FillRule rule = FillRule::nonZero);
    void fill(const Path& path, const Fill& fill, FillRule rule = FillRule::nonZero);
    // Gradient between two points in the current space.
    void fillLinearGradient(const Path& path, const LinearGradient& g, Point from, Point to,
                            FillRule rule = FillRule::nonZero);
    void stroke(const Path& path, const Color& color, const StrokeStyle& style);
    // Shadow for following fills until cleared; offset in the current space, blur in points.
    void setShadow(const Color& color, double blur, double dx, double dy);
    void clearShadow();
    // Whether fills drawn now cast a shadow: they draw past their own extent.
    bool casting() const { return shadows_.back().on; }
    void setCompositeOp(CompositeOp op);
    // Clears `r` to transparent when it lies on whole pixels of an image surface, as a fill of it with the
    // clear operator inside a clip of at least `r` would; false, and nothing done, otherwise.
    bool clearPixels(const Rect& r);
    void beginLayer();
    void endLayer(double opacity);
    // Ends a layer, keeping its pixels only where `drawMask` paints (by the mask's alpha).
    void endLayerMasked(const std::function<void(GraphicsContext&)>& drawMask, double opacity = 1);
    void drawImage(const Image& image, Rect into, bool highQuality = true);

    // Raw raster handle for the text module (a cairo_t*).
    void* nativeHandle() const {
        settle();
        makeSaves();
        return cr_;
    }

    // The part of the window a scroll view shows (window coordinates): stacks skip rows outside it.
    std::optional<Rect> visibleArea;

protected:
    explicit GraphicsContext(void* cr) : cr_(cr) {
        shadows_.reserve(32);
        ops_.reserve(32);
        clipBoxes_.reserve(32);
        clipLevels_.reserve(32);
    }

private:
    struct Shadow { Color color; double blur = 0, dx = 0, dy = 0; bool on = false; };
    // A layer begun is only pushed when something other than one plain fill is drawn in it: a layer of
    // one fill (a fading ring) is that fill with its alpha times the layer's opacity. Until then the
    // transforms and saves inside it go on as usual, and the matrix of each level saved is kept.
    struct HeldFill { Path path; Rgba color; FillRule rule; Affine matrix; };
    void settle() const;
    // A save is made in the raster engine only once something changes its state at that level: most
    // levels a view tree saves only draw (each fill sets its own source and rule).
    void makeSaves() const;
    // Whether a fill of `path` in the current space lands wholly outside the clip.
    bool outsideClip(const Path& path) const;
    // Fills a round path (Path::round) of an upright, evenly scaled space `m` on an image surface from
    // where each pixel lies against its outline; false, and nothing drawn, for any other. `inClip`: the
    // clip of this level is the one the fill is drawn in (not one it was held back from).
    bool fillRound(const Path& path, const Rgba& color, const Affine& m, bool inClip) const;
    // Fills `path` of space `m` on an image surface by its coverage mask, kept from an earlier fill of the
    // same outline at the same place or made now; false, and nothing drawn, for any other or an outline
    // too large.
    bool fillKept(const Path& path, const Rgba& color, const Affine& m, FillRule rule) const;
    mutable int unmadeSaves_ = 0;
    mutable bool layerHeld_ = false;
    mutable std::optional<HeldFill> heldFill_;
    mutable std::vector<Affine> heldLevels_;
    void* cr_;
    Appearance appearance_ = Appearance::light;
    std::vector<Shadow> shadows_{Shadow{}};
    std::vector<CompositeOp> ops_{CompositeOp::sourceOver};
    // The device box each level's clip lies in (none: unclipped).
    struct Box { double x0, y0, x1, y1; };
    static Box deviceBox(void* cr, const Path& path);
    std::vector<std::optional<Box>> clipBoxes_{std::nullopt};
    // The clips at each level that are not whole device pixels of an upright rectangle (the raster engine
    // makes a mask of those for each drawing): how many, their outlines in device space (the last one made
    // first), and the box the other clips leave.
    struct ShapedClip {
        std::vector<Path::Element> device;
        FillRule rule;
        std::shared_ptr<const ShapedClip> before;
    };
    struct ClipLevel {
        int shaped = 0;
        std::shared_ptr<const ShapedClip> last;
        std::optional<Box> plain;
    };
    std::vector<ClipLevel> clipLevels_{ClipLevel{}};
    // `box`: the path's own device box.
    static void noteClip(void* cr, const Path& path, const Box& box, FillRule rule, ClipLevel& level);
    friend class Bitmap;
    friend class Image;
};

// An RGBA raster at a pixel size.
class Bitmap {
public:
    Bitmap(int widthPx, int heightPx);
    ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    int width() const;
    int height() const;
    // A context drawing in points at `scale` pixels per point.
    std::unique_ptr<GraphicsContext> context(double scale, Appearance appearance = Appearance::light);
    // Unpremultiplied pixel at (x, y).
    Rgba pixel(int x, int y) const;
    // Moves the pixels inside the rectangle (x, y, w, h) by (dx, dy), cut to it: what comes in from outside
    // the rectangle is left as it was.
    void movePixels(int x, int y, int w, int h, int dx, int dy);
    bool writePng(const std::string& path) const;
    std::vector<unsigned char> png() const;

private:
    void* surface_;
    friend class Image;
};

// An image: drawn on demand by a handler (sharp at any scale) or a decoded raster file.
class Image {
public:
    using Handler = std::function<bool(GraphicsContext&, Rect)>;

    Image() = default;
    static Image drawn(Size size, Handler handler);
    static Image fromPng(const std::string& path);
    // Decodes PNG bytes; an invalid image when they are not a PNG.
    static Image fromPngData(const std::vector<unsigned char>& bytes);
    // Decodes PNG, JPEG or WebP bytes (told apart by how they begin); an invalid image otherwise, or
    // when the picture is larger than 16384 pixels a side or 40 million pixels.
    static Image fromData(const std::vector<unsigned char>& bytes);
    static Image fromFile(const std::string& path);

    Size size() const { return size_; }
    bool isTemplate() const { return template_; }
    Image asTemplate(bool t) const { Image i = *this; i.template_ = t; return i; }
    const std::string& accessibilityDescription() const { return description_; }
    Image described(std::string d) const { Image i = *this; i.description_ = std::move(d); return i; }
    bool valid() const { return handler_ || raster_; }
    // The same image, its drawing kept as device pixels and reused wherever it is drawn again at the same
    // size, scale, pixel phase and appearance. Only for a handler that draws the same pixels for those
    // whenever it is asked (no state of its own), relative to the rect it is given.
    Image keptAsRaster() const;
    // Draws into `rect` of the context; false when the handler reported failure.
    bool draw(GraphicsContext& ctx, Rect rect) const;
    // Whether both draw the same pixels into the same rect: copies of one decoded picture or of one image
    // kept as raster. Images drawn by handlers of their own are never known to.
    bool drawsSameAs(const Image& o) const;
    // Renders to a fresh bitmap at `scale` pixels per point.
    std::unique_ptr<Bitmap> render(double scale = 2, Appearance appearance = Appearance::light) const;

private:
    struct Kept;
    static Image fromSurface(void* surface);  // takes ownership of a cairo image surface
    std::optional<bool> drawKept(GraphicsContext& ctx, Rect rect) const;
    Size size_;
    Handler handler_;
    std::shared_ptr<Kept> kept_;
    std::shared_ptr<Bitmap> raster_;
    bool template_ = false;
    std::string description_;
};

}  // namespace ondrel::platform::ui
