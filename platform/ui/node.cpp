#include "platform/ui/node.h"

#include "platform/ui/drawn_changes.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <cassert>
#include <sanitizer/asan_interface.h>

namespace ondrel::platform::ui {

namespace {
double clampD(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

double alignOffset(HorizontalAlignment a, double space, double size) {
    switch (a) {
        case HorizontalAlignment::leading: return 0;
        case HorizontalAlignment::center: return (space - size) / 2;
        case HorizontalAlignment::trailing: return space - size;
    }
    return 0;
}

double alignOffset(VerticalAlignment a, double space, double size) {
    switch (a) {
        case VerticalAlignment::top: return 0;
        case VerticalAlignment::bottom: return space - size;
        default: return (space - size) / 2;
    }
}

Rect aligned(Rect in, Size s, Alignment a) {
    return {in.x + alignOffset(a.horizontal, in.width, s.width), in.y + alignOffset(a.vertical, in.height, s.height),
            s.width, s.height};
}

Node* only(const NodeList& c) { return c.empty() ? nullptr : c.front().get(); }
}  // namespace

std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << ", " << p.y << ")"; }
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << " x " << s.height; }
std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

// ---- NodePool ----

NodePool::Handle::Handle() : pool_(new NodePool) {}

NodePool::NodePool() : thread_(pthread_self()) {}

NodePool::~NodePool() {
    for (auto [slab, bytes] : slabs_) {
        ASAN_UNPOISON_MEMORY_REGION(slab, bytes);
        ::operator delete(slab);
    }
}

void NodePool::grow(size_t cls) {
    const size_t size = (cls + 1) * kGrain;
    // A size's first slabs are small and each is as large as those before, up to a cap: a size of a
    // few nodes keeps little unused, and slabs are whole blocks.
    const size_t count = std::clamp(perSize_[cls].blocks, size_t(4), std::max(kSlab / size, size_t(4)));
    perSize_[cls].blocks += count;
    char* slab = static_cast<char*>(::operator new(count * size));
    slabs_.emplace_back(slab, count * size);
    slabBytes_ += count * size;
    // Taken from the front first, as malloc would hand them out.
    Free* head = perSize_[cls].free;
    for (size_t n = count; n-- > 0;) {
        auto* f = reinterpret_cast<Free*>(slab + n * size);
        f->next = head;
        head = f;
        ASAN_POISON_MEMORY_REGION(f, size);
    }
    perSize_[cls].free = head;
}

void* NodePool::take(size_t bytes) {
    assert(pthread_equal(pthread_self(), thread_));
    ++refs_;
    if (bytes > kLargest) return ::operator new(bytes);
    const size_t cls = (bytes - 1) / kGrain;
    if (!perSize_[cls].free) grow(cls);
    Free* f = perSize_[cls].free;
    ASAN_UNPOISON_MEMORY_REGION(f, (cls + 1) * kGrain);
    perSize_[cls].free = f->next;
    // The next take of this size writes the whole of that block (a node is made in it): it comes into
    // the cache while this one is filled, instead of each store of the next node's making missing it.
    if (f->next) {
        const char* next = reinterpret_cast<const char*>(f->next);
        const size_t size = (cls + 1) * kGrain;
        for (size_t at = 0; at < size + 63; at += 64) __builtin_prefetch(next + at, 1);
    }
    return f;
}

void NodePool::give(void* p, size_t bytes) noexcept {
    assert(pthread_equal(pthread_self(), thread_));
    if (bytes > kLargest) {
        ::operator delete(p);
    } else {
        const size_t cls = (bytes - 1) / kGrain;
        auto* f = static_cast<Free*>(p);
        f->next = perSize_[cls].free;
        perSize_[cls].free = f;
        ASAN_POISON_MEMORY_REGION(f, (cls + 1) * kGrain);
    }
    release();
}

// ---- Node ----

namespace {
constexpr size_t kAttributesBlock = sizeof(NodePool*) + sizeof(Attributes);
static_assert(alignof(Attributes) <= alignof(NodePool*));
}  // namespace

void AttributesBox::make() {
    NodePool* pool = NodePool::current();
    char* raw = static_cast<char*>(pool ? pool->take(kAttributesBlock) : ::operator new(kAttributesBlock));
    *reinterpret_cast<NodePool**>(raw) = pool;
    set_.reset(new (raw + sizeof(NodePool*)) Attributes());
}

void AttributesBox::Release::operator()(Attributes* a) const noexcept {
    char* raw = reinterpret_cast<char*>(a) - sizeof(NodePool*);
    NodePool* pool = *reinterpret_cast<NodePool**>(raw);
    a->~Attributes();
    if (pool) pool->give(raw, kAttributesBlock);
    else ::operator delete(raw);
}

const Attributes& AttributesBox::none() {
    static const Attributes empty;
    return empty;
}

bool Node::answers(unsigned char i, const Proposal& p) const {
    if (i >= kAnswersInline) return (*more_)[i - kAnswersInline].proposal == p;
    const Packed& a = inline_[i];
    const unsigned char given = given_[i];
    return ((given & 1) != 0) == p.width.has_value() && ((given & 2) != 0) == p.height.has_value() && (!p.width || a.width == *p.width) &&
           (!p.height || a.height == *p.height);
}

Size Node::measure(Proposal p) {
    // Layout passes ask again what they asked last: that answer is looked at first.
    if (lastHit_ < answers_ && answers(lastHit_, p)) return answerSize(lastHit_);
    for (unsigned char i = 0; i < answers_; ++i)
        if (answers(i, p)) {
            lastHit_ = i;
            return answerSize(i);
        }
    Size s = sizeThatFits(p);
    if (answers_ < kAnswersKept) {
        if (answers_ < kAnswersInline) {
            inline_[answers_] = {p.width.value_or(0), p.height.value_or(0), s};
            given_[answers_] = (p.width ? 1 : 0) | (p.height ? 2 : 0);
        } else {
            if (!more_) {
                more_ = std::make_unique<std::vector<Answer>>();
                more_->reserve(kAnswersKept - kAnswersInline);
            }
            more_->push_back({p, s});
        }
        lastHit_ = answers_++;
    }
    return s;
}

namespace {
thread_local std::vector<Rect>* tDamage = nullptr;
thread_local std::vector<Node::TreeChange>* tTreeChanges = nullptr;
thread_local std::vector<Node::ContentMove>* tMoves = nullptr;
// The move of the scroll view's content being placed: nodes moved by as much report no damage.
thread_local std::optional<Point> tContentShift;
thread_local uint32_t tPass = 0;
}  // namespace

void Node::beginPass() {
    if (++tPass == 0) tPass = 1;
}

bool Node::damageFoundByComparison() const {
    for (const Node* n = this; n; n = n->parent) {
        if (n->placedPass_ != 0 && n->placedPass_ != tPass) return false;
        if (n->comparedWithOld) return true;
    }
    return false;
}

Node::~Node() {
    for (auto& c : children)
        if (c && c->parent == this) c->parent = nullptr;
}

void Node::setDamageSink(std::vector<Rect>* sink) { tDamage = sink; }
void Node::setTreeSink(std::vector<TreeChange>* sink) { tTreeChanges = sink; }
void Node::setMoveSink(std::vector<ContentMove>* sink) { tMoves = sink; }

void Node::noteTreeChange(const NodePtr& node, bool added) {
    if (tTreeChanges && node) tTreeChanges->push_back({node, added});
}

void Node::addDamage(const Rect& r) {
    if (tDamage && r.width > 0 && r.height > 0) tDamage->push_back(r);
}

void Node::layout(Rect r) {
    if (placedPass_ == 0) placedPass_ = tPass;
    if (!needsLayout_ && r.width == placedIn_.width && r.height == placedIn_.height) {
        double dx = r.x - placedIn_.x, dy = r.y - placedIn_.y;
        if (dx != 0 || dy != 0) {
            const bool along = (tContentShift && std::abs(dx - tContentShift->x) < 1e-9 && std::abs(dy - tContentShift->y) < 1e-9) ||
                               (tDamage && damageFoundByComparison());
            if (!along) addDamage(frame);
            moveBy(dx, dy);
            if (!along) addDamage(frame);
        }
        return;
    }
    Rect before = frame;
    placedIn_ = r;
    place(r);
    needsLayout_ = false;
    if (!(before == frame) && tDamage && !damageFoundByComparison() && !drawsOnlyChildren(*this)) {
        std::vector<Rect> gone, came;
        if (plainScroll(*this)) {
            // Its children report where they moved or changed; what it clips is all of its own.
            clipChanges(before, frame, gone, came);
        } else {
            gone.push_back(before);
            came.push_back(frame);
        }
        for (const Rect& r : gone) addDamage(r);
        for (const Rect& r : came) addDamage(r);
    }
}

