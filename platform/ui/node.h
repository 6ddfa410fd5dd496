#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <type_traits>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/view.h"

namespace ondrel::platform::ui {

// An optional whose value is kept on the heap: for attributes that are large and seldom set, so that the
// attributes stay under the size malloc serves from its lists of small blocks (a larger block merges
// every small block freed since, and a build frees thousands).
template <class T>
class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t) {}
    HeapOptional(const HeapOptional& o) : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(const HeapOptional& o) {
        if (this != &o) value_ = o.value_ ? std::make_unique<T>(*o.value_) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(std::nullopt_t) {
        value_.reset();
        return *this;
    }
    template <class U>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, HeapOptional>)
    HeapOptional& operator=(U&& v) {
        if (value_) *value_ = std::forward<U>(v);
        else value_ = std::make_unique<T>(std::forward<U>(v));
        return *this;
    }
    HeapOptional& operator=(const std::optional<T>& o) {
        if (o) *this = *o;
        else value_.reset();
        return *this;
    }

    explicit operator bool() const { return value_ != nullptr; }
    bool has_value() const { return value_ != nullptr; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    template <class U>
    T value_or(U&& fallback) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    void reset() { value_.reset(); }
    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    // Compared as std::optional is.
    friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.value_; }
    template <class U>
        requires(!std::is_same_v<U, HeapOptional> && !std::is_same_v<U, std::nullopt_t> &&
                 requires(const T& t, const U& u) { bool(t == u); })
    friend bool operator==(const HeapOptional& a, const U& v) {
        return a.value_ && *a.value_ == v;
    }

private:
    std::unique_ptr<T> value_;
};

// Attributes set by modifiers; kept on the node they wrap. Inspection reads them along the ancestor chain.
struct Attributes {
    std::optional<double> opacity;
    Point offset{};
    double rotationDegrees = 0;
    double scaleX = 1, scaleY = 1;
    UnitPoint anchor = UnitPoint::center();
    HeapOptional<Shape> clip;
    std::optional<Shape> contentShape;
    struct ShadowSpec { Color color; double radius = 0, x = 0, y = 0; };
    HeapOptional<ShadowSpec> shadow;
    // The small values side by side, so that the set packs without gaps.
    bool hidden = false;
    bool animationTriggered = true;  // the watched value changed in this build (or none is watched)
    bool dragStartsAtPress = false;  // the drag handlers take a press that does not move
    std::optional<bool> hitTesting;
    std::optional<bool> accessibilityHidden;
    int tapCount = 1;
    KeyModifiers keyModifiers;
    std::optional<Transition> transition;
    HeapOptional<std::string> accessibilityLabel;
    std::vector<Trait> traits;
    HeapOptional<std::string> accessibilityIdentifier;
    std::optional<AccessibilityChildren> accessibilityChildren;
    HeapOptional<std::string> accessibilityValue;
    HeapOptional<std::string> tooltip;
    std::optional<PointerStyle> pointer;
    std::function<void()> onTap;
    std::function<void(bool)> onHover;
    std::function<void(const DragValue&)> onDragChanged, onDragEnded;
    HeapOptional<std::vector<MenuItem>> contextMenu;
    std::function<void()> onContextMenuClose;
    std::function<void(bool)> onPressing;
    std::function<void(ScrollPhase, ScrollPhase)> onScrollPhase;
    std::function<void()> onSubmit, onExitCommand;
    HeapOptional<Binding<bool>> focusBinding;
    HeapOptional<std::string> keyEquivalent;
    std::optional<Animation> animation;
    HeapOptional<std::string> coordinateSpace;
    struct FrameWatch { std::string space; std::function<void(Rect)> action; };
    std::vector<FrameWatch> frameWatches;
    std::function<void(const ScrollGeometry&, const ScrollGeometry&)> onScrollGeometry;
    struct Presentation {
        bool sheet = false;
        Binding<bool> isPresented;
        std::function<View()> content;
        Edge arrowEdge = Edge::top;
    };
    HeapOptional<Presentation> presentation;
    std::vector<std::pair<std::string, double>> preferences;
    std::vector<std::pair<std::string, std::function<void(double)>>> preferenceActions;
    NodePtr mask;  // drawn content shows only where the mask paints
    std::function<bool(const std::vector<std::string>&, Point)> onDrop;
    HeapOptional<Binding<bool>> dropTargeted;
};

