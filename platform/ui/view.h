#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/ui/environment.h"
#include "platform/ui/geometry.h"
#include "platform/ui/graphics.h"
#include "platform/ui/menu.h"

namespace ondrel::platform::ui {

class Node;
class NodeList;
using NodePtr = std::shared_ptr<Node>;
class BuildContext;
class View;

using Date = std::chrono::sys_time<std::chrono::microseconds>;

// A two-way reference to a value owned elsewhere.
template <class T>
struct Binding {
    std::function<T()> get;
    std::function<void(T)> set;

    T operator()() const { return get(); }
    static Binding constant(T v) {
        return {[v] { return v; }, [](T) {}};
    }
};

template <class T>
concept ViewBody = requires(const T& t) {
    { t.body() } -> std::convertible_to<View>;
};

// ---- Shapes ----

enum class ShapeKind { rectangle, roundedRectangle, capsule, circle, ellipse, path };

struct Shape {
    ShapeKind kind = ShapeKind::rectangle;
    double cornerRadius = 0;
    bool continuous = true;
    std::function<Path(Rect)> pathIn;  // for `path`
    double trimFrom = 0, trimTo = 1;
    double rotationDegrees = 0;
    Point offset{};

    Path pathFor(Rect r) const;
    Shape trim(double from, double to) const { Shape s = *this; s.trimFrom = from; s.trimTo = to; return s; }
    Shape rotation(double degrees) const { Shape s = *this; s.rotationDegrees = degrees; return s; }
    Shape offsetBy(double x, double y) const { Shape s = *this; s.offset = {x, y}; return s; }
    std::string name() const;

    View fill(Fill f) const;
    View stroke(Color c, double width = 1) const;
    View stroke(Color c, StrokeStyle style) const;
    // Stroke drawn inside the shape's border.
    View strokeBorder(Color c, double width = 1) const;
    View strokeBorder(Color c, StrokeStyle style) const;
};

Shape Rectangle();
Shape RoundedRectangle(double cornerRadius, bool continuous = true);
// `continuous`: the corners follow a continuous curve instead of half circles.
Shape Capsule(bool continuous = false);
Shape Circle();
Shape Ellipse();
Shape PathShape(std::function<Path(Rect)> path);

// ---- Animation ----

struct Animation {
    enum class Curve { linear, easeIn, easeOut, easeInOut, spring };
    Curve curve = Curve::easeInOut;
    double duration = 0.35;
    double response = 0.5, dampingFraction = 0.825, blendDuration = 0;
    double delay = 0;
    bool repeatForever = false;
    bool autoreverses = true;
    // Steps 20 times a second, on one grid of the clock for all such animations: a mark that moves again and
    // again (a level meter). A repeating animation always does.
    bool ambient = false;