void Node::moveBy(double dx, double dy) {
    frame = frame.offsetBy(dx, dy);
    placedIn_ = placedIn_.offsetBy(dx, dy);
    if (attrs->mask) attrs->mask->moveBy(dx, dy);
    for (auto& c : children) c->moveBy(dx, dy);
}

void Node::markNeedsLayout() {
    for (Node* n = this; n; n = n->parent) {
        n->needsLayout_ = true;
        n->answers_ = 0;
        if (n->more_) n->more_->clear();
        n->forgetMeasures();
    }
}

void TreeVisitor::walk(Node& n) {
    enter(n);
    for (auto& c : n.children) walk(*c);
    leave(n);
}

namespace {
// The lines of a node that taking a layout reads first: its count (just before it in its block) and the
// fields from its type to its animation key.
inline void prefetchWalked(const Node* n) {
    const char* p = reinterpret_cast<const char*>(n);
    __builtin_prefetch(p - 16);
    __builtin_prefetch(p + 48);
    __builtin_prefetch(p + 112);
    __builtin_prefetch(p + 168);
}

void prefetchRange(const void* at, size_t bytes) {
    const char* p = static_cast<const char*>(at);
    for (size_t i = 0; i < bytes + 63; i += 64) __builtin_prefetch(p + i);
}
}  // namespace

// The first children of a node walked next: a row's nodes are mostly chains of one child each, read
// one after the other, so they come in a level ahead.
void Node::prefetchChildren(const Node& n) {
    const size_t count = std::min<size_t>(n.children.size(), 2);
    for (size_t i = 0; i < count; ++i) prefetchWalked(n.children[i].get());
}

// What taking a layout compares beyond the lines walked: the identity's text and the values its kind
// lays out from.
void Node::prefetchCompared(const Node& n) {
    __builtin_prefetch(n.identity.data());
    const char* p = reinterpret_cast<const char*>(&n) + sizeof(Node);
    switch (n.type) {
        case NodeType::text: prefetchRange(p, 256); break;
        case NodeType::frame: prefetchRange(p, sizeof(FrameNode) - sizeof(Node)); break;
        case NodeType::stack:
        case NodeType::padding:
        case NodeType::decoration:
        case NodeType::spacer:
        case NodeType::divider:
        case NodeType::fixedSize:
        case NodeType::image: __builtin_prefetch(p); break;
        default: break;
    }
}

// An old node let go of once its subtree is walked: what its destructor reads beyond the lines walked
// (the members of its kind, its attributes) comes into the cache meanwhile.
void Node::prefetchLetGo(const Node& n) {
    const char* p = reinterpret_cast<const char*>(&n);
    auto rest = [&](size_t size) { prefetchRange(p + sizeof(Node), size - sizeof(Node)); };
    switch (n.type) {
        case NodeType::text: rest(sizeof(TextNode)); break;
        case NodeType::shape: rest(sizeof(ShapeNode)); break;
        case NodeType::stack: rest(sizeof(StackNode)); break;
        case NodeType::control: rest(sizeof(ControlNode)); break;
        case NodeType::image: rest(sizeof(ImageNode)); break;
        default: break;
    }
    if (n.attrs.any()) prefetchRange(&*n.attrs, sizeof(Attributes));
}

bool Node::takeLayoutFrom(Node& old, bool oldStillRead, TreeVisitor* visitor) {
    // A node kept from the last build (an equal view's) holds its own layout.
    if (&old == this) {
        if (visitor) visitor->walk(*this);
        return !needsLayout_;
    }
    // Only a node nothing measured yet takes another's layout, and only from the node built at its place.
    // A modifier of another key is another view: the old one may still be drawn as it leaves, with what
    // lies below it, so nothing is taken from there.
    if (!needsLayout_ || answers_ != 0 || old.type != type || old.children.size() != children.size() ||
        old.identity != identity || old.kind != kind || old.animKey != animKey) {
        if (visitor) visitor->walk(*this);
        return false;
    }
    // The old node's answers and placement are copied here once its subtree is walked: they come into
    // the cache meanwhile, with the lines they go to.
    if (!old.needsLayout_) {
        const char* from = reinterpret_cast<const char*>(&old.placedIn_);
        const char* to = reinterpret_cast<const char*>(&placedIn_);
        const size_t bytes = size_t(reinterpret_cast<const char*>(old.inline_ + std::min(old.answers_, kAnswersInline)) - from);
        for (size_t at = 0; at < bytes + 63; at += 64) {
            __builtin_prefetch(from + at);
            __builtin_prefetch(to + at, 1);
        }
    }
    if (visitor) visitor->enter(*this);
    bool same = !old.needsLayout_ && priority == old.priority && !attrs->mask && !old.attrs->mask &&
                attrs->offset == old.attrs->offset && laysOutAs(old);
    // Children that are the same keep their answers even when this node measures again. An old child
    // that nothing else holds is let go of once walked, while it is still in the cache: its tree goes
    // after the build anyway.
    // Each pair of children comes into the cache while the pairs before it are walked.
    const size_t count = children.size();
    if (count) {
        prefetchChildren(*children[0]);
        prefetchChildren(*old.children[0]);
    }
    for (size_t i = 0; i < count && i < 2; ++i) {
        prefetchWalked(children[i].get());
        prefetchWalked(old.children[i].get());
    }
    for (size_t i = 0; i < count; ++i) {
        if (i + 2 < count) {
            prefetchWalked(children[i + 2].get());
            prefetchWalked(old.children[i + 2].get());
        }
        // What is compared first thing below (identities, the values of their kind): their nodes came in
        // before, the rest comes now.
        if (i + 1 < count) {
            prefetchCompared(*children[i + 1]);
            prefetchCompared(*old.children[i + 1]);
            prefetchChildren(*children[i + 1]);
            prefetchChildren(*old.children[i + 1]);
        }
        if (i == 0) {
            prefetchCompared(*children[0]);
            prefetchCompared(*old.children[0]);
        }
        NodePtr& was = old.children[i];
        const bool read = oldStillRead || was.use_count() > 1;
        if (!read) prefetchLetGo(*was);
        same = children[i]->takeLayoutFrom(*was, read, visitor) && same;
        if (!read) was.reset();
    }
    if (visitor) visitor->leave(*this);
    if (!same) return false;
    std::copy(old.inline_, old.inline_ + std::min(old.answers_, kAnswersInline), inline_);
    std::copy(old.given_, old.given_ + std::min(old.answers_, kAnswersInline), given_);
    more_ = std::move(old.more_);
    answers_ = old.answers_;
    lastHit_ = old.lastHit_;
    placedIn_ = old.placedIn_;
    placedPass_ = old.placedPass_;
    frame = old.frame;
    needsLayout_ = false;
    takeLayoutState(old, oldStillRead);
    // The old node keeps the answers held in itself, should anything still ask it.
    old.answers_ = std::min(old.answers_, kAnswersInline);
    old.lastHit_ = 0;
    return true;
}

bool Node::replaceChild(Node* old, NodePtr replacement) {
    for (auto& c : children)
        if (c.get() == old) {
            replacement->parent = this;
            c = std::move(replacement);
            return true;
        }
    return false;
}

void Node::place(Rect r) {
    frame = r;
    for (auto& c : children) c->layout(r);
}

double Node::baseline(bool, Size size) { return size.height; }

void Node::draw(GraphicsContext& ctx) const { drawChildren(ctx); }

Rect Node::textBox() const {
    const Size laid = static_cast<const TextNode&>(*this).metrics.size;
    return {frame.x, frame.y, std::max(frame.width, laid.width), std::max(frame.height, laid.height)};
}

namespace {
// Children wholly outside the area being drawn are skipped; the margin keeps shadows and halos.
void drawIfShown(GraphicsContext& ctx, const Node& c) {
    if (ctx.visibleArea) {
        const Rect shown = ctx.visibleArea->insetBy(-24, -24);
        const Rect f = c.drawnBox();
        if (f.maxY() < shown.y || f.y > shown.maxY() || f.maxX() < shown.x || f.x > shown.maxX()) return;
        // A shape whose pixels are known to lie outside the area is not drawn: within the margin, a fill
        // beside the area was drawn whole and clipped away.
        if ((c.type == NodeType::shape || c.type == NodeType::divider) && !ctx.casting()) {
            const Rect& a = *ctx.visibleArea;
            if (const auto e = drawnExtent(c); e && !(e->x < a.maxX() && a.x < e->maxX() && e->y < a.maxY() && a.y < e->maxY()))
                return;
        }
    }
    c.draw(ctx);
}
}  // namespace