// A node's attributes, made only when a modifier sets one: most nodes carry none, and the whole set is
// larger than the rest of a node. Reads of a node without them see the defaults.
class AttributesBox {
public:
    const Attributes* operator->() const { return set_ ? set_.get() : &none(); }
    const Attributes& operator*() const { return *operator->(); }
    operator const Attributes&() const { return *operator->(); }
    Attributes& edit() {
        if (!set_) make();
        return *set_;
    }
    bool any() const { return set_ != nullptr; }

private:
    static const Attributes& none();
    // Made in a build, they come from the host's pool with the nodes: the pool (or none) is kept in the
    // word before them.
    void make();
    struct Release {
        void operator()(Attributes* a) const noexcept;
    };
    std::unique_ptr<Attributes, Release> set_;
};

// A node's children: most nodes wrap one view, whose node is kept in the list itself instead of in a
// block of its own, so that making a wrapper allocates nothing more and a walk reads it with the node.
class NodeList {
public:
    using value_type = NodePtr;
    using iterator = NodePtr*;
    using const_iterator = const NodePtr*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    NodeList() noexcept {}
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;
    NodeList(NodeList&& o) noexcept { take(o); }
    NodeList& operator=(NodeList&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    NodeList& operator=(std::vector<NodePtr>&& v) {
        clear();
        reserve(v.size());
        for (auto& n : v) push_back(std::move(n));
        return *this;
    }
    ~NodeList() { release(); }

    iterator begin() noexcept { return cap_ ? data_ : &one_; }
    iterator end() noexcept { return begin() + size_; }
    const_iterator begin() const noexcept { return cap_ ? data_ : &one_; }
    const_iterator end() const noexcept { return begin() + size_; }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    NodePtr& operator[](size_t i) noexcept { return begin()[i]; }
    const NodePtr& operator[](size_t i) const noexcept { return begin()[i]; }
    NodePtr& front() noexcept { return *begin(); }
    const NodePtr& front() const noexcept { return *begin(); }
    NodePtr& back() noexcept { return begin()[size_ - 1]; }
    const NodePtr& back() const noexcept { return begin()[size_ - 1]; }

    void push_back(NodePtr n) {
        if (size_ == capacity()) grow(size_ ? size_ * 2 : 1);
        new (begin() + size_) NodePtr(std::move(n));
        ++size_;
    }
    void reserve(size_t n) {
        if (n > capacity()) grow(n);
    }
    void clear() noexcept {
        for (NodePtr* p = begin(); p != end(); ++p) p->~NodePtr();
        size_ = 0;
    }

private:
    size_t capacity() const noexcept { return cap_ ? cap_ : 1; }
    void grow(size_t n) {
        auto* fresh = static_cast<NodePtr*>(::operator new(n * sizeof(NodePtr)));
        for (size_t i = 0; i < size_; ++i) {
            new (fresh + i) NodePtr(std::move(begin()[i]));
            begin()[i].~NodePtr();
        }
        if (cap_) ::operator delete(data_);
        data_ = fresh;
        cap_ = uint32_t(n);
    }
    void release() noexcept {
        clear();
        if (cap_) ::operator delete(data_);
        cap_ = 0;
    }
    // From a list this one is not: `o` is left empty.
    void take(NodeList& o) noexcept {
        if (o.cap_) {
            data_ = o.data_;
            cap_ = o.cap_;
            size_ = o.size_;
            o.cap_ = 0;
            o.size_ = 0;
        } else {
            if (o.size_) {
                new (&one_) NodePtr(std::move(o.one_));
                o.one_.~NodePtr();
            }
            size_ = o.size_;
            o.size_ = 0;
        }
    }
    // One child in place (`cap_` 0), else an allocated array of `cap_`.
    union {
        NodePtr one_;
        NodePtr* data_;
    };
    uint32_t size_ = 0;
    uint32_t cap_ = 0;
};

// Where a host's nodes are allocated: blocks of a few sizes, each size with a list of the blocks freed,
// so that a build takes the blocks the last tree let go of instead of asking malloc for thousands of
// blocks too large for its per-thread caches. Blocks come from slabs freed when the pool goes, once its
// host and every node made from it are gone (a node may outlive its host). One thread only: the host's.
class NodePool {
public:
    // A reference to a pool, made with one.
    class Handle {
    public:
        Handle();
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { pool_->release(); }
        NodePool* get() const { return pool_; }