    static Animation linear(double d) { return {Curve::linear, d}; }
    static Animation easeIn(double d) { return {Curve::easeIn, d}; }
    static Animation easeOut(double d) { return {Curve::easeOut, d}; }
    static Animation easeInOut(double d) { return {Curve::easeInOut, d}; }
    static Animation spring(double response, double damping, double blend = 0) {
        Animation a{Curve::spring, response};
        a.response = response;
        a.dampingFraction = damping;
        a.blendDuration = blend;
        return a;
    }
    Animation delayed(double d) const { Animation a = *this; a.delay = d; return a; }
    Animation repeatingForever(bool reverses) const {
        Animation a = *this;
        a.repeatForever = true;
        a.autoreverses = reverses;
        return a;
    }
    Animation ambiently() const {
        Animation a = *this;
        a.ambient = true;
        return a;
    }
    bool stepsAmbiently() const { return ambient || repeatForever; }
    bool operator==(const Animation&) const = default;
    std::string describe() const;
    // The curve's progress (0 at the start, 1 at the end) after `seconds` from the start, delay included;
    // `finished` tells whether it came to rest (never for a repeating animation).
    double progress(double seconds, bool* finished = nullptr) const;
};

// The first instant at or after `t` at which ambient marks step: a change only such a mark shows, made
// then, is drawn in their frame rather than in one of its own.
Date nextAmbientStep(Date t);

// Runs `fn`; the views whose state it changes move to their new look with `animation`, timed on the
// run loop's clock (opacity, offset, rotation and scale interpolate; layout takes its end state at once).
void withAnimation(const Animation& animation, const std::function<void()>& fn);
// The animation of the `withAnimation` block running now.
std::optional<Animation> currentAnimation();

// How a view enters and leaves when it is inserted or removed inside an animation.
// `move` comes from (and goes to) below; `slide` comes from the leading edge and leaves to the trailing.
enum class Transition { identity, opacity, move, scale, slide };

// ---- Accessibility and pointers ----

enum class Trait { isButton, isSelected, isHeader, isLink, isStaticText, isImage };
// What an accessibility element made of a view does with the elements inside it: `combine` reads them
// as one element whose label joins theirs; `ignore` reads only its own label.
enum class AccessibilityChildren { combine, ignore };
enum class PointerStyle { arrow, link, text, resizeLeftRight, resizeUpDown, grab, crosshair, openHand, closedHand };

// Phases of a touchpad gesture as the device reports them (a mouse wheel has none).
enum class GesturePhase { none, began, changed, ended, cancelled };
// Where a scroll view's scrolling stands: at rest, moved by the user's fingers, coasting after a flick,
// or moved by the program (an animated scroll to an anchor).
enum class ScrollPhase { idle, interacting, decelerating, animating };

struct DragValue {
    Point startLocation;
    Point location;
    Size translation;
};

struct ScrollGeometry {
    Size contentSize;
    Point contentOffset;
    Size containerSize;
    bool operator==(const ScrollGeometry&) const = default;
};

// ---- Timelines ----

struct TimelineSchedule {
    enum class Kind { periodic, animation, everyMinute };
    Kind kind = Kind::animation;
    Date start{};
    double interval = 1;  // seconds; the minimum interval for `animation`
    bool paused = false;

    static TimelineSchedule periodic(Date from, double by) { return {Kind::periodic, from, by}; }
    static TimelineSchedule animation(double minimumInterval = 1.0 / 60, bool paused = false) {
        return {Kind::animation, {}, minimumInterval, paused};
    }
};

// ---- The view value ----

// A declarative view: a value describing content. Building it (inside a host) makes the layout tree.
class View {
public:
    struct Impl {
        virtual ~Impl() = default;
        virtual NodePtr build(BuildContext& ctx) const = 0;
    };

    View();  // the empty view: takes no space
    template <ViewBody T>
    View(T v);
    View(const Color& c);  // a colour fills the space offered
    View(Shape s);         // a shape filled with the foreground colour
    View(std::shared_ptr<const Impl> impl, std::string_view tag);
    // A tag that lives as long as the process (a literal, a type's name): kept as it is, not copied.
    struct StaticTag {
        std::string_view name;
    };
    View(std::shared_ptr<const Impl> impl, StaticTag tag) : impl_(std::move(impl)), tag_(tag.name) {}

    NodePtr build(BuildContext& ctx) const;
    std::string_view tag() const { return tag_; }
    const std::optional<std::string>& explicitId() const { return id_; }
    bool isEmpty() const { return !impl_; }

    // Wraps this view; `fn` builds the wrapper around the inner view.
    View modified(std::function<NodePtr(BuildContext&, const View&)> fn) const;
    // Wraps this view with a modifier that keeps values across builds. `fn` gets the modifier's key: its
    // kind and how many modifiers of that kind this view already carries, so adding or dropping a
    // modifier of another kind leaves the key (and what is stored under it) alone.
    View keyedModifier(const char* kind, std::function<NodePtr(BuildContext&, const View&, const std::string& key)> fn) const;
    // Changes the environment for this view and everything below it.
    View transformEnvironment(std::function<void(Environment&)> fn) const;

    // Text and colour.
    View font(Font f) const;
    View fontWeight(FontWeight w) const;
    View monospacedDigit() const;
    View foregroundColor(Color c) const;
    View foregroundStyle(Color c) const { return foregroundColor(std::move(c)); }
    // The accent the controls below draw with (a switch's track, a prominent button, a slider's fill).
    View tint(Color c) const;
    View controlSize(ControlSize s) const;
    View lineSpacing(double s) const;
    // Points added between the characters of the texts below.
    View tracking(double points) const;
    View fontDesign(FontDesign design) const;
    // The texts below can be selected with the pointer and copied.
    View textSelection(bool enabled = true) const;
    View lineLimit(std::optional<int> n) const;
    // Texts below that need more lines than they may have shrink, down to `factor` of their size, before
    // they are cut.
    View minimumScaleFactor(double factor) const;
    View truncationMode(Truncation t) const;
    View multilineTextAlignment(TextAlignment a) const;
    View underline(bool on = true, std::optional<Color> color = std::nullopt) const;