void Node::drawChildren(GraphicsContext& ctx) const {
    for (auto& c : children) drawIfShown(ctx, *c);
}

LazyStackNode::~LazyStackNode() {
    for (auto& [i, row] : built_)
        if (row && row->parent == this) row->parent = nullptr;
}

void LazyStackNode::moveBy(double dx, double dy) {
    const bool asGiven = frame == given_;
    Node::moveBy(dx, dy);
    // From where its parent put it: its own frame may have moved to keep its rows in view still.
    const Rect r = given_.offsetBy(dx, dy);
    // The rows moved along are where placing them again would put them, unless others come into the area
    // or the view's top row is measured anew: each frame of an animated scroll placed every row again.
    if (asGiven && keepsRowsAt(r)) {
        given_ = r;
        return;
    }
    place(r);
}

bool LazyStackNode::replaceChild(Node* old, NodePtr replacement) {
    bool found = false;
    for (auto& [i, row] : built_)
        if (row.get() == old) {
            row = replacement;
            replacement->parent = this;
            found = true;
        }
    return Node::replaceChild(old, std::move(replacement)) || found;
}

// ---- Group (outside a container it stacks vertically) ----

Size GroupNode::sizeThatFits(Proposal p) {
    Size s;
    for (auto& c : children) {
        Size cs = c->measure(p);
        s.width = std::max(s.width, cs.width);
        s.height += cs.height;
    }
    return s;
}

void GroupNode::place(Rect r) {
    frame = r;
    double y = r.y;
    for (auto& c : children) {
        Size cs = c->measure({r.width, std::nullopt});
        c->layout({r.x + (r.width - cs.width) / 2, y, cs.width, cs.height});
        y += cs.height;
    }
}

// ---- Text ----

const TextMetrics& TextNode::measureFor(Proposal p) const {
    if (!measures_) measures_ = text::measuresOf(runs, style);
    if (caret && caret->singleLine) return measures_->at(std::nullopt, std::nullopt);
    std::optional<double> w = p.width;
    if (w && std::isinf(*w)) w.reset();
    std::optional<double> h = p.height;
    if (h && std::isinf(*h)) h.reset();
    return measures_->at(w, h);
}

Size TextNode::sizeThatFits(Proposal p) {
    Size s = measureFor(p).size;
    if (caret && caret->singleLine && p.width && std::isfinite(*p.width)) s.width = std::min(s.width, *p.width);
    return {std::ceil(s.width * 2) / 2, std::ceil(s.height * 2) / 2};
}

void TextNode::place(Rect r) {
    frame = r;
    laidWidth_ = r.width;
    metrics = measureFor(Proposal::of(r.size()));
    scrollX = 0;
    if (caret && caret->singleLine) {
        double x = text::caretRect(metrics, style, metrics.size.width, caret->index).x;
        scrollX = std::max(0.0, x + 1 - r.width);
    }
}

bool TextNode::laysOutAs(const Node& o) const {
    const auto& old = static_cast<const TextNode&>(o);
    const TextStyle& a = style;
    const TextStyle& b = old.style;
    if (!(a.font == b.font && a.lineSpacing == b.lineSpacing && a.lineLimit == b.lineLimit && a.truncation == b.truncation &&
          a.alignment == b.alignment && a.underline == b.underline && a.family == b.family &&
          a.letterSpacing == b.letterSpacing && a.minimumScaleFactor == b.minimumScaleFactor))
        return false;
    if (caret.has_value() != old.caret.has_value()) return false;
    if (caret && (caret->index != old.caret->index || caret->singleLine != old.caret->singleLine)) return false;
    return runs == old.runs;
}

void TextNode::takeLayoutState(Node& o, bool copy) {
    auto& old = static_cast<TextNode&>(o);
    measures_ = old.measures_;
    if (copy) metrics = old.metrics;
    else metrics = std::move(old.metrics);
    scrollX = old.scrollX;
    laidWidth_ = old.laidWidth_;
}

double TextNode::baseline(bool first, Size size) {
    const TextMetrics& m = measureFor(Proposal::of(size));
    return first ? m.firstBaseline : m.lastBaseline;
}

void TextNode::draw(GraphicsContext& ctx) const {
    if (!caret) return text::draw(ctx, metrics, style, {frame.x, frame.y, wrapWidth(), frame.height}, color, selection);
    ctx.save();
    ctx.clip(Path::rect(frame.insetBy(-1, -1)));
    const double width = wrapWidth();
    Rect shifted{frame.x - scrollX, frame.y, width, frame.height};
    text::draw(ctx, metrics, style, shifted, color);
    Rect c = text::caretRect(metrics, style, width, caret->index);
    double h = c.height > 0 ? c.height : style.font.size * 1.2;
    if (caret->shown) ctx.fill(Path::rect({shifted.x + c.x, shifted.y + c.y, 1, h}), Fill(caret->color));
    ctx.restore();
}

std::string TextNode::describe() const {
    std::string s = "\"" + shownText() + "\" " + style.font.describe() + " " + color.describe();
    if (style.lineLimit) s += " lines≤" + std::to_string(*style.lineLimit);
    return s;
}

// ---- Image ----

Size ImageNode::sizeThatFits(Proposal p) {
    Size natural = image.valid() ? image.size() : Size{font.size, font.size};
    if (!options.resizable) return natural;
    if (!p.width && !p.height) return natural;
    double w = p.width.value_or(natural.width), h = p.height.value_or(natural.height);
    if (std::isinf(w)) w = natural.width;
    if (std::isinf(h)) h = natural.height;
    return {w, h};
}

bool ImageNode::laysOutAs(const Node& o) const {
    const auto& old = static_cast<const ImageNode&>(o);
    return image.valid() == old.image.valid() && image.size() == old.image.size() && options.resizable == old.options.resizable &&
           font.size == old.font.size && symbol.empty() == old.symbol.empty();
}

double ImageNode::baseline(bool, Size size) { return symbol.empty() ? size.height : size.height * 0.85; }

void ImageNode::draw(GraphicsContext& ctx) const {
    if (image.valid()) {
        ctx.save();
        ctx.clip(Path::rect(frame));
        image.draw(ctx, frame);
        ctx.restore();
        return;
    }
    if (glyph.empty()) return;
    TextStyle st;
    st.font = font;
    st.font.size = std::min(frame.width, frame.height) * (font.size > 0 ? 1.0 : 1.0);
    st.family = text::kSymbolFamily;
    std::vector<TextRun> runs{{glyph}};
    TextMetrics m = text::measure(runs, st, std::nullopt);
    Rect r{frame.midX() - m.size.width / 2, frame.midY() - m.size.height / 2, m.size.width, m.size.height};
    text::draw(ctx, m, st, r, color);
}

std::string ImageNode::describe() const {
    if (!symbol.empty()) return "symbol \"" + symbol + "\" " + font.describe() + " " + color.describe();
    return "image " + num(image.size().width) + "x" + num(image.size().height) +
           (image.accessibilityDescription().empty() ? "" : " \"" + image.accessibilityDescription() + "\"");
}

// ---- Shape ----

Size ShapeNode::sizeThatFits(Proposal p) { return p.orDefault(10, 10); }

void ShapeNode::draw(GraphicsContext& ctx) const {
    if (frame.width <= 0 && frame.height <= 0) return;
    bool transformed = shape.rotationDegrees != 0 || shape.offset.x != 0 || shape.offset.y != 0;
    if (transformed) {
        ctx.save();
        ctx.translate(frame.midX() + shape.offset.x, frame.midY() + shape.offset.y);
        ctx.rotate(shape.rotationDegrees * M_PI / 180);
        ctx.translate(-frame.midX(), -frame.midY());
    }
    for (const auto& paint : paints) {
        if (!paint.stroke) {
            Path path = shape.pathFor(frame);
            if (shape.trimFrom > 0 || shape.trimTo < 1) path = path.trimmed(shape.trimFrom, shape.trimTo);
            ctx.fill(path, paint.fill);
            continue;
        }
        double half = paint.style.width / 2;
        Rect r = paint.inside ? frame.insetBy(half, half) : frame;
        Path path = shape.pathFor(r);
        if (shape.trimFrom > 0 || shape.trimTo < 1) path = path.trimmed(shape.trimFrom, shape.trimTo);
        ctx.stroke(path, paint.fill.color, paint.style);
    }
    if (transformed) ctx.restore();
}