    private:
        NodePool* pool_;
    };

    // The pool of the host whose build (or layout) runs on this thread now, else null.
    static NodePool* current();

    void* take(size_t bytes);
    void give(void* p, size_t bytes) noexcept;
    // Bytes in the slabs (blocks in use and free).
    size_t slabBytes() const { return slabBytes_; }

private:
    NodePool();
    ~NodePool();
    void release() noexcept {
        if (--refs_ == 0) delete this;
    }
    void grow(size_t cls);
    static constexpr size_t kGrain = 16, kLargest = 2048, kSlab = 8192;
    struct Free {
        Free* next;
    };
    struct PerSize {
        Free* free = nullptr;
        size_t blocks = 0;  // in its slabs
    };
    PerSize perSize_[kLargest / kGrain];
    std::vector<std::pair<void*, size_t>> slabs_;
    size_t slabBytes_ = 0;
    size_t refs_ = 1;  // the handle, and each block out
    pthread_t thread_;
};

template <class T>
struct NodeAllocator {
    using value_type = T;
    NodePool* pool;
    explicit NodeAllocator(NodePool* p) noexcept : pool(p) {}
    template <class U>
    NodeAllocator(const NodeAllocator<U>& o) noexcept : pool(o.pool) {}
    T* allocate(size_t n) { return static_cast<T*>(pool->take(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { pool->give(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const NodeAllocator<U>& o) const noexcept { return pool == o.pool; }
};

// A node made where it is built: from the building host's pool, with its count in the same block.
template <class N, class... A>
std::shared_ptr<N> makeNode(A&&... a) {
    if (NodePool* pool = NodePool::current()) return std::allocate_shared<N>(NodeAllocator<N>(pool), std::forward<A>(a)...);
    return std::make_shared<N>(std::forward<A>(a)...);
}

// What a node is, so that walks over the tree test a field instead of casting.
enum class NodeType : unsigned char {
    empty, group, text, image, shape, stack, spacer, divider, padding, frame, fixedSize, decoration, effect, control, scroll, layout, geometry, lazyStack, timeline
};

// What a walk over a tree does at each node, in walk order: on meeting it, and once past what it holds.
struct TreeVisitor {
    virtual void enter(Node& n) = 0;
    virtual void leave(Node& n) = 0;
    // Walks `n` and everything below it.
    void walk(Node& n);

protected:
    ~TreeVisitor() = default;
};

// A node of the laid-out tree. Frames are in window coordinates (points, y down).
class Node : public std::enable_shared_from_this<Node> {
public:
    Node(NodeType type, std::string kind) : type(type), kind(std::move(kind)) {}
    // Children that outlive their parent (a view's node kept by the host for its view) lose it.
    virtual ~Node();

    // What the walks over a whole tree read of each node (taking the last layout, indexing, animations,
    // drawing) comes first, in the node's first cache lines with its count: a window's tree is larger
    // than the cache, and a walk would otherwise meet a miss for each line it reads of a node.
    const NodeType type;
    bool disabled = false;  // the environment was disabled where this node was built
    bool indexed = false;   // the host's event index holds this node's handlers
    // Set on a node that replaces another: the host finds what changed on screen by comparing the two
    // trees, so layout reports nothing for the nodes below it placed for the first time in this pass.
    bool comparedWithOld = false;

private:
    bool needsLayout_ = true;
    unsigned char answers_ = 0;
    unsigned char lastHit_ = 0;

public:
    NodeList children;
    AttributesBox attrs;
    Node* parent = nullptr;
    double priority = 0;
    std::string identity;
    std::string kind;
    std::string animKey;  // stable key of a modifier node whose drawn properties may animate
    Rect frame;

    // Measuring with a cache: layouts ask the same child several times.
    Size measure(Proposal p);
    virtual Size sizeThatFits(Proposal p) = 0;
    // Places the node in `r` (what parents call): a node laid out before in a rectangle of the same size
    // and not marked since only moves along, the rest places itself again.
    void layout(Rect r);
    virtual void place(Rect r);
    // Moves the node and everything below it.
    virtual void moveBy(double dx, double dy);
    // Something below changed: this node and its ancestors measure and place themselves again.
    void markNeedsLayout();
    bool needsLayout() const { return needsLayout_; }
    // A node built anew where `old` was laid out takes its layout when both measure and place from the
    // same values: the answers kept, the frames and what placing found, so layout asks nothing again
    // below it and only moves it along. Children are matched by place; those that differ are laid out
    // again. True when this node and everything below it took the old layout. `oldStillRead`: something
    // still reads the old tree (an element found in it), so it keeps what it showed. `visitor` walks this
    // tree along, while each node is in the cache.
    bool takeLayoutFrom(Node& old, bool oldStillRead = true, TreeVisitor* visitor = nullptr);
    // Measured answers went stale (with the cache of `measure`).
    virtual void forgetMeasures() {}
    // Puts `replacement` where `old` is among the children; false when `old` is not one of them.
    virtual bool replaceChild(Node* old, NodePtr replacement);
    // Distance of the first (last) text baseline from the top, for baseline alignment.
    virtual double baseline(bool first, Size size);
    virtual void draw(GraphicsContext& ctx) const;
    void drawChildren(GraphicsContext& ctx) const;
    // The box its drawing is placed by: its frame, and a text's lines where its box stretches along an
    // animation narrower or lower than they are.
    Rect drawnBox() const { return type == NodeType::text ? textBox() : frame; }
    // For kinds that draw with code of their own: whether this node, of the same type as `old` and in
    // the same frame, draws itself just as `old` did (its children apart). False unless the kind knows.
    virtual bool drawsOwnLike(const Node& /*old*/) const { return false; }

    virtual bool isEmpty() const { return false; }
    virtual bool isSpacer() const { return false; }
    virtual std::string describe() const { return {}; }
    void setAnimation(const Animation& a) { attrs.edit().animation = a; }

    // For containers that splice groups.
    virtual bool isGroup() const { return false; }

    // Where layout reports what it moved or placed anew (window coordinates; old and new places).
    static void setDamageSink(std::vector<Rect>* sink);
    static void addDamage(const Rect& r);
    // Starts a pass of builds and layouts: a node first placed in it has never been drawn.
    static void beginPass();
    // Where layout reports the subtrees it took out of the tree or put into it (lazy rows, geometry
    // readers' content), so the host's event index follows without walking the whole tree.
    struct TreeChange {
        NodePtr node;
        bool added = false;
    };
    static void setTreeSink(std::vector<TreeChange>* sink);
    static void noteTreeChange(const NodePtr& node, bool added);
    // Where a scroll view reports that it moved its content by `by` inside its frame, which stayed. What
    // moved by just as much with the content reported no damage: its pixels can be moved along instead
    // of drawn again, or else the frame is drawn whole. `damageBefore` counts the damage reported before
    // the move ended, where what it covers was before the move.
    struct ContentMove {
        std::weak_ptr<Node> scroll;
        Rect frame;
        Point by;
        size_t damageBefore = 0;
    };
    static void setMoveSink(std::vector<ContentMove>* sink);

protected:
    // Whether this node measures and places itself from the same values as `old` (of its type); false
    // for kinds whose layout reads more than their own values (scroll views, lazy stacks, readers).
    virtual bool laysOutAs(const Node&) const { return false; }
    // Takes what layout left in `old` beyond the answers and frames (copied when `copy`, else moved).
    virtual void takeLayoutState(Node&, bool /*copy*/) {}

private:
    Rect textBox() const;  // drawnBox() of a text
    // The answers kept: the first few in the node itself (most nodes are asked a few sizes only),
    // the rest after them.
    struct Answer {
        Proposal proposal;
        Size size;
    };
    // Those in the node hold the proposal as two numbers, with which of them it gave in `given_`: a
    // third smaller than a proposal, and every node has them.
    struct Packed {
        double width, height;
        Size size;
    };
    static constexpr unsigned char kAnswersInline = 6, kAnswersKept = 16;
    bool answers(unsigned char i, const Proposal& p) const;
    Size answerSize(unsigned char i) const { return i < kAnswersInline ? inline_[i].size : (*more_)[i - kAnswersInline].size; }
    // After the fields every walk reads: what layout alone reads.
    Rect placedIn_;  // the rectangle of the last placement
    uint32_t placedPass_ = 0;  // the pass of the first placement (0: never placed)
    unsigned char given_[kAnswersInline];  // bit 0: the width was proposed, bit 1: the height
    Packed inline_[kAnswersInline];
    std::unique_ptr<std::vector<Answer>> more_;
    // First placed in this pass, under a node compared with the one it replaced through such nodes only.
    bool damageFoundByComparison() const;
    static void prefetchChildren(const Node& n);
    static void prefetchCompared(const Node& n);
    static void prefetchLetGo(const Node& n);
};

class EmptyNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::empty;
    EmptyNode() : Node(NodeType::empty, "Empty") {}
    Size sizeThatFits(Proposal) override { return {}; }
    bool isEmpty() const override { return true; }
    void draw(GraphicsContext&) const override {}

protected:
    bool laysOutAs(const Node&) const override { return true; }
};

class GroupNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::group;
    GroupNode() : Node(NodeType::group, "Group") {}
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    bool isGroup() const override { return true; }

protected:
    bool laysOutAs(const Node&) const override { return true; }
};

class TextNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::text;
    TextNode() : Node(NodeType::text, "Text") {}
    std::vector<TextRun> runs;
    TextStyle style;
    Color color;
    TextMetrics metrics;  // of the last placement
    // The text of a focused field: the caret before this byte offset of the shown text. A field of one
    // line slides its text sideways so that the caret stays in view instead of truncating it.
    struct Caret {
        size_t index = 0;
        Color color;
        bool singleLine = true;
        bool shown = true;  // the off half of a blink draws none
    };
    std::optional<Caret> caret;
    double scrollX = 0;  // how far a field's text slid left
    // The width its lines are laid out in: an animated frame moves and stretches the text's box, not its lines.
    double wrapWidth() const { return caret && caret->singleLine ? metrics.size.width : laidWidth_; }
    // Selectable text: the key the host keeps its selection under, and the selected bytes of the shown text.
    std::string selectionKey;
    std::optional<std::pair<size_t, size_t>> selection;

    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    double baseline(bool first, Size size) override;
    void draw(GraphicsContext& ctx) const override;
    std::string text() const { return text::plain(runs); }
    std::string shownText() const { return text::plain(metrics.shown); }
    std::string describe() const override;
    void forgetMeasures() override { measures_.reset(); }

protected:
    bool laysOutAs(const Node& old) const override;
    void takeLayoutState(Node& old, bool copy) override;

private:
    // Valid until the next measurement of this text.
    const TextMetrics& measureFor(Proposal p) const;
    mutable std::shared_ptr<text::Measures> measures_;  // of `runs` in `style`, found at the first measurement
    double laidWidth_ = 0;  // of the last placement
};

class ImageNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::image;
    ImageNode() : Node(NodeType::image, "Image") {}
    std::string symbol;       // symbol image name
    std::string glyph;        // the glyph drawn for a symbol (UTF-8)
    Image image;              // a drawn or raster image
    ImageOptions options;
    Font font;
    Color color;