    // Layout.
    View padding(double all = 8) const;
    View padding(Edges edges, double amount) const;
    View padding(EdgeInsets insets) const;
    View frame(std::optional<double> width, std::optional<double> height,
               Alignment alignment = Alignment::center()) const;
    struct FlexFrame {
        std::optional<double> minWidth = std::nullopt, idealWidth = std::nullopt, maxWidth = std::nullopt;
        std::optional<double> minHeight = std::nullopt, idealHeight = std::nullopt, maxHeight = std::nullopt;
        Alignment alignment = Alignment::center();
    };
    View frame(FlexFrame f) const;
    View fixedSize() const { return fixedSize(true, true); }
    View fixedSize(bool horizontal, bool vertical) const;
    View layoutPriority(double p) const;
    View offset(double x, double y) const;

    // Decoration.
    View background(View v, Alignment alignment = Alignment::center()) const;
    View background(Shape shape, Fill fill) const;
    View overlay(View v, Alignment alignment = Alignment::center()) const;
    View clipShape(Shape s) const;
    View clipped() const { return clipShape(Rectangle()); }
    View mask(View v) const;
    View shadow(Color color, double radius, double x = 0, double y = 0) const;
    View opacity(double o) const;
    View rotationEffect(double degrees, UnitPoint anchor = UnitPoint::center()) const;
    View scaleEffect(double s, UnitPoint anchor = UnitPoint::center()) const { return scaleEffect(s, s, anchor); }
    View scaleEffect(double sx, double sy, UnitPoint anchor = UnitPoint::center()) const;
    View hidden(bool h = true) const;

    // Interaction.
    View contentShape(Shape s) const;
    View allowsHitTesting(bool on) const;
    View disabled(bool d) const;
    View onTapGesture(std::function<void()> action, int count = 1) const;
    View onHover(std::function<void(bool)> action) const;
    // A press that moves: `changed` hears each move while the button is held, `ended` the release.
    View onDrag(std::function<void(const DragValue&)> changed, std::function<void(const DragValue&)> ended = {}) const;
    // The button went down on the view (true) and came up again (false), moved or not.
    View onPressingChanged(std::function<void(bool)> action) const;
    View pointerStyle(PointerStyle p) const;
    View help(std::string tooltip) const;
    // The items open on a secondary click (the right button, or the left one with Control held);
    // `onClose` hears the menu close, chosen or dismissed.
    View contextMenu(std::vector<MenuItem> items, std::function<void()> onClose = {}) const;
    // Accepts files dropped on the view (their paths, the point in the view's window); `action` answers
    // whether it took them. `isTargeted` follows whether a drag of files is over the view.
    View dropDestination(std::function<bool(const std::vector<std::string>& paths, Point location)> action,
                         std::optional<Binding<bool>> isTargeted = std::nullopt) const;
    View onSubmit(std::function<void()> action) const;
    View onExitCommand(std::function<void()> action) const;
    View focused(Binding<bool> focus) const;
    View keyboardShortcut(std::string key, KeyModifiers modifiers = {}) const;
    View defaultAction() const { return keyboardShortcut("\r"); }

    // Accessibility.
    View accessibilityLabel(std::string label) const;
    View accessibilityHidden(bool hidden = true) const;
    View accessibilityAddTraits(Trait t) const;
    View accessibilityIdentifier(std::string id) const;
    // Makes the view one accessibility element; the elements inside it are no longer read on their own.
    View accessibilityElement(AccessibilityChildren children) const;
    // The element's current value, read after its label ("on", a level, a state).
    View accessibilityValue(std::string value) const;

    // Identity, lifecycle and change.
    View id(std::string identity) const;
    View onAppear(std::function<void()> action) const;
    View onDisappear(std::function<void()> action) const;
    template <class T>
    View onChange(T value, std::function<void(const T&, const T&)> action) const;
    View onFrameChange(std::string coordinateSpace, std::function<void(Rect)> action) const;
    View coordinateSpace(std::string name) const;
    View onScrollGeometryChange(std::function<void(const ScrollGeometry&, const ScrollGeometry&)> action) const;
    // The phase of the scroll view around (or inside) this view: old and new.
    View onScrollPhaseChange(std::function<void(ScrollPhase, ScrollPhase)> action) const;