Color ShapeNode::fillColor() const {
    for (auto& p : paints)
        if (!p.stroke) return p.fill.isGradient() && !p.fill.gradient->stops.empty() ? p.fill.gradient->stops[0].color
                                                                                    : p.fill.color;
    return Color::clear();
}

bool ShapeNode::paintsAt(Point p) const {
    if (!frame.contains(p)) return false;
    for (const auto& paint : paints) {
        if (!paint.fill.isGradient() && paint.fill.color.isClear()) continue;
        // A free path's line has no inside to tell it by: its frame counts.
        if (!paint.stroke || shape.kind == ShapeKind::path) return true;
        // A border drawn over a card leaves what the card holds its clicks.
        const double half = paint.style.width / 2;
        const Rect line = paint.inside ? frame.insetBy(half, half) : frame;
        if (shape.pathFor(line.insetBy(-half, -half)).contains(p) && !shape.pathFor(line.insetBy(half, half)).contains(p)) return true;
    }
    return false;
}

std::optional<ShapeNode::Paint> ShapeNode::strokePaint() const {
    for (auto& p : paints)
        if (p.stroke) return p;
    return std::nullopt;
}

std::string ShapeNode::describe() const {
    std::string s = shape.name();
    for (auto& p : paints) {
        if (p.stroke) s += (p.inside ? " strokeBorder " : " stroke ") + p.fill.color.describe() + " " + num(p.style.width);
        else if (p.fill.isGradient()) s += " fill gradient";
        else s += " fill " + p.fill.color.describe();
    }
    if (shape.trimFrom > 0 || shape.trimTo < 1) s += " trim " + num(shape.trimFrom) + "-" + num(shape.trimTo);
    if (shape.rotationDegrees != 0) s += " rotated " + num(shape.rotationDegrees);
    return s;
}

// ---- Stacks ----

StackNode::StackNode(Axis3 a)
    : Node(NodeType::stack, a == Axis3::horizontal ? "HStack" : a == Axis3::vertical ? "VStack" : "ZStack"), axis(a) {}

double StackNode::spacingTotal() const {
    if (axis == Axis3::depth || children.size() < 2) return 0;
    return spacing.value_or(8) * double(children.size() - 1);
}

std::vector<Size> StackNode::distribute(Proposal p) {
    const size_t n = children.size();
    std::vector<Size> out(n);
    if (axis == Axis3::depth) {
        for (size_t i = 0; i < n; ++i) out[i] = children[i]->measure(p);
        return out;
    }
    const bool h = axis == Axis3::horizontal;
    auto mainOf = [h](Size s) { return h ? s.width : s.height; };
    auto along = [h, &p](std::optional<double> m) { return h ? Proposal{m, p.height} : Proposal{p.width, m}; };
    std::optional<double> avail = h ? p.width : p.height;
    if (!avail || std::isinf(*avail)) {
        for (size_t i = 0; i < n; ++i) out[i] = children[i]->measure(along(avail));
        return out;
    }
    // Spacers keep their minimum while the other children choose; they share what is left at the end.
    // The working lists are kept per depth of nested stacks: a layout distributes thousands of times.
    struct Work {
        std::vector<double> mins, flex;
        std::vector<Size> ideal;
        std::vector<size_t> order, spacers;
    };
    thread_local std::vector<std::unique_ptr<Work>> works;
    thread_local size_t depth = 0;
    if (works.size() <= depth) works.push_back(std::make_unique<Work>());
    Work& work = *works[depth];
    struct Nested {
        size_t& d;
        explicit Nested(size_t& d) : d(d) { ++d; }
        ~Nested() { --d; }
    } nested(depth);
    auto& mins = work.mins;
    auto& flex = work.flex;
    auto& ideal = work.ideal;
    auto& order = work.order;
    auto& spacers = work.spacers;
    mins.assign(n, 0);
    flex.assign(n, 0);
    ideal.assign(n, Size{});
    order.clear();
    spacers.clear();
    double remaining = *avail - spacingTotal();
    for (size_t i = 0; i < n; ++i) {
        mins[i] = mainOf(children[i]->measure(along(0.0)));
        if (children[i]->isSpacer()) {
            spacers.push_back(i);
            remaining -= mins[i];
            continue;
        }
        ideal[i] = children[i]->measure(along(kInfinity));
        flex[i] = mainOf(ideal[i]) - mins[i];
        order.push_back(i);
    }
    // Stable by the children's order (std::stable_sort would take a buffer from the heap at each call).
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (children[a]->priority != children[b]->priority) return children[a]->priority > children[b]->priority;
        if (flex[a] != flex[b]) return flex[a] < flex[b];
        return a < b;
    });
    size_t i = 0;
    const size_t m = order.size();
    while (i < m) {
        double prio = children[order[i]]->priority;
        size_t j = i;
        while (j < m && children[order[j]]->priority == prio) ++j;
        double lowerMins = 0;
        for (size_t k = j; k < m; ++k) lowerMins += mins[order[k]];
        double groupAvail = remaining - lowerMins;
        for (size_t k = i; k < j; ++k) {
            size_t c = order[k];
            double offer = std::max(0.0, groupAvail / double(j - k));
            // A child as long at the least as at the most takes that length whatever it is offered.
            out[c] = flex[c] == 0 ? ideal[c] : children[c]->measure(along(offer));
            groupAvail -= mainOf(out[c]);
            remaining -= mainOf(out[c]);
        }
        i = j;
    }
    for (size_t k = 0; k < spacers.size(); ++k) {
        size_t c = spacers[k];
        double share = std::max(0.0, remaining / double(spacers.size() - k));
        out[c] = children[c]->measure(along(mins[c] + share));
        remaining -= mainOf(out[c]) - mins[c];
    }
    return out;
}

Size StackNode::sizeThatFits(Proposal p) {
    auto sizes = distribute(p);
    Size answer;
    const bool h = axis == Axis3::horizontal;
    if (axis == Axis3::depth) {
        for (auto& c : sizes) answer = {std::max(answer.width, c.width), std::max(answer.height, c.height)};
    } else if (h && (vAlign == VerticalAlignment::firstTextBaseline || vAlign == VerticalAlignment::lastTextBaseline)) {
        double above = 0, below = 0, main = spacingTotal();
        for (size_t i = 0; i < sizes.size(); ++i) {
            double b = children[i]->baseline(vAlign == VerticalAlignment::firstTextBaseline, sizes[i]);
            above = std::max(above, b);
            below = std::max(below, sizes[i].height - b);
            main += sizes[i].width;
        }
        answer = {main, above + below};
    } else {
        double main = spacingTotal(), cross = 0;
        for (auto& s : sizes) {
            main += h ? s.width : s.height;
            cross = std::max(cross, h ? s.height : s.width);
        }
        answer = h ? Size{main, cross} : Size{cross, main};
    }
    if (answers_.empty()) answers_.reserve(4);
    if (answers_.size() == 4) answers_.erase(answers_.begin());
    answers_.push_back({p, answer, std::move(sizes)});
    return answer;
}

bool StackNode::laysOutAs(const Node& o) const {
    const auto& old = static_cast<const StackNode&>(o);
    return axis == old.axis && hAlign == old.hAlign && vAlign == old.vAlign && spacing == old.spacing;
}

void StackNode::takeLayoutState(Node& o, bool) {
    auto& old = static_cast<StackNode&>(o);
    answers_ = std::move(old.answers_);
    old.answers_.clear();
}

std::vector<Size> StackNode::sizesAt(Size size) {
    // A stack is usually placed at the size it chose for a proposal that left a length open (a scroll
    // view's content, a row given only its width): the lengths it gave its children stand, so they are
    // not offered a minimum, an ideal and a share again. Children given the breadth only now (a line
    // that stretches across a row) are asked once more at their length and that breadth.
    const bool h = axis == Axis3::horizontal;
    auto fits = [](std::optional<double> proposed, double placed) { return !proposed || *proposed == placed; };
    for (const Answer& a : answers_) {
        if (!(a.size == size) || !fits(a.proposal.width, size.width) || !fits(a.proposal.height, size.height)) continue;
        if (axis == Axis3::depth) {
            if (a.proposal.width && a.proposal.height) return a.sizes;
            continue;
        }
        if (h ? a.proposal.height : a.proposal.width) return a.sizes;
        std::vector<Size> out(children.size());
        for (size_t i = 0; i < children.size(); ++i)
            out[i] = children[i]->measure(h ? Proposal{a.sizes[i].width, size.height} : Proposal{size.width, a.sizes[i].height});
        return out;
    }
    return distribute(Proposal::of(size));
}