    Size sizeThatFits(Proposal p) override;
    double baseline(bool first, Size size) override;
    void draw(GraphicsContext& ctx) const override;
    std::string describe() const override;

protected:
    bool laysOutAs(const Node& old) const override;
};

// A shape with its paints (fills and strokes), drawn in the frame it is given.
class ShapeNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::shape;
    ShapeNode() : Node(NodeType::shape, "Shape") {}
    struct Paint {
        bool stroke = false;
        bool inside = false;  // stroke border
        Fill fill;
        StrokeStyle style;
    };
    Shape shape;
    std::vector<Paint> paints;

    Size sizeThatFits(Proposal p) override;
    void draw(GraphicsContext& ctx) const override;
    std::string describe() const override;
    // The first fill colour (clear when there is none).
    Color fillColor() const;
    std::optional<Paint> strokePaint() const;
    // Whether it paints at `p`: a fill over its frame, a stroke only along its line.
    bool paintsAt(Point p) const;

protected:
    bool laysOutAs(const Node&) const override { return true; }
};

class StackNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::stack;
    enum class Axis3 { horizontal, vertical, depth };
    explicit StackNode(Axis3 axis);
    Axis3 axis;
    HorizontalAlignment hAlign = HorizontalAlignment::center;
    VerticalAlignment vAlign = VerticalAlignment::center;
    std::optional<double> spacing;

    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    double baseline(bool first, Size size) override;
    void forgetMeasures() override { answers_.clear(); }