    // Environment.
    template <class M>
    View environment(M Environment::*member, M value) const {
        return transformEnvironment([member, value](Environment& e) { e.*member = value; });
    }
    template <EnvironmentKey K>
    View environment(typename K::Value value) const {
        return customEnvironment([value](Environment& e) { e.set<K>(value); });
    }

    // Animation.
    // Animates changes below this view with `a` whenever `value` changed since the last build.
    template <class T>
    View animation(Animation a, T value) const;
    View animationImpl(Animation a, std::function<bool(BuildContext&, const std::string& key)> changed = {}) const;
    View transition(Transition t) const;

    // Presentation.
    // A popover attached to this view's bounds, its arrow on `arrowEdge` (top: it opens below the view,
    // bottom: above it). Closing it from outside (a click elsewhere in the window) sets `isPresented` false.
    View popover(Binding<bool> isPresented, std::function<View()> content, Edge arrowEdge = Edge::top) const;
    View sheet(Binding<bool> isPresented, std::function<View()> content) const;

    // Preferences: a value passed up to ancestors; the largest wins when several views report one.
    View preference(std::string key, double value) const;
    View onPreferenceChange(std::string key, std::function<void(double)> action) const;

private:
    template <ViewBody T>
    struct Composite;
    // `modified` and `keyedModifier` holding the wrapper as it is, not in a std::function (the kit's own
    // modifiers; defined where they are used).
    template <class F>
    View modifiedBy(F fn) const;
    template <class F>
    View keyedBy(const char* kind, F fn) const;
    // An effect node around this view that `set` gives its attributes; `fn` changes the environment below.
    template <class F>
    View attributeBy(const char* kind, F set) const;
    template <class F>
    View environmentBy(F fn) const;
    // As `environmentBy` for an `fn` that changes only `member`: only that value is kept to be put back.
    template <class M, class F>
    View environmentMemberBy(M Environment::*member, F fn) const;
    // Sets custom values only.
    View customEnvironment(std::function<void(Environment&)> fn) const;
    View onChangeImpl(std::function<std::function<void()>(BuildContext&, const std::string& key)> check) const;

    // The keyed modifiers applied to this view, innermost last.
    struct KeyLink {
        const char* kind;
        int ordinal;
        std::shared_ptr<const KeyLink> next;
    };
    std::shared_ptr<const Impl> impl_;
    // Static or interned: views are copied by the thousand at each build, their tags with them.
    std::string_view tag_;
    std::optional<std::string> id_;
    std::shared_ptr<const KeyLink> keys_;
    bool modifier_ = false;
};

// ---- Build context and hooks ----

class Host;

// The state of one build pass: where in the tree we are, the environment, the host that keeps state.
class BuildContext {
public:
    Host* host = nullptr;
    Environment env;
    std::string path = "";

    static BuildContext* current();

    NodePtr child(const View& v, size_t index);
    // Builds the children of a container into `out`; groups are spliced, empty views dropped.
    void children(const std::vector<View>& views, NodeList& out);

    // A value kept across builds under `key` at the current place in the tree. The slot remembers the
    // type it holds: a slot found holding another type (the view at this place changed) starts over.
    // `fresh` tells whether the value was made now.
    template <class T>
    std::shared_ptr<T> keep(const std::string& key, const std::function<std::shared_ptr<T>()>& make, bool* fresh = nullptr) {
        std::shared_ptr<void>& s = slot(key, typeid(T));
        bool made = !s;
        if (made) s = make();
        if (fresh) *fresh = made;
        return std::static_pointer_cast<T>(s);
    }
    // The key of the next state slot of the view whose body runs now (its n-th `useState`).
    std::string nextStateKey() { return levelled("s" + std::to_string(stateCounter_++)); }
    // `key` set apart for the view chain being built at this place (a control's label is built at the
    // control's place, as a chain of its own).
    std::string levelled(std::string key) const { return level_ ? key + "." + std::to_string(level_) : key; }
    // The raw slot behind `keep` (emptied when it held another type).
    std::shared_ptr<void>& slot(const std::string& key, std::type_index type);
    Date now() const;