void StackNode::place(Rect r) {
    frame = r;
    auto sizes = sizesAt(r.size());
    if (axis == Axis3::depth) {
        for (size_t i = 0; i < children.size(); ++i)
            children[i]->layout(aligned(r, sizes[i], {hAlign, vAlign}));
        return;
    }
    const bool h = axis == Axis3::horizontal;
    double gap = spacing.value_or(8);
    double pos = h ? r.x : r.y;
    bool baselines = h && (vAlign == VerticalAlignment::firstTextBaseline || vAlign == VerticalAlignment::lastTextBaseline);
    double maxBase = 0;
    std::vector<double> bases(baselines ? children.size() : 0);
    if (baselines) {
        for (size_t i = 0; i < children.size(); ++i) {
            bases[i] = children[i]->baseline(vAlign == VerticalAlignment::firstTextBaseline, sizes[i]);
            maxBase = std::max(maxBase, bases[i]);
        }
    }
    for (size_t i = 0; i < children.size(); ++i) {
        Size s = sizes[i];
        Rect cr;
        if (h) {
            double y = baselines ? r.y + (maxBase - bases[i]) : r.y + alignOffset(vAlign, r.height, s.height);
            cr = {pos, y, s.width, s.height};
            pos += s.width + gap;
        } else {
            cr = {r.x + alignOffset(hAlign, r.width, s.width), pos, s.width, s.height};
            pos += s.height + gap;
        }
        children[i]->layout(cr);
    }
}

double StackNode::baseline(bool first, Size size) {
    if (children.empty()) return size.height;
    auto sizes = sizesAt(size);
    if (axis == Axis3::vertical) {
        if (first) return children.front()->baseline(true, sizes.front());
        double y = spacingTotal();
        for (size_t i = 0; i + 1 < sizes.size(); ++i) y += sizes[i].height;
        return y + children.back()->baseline(false, sizes.back());
    }
    // Horizontal and depth stacks: the baseline of their first child, where it sits.
    double crossSpace = size.height;
    double y = axis == Axis3::horizontal ? alignOffset(vAlign, crossSpace, sizes.front().height)
                                         : alignOffset(vAlign, crossSpace, sizes.front().height);
    return y + children.front()->baseline(first, sizes.front());
}

// ---- Spacer and divider ----

Size SpacerNode::sizeThatFits(Proposal p) {
    double minL = minLength.value_or(8);
    auto grow = [minL](std::optional<double> v) { return v ? std::max(*v, minL) : minL; };
    if (axis == Axis::horizontal) return {grow(p.width), 0};
    if (axis == Axis::vertical) return {0, grow(p.height)};
    return {p.width.value_or(0), p.height.value_or(0)};
}

bool SpacerNode::laysOutAs(const Node& o) const {
    const auto& old = static_cast<const SpacerNode&>(o);
    return minLength == old.minLength && axis == old.axis;
}

bool DividerNode::laysOutAs(const Node& o) const { return axis == static_cast<const DividerNode&>(o).axis; }

Size DividerNode::sizeThatFits(Proposal p) {
    if (axis == Axis::horizontal) return {p.width && std::isfinite(*p.width) ? *p.width : 0, 1};
    return {1, p.height && std::isfinite(*p.height) ? *p.height : 0};
}

void DividerNode::draw(GraphicsContext& ctx) const { ctx.fill(Path::rect(frame), color); }

// ---- Padding ----

Size PaddingNode::sizeThatFits(Proposal p) {
    Proposal in{p.width ? std::optional<double>(std::max(0.0, *p.width - insets.horizontal())) : std::nullopt,
                p.height ? std::optional<double>(std::max(0.0, *p.height - insets.vertical())) : std::nullopt};
    Node* c = only(children);
    Size s = c ? c->measure(in) : Size{};
    return {std::max(0.0, s.width + insets.horizontal()), std::max(0.0, s.height + insets.vertical())};
}

void PaddingNode::place(Rect r) {
    frame = r;
    if (Node* c = only(children))
        c->layout({r.x + insets.leading, r.y + insets.top, std::max(0.0, r.width - insets.horizontal()),
                  std::max(0.0, r.height - insets.vertical())});
}

double PaddingNode::baseline(bool first, Size size) {
    Node* c = only(children);
    if (!c) return size.height;
    return insets.top + c->baseline(first, {std::max(0.0, size.width - insets.horizontal()),
                                            std::max(0.0, size.height - insets.vertical())});
}

bool PaddingNode::laysOutAs(const Node& o) const { return insets == static_cast<const PaddingNode&>(o).insets; }

std::string PaddingNode::describe() const {
    return num(insets.top) + "," + num(insets.leading) + "," + num(insets.bottom) + "," + num(insets.trailing);
}

// ---- Frames ----

Proposal FrameNode::childProposal(Proposal p) const {
    if (!flexible) return {width ? width : p.width, height ? height : p.height};
    auto dim = [](std::optional<double> pv, std::optional<double> mn, std::optional<double> ideal,
                  std::optional<double> mx) -> std::optional<double> {
        if (!pv) return ideal;
        return clampD(*pv, mn.value_or(-kInfinity), mx.value_or(kInfinity));
    };
    return {dim(p.width, flex.minWidth, flex.idealWidth, flex.maxWidth),
            dim(p.height, flex.minHeight, flex.idealHeight, flex.maxHeight)};
}

Size FrameNode::sizeThatFits(Proposal p) {
    Node* c = only(children);
    Size cs = c ? c->measure(childProposal(p)) : Size{};
    if (!flexible) return {width.value_or(cs.width), height.value_or(cs.height)};
    auto dim = [](std::optional<double> pv, double child, std::optional<double> mn, std::optional<double> mx) {
        if (!mn && !mx) return child;
        double lo = mn.value_or(child), hi = mx.value_or(child);
        if (hi < lo) hi = lo;
        return clampD(pv ? *pv : child, lo, hi);
    };
    return {dim(p.width, cs.width, flex.minWidth, flex.maxWidth), dim(p.height, cs.height, flex.minHeight, flex.maxHeight)};
}

void FrameNode::place(Rect r) {
    frame = r;
    Node* c = only(children);
    if (!c) return;
    Size cs = c->measure(childProposal(Proposal::of(r.size())));
    c->layout(aligned(r, cs, flexible ? flex.alignment : alignment));
}

double FrameNode::baseline(bool first, Size size) {
    Node* c = only(children);
    if (!c) return size.height;
    Size cs = c->measure(childProposal(Proposal::of(size)));
    Alignment a = flexible ? flex.alignment : alignment;
    return alignOffset(a.vertical, size.height, cs.height) + c->baseline(first, cs);
}

bool FrameNode::laysOutAs(const Node& o) const {
    const auto& old = static_cast<const FrameNode&>(o);
    const View::FlexFrame &a = flex, &b = old.flex;
    return flexible == old.flexible && width == old.width && height == old.height && alignment == old.alignment &&
           a.minWidth == b.minWidth && a.idealWidth == b.idealWidth && a.maxWidth == b.maxWidth && a.minHeight == b.minHeight &&
           a.idealHeight == b.idealHeight && a.maxHeight == b.maxHeight && a.alignment == b.alignment;
}

std::string FrameNode::describe() const {
    auto o = [](std::optional<double> v) { return v ? num(*v) : std::string("-"); };
    if (!flexible) return o(width) + "x" + o(height);
    return "w " + o(flex.minWidth) + ".." + o(flex.maxWidth) + " h " + o(flex.minHeight) + ".." + o(flex.maxHeight);
}

Size FixedSizeNode::sizeThatFits(Proposal p) {
    Node* c = only(children);
    if (!c) return {};
    return c->measure({horizontal ? std::nullopt : p.width, vertical ? std::nullopt : p.height});
}

void FixedSizeNode::place(Rect r) {
    frame = r;
    Node* c = only(children);
    if (!c) return;
    Size s = c->measure({horizontal ? std::nullopt : std::optional<double>(r.width),
                         vertical ? std::nullopt : std::optional<double>(r.height)});
    c->layout(aligned(r, s, Alignment::center()));
}