protected:
    bool laysOutAs(const Node& old) const override;
    void takeLayoutState(Node& old, bool copy) override;

private:
    std::vector<Size> distribute(Proposal p);
    // The children's sizes for a stack placed at `size`.
    std::vector<Size> sizesAt(Size size);
    double spacingTotal() const;
    struct Answer {
        Proposal proposal;
        Size size;
        std::vector<Size> sizes;
    };
    std::vector<Answer> answers_;  // the last few, with the children's sizes they came from
};

class SpacerNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::spacer;
    SpacerNode() : Node(NodeType::spacer, "Spacer") {}
    std::optional<double> minLength;
    std::optional<Axis> axis;  // set by the enclosing stack
    Size sizeThatFits(Proposal p) override;
    bool isSpacer() const override { return true; }
    void draw(GraphicsContext&) const override {}

protected:
    bool laysOutAs(const Node& old) const override;
};

class DividerNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::divider;
    DividerNode() : Node(NodeType::divider, "Divider") {}
    Axis axis = Axis::horizontal;  // the direction of the line
    Color color = Color::srgb(0, 0, 0, 0.1);
    Size sizeThatFits(Proposal p) override;
    void draw(GraphicsContext& ctx) const override;

protected:
    bool laysOutAs(const Node& old) const override;
};

class PaddingNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::padding;
    explicit PaddingNode(EdgeInsets in) : Node(NodeType::padding, "Padding"), insets(in) {}
    EdgeInsets insets;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    double baseline(bool first, Size size) override;
    std::string describe() const override;

protected:
    bool laysOutAs(const Node& old) const override;
};

class FrameNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::frame;
    FrameNode() : Node(NodeType::frame, "Frame") {}
    bool flexible = false;
    std::optional<double> width, height;  // fixed frame
    View::FlexFrame flex;
    Alignment alignment;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    double baseline(bool first, Size size) override;
    std::string describe() const override;

protected:
    bool laysOutAs(const Node& old) const override;

private:
    Proposal childProposal(Proposal p) const;
};

class FixedSizeNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::fixedSize;
    FixedSizeNode(bool h, bool v) : Node(NodeType::fixedSize, "FixedSize"), horizontal(h), vertical(v) {}
    bool horizontal, vertical;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    double baseline(bool first, Size size) override;

protected:
    bool laysOutAs(const Node& old) const override;
};

// children[0] is the view laid out; children[1] is drawn behind (background) or in front (overlay).
class DecorationNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::decoration;
    DecorationNode(bool overlay, Alignment a) : Node(NodeType::decoration, overlay ? "Overlay" : "Background"), isOverlay(overlay), alignment(a) {}
    bool isOverlay;
    Alignment alignment;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    double baseline(bool first, Size size) override;
    void draw(GraphicsContext& ctx) const override;