    struct Scope {
        BuildContext* previous;
        explicit Scope(BuildContext* c);
        ~Scope();
    };

private:
    friend NodePtr buildComposite(BuildContext&, const View::Impl&, const std::function<View()>&);
    friend class View;
    friend class Host;
    int stateCounter_ = 0;
    int level_ = 0;
    // The view whose implementation is building, as the view holds it: a view kept by the host is kept
    // so, without each implementation knowing its own owner.
    const std::shared_ptr<const View::Impl>* building_ = nullptr;
};

class Invalidator {
public:
    // `scope` is the build path of the view whose state changed (empty: the whole tree).
    void invalidate(const std::string& scope = {});
    // Only layout is due (a scroll moved): nothing is built again.
    void invalidateLayout();
    bool dirty = false;
    bool everything = false;
    std::set<std::string> scopes;  // views to build again
    // Animations of the changes since the last render, by the scope they changed.
    std::map<std::string, Animation> pendingAnimations;
    std::function<void()> onInvalidate;
};

template <class T>
class State {
public:
    struct Box {
        T value;
        std::weak_ptr<Invalidator> owner;
        std::string path;  // where the owning view sits in its tree
    };
    State() = default;
    explicit State(std::shared_ptr<Box> box) : box_(std::move(box)) {}

    const T& get() const { return box_->value; }
    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }
    void set(T v) const {
        box_->value = std::move(v);
        if (auto o = box_->owner.lock()) o->invalidate(box_->path);
    }
    // Stores without re-rendering (for values the view keeps but does not draw).
    void setQuietly(T v) const { box_->value = std::move(v); }
    Binding<T> binding() const {
        auto b = box_;
        return {[b] { return b->value; },
                [b](T v) {
                    b->value = std::move(v);
                    if (auto o = b->owner.lock()) o->invalidate(b->path);
                }};
    }

private:
    std::shared_ptr<Box> box_;
};

std::weak_ptr<Invalidator> currentInvalidator();

// View-local state, kept while the view keeps its identity; call it in `body()` in a fixed order (a
// slot whose type changed starts again from `initial`).
template <class T>
State<T> useState(T initial) {
    BuildContext* c = BuildContext::current();
    using Box = typename State<T>::Box;
    return State<T>(c->keep<Box>(c->nextStateKey(), [&] {
        auto box = std::make_shared<Box>();
        box->value = std::move(initial);
        box->owner = currentInvalidator();
        box->path = c->path;
        return box;
    }));
}

// The environment of the view being built.
const Environment& environment();

// ---- Primitive views ----

View Text(std::string verbatim);
View Text(std::vector<TextRun> runs);
// Styled pieces for concatenated texts.
TextRun Run(std::string text, std::optional<FontWeight> weight = std::nullopt, std::optional<Color> color = std::nullopt);

struct ImageOptions {
    bool resizable = false;
    bool fill = false;  // scale to fill instead of fit
    bool highQuality = true;
};
View SystemImage(std::string symbolName);
View ImageView(Image image, ImageOptions options = {});

View HStack(VerticalAlignment alignment, std::optional<double> spacing, std::vector<View> children);
View HStack(std::vector<View> children);
View VStack(HorizontalAlignment alignment, std::optional<double> spacing, std::vector<View> children);
View VStack(std::vector<View> children);
View ZStack(Alignment alignment, std::vector<View> children);
View ZStack(std::vector<View> children);
View Group(std::vector<View> children);
View Spacer(std::optional<double> minLength = std::nullopt);
View Divider();
View EmptyView();

template <class Item, class IdFn, class ViewFn>
View ForEach(const std::vector<Item>& items, IdFn id, ViewFn make) {
    std::vector<View> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(View(make(item)).id(std::string(id(item))));
    return Group(std::move(out));
}

struct ScrollProxy {
    std::weak_ptr<Invalidator> owner;
    Host* host = nullptr;
    // Inside `withAnimation` the scroll view moves there with that animation.
    void scrollTo(const std::string& id, UnitPoint anchor = UnitPoint::top()) const;
};
// Builds only the rows a scroll view around it shows (all rows outside a scroll view).
View LazyVStack(HorizontalAlignment alignment, std::optional<double> spacing, std::vector<View> children);
// Rows a lazy stack makes only when it shows them, so a list of a million costs what its screen does:
// `count` rows, row `i` made by `row(i)` and known by `id(i)` (distinct ids; the characters stay valid
// while `id` lives, e.g. held by what it captures).
struct LazyRows {
    size_t count = 0;
    std::function<std::string_view(size_t)> id;
    std::function<View(size_t)> row;
};
View LazyVStack(HorizontalAlignment alignment, std::optional<double> spacing, LazyRows rows);
View ScrollView(Axis axis, bool showsIndicators, View content);
View ScrollView(View content);
View ScrollViewReader(std::function<View(const ScrollProxy&)> content);