bool FixedSizeNode::laysOutAs(const Node& o) const {
    const auto& old = static_cast<const FixedSizeNode&>(o);
    return horizontal == old.horizontal && vertical == old.vertical;
}

double FixedSizeNode::baseline(bool first, Size size) {
    Node* c = only(children);
    return c ? c->baseline(first, size) : size.height;
}

// ---- Background and overlay ----

Size DecorationNode::sizeThatFits(Proposal p) { return children.empty() ? Size{} : children[0]->measure(p); }

void DecorationNode::place(Rect r) {
    frame = r;
    if (children.empty()) return;
    children[0]->layout(r);
    if (children.size() > 1) {
        Rect base = children[0]->frame;
        Size s = children[1]->measure(Proposal::of(base.size()));
        children[1]->layout(aligned(base, s, alignment));
    }
}

bool DecorationNode::laysOutAs(const Node& o) const {
    const auto& old = static_cast<const DecorationNode&>(o);
    return isOverlay == old.isOverlay && alignment == old.alignment;
}

double DecorationNode::baseline(bool first, Size size) {
    return children.empty() ? size.height : children[0]->baseline(first, size);
}

void DecorationNode::draw(GraphicsContext& ctx) const {
    if (children.size() < 2) return drawChildren(ctx);
    if (isOverlay) {
        drawIfShown(ctx, *children[0]);
        drawIfShown(ctx, *children[1]);
    } else {
        drawIfShown(ctx, *children[1]);
        drawIfShown(ctx, *children[0]);
    }
}

// ---- Effects ----

Size EffectNode::sizeThatFits(Proposal p) {
    Node* c = only(children);
    return c ? c->measure(p) : Size{};
}

void EffectNode::place(Rect r) {
    // An offset moves what is drawn (and what tests see) without changing the parent's layout.
    frame = r.offsetBy(attrs->offset.x, attrs->offset.y);
    if (Node* c = only(children)) c->layout(frame);
    if (attrs->mask) attrs->mask->layout(aligned(frame, attrs->mask->measure(Proposal::of(frame.size())), Alignment::center()));
}

double EffectNode::baseline(bool first, Size size) {
    Node* c = only(children);
    return c ? c->baseline(first, size) : size.height;
}

namespace {
// Adds where `n` and what it holds may draw to `r`: each node within its frame and the margin that drawing
// and damage keep around a frame for what overflows it. False where a shadow or a transform takes pixels
// further.
bool addReach(const Node& n, std::optional<Rect>& r) {
    const Attributes& a = n.attrs;
    if (a.shadow || a.rotationDegrees != 0 || a.scaleX != 1 || a.scaleY != 1) return false;
    if (const auto* s = nodeAs<ShapeNode>(&n); s && (s->shape.rotationDegrees != 0 || s->shape.offset.x != 0 || s->shape.offset.y != 0))
        return false;
    const Rect f = n.frame.insetBy(-24, -24);
    r = r ? r->unionWith(f) : f;
    // A scroll view clips what it holds to its frame.
    if (n.type == NodeType::scroll) return true;
    for (const auto& c : n.children)
        if (!addReach(*c, r)) return false;
    return true;
}

// Clips to the device pixels around where the children of `n` may draw, when that is less than the area
// drawn: a layer is made as large as the clip, so one that shows in a corner of the area is made only that
// large (a fading pill beside a scrolling list was a layer of the list's width at each frame).
void clipToReach(GraphicsContext& ctx, const Node& n) {
    if (!ctx.visibleArea) return;
    std::optional<Rect> reach = n.frame.insetBy(-24, -24);
    for (const auto& c : n.children)
        if (!addReach(*c, reach)) return;
    const Rect& area = *ctx.visibleArea;
    if (reach->x <= area.x && reach->y <= area.y && reach->maxX() >= area.maxX() && reach->maxY() >= area.maxY()) return;
    // Its layer begins next: the context's held drawing is settled now or then.
    auto* cr = static_cast<cairo_t*>(ctx.nativeHandle());
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return;
    // Whole device pixels: an edge inside one would blend that pixel with what the clip leaves out.
    const double x0 = std::floor(m.xx * reach->x + m.x0), y0 = std::floor(m.yy * reach->y + m.y0);
    const double x1 = std::ceil(m.xx * reach->maxX() + m.x0), y1 = std::ceil(m.yy * reach->maxY() + m.y0);
    ctx.clip(Path::rect({(x0 - m.x0) / m.xx, (y0 - m.y0) / m.yy, (x1 - x0) / m.xx, (y1 - y0) / m.yy}));
}
}  // namespace

void EffectNode::draw(GraphicsContext& ctx) const {
    if (attrs->hidden) return;
    double opacity = attrs->opacity.value_or(1);
    if (opacity <= 0) return;
    bool transform = attrs->rotationDegrees != 0 || attrs->scaleX != 1 || attrs->scaleY != 1;
    bool layer = opacity < 1 || attrs->mask;
    ctx.save();
    if (transform) {
        Rect f = frame;
        double ax = f.x + attrs->anchor.x * f.width, ay = f.y + attrs->anchor.y * f.height;
        ctx.translate(ax, ay);
        ctx.rotate(attrs->rotationDegrees * M_PI / 180);
        ctx.scale(attrs->scaleX, attrs->scaleY);
        ctx.translate(-ax, -ay);
    }
    if (attrs->clip) {
        ctx.clip(attrs->clip->pathFor(frame));
    }
    if (attrs->shadow) ctx.setShadow(attrs->shadow->color, attrs->shadow->radius, attrs->shadow->x, attrs->shadow->y);
    // Nothing outside the frame shows through a mask laid out in it: the layers are only as large as the
    // frame, not the whole surface.
    if (attrs->mask && !transform) ctx.clip(Path::rect(frame));
    if (layer) {
        if (!transform && !attrs->shadow && !attrs->mask) clipToReach(ctx, *this);
        ctx.beginLayer();
    }
    // Frames below a scaled or rotated view are not where they are drawn: nothing is skipped there.
    auto area = ctx.visibleArea;
    if (transform) ctx.visibleArea.reset();
    drawChildren(ctx);
    ctx.visibleArea = area;
    if (attrs->mask) ctx.endLayerMasked([this](GraphicsContext& m) { attrs->mask->draw(m); }, opacity);
    else if (layer) ctx.endLayer(opacity);
    ctx.restore();
}

std::string ControlNode::describe() const {
    std::string s;
    if (isOn) s += *isOn ? "on" : "off";
    // A secure field's text stays out of every description of the tree.
    if (textValue) s += secure ? std::string("secure") : "\"" + textValue() + "\"";
    if (number) s += (s.empty() ? "" : " ") + num(*number);
    if (disabled) s += s.empty() ? "disabled" : " disabled";
    return s;
}

// ---- Scroll ----

Size ScrollNode::sizeThatFits(Proposal p) {
    Node* c = only(children);
    if (!c) return p.orDefault(0, 0);
    auto given = [](std::optional<double> v) { return v && std::isfinite(*v); };
    // A scroll view given both lengths takes them: its content is not asked (at a stack's minimum probe
    // of no width at all, every word of its text would wrap on a line of its own).
    if (given(p.width) && given(p.height)) return {*p.width, *p.height};
    bool v = axis == Axis::vertical;
    Size ideal = c->measure(v ? Proposal{p.width, std::nullopt} : Proposal{std::nullopt, p.height});
    return {given(p.width) ? *p.width : ideal.width, given(p.height) ? *p.height : ideal.height};
}

Point ScrollNode::maxOffset() const {
    return {std::max(0.0, contentSize.width - frame.width), std::max(0.0, contentSize.height - frame.height)};
}