protected:
    bool laysOutAs(const Node& old) const override;
};

// Pass-through node carrying modifier attributes (effects, handlers, accessibility…).
class EffectNode : public Node {
public:
    static constexpr NodeType kType = NodeType::effect;
    explicit EffectNode(std::string kind = "Modifier", NodeType type = NodeType::effect) : Node(type, std::move(kind)) {}
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    double baseline(bool first, Size size) override;
    void draw(GraphicsContext& ctx) const override;

protected:
    bool laysOutAs(const Node&) const override { return true; }
};

// Interactive controls: a pass-through node with a role and behaviour.
class ControlNode final : public EffectNode {
public:
    static constexpr NodeType kType = NodeType::control;
    explicit ControlNode(std::string role) : EffectNode(role, NodeType::control) {}
    std::function<void()> activate;                 // click / press
    std::function<std::string()> textValue;         // text fields
    std::function<void(std::string)> setTextValue;  // text fields
    std::optional<bool> isOn;                       // toggles
    bool secure = false;
    std::string placeholder;
    std::vector<MenuItem> menu;  // menus and pop-up pickers
    // Buttons inside that choose one of several (a segmented control, a radio group): one stop of the
    // keyboard focus, whose arrows choose the button before or after.
    bool choiceGroup = false;
    std::string buttonRole;      // "destructive", "cancel" or empty
    ControlSize controlSize = ControlSize::regular;
    // Sliders, steppers, progress views and date pickers (dates as seconds since 1970).
    std::optional<double> number;
    std::function<void(double)> setNumber;  // clamps and rounds to the step itself
    double minimum = 0, maximum = 1, step = 0;
    std::string describe() const override;
};

class ScrollNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::scroll;
    ScrollNode() : Node(NodeType::scroll, "ScrollView") {}
    Axis axis = Axis::vertical;
    bool showsIndicators = true;
    std::shared_ptr<Point> offset;  // kept across builds by identity
    // How far lazy stacks inside moved the offset to keep their rows in view still (kept with it), so an
    // animated scroll moves its ends along.
    std::shared_ptr<double> anchorShift;
    Size contentSize;
    std::optional<std::string> pendingScrollTarget;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    void draw(GraphicsContext& ctx) const override;
    ScrollGeometry geometry() const;
    // Moves the content by `delta`, clamped to the scrollable range; true when it moved.
    bool scrollBy(Point delta);
    Point maxOffset() const;
    void moveBy(double dx, double dy) override;

private:
    // Where the content was last put, and the frame it got there: a later placement moves it from there.
    std::optional<Point> contentAt_;
    Rect contentFrame_;
};

class LayoutNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::layout;
    LayoutNode(std::shared_ptr<const Layout> l, std::string name) : Node(NodeType::layout, std::move(name)), layout(std::move(l)) {}
    std::shared_ptr<const Layout> layout;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
};

// Content built at layout time from the size granted.
class GeometryNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::geometry;
    GeometryNode() : Node(NodeType::geometry, "GeometryReader") {}
    std::function<NodePtr(Size)> make;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
};

// What a lazy stack knows of its rows' heights, kept across builds: by row number for the rows as they
// stand, in two Fenwick trees (the measured heights and how many are measured) so that where a row
// starts and which row lies at a height take log(rows) steps; and by id for the measured rows, so a
// row that moved finds its height again.
struct LazyRowHeights {
    static constexpr size_t none = size_t(-1);
    struct Measured {
        size_t row = none;  // where it is now; none when the stack no longer has it
        double height = 0;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Measured, Hash, std::equal_to<>> byId;
    // The first row in view and where it started when it was placed: rows above it that are measured
    // later move the content by as much, so what is in view stays put.
    struct Anchor {
        size_t row = 0;
        double top = 0;
        std::string id;  // found again by it when rows move
    };
    std::optional<Anchor> anchor;