View TimelineView(TimelineSchedule schedule, std::function<View(Date)> content);

// `v` built only when it differs (by `==`) from the value built at its place last time, or when its own
// state or a published value its body read changed. Otherwise what it built last time stays as it was:
// its body does not run and nothing below it is laid out again (it only moves along). The environment
// it is built in must be equal too.
template <ViewBody T>
    requires std::equality_comparable<T>
View EquatableView(T v);

// Size-dependent content: `content` gets the size granted at layout time.
View GeometryReader(std::function<View(Size)> content);

// Custom layouts (measure the subviews, then place them).
class LayoutSubview {
public:
    explicit LayoutSubview(Node* n) : node_(n) {}
    Size sizeThatFits(Proposal p) const;
    void place(Point at, Proposal p) const;
    double priority() const;

private:
    Node* node_;
};

class Layout {
public:
    virtual ~Layout() = default;
    virtual Size sizeThatFits(Proposal proposal, std::vector<LayoutSubview>& subviews) const = 0;
    virtual void placeSubviews(Rect bounds, Proposal proposal, std::vector<LayoutSubview>& subviews) const = 0;
};

View CustomLayout(std::shared_ptr<const Layout> layout, std::vector<View> children, std::string name = "Layout");

// ---- Template definitions ----

template <ViewBody T>
struct View::Composite : View::Impl {
    T value;
    explicit Composite(T v) : value(std::move(v)) {}
    NodePtr build(BuildContext& ctx) const override;
};

NodePtr buildComposite(BuildContext& ctx, const View::Impl& self, const std::function<View()>& body);

template <ViewBody T>
NodePtr View::Composite<T>::build(BuildContext& ctx) const {
    return buildComposite(ctx, *this, [this] { return View(value.body()); });
}

template <ViewBody T>
View::View(T v) : View(std::make_shared<Composite<T>>(std::move(v)), StaticTag{typeid(T).name()}) {}

// Builds `body` unless the host still holds what an equal view (`sameAs` the last one) built here.
NodePtr buildEquatable(BuildContext& ctx, const View::Impl& self, const std::function<bool(const View::Impl& last)>& sameAs,
                       const std::function<View()>& body);

namespace detail {
template <ViewBody T>
struct EquatableImpl : View::Impl {
    T value;
    explicit EquatableImpl(T v) : value(std::move(v)) {}
    NodePtr build(BuildContext& ctx) const override {
        return buildEquatable(
            ctx, *this,
            [this](const View::Impl& last) {
                return typeid(last) == typeid(*this) && static_cast<const EquatableImpl&>(last).value == value;
            },
            [this] { return View(value.body()); });
    }
};
}  // namespace detail

// The tag is the plain view's, so a view keeps its place (and state) when it becomes equatable.
template <ViewBody T>
    requires std::equality_comparable<T>
View EquatableView(T v) {
    return View(std::make_shared<detail::EquatableImpl<T>>(std::move(v)), View::StaticTag{typeid(T).name()});
}

template <class T>
View View::animation(Animation a, T value) const {
    return animationImpl(a, [value](BuildContext& c, const std::string& key) {
        bool fresh = false;
        auto prev = c.keep<T>(key, [&] { return std::make_shared<T>(value); }, &fresh);
        if (fresh || *prev == value) return false;
        *prev = value;
        return true;
    });
}

template <class T>
View View::onChange(T value, std::function<void(const T&, const T&)> action) const {
    return onChangeImpl([value, action](BuildContext& c, const std::string& key) -> std::function<void()> {
        bool fresh = false;
        auto prev = c.keep<T>(key, [&] { return std::make_shared<T>(value); }, &fresh);
        if (fresh || *prev == value) return {};
        T old = *prev;
        *prev = value;
        return [action, old, value] { action(old, value); };
    });
}

}  // namespace ondrel::platform::ui