void ScrollNode::place(Rect r) {
    const Rect was = frame;
    frame = r;
    Node* c = only(children);
    if (!c) return;
    bool v = axis == Axis::vertical;
    const Proposal p = v ? Proposal{r.width, std::nullopt} : Proposal{std::nullopt, r.height};
    contentSize = c->measure(p);
    if (!offset) offset = std::make_shared<Point>();
    // A lazy stack learns the heights of the rows it builds while it places them, so its size may be
    // off by its guesses: it is measured again with what it learnt (a second pass at most, unless rows
    // newly in view were guessed wrong too).
    for (int pass = 0; pass < 4; ++pass) {
        Point mx = maxOffset();
        offset->x = v ? 0 : clampD(offset->x, 0, mx.x);
        offset->y = v ? clampD(offset->y, 0, mx.y) : 0;
        double x = v ? r.x + (r.width - contentSize.width) / 2 : r.x - offset->x;
        double y = v ? r.y - offset->y : r.y + (r.height - contentSize.height) / 2;
        const Point placedAt = *offset;
        // The content moves by as much as its place: what goes along with it is reported as one move of the
        // pixels the frame showed and still shows (a frame that grew or shrank at one end, as when a bar
        // comes or goes beside a list kept at its end), not as damage; what the frame gained or lost is its
        // own damage. Content built again (a row added to it) stands where the one it replaced was drawn:
        // what it kept of that one moves along too.
        std::optional<Point> shift;
        const Rect kept = r.intersection(was);
        const bool where = c->frame == contentFrame_ || c->comparedWithOld;
        if (tMoves && kept.width > 0 && kept.height > 0 && contentAt_ && where && (x != contentAt_->x || y != contentAt_->y))
            shift = Point{x - contentAt_->x, y - contentAt_->y};
        const auto outer = std::exchange(tContentShift, shift);
        c->layout({x, y, contentSize.width, contentSize.height});
        tContentShift = outer;
        if (shift && tMoves) tMoves->push_back({weak_from_this(), kept, *shift, tDamage ? tDamage->size() : 0});
        contentAt_ = Point{x, y};
        contentFrame_ = c->frame;
        Size again = c->measure(p);
        // A lazy stack moved the offset to keep its rows in view still: placed again there.
        if (again == contentSize && *offset == placedAt) break;
        contentSize = again;
    }
}

void ScrollNode::moveBy(double dx, double dy) {
    Node::moveBy(dx, dy);
    if (contentAt_) contentAt_ = Point{contentAt_->x + dx, contentAt_->y + dy};
    if (!children.empty()) contentFrame_ = children.front()->frame;
}

bool ScrollNode::scrollBy(Point d) {
    if (!offset) offset = std::make_shared<Point>();
    Point before = *offset, mx = maxOffset();
    offset->x = clampD(offset->x + d.x, 0, mx.x);
    offset->y = clampD(offset->y + d.y, 0, mx.y);
    return !(before == *offset);
}

ScrollGeometry ScrollNode::geometry() const {
    return {contentSize, offset ? *offset : Point{}, frame.size()};
}

void ScrollNode::draw(GraphicsContext& ctx) const {
    ctx.save();
    ctx.clip(Path::rect(frame));
    auto outer = ctx.visibleArea;
    ctx.visibleArea = outer ? outer->intersection(frame) : frame;
    drawChildren(ctx);
    ctx.visibleArea = outer;
    ctx.restore();
}

// ---- Lazy stack ----

void LazyRowHeights::rebuild() {
    const size_t n = height_.size();
    sums_.assign(n + 1, 0);
    counts_.assign(n + 1, 0);
    knownSum_ = 0;
    known_ = 0;
    for (size_t i = 1; i <= n; ++i) {
        if (measured(i - 1)) {
            sums_[i] += height_[i - 1];
            counts_[i] += 1;
            knownSum_ += height_[i - 1];
            ++known_;
        }
        if (size_t j = i + (i & -i); j <= n) {
            sums_[j] += sums_[i];
            counts_[j] += counts_[i];
        }
    }
}

void LazyRowHeights::assign(std::vector<double> heights) {
    height_ = std::move(heights);
    rebuild();
}

void LazyRowHeights::resize(size_t rows) {
    const size_t n = height_.size();
    if (rows == n) return;
    if (rows < n || rows - n > 64) {
        height_.resize(rows, std::nan(""));
        rebuild();
        return;
    }
    // A few rows more (a live line): each new node of the trees covers rows already summed.
    height_.resize(rows, std::nan(""));
    sums_.resize(rows + 1, 0);
    counts_.resize(rows + 1, 0);
    for (size_t i = n + 1; i <= rows; ++i) {
        double s = 0;
        uint32_t c = 0;
        for (size_t j = i - 1, stop = i - (i & -i); j > stop; j -= j & -j) {
            s += sums_[j];
            c += counts_[j];
        }
        sums_[i] = s;
        counts_[i] = c;
    }
}

void LazyRowHeights::set(size_t row, double h) {
    const bool was = measured(row);
    const double dh = h - (was ? height_[row] : 0);
    const uint32_t dc = was ? 0 : 1;
    if (dh == 0 && dc == 0) return;
    height_[row] = h;
    knownSum_ += dh;
    known_ += dc;
    for (size_t i = row + 1; i < sums_.size(); i += i & -i) {
        sums_[i] += dh;
        counts_[i] += dc;
    }
}

double LazyRowHeights::top(size_t row, double guess, double spacing) const {
    double s = 0;
    size_t c = 0;
    for (size_t i = std::min(row, height_.size()); i > 0; i -= i & -i) {
        s += sums_[i];
        c += counts_[i];
    }
    return s + guess * double(row - c) + spacing * double(row);
}

size_t LazyRowHeights::rowsStartingBefore(double y, double guess, double spacing) const {
    const size_t n = height_.size();
    size_t pos = 0, c = 0;
    double s = 0;
    size_t step = 1;
    while (step * 2 <= n) step *= 2;
    for (; n && step; step /= 2) {
        const size_t next = pos + step;
        if (next > n) continue;
        const double ns = s + sums_[next];
        const size_t nc = c + counts_[next];
        if (ns + guess * double(next - nc) + spacing * double(next) < y) {
            pos = next;
            s = ns;
            c = nc;
        }
    }
    return pos;
}

void LazyStackNode::sync() const {
    if (std::exchange(synced_, true)) return;
    LazyRowHeights& h = *heights;
    // The rows measured before are where they were (rows added or taken at the end, or none changed):
    // the heights by row number stand.
    bool moved = false;
    for (const auto& [id, m] : h.byId)
        if (m.row != LazyRowHeights::none && (m.row >= count || idOf(m.row) != std::string_view(id))) {
            moved = true;
            break;
        }
    if (!moved) {
        h.resize(count);
        return;
    }
    // Rows moved: each finds its height again by id; rows without one keep the height at their number.
    std::vector<double> by(count, std::nan(""));
    for (auto& [id, m] : h.byId) m.row = LazyRowHeights::none;
    for (size_t i = 0; i < count; ++i) {
        if (auto id = idOf(i)) {
            if (auto it = h.byId.find(*id); it != h.byId.end()) {
                it->second.row = i;
                by[i] = it->second.height;
            }
        } else if (i < h.size()) {
            by[i] = h.height(i);
        }
    }
    h.assign(std::move(by));
    auto at = h.anchor && !h.anchor->id.empty() ? h.byId.find(h.anchor->id) : h.byId.end();
    if (at != h.byId.end() && at->second.row != LazyRowHeights::none) h.anchor->row = at->second.row;
    else h.anchor.reset();
}

double LazyStackNode::guess() const {
    const LazyRowHeights& h = *heights;
    return h.known() ? h.knownSum() / double(h.known()) : 20;
}

NodePtr& LazyStackNode::built(size_t i) {
    auto it = built_.find(i);
    if (it == built_.end()) {
        View v = rowAt(i);
        it = built_.emplace(i, make(v, i)).first;
    }
    return it->second;
}

Size LazyStackNode::sizeThatFits(Proposal p) {
    sync();
    LazyRowHeights& h = *heights;
    // Unknown rows are guessed at the mean of the rows measured so far (the first row when none was),
    // measured at the width rows are laid out at: a proposal of no or unbounded width (a stack's probe for
    // its minimum or ideal) guesses until one with a width comes.
    std::optional<double> rowWidth = width_;
    if (p.width && std::isfinite(*p.width) && *p.width > 0) rowWidth = p.width;
    if (count && !h.known() && rowWidth) {
        // Kept for placing, so the row is built (and appears) once.
        double m = built(0)->measure({*rowWidth, std::nullopt}).height;
        h.set(0, m);
        if (auto id = idOf(0)) h.byId[std::string(*id)] = {0, m};
    }
    const double total = count ? h.top(count, guess(), spacing) - spacing : 0;
    double w = p.width && std::isfinite(*p.width) ? *p.width : width_.value_or(0);
    return {w, total};
}