    size_t size() const { return height_.size(); }
    bool measured(size_t row) const { return height_[row] == height_[row]; }
    double height(size_t row) const { return height_[row]; }
    // Rows past the end start unmeasured; rows cut off are forgotten.
    void resize(size_t rows);
    // Starts over from these heights (NaN for a row not measured).
    void assign(std::vector<double> heights);
    void set(size_t row, double height);
    size_t known() const { return known_; }
    double knownSum() const { return knownSum_; }
    // Where row `row` starts (the height of the rows before it), unmeasured rows counting `guess` and
    // every row `spacing` after it.
    double top(size_t row, double guess, double spacing) const;
    // How many rows start before `y`: the index of the row at `y` when rows are `spacing` apart.
    size_t rowsStartingBefore(double y, double guess, double spacing) const;

private:
    void rebuild();
    std::vector<double> height_;
    std::vector<double> sums_;      // 1-based Fenwick tree of the measured heights
    std::vector<uint32_t> counts_;  // and of the measured rows
    double knownSum_ = 0;
    size_t known_ = 0;
};

// A vertical stack inside a scroll view that builds only the rows in (or near) the visible area, from
// a count of rows, a row's id and its view by row number; it never walks every row to lay them out.
// Heights of rows not built are estimated at the mean of those measured (kept by the host).
class LazyStackNode final : public Node {
public:
    static constexpr NodeType kType = NodeType::lazyStack;
    LazyStackNode() : Node(NodeType::lazyStack, "LazyVStack") {}
    ~LazyStackNode() override;
    HorizontalAlignment alignment = HorizontalAlignment::center;
    double spacing = 0;
    size_t count = 0;
    // The row's explicit id, if it has one.
    std::function<std::optional<std::string_view>(size_t)> idOf;
    std::function<View(size_t)> rowAt;
    std::function<NodePtr(const View&, size_t)> make;
    std::shared_ptr<LazyRowHeights> heights;
    // Keeps the row at the top of the view where it is while rows above it are measured (a long list,
    // whose guessed heights move much as rows are measured); a short list lets its rows move.
    bool anchored = false;
    Size sizeThatFits(Proposal p) override;
    void place(Rect r) override;
    // Where the row with that id starts, from the top of the stack; nullopt when no row has it.
    std::optional<double> offsetOf(const std::string& id) const;
    // Whether the stack still has the row of that path segment ("#id", or "index:tag" for a row without one).
    bool hasRow(std::string_view segment) const;
    size_t builtRows() const { return built_.size(); }
    // Rows are chosen by where the stack lies in its scroll view: moving it places it again.
    void moveBy(double dx, double dy) override;
    bool replaceChild(Node* old, NodePtr replacement) override;

private:
    // Brings the kept heights to this stack's rows (once per stack: rows do not change after the build).
    void sync() const;
    double guess() const;
    NodePtr& built(size_t row);
    // Whether placing at `r` would keep the rows built and where they are, moved along.
    bool keepsRowsAt(Rect r);
    mutable bool synced_ = false;
    Rect given_;
    std::optional<double> width_;
    std::map<size_t, NodePtr> built_;
};

// A view whose content comes from the date of the frame; the host redraws it on schedule.
class TimelineNode final : public EffectNode {
public:
    static constexpr NodeType kType = NodeType::timeline;
    TimelineNode() : EffectNode("Timeline", NodeType::timeline) {}
    TimelineSchedule schedule;
};

}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {

// `n` as a `T` when it is one (effect nodes include controls and timelines), else null.
template <class T>
T* nodeAs(Node* n) {
    if (!n) return nullptr;
    if constexpr (std::is_same_v<T, EffectNode>)
        return n->type == NodeType::effect || n->type == NodeType::control || n->type == NodeType::timeline ? static_cast<T*>(n) : nullptr;
    else
        return n->type == T::kType ? static_cast<T*>(n) : nullptr;
}
template <class T>
const T* nodeAs(const Node* n) {
    return nodeAs<T>(const_cast<Node*>(n));
}

}  // namespace ondrel::platform::ui