std::optional<double> LazyStackNode::offsetOf(const std::string& id) const {
    sync();
    const LazyRowHeights& h = *heights;
    size_t row = LazyRowHeights::none;
    if (auto it = h.byId.find(id); it != h.byId.end()) row = it->second.row;
    for (size_t i = 0; row == LazyRowHeights::none && i < count; ++i)
        if (idOf(i) == std::string_view(id)) row = i;
    if (row == LazyRowHeights::none) return std::nullopt;
    return h.top(row, guess(), spacing);
}

bool LazyStackNode::hasRow(std::string_view segment) const {
    sync();
    if (segment.starts_with('#')) {
        // Rows with state were built, so measured: the kept heights know where they are.
        auto it = heights->byId.find(segment.substr(1));
        return it != heights->byId.end() && it->second.row != LazyRowHeights::none;
    }
    const size_t colon = segment.find(':');
    if (colon == std::string_view::npos) return false;
    size_t i = 0;
    for (char c : segment.substr(0, colon)) {
        if (c < '0' || c > '9') return false;
        i = i * 10 + size_t(c - '0');
    }
    return i < count && !idOf(i) && rowAt(i).tag() == segment.substr(colon + 1);
}

bool LazyStackNode::keepsRowsAt(Rect r) {
    if (built_.empty() || !width_ || *width_ != r.width) return false;
    sync();
    LazyRowHeights& h = *heights;
    ScrollNode* sc = nullptr;
    for (Node* p = parent; p && !sc; p = p->parent) sc = nodeAs<ScrollNode>(p);
    if (!sc || sc->axis != Axis::vertical) return false;
    const Rect visible = sc->frame.insetBy(0, -sc->frame.height / 2);
    const double g = guess();
    if (anchored && sc->offset && sc->offset->y > 0 && h.anchor && h.anchor->row < count &&
        h.top(h.anchor->row, g, spacing) != h.anchor->top)
        return false;
    const size_t a = std::min(count - 1, h.rowsStartingBefore((anchored ? sc->frame.y : visible.y) - r.y + spacing, g, spacing));
    const double aTop = h.top(a, g, spacing);
    std::optional<std::string_view> id;
    if (anchored) {
        id = idOf(a);
        if (!h.anchor || h.anchor->row != a || !id || h.anchor->id != *id || h.anchor->top != aTop) return false;
    }
    // The same walk as placing: every row it reaches must be built, and no built row left out.
    auto isBuilt = [&](size_t i) { return h.measured(i) && built_.count(i); };
    size_t last = a, first = a;
    double y = r.y + aTop;
    for (size_t i = a; i < count && y <= visible.maxY(); ++i) {
        if (!isBuilt(i)) return false;
        y += h.height(i) + spacing;
        last = i;
    }
    if (y == r.y + aTop) return false;
    y = r.y + aTop - spacing;
    for (size_t i = a; i-- > 0 && y >= visible.y;) {
        if (!isBuilt(i)) return false;
        y -= h.height(i) + spacing;
        first = i;
    }
    return built_.begin()->first == first && built_.rbegin()->first == last && built_.size() == last - first + 1;
}

void LazyStackNode::place(Rect r) {
    given_ = r;
    sync();
    LazyRowHeights& h = *heights;
    ScrollNode* sc = nullptr;
    for (Node* p = parent; p && !sc; p = p->parent) sc = nodeAs<ScrollNode>(p);
    if (sc && sc->axis != Axis::vertical) sc = nullptr;
    // One screen above and below stays built, so short scrolls find their rows ready.
    const Rect visible = sc ? sc->frame.insetBy(0, -sc->frame.height / 2) : r;
    const double g = guess();
    // Rows above the row that was at the top of the view were measured since (or came or went): the
    // content moves by as much, so what is in view stays put. At the very top the top stays in view.
    if (anchored && sc && sc->offset && sc->offset->y > 0 && h.anchor && h.anchor->row < count) {
        const double delta = h.top(h.anchor->row, g, spacing) - h.anchor->top;
        if (delta != 0) {
            sc->offset->y += delta;
            if (sc->anchorShift) *sc->anchorShift += delta;
            r.y -= delta;
        }
    }
    frame = r;
    NodeList before = std::move(children);
    children.clear();
    std::map<size_t, NodePtr> kept;
    bool guessedWrong = false;
    auto place = [&](size_t i, double top, bool down) {
        const double guessed = h.measured(i) ? h.height(i) : g;
        NodePtr node = built(i);
        node->parent = this;
        Size s = node->measure({r.width, std::nullopt});
        if (s.height != guessed) guessedWrong = true;
        h.set(i, s.height);
        if (auto id = idOf(i)) {
            auto it = h.byId.find(*id);
            if (it == h.byId.end()) it = h.byId.emplace(std::string(*id), LazyRowHeights::Measured{}).first;
            it->second = {i, s.height};
        }
        double x = r.x;
        if (alignment == HorizontalAlignment::center) x += (r.width - s.width) / 2;
        else if (alignment == HorizontalAlignment::trailing) x += r.width - s.width;
        const double y = down ? top : top - s.height;
        node->layout({x, y, s.width, s.height});
        children.push_back(node);
        kept.emplace(i, node);
        return s.height;
    };
    // Rows are laid out from the row at the top of the view, down and then up, so measuring the rows
    // above it does not move it; without an anchor, from the first row of the area down.
    size_t a = 0;
    if (sc && count) a = std::min(count - 1, h.rowsStartingBefore((anchored ? sc->frame.y : visible.y) - r.y + spacing, g, spacing));
    const double aTop = count ? h.top(a, g, spacing) : 0;
    if (anchored && sc && count) {
        auto id = idOf(a);
        if (!h.anchor || h.anchor->row != a || !id || h.anchor->id != *id) h.anchor = LazyRowHeights::Anchor{a, aTop, std::string(id.value_or(""))};
        else h.anchor->top = aTop;
    }
    double y = r.y + aTop;
    for (size_t i = a; i < count && y <= visible.maxY(); ++i) y += place(i, y, true) + spacing;
    const size_t below = children.size();
    y = r.y + aTop - spacing;
    for (size_t i = a; i-- > 0 && y >= visible.y;) y -= place(i, y, false) + spacing;
    std::reverse(children.begin() + std::ptrdiff_t(below), children.end());
    std::rotate(children.begin(), children.begin() + std::ptrdiff_t(below), children.end());
    // Rows out of the area are let go: coming back, they are built again (their state kept by the host).
    built_ = std::move(kept);
    width_ = r.width;
    // The stack was sized with guesses that turned out wrong: its measurements (and its ancestors') are
    // stale, so the scroll view around it measures it again.
    if (guessedWrong) markNeedsLayout();
    // The rows that left the tree and those that came into it (a screen or two of rows each).
    for (const NodePtr& n : before)
        if (std::find(children.begin(), children.end(), n) == children.end()) noteTreeChange(n, false);
    for (const NodePtr& n : children)
        if (std::find(before.begin(), before.end(), n) == before.end()) noteTreeChange(n, true);
}

// ---- Custom layout ----

Size LayoutSubview::sizeThatFits(Proposal p) const { return node_->measure(p); }

void LayoutSubview::place(Point at, Proposal p) const {
    Size s = node_->measure(p);
    node_->layout({at.x, at.y, s.width, s.height});
}

double LayoutSubview::priority() const { return node_->priority; }

Size LayoutNode::sizeThatFits(Proposal p) {
    std::vector<LayoutSubview> subs;
    for (auto& c : children) subs.emplace_back(c.get());
    return layout->sizeThatFits(p, subs);
}

void LayoutNode::place(Rect r) {
    frame = r;
    std::vector<LayoutSubview> subs;
    for (auto& c : children) subs.emplace_back(c.get());
    layout->placeSubviews(r, Proposal::of(r.size()), subs);
}

// ---- Geometry reader ----

Size GeometryNode::sizeThatFits(Proposal p) {
    Size s = p.orDefault(10, 10);
    if (std::isinf(s.width)) s.width = 10;
    if (std::isinf(s.height)) s.height = 10;
    return s;
}

void GeometryNode::place(Rect r) {
    frame = r;
    for (const NodePtr& old : children) noteTreeChange(old, false);
    children.clear();
    if (!make) return;
    NodePtr c = make(r.size());
    if (!c) return;
    noteTreeChange(c, true);
    c->parent = this;
    children.push_back(c);
    Size s = c->measure(Proposal::of(r.size()));
    c->layout({r.x, r.y, s.width, s.height});
}

}  // namespace ondrel::platform::ui
