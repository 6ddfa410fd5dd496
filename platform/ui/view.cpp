#include "platform/ui/view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "platform/ui/host.h"
#include "platform/ui/node.h"
#include "platform/ui/symbols.h"

namespace ondrel::platform::ui {

namespace {
thread_local BuildContext* gCurrent = nullptr;
// The animation of the `withAnimation` block running now.
thread_local std::optional<Animation> gTransaction;

// The builder is held as it is, not in a std::function: a window's views make thousands of these.
template <class F>
struct FnImpl final : View::Impl {
    F fn;
    explicit FnImpl(F f) : fn(std::move(f)) {}
    NodePtr build(BuildContext& ctx) const override { return fn(ctx); }
};

// `tag` is static (a literal) or another view's.
template <class F>
View make(std::string_view tag, F fn) {
    return View(std::make_shared<FnImpl<F>>(std::move(fn)), View::StaticTag{tag});
}

// Tags made at run time, kept for the life of the process: there are a few of them (layouts' names).
struct TagHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
std::string_view internTag(std::string_view tag) {
    static std::mutex lock;
    static auto* tags = new std::unordered_set<std::string, TagHash, std::equal_to<>>();
    std::lock_guard<std::mutex> hold(lock);
    auto it = tags->find(tag);
    if (it == tags->end()) it = tags->emplace(tag).first;
    return *it;
}

template <class N>
std::shared_ptr<N> adopt(std::shared_ptr<N> n, NodePtr child) {
    if (child) {
        child->parent = n.get();
        n->children.push_back(std::move(child));
    }
    n->disabled = !BuildContext::current() || !BuildContext::current()->env.isEnabled;
    return n;
}

std::shared_ptr<EffectNode> effect(BuildContext& c, const View& inner) {
    auto n = makeNode<EffectNode>();
    auto child = inner.build(c);
    n->priority = child ? child->priority : 0;
    n->disabled = !c.env.isEnabled;
    if (child) {
        child->parent = n.get();
        n->children.push_back(std::move(child));
    }
    return n;
}
}  // namespace

// ---- Shapes ----

Path Shape::pathFor(Rect r) const {
    switch (kind) {
        case ShapeKind::rectangle: return Path::rect(r);
        case ShapeKind::roundedRectangle: return Path::roundedRect(r, cornerRadius, continuous);
        case ShapeKind::capsule:
            return continuous ? Path::roundedRect(r, std::min(r.width, r.height) / 2, true) : Path::capsule(r);
        case ShapeKind::circle: {
            double d = std::min(r.width, r.height);
            return Path::ellipse({r.midX() - d / 2, r.midY() - d / 2, d, d});
        }
        case ShapeKind::ellipse: return Path::ellipse(r);
        case ShapeKind::path: return pathIn ? pathIn(r) : Path{};
    }
    return {};
}

std::string Shape::name() const {
    switch (kind) {
        case ShapeKind::rectangle: return "Rectangle";
        case ShapeKind::roundedRectangle: {
            std::ostringstream s;
            s << "RoundedRectangle(" << cornerRadius << (continuous ? ", continuous)" : ")");
            return s.str();
        }
        case ShapeKind::capsule: return continuous ? "Capsule(continuous)" : "Capsule";
        case ShapeKind::circle: return "Circle";
        case ShapeKind::ellipse: return "Ellipse";
        case ShapeKind::path: return "Path";
    }
    return "Shape";
}

Shape Rectangle() { return {}; }
Shape RoundedRectangle(double r, bool continuous) {
    Shape s;
    s.kind = ShapeKind::roundedRectangle;
    s.cornerRadius = r;
    s.continuous = continuous;
    return s;
}
Shape Capsule(bool continuous) {
    Shape s;
    s.kind = ShapeKind::capsule;
    s.continuous = continuous;
    return s;
}
Shape Circle() { Shape s; s.kind = ShapeKind::circle; return s; }
Shape Ellipse() { Shape s; s.kind = ShapeKind::ellipse; return s; }
Shape PathShape(std::function<Path(Rect)> path) {
    Shape s;
    s.kind = ShapeKind::path;
    s.pathIn = std::move(path);
    return s;
}

static View shapeView(Shape shape, ShapeNode::Paint paint, bool useForeground) {
    return make("Shape", [shape, paint, useForeground](BuildContext& c) {
        auto n = makeNode<ShapeNode>();
        n->shape = shape;
        ShapeNode::Paint p = paint;
        if (useForeground) p.fill = Fill(c.env.resolvedForeground());
        n->paints.push_back(p);
        n->disabled = !c.env.isEnabled;
        return n;
    });
}

View Shape::fill(Fill f) const { return shapeView(*this, {false, false, std::move(f), {}}, false); }
View Shape::stroke(Color c, double width) const { return stroke(std::move(c), StrokeStyle{width}); }
View Shape::stroke(Color c, StrokeStyle style) const { return shapeView(*this, {true, false, Fill(std::move(c)), style}, false); }
View Shape::strokeBorder(Color c, double width) const { return strokeBorder(std::move(c), StrokeStyle{width}); }
View Shape::strokeBorder(Color c, StrokeStyle style) const {
    return shapeView(*this, {true, true, Fill(std::move(c)), style}, false);
}

std::string Animation::describe() const {
    std::ostringstream s;
    switch (curve) {
        case Curve::linear: s << "linear(" << duration << ")"; break;
        case Curve::easeIn: s << "easeIn(" << duration << ")"; break;
        case Curve::easeOut: s << "easeOut(" << duration << ")"; break;
        case Curve::easeInOut: s << "easeInOut(" << duration << ")"; break;
        case Curve::spring: s << "spring(" << response << ", " << dampingFraction << ")"; break;
    }
    if (delay > 0) s << " delay " << delay;
    if (repeatForever) s << (autoreverses ? " repeatForever" : " repeatForever noReverse");
    if (ambient) s << " ambient";
    return s.str();
}

// ---- View ----

View::View() = default;
View::View(std::shared_ptr<const Impl> impl, std::string_view tag) : impl_(std::move(impl)), tag_(internTag(tag)) {}
View::View(const Color& color) : View(Rectangle().fill(color)) {}
View::View(Shape s) : View(shapeView(std::move(s), {}, true)) {}

NodePtr View::build(BuildContext& ctx) const {
    if (!impl_) return makeNode<EmptyNode>();
    const auto* outer = std::exchange(ctx.building_, &impl_);
    // What this view builds at its own place without a path of its own is another view chain.
    if (!modifier_) ++ctx.level_;
    NodePtr n = impl_->build(ctx);
    if (!modifier_) --ctx.level_;
    ctx.building_ = outer;
    return n;
}

template <class F>
View View::modifiedBy(F fn) const {
    View out = make(tag_, [inner = *this, fn = std::move(fn)](BuildContext& c) -> NodePtr { return fn(c, inner); });
    out.id_ = id_;
    out.keys_ = keys_;
    out.modifier_ = true;
    return out;
}

View View::modified(std::function<NodePtr(BuildContext&, const View&)> fn) const { return modifiedBy(std::move(fn)); }

template <class F>
View View::keyedBy(const char* kind, F fn) const {
    int ordinal = 0;
    for (const KeyLink* k = keys_.get(); k; k = k->next.get())
        if (std::strcmp(k->kind, kind) == 0) {
            ordinal = k->ordinal + 1;
            break;
        }
    std::string key = std::string(kind) + std::to_string(ordinal);
    View out = modifiedBy([fn = std::move(fn), key = std::move(key)](BuildContext& c, const View& v) -> NodePtr { return fn(c, v, c.levelled(key)); });
    out.keys_ = std::make_shared<const KeyLink>(KeyLink{kind, ordinal, keys_});
    return out;
}

View View::keyedModifier(const char* kind, std::function<NodePtr(BuildContext&, const View&, const std::string&)> fn) const {
    return keyedBy(kind, std::move(fn));
}

template <class F>
View View::environmentBy(F fn) const {
    return modifiedBy([fn = std::move(fn)](BuildContext& c, const View& v) -> NodePtr {
        Environment saved = c.env;
        fn(c.env);
        NodePtr n = v.build(c);
        c.env = std::move(saved);
        return n;
    });
}

View View::transformEnvironment(std::function<void(Environment&)> fn) const { return environmentBy(std::move(fn)); }

template <class M, class F>
View View::environmentMemberBy(M Environment::*member, F fn) const {
    return modifiedBy([member, fn = std::move(fn)](BuildContext& c, const View& v) -> NodePtr {
        M saved = c.env.*member;
        fn(c.env);
        NodePtr n = v.build(c);
        c.env.*member = std::move(saved);
        return n;
    });
}

template <class F>
View View::attributeBy(const char* kind, F set) const {
    return keyedBy(kind, [set = std::move(set)](BuildContext& c, const View& v, const std::string& key) -> NodePtr {
        auto n = effect(c, v);
        n->animKey.reserve(c.path.size() + 1 + key.size());
        n->animKey.append(c.path).append(1, '~').append(key);
        set(*n);
        return n;
    });
}

View View::customEnvironment(std::function<void(Environment&)> fn) const { return environmentMemberBy(&Environment::custom, std::move(fn)); }

View View::font(Font f) const { return environmentMemberBy(&Environment::font, [f](Environment& e) { e.font = f; }); }
View View::fontWeight(FontWeight w) const {
    return environmentMemberBy(&Environment::font, [w](Environment& e) { e.font = e.resolvedFont().withWeight(w); });
}
View View::monospacedDigit() const {
    return environmentMemberBy(&Environment::font, [](Environment& e) { e.font = e.resolvedFont().monospacedDigit(); });
}
View View::foregroundColor(Color col) const {
    return environmentMemberBy(&Environment::foreground, [col](Environment& e) { e.foreground = col; });
}
View View::tint(Color col) const {
    return environmentMemberBy(&Environment::tint, [col](Environment& e) { e.tint = col; });
}
View View::controlSize(ControlSize s) const {
    return environmentMemberBy(&Environment::controlSize, [s](Environment& e) { e.controlSize = s; });
}
View View::tracking(double points) const {
    return environmentMemberBy(&Environment::letterSpacing, [points](Environment& e) { e.letterSpacing = points; });
}
View View::fontDesign(FontDesign d) const {
    return environmentMemberBy(&Environment::font, [d](Environment& e) {
        Font f = e.resolvedFont();
        f.design = d;
        f.monospaced = d == FontDesign::monospaced;
        e.font = f;
    });
}
View View::textSelection(bool enabled) const {
    return environmentMemberBy(&Environment::textSelectable, [enabled](Environment& e) { e.textSelectable = enabled; });
}
View View::lineSpacing(double s) const {
    return environmentMemberBy(&Environment::lineSpacing, [s](Environment& e) { e.lineSpacing = s; });
}
View View::minimumScaleFactor(double factor) const {
    return environmentMemberBy(&Environment::minimumScaleFactor,
                               [factor](Environment& e) { e.minimumScaleFactor = std::clamp(factor, 0.01, 1.0); });
}

View View::lineLimit(std::optional<int> n) const {
    return environmentMemberBy(&Environment::lineLimit, [n](Environment& e) { e.lineLimit = n; });
}
View View::truncationMode(Truncation t) const {
    return environmentMemberBy(&Environment::truncation, [t](Environment& e) { e.truncation = t; });
}
View View::multilineTextAlignment(TextAlignment a) const {
    return environmentMemberBy(&Environment::multilineAlignment, [a](Environment& e) { e.multilineAlignment = a; });
}
View View::underline(bool on, std::optional<Color> color) const {
    return environmentBy([on, color](Environment& e) {
        e.underline = on;
        e.underlineColor = color;
    });
}

View View::padding(double all) const { return padding(EdgeInsets{all, all, all, all}); }
View View::padding(Edges edges, double a) const {
    return padding(EdgeInsets{has(edges, Edges::top) ? a : 0, has(edges, Edges::leading) ? a : 0,
                              has(edges, Edges::bottom) ? a : 0, has(edges, Edges::trailing) ? a : 0});
}
View View::padding(EdgeInsets in) const {
    return modifiedBy([in](BuildContext& c, const View& v) -> NodePtr {
        auto child = v.build(c);
        double prio = child->priority;
        auto n = adopt(makeNode<PaddingNode>(in), child);
        n->priority = prio;
        return n;
    });
}

View View::frame(std::optional<double> w, std::optional<double> h, Alignment a) const {
    return modifiedBy([w, h, a](BuildContext& c, const View& v) -> NodePtr {
        auto child = v.build(c);
        double prio = child->priority;
        auto n = adopt(makeNode<FrameNode>(), child);
        n->width = w;
        n->height = h;
        n->alignment = a;
        n->priority = prio;
        return n;
    });
}

View View::frame(FlexFrame f) const {
    return modifiedBy([f](BuildContext& c, const View& v) -> NodePtr {
        auto child = v.build(c);
        double prio = child->priority;
        auto n = adopt(makeNode<FrameNode>(), child);
        n->flexible = true;
        n->flex = f;
        n->priority = prio;
        return n;
    });
}

View View::fixedSize(bool h, bool vert) const {
    return modifiedBy([h, vert](BuildContext& c, const View& v) -> NodePtr {
        auto child = v.build(c);
        double prio = child->priority;
        auto n = adopt(makeNode<FixedSizeNode>(h, vert), child);
        n->priority = prio;
        return n;
    });
}

View View::layoutPriority(double p) const {
    return modifiedBy([p](BuildContext& c, const View& v) -> NodePtr {
        auto n = effect(c, v);
        n->priority = p;
        return n;
    });
}

View View::offset(double x, double y) const {
    return attributeBy("offset", [x, y](Node& n) { n.attrs.edit().offset = {x, y}; });
}

View View::background(View bg, Alignment a) const {
    return modifiedBy([bg, a](BuildContext& c, const View& v) -> NodePtr {
        auto n = makeNode<DecorationNode>(false, a);
        n->children.reserve(2);
        auto main = v.build(c);
        n->priority = main->priority;
        main->parent = n.get();
        n->children.push_back(main);
        const size_t saved = c.path.size();
        c.path += "/bg";
        auto b = bg.build(c);
        c.path.resize(saved);
        b->parent = n.get();
        n->children.push_back(b);
        return n;
    });
}

View View::background(Shape shape, Fill fill) const { return background(shape.fill(std::move(fill))); }

View View::overlay(View ov, Alignment a) const {
    return modifiedBy([ov, a](BuildContext& c, const View& v) -> NodePtr {
        auto n = makeNode<DecorationNode>(true, a);
        n->children.reserve(2);
        auto main = v.build(c);
        n->priority = main->priority;
        main->parent = n.get();
        n->children.push_back(main);
        const size_t saved = c.path.size();
        c.path += "/ov";
        auto o = ov.build(c);
        c.path.resize(saved);
        o->parent = n.get();
        n->children.push_back(o);
        return n;
    });
}

View View::clipShape(Shape s) const { return attributeBy("clipShape", [s](Node& n) { n.attrs.edit().clip = s; }); }
View View::mask(View m) const {
    return modifiedBy([m](BuildContext& c, const View& v) -> NodePtr {
        auto n = effect(c, v);
        const size_t saved = c.path.size();
        c.path += "/mask";
        n->attrs.edit().mask = m.build(c);
        c.path.resize(saved);
        return n;
    });
}
View View::shadow(Color col, double r, double x, double y) const {
    return attributeBy("shadow", [col, r, x, y](Node& n) { n.attrs.edit().shadow = Attributes::ShadowSpec{col, r, x, y}; });
}
View View::opacity(double o) const { return attributeBy("opacity", [o](Node& n) { n.attrs.edit().opacity = o; }); }
View View::rotationEffect(double deg, UnitPoint anchor) const {
    return attributeBy("rotationEffect", [deg, anchor](Node& n) {
        n.attrs.edit().rotationDegrees = deg;
        n.attrs.edit().anchor = anchor;
    });
}
View View::scaleEffect(double sx, double sy, UnitPoint anchor) const {
    return attributeBy("scaleEffect", [sx, sy, anchor](Node& n) {
        n.attrs.edit().scaleX = sx;
        n.attrs.edit().scaleY = sy;
        n.attrs.edit().anchor = anchor;
    });
}
View View::hidden(bool h) const { return attributeBy("hidden", [h](Node& n) { n.attrs.edit().hidden = h; }); }

View View::contentShape(Shape s) const { return attributeBy("contentShape", [s](Node& n) { n.attrs.edit().contentShape = s; }); }
View View::allowsHitTesting(bool on) const { return attributeBy("allowsHitTesting", [on](Node& n) { n.attrs.edit().hitTesting = on; }); }
View View::disabled(bool d) const {
    return environmentMemberBy(&Environment::isEnabled, [d](Environment& e) { e.isEnabled = e.isEnabled && !d; });
}
View View::onTapGesture(std::function<void()> action, int count) const {
    return attributeBy("onTapGesture", [action, count](Node& n) {
        n.attrs.edit().onTap = action;
        n.attrs.edit().tapCount = count;
    });
}
View View::onHover(std::function<void(bool)> action) const {
    return attributeBy("onHover", [action](Node& n) { n.attrs.edit().onHover = action; });
}
View View::onDrag(std::function<void(const DragValue&)> changed, std::function<void(const DragValue&)> ended) const {
    return attributeBy("onDrag", [changed, ended](Node& n) {
        n.attrs.edit().onDragChanged = changed;
        n.attrs.edit().onDragEnded = ended;
    });
}
View View::pointerStyle(PointerStyle p) const { return attributeBy("pointerStyle", [p](Node& n) { n.attrs.edit().pointer = p; }); }
View View::help(std::string t) const { return attributeBy("help", [t](Node& n) { n.attrs.edit().tooltip = t; }); }
View View::contextMenu(std::vector<MenuItem> items, std::function<void()> onClose) const {
    return attributeBy("contextMenu", [items, onClose](Node& n) {
        n.attrs.edit().contextMenu = items;
        n.attrs.edit().onContextMenuClose = onClose;
    });
}
View View::onPressingChanged(std::function<void(bool)> action) const {
    return attributeBy("onPressingChanged", [action](Node& n) { n.attrs.edit().onPressing = action; });
}
View View::onScrollPhaseChange(std::function<void(ScrollPhase, ScrollPhase)> action) const {
    return attributeBy("onScrollPhaseChange", [action](Node& n) { n.attrs.edit().onScrollPhase = action; });
}
View View::dropDestination(std::function<bool(const std::vector<std::string>&, Point)> action,
                           std::optional<Binding<bool>> isTargeted) const {
    return attributeBy("dropDestination", [action, isTargeted](Node& n) {
        n.attrs.edit().onDrop = action;
        n.attrs.edit().dropTargeted = isTargeted;
    });
}
View View::onSubmit(std::function<void()> a) const { return attributeBy("onSubmit", [a](Node& n) { n.attrs.edit().onSubmit = a; }); }
View View::onExitCommand(std::function<void()> a) const {
    return attributeBy("onExitCommand", [a](Node& n) { n.attrs.edit().onExitCommand = a; });
}
View View::focused(Binding<bool> f) const { return attributeBy("focused", [f](Node& n) { n.attrs.edit().focusBinding = f; }); }
View View::keyboardShortcut(std::string key, KeyModifiers mods) const {
    return attributeBy("keyboardShortcut", [key, mods](Node& n) {
        n.attrs.edit().keyEquivalent = key;
        n.attrs.edit().keyModifiers = mods;
    });
}

View View::accessibilityLabel(std::string l) const {
    return attributeBy("accessibilityLabel", [l](Node& n) { n.attrs.edit().accessibilityLabel = l; });
}
View View::accessibilityHidden(bool h) const { return attributeBy("accessibilityHidden", [h](Node& n) { n.attrs.edit().accessibilityHidden = h; }); }
View View::accessibilityAddTraits(Trait t) const { return attributeBy("accessibilityAddTraits", [t](Node& n) { n.attrs.edit().traits.push_back(t); }); }
View View::accessibilityIdentifier(std::string id) const {
    return attributeBy("accessibilityIdentifier", [id](Node& n) { n.attrs.edit().accessibilityIdentifier = id; });
}
View View::accessibilityElement(AccessibilityChildren children) const {
    return attributeBy("accessibilityElement", [children](Node& n) { n.attrs.edit().accessibilityChildren = children; });
}
View View::accessibilityValue(std::string value) const {
    return attributeBy("accessibilityValue", [value](Node& n) { n.attrs.edit().accessibilityValue = value; });
}

View View::id(std::string identity) const {
    View out = modifiedBy([identity](BuildContext& c, const View& v) -> NodePtr {
        // Containers already put the id in the path; elsewhere it starts a path segment of its own.
        const std::string& p = c.path;
        const size_t seg = identity.size() + 2;
        bool inPath = p.size() >= seg && p.compare(p.size() - identity.size(), identity.size(), identity) == 0 &&
                      p.compare(p.size() - seg, 2, "/#") == 0;
        const size_t saved = c.path.size();
        if (!inPath) {
            c.path += "/#";
            c.path += identity;
        }
        const size_t mine = c.path.size();
        NodePtr n = v.build(c);
        if (n && n->identity.empty()) n->identity.assign(c.path, 0, mine);
        c.path.resize(saved);
        return n;
    });
    out.id_ = std::move(identity);
    return out;
}

View View::onAppear(std::function<void()> action) const {
    return keyedBy("appear", [action](BuildContext& c, const View& v, const std::string& key) -> NodePtr {
        auto n = effect(c, v);
        if (c.host) c.host->registerAppear(c.path + "@" + key, action, {});
        return n;
    });
}

View View::onDisappear(std::function<void()> action) const {
    return keyedBy("disappear", [action](BuildContext& c, const View& v, const std::string& key) -> NodePtr {
        auto n = effect(c, v);
        if (c.host) c.host->registerAppear(c.path + "@" + key, {}, action);
        return n;
    });
}

View View::onChangeImpl(std::function<std::function<void()>(BuildContext&, const std::string&)> check) const {
    return keyedBy("onChange", [check](BuildContext& c, const View& v, const std::string& key) -> NodePtr {
        auto fire = check(c, key);
        if (fire && c.host) c.host->afterBuild(std::move(fire));
        return v.build(c);
    });
}

View View::onFrameChange(std::string space, std::function<void(Rect)> action) const {
    return attributeBy("onFrameChange", [space, action](Node& n) { n.attrs.edit().frameWatches.push_back({space, action}); });
}
View View::coordinateSpace(std::string name) const {
    return attributeBy("coordinateSpace", [name](Node& n) { n.attrs.edit().coordinateSpace = name; });
}
View View::onScrollGeometryChange(std::function<void(const ScrollGeometry&, const ScrollGeometry&)> action) const {
    return attributeBy("onScrollGeometryChange", [action](Node& n) { n.attrs.edit().onScrollGeometry = action; });
}

View View::animationImpl(Animation a, std::function<bool(BuildContext&, const std::string&)> changed) const {
    return keyedBy("animation", [a, changed](BuildContext& c, const View& v, const std::string& key) -> NodePtr {
        bool triggered = changed ? changed(c, key) : true;
        if (triggered && c.host) c.host->noteImplicitAnimation();
        auto n = effect(c, v);
        n->attrs.edit().animation = a;
        n->attrs.edit().animationTriggered = triggered;
        return n;
    });
}
View View::transition(Transition t) const { return attributeBy("transition", [t](Node& n) { n.attrs.edit().transition = t; }); }

View View::popover(Binding<bool> isPresented, std::function<View()> content, Edge arrowEdge) const {
    return attributeBy("popover", [isPresented, content, arrowEdge](Node& n) {
        n.attrs.edit().presentation = Attributes::Presentation{false, isPresented, content, arrowEdge};
    });
}
View View::sheet(Binding<bool> isPresented, std::function<View()> content) const {
    return attributeBy("sheet", [isPresented, content](Node& n) {
        n.attrs.edit().presentation = Attributes::Presentation{true, isPresented, content};
    });
}

View View::preference(std::string key, double value) const {
    return attributeBy("preference", [key, value](Node& n) { n.attrs.edit().preferences.emplace_back(key, value); });
}
View View::onPreferenceChange(std::string key, std::function<void(double)> action) const {
    return attributeBy("onPreferenceChange", [key, action](Node& n) { n.attrs.edit().preferenceActions.emplace_back(key, action); });
}

// ---- Build context ----

BuildContext* BuildContext::current() { return gCurrent; }

NodePool* NodePool::current() { return gCurrent && gCurrent->host ? gCurrent->host->nodePool() : nullptr; }

BuildContext::Scope::Scope(BuildContext* c) : previous(gCurrent) { gCurrent = c; }
BuildContext::Scope::~Scope() { gCurrent = previous; }

NodePtr BuildContext::child(const View& v, size_t index) {
    // What is built below puts the path back as it found it: cutting it back to its length restores it.
    const size_t saved = path.size();
    int savedLevel = std::exchange(level_, 0);
    if (v.explicitId()) {
        path += "/#";
        path += *v.explicitId();
    } else {
        char digits[24];
        path += '/';
        path.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, index).ptr - digits));
        path += ':';
        path += v.tag();
    }
    NodePtr n = v.build(*this);
    if (n && n->identity.empty()) n->identity = path;
    path.resize(saved);
    level_ = savedLevel;
    return n;
}

void BuildContext::children(const std::vector<View>& views, NodeList& out) {
    out.clear();
    out.reserve(size_t(std::count_if(views.begin(), views.end(), [](const View& v) { return !v.isEmpty(); })));
    for (size_t i = 0; i < views.size(); ++i) {
        if (views[i].isEmpty()) continue;
        NodePtr n = child(views[i], i);
        if (!n || n->isEmpty()) continue;
        if (n->isGroup()) {
            for (auto& g : n->children)
                if (!g->isEmpty()) out.push_back(g);
        } else {
            out.push_back(std::move(n));
        }
    }
}

std::shared_ptr<void>& BuildContext::slot(const std::string& key, std::type_index type) {
    static thread_local std::shared_ptr<void> scratch;
    if (!host) {
        scratch.reset();
        return scratch;
    }
    return host->slot(path + "|" + key, type);
}

Date BuildContext::now() const { return host ? host->now() : Date{}; }

std::weak_ptr<Invalidator> currentInvalidator() {
    BuildContext* c = BuildContext::current();
    return c && c->host ? c->host->invalidator() : std::weak_ptr<Invalidator>{};
}

void Invalidator::invalidate(const std::string& scope) {
    if (gTransaction) pendingAnimations[scope] = *gTransaction;
    if (scope.empty()) everything = true;
    else scopes.insert(scope);
    invalidateLayout();
}

void Invalidator::invalidateLayout() {
    bool was = dirty;
    dirty = true;
    if (!was && onInvalidate) onInvalidate();
}

const Environment& environment() {
    static const Environment empty;
    BuildContext* c = BuildContext::current();
    return c ? c->env : empty;
}

NodePtr buildComposite(BuildContext& ctx, const View::Impl& self, const std::function<View()>& body) {
    BuildContext::Scope scope(&ctx);
    // The view is built again on its own when its state or a published value its body read changes.
    Host::UnitScope unit(ctx, self);
    // The body's state slots are counted from its first `useState`.
    int savedCounter = std::exchange(ctx.stateCounter_, 0);
    View v = body();
    ctx.stateCounter_ = savedCounter;
    // The body's content sits one level below the view that owns the state.
    const size_t saved = ctx.path.size();
    int savedLevel = std::exchange(ctx.level_, 0);
    ctx.path += "/b";
    NodePtr n = v.build(ctx);
    ctx.path.resize(saved);
    ctx.level_ = savedLevel;
    unit.built(n);
    return n;
}

NodePtr buildEquatable(BuildContext& ctx, const View::Impl& self, const std::function<bool(const View::Impl&)>& sameAs,
                       const std::function<View()>& body) {
    if (ctx.host)
        if (NodePtr kept = ctx.host->keepUnchanged(ctx, self, sameAs)) return kept;
    return buildComposite(ctx, self, body);
}

// ---- Primitives ----

TextRun Run(std::string text, std::optional<FontWeight> weight, std::optional<Color> color) {
    TextRun r;
    r.text = std::move(text);
    r.weight = weight;
    r.color = std::move(color);
    return r;
}

namespace {
// A text node with `runs` in the style the environment gives.
NodePtr textNode(BuildContext& c, std::vector<TextRun> runs) {
    auto n = makeNode<TextNode>();
    n->runs = std::move(runs);
    n->style.font = c.env.resolvedFont();
    n->style.lineSpacing = c.env.lineSpacing;
    n->style.lineLimit = c.env.lineLimit;
    n->style.truncation = c.env.truncation;
    n->style.alignment = c.env.multilineAlignment;
    n->style.underline = c.env.underline;
    n->style.letterSpacing = c.env.letterSpacing;
    n->style.minimumScaleFactor = c.env.minimumScaleFactor;
    if (c.env.textSelectable && c.host) {
        n->selectionKey = c.path + "|text";
        n->selection = c.host->textSelectionOf(n->selectionKey);
    }
    n->color = c.env.resolvedForeground();
    n->disabled = !c.env.isEnabled;
    return n;
}
}  // namespace

// The view holds the string alone, not a list of one run: a window's texts are made anew at each build.
View Text(std::string verbatim) {
    return make("Text", [text = std::move(verbatim)](BuildContext& c) {
        std::vector<TextRun> runs(1);
        runs.front().text = text;
        return textNode(c, std::move(runs));
    });
}

View Text(std::vector<TextRun> runs) {
    return make("Text", [runs = std::move(runs)](BuildContext& c) { return textNode(c, runs); });
}

View SystemImage(std::string name) {
    return make("Image", [name](BuildContext& c) {
        auto n = makeNode<ImageNode>();
        n->symbol = name;
        n->glyph = symbols::glyph(name);
        n->font = c.env.resolvedFont();
        n->color = c.env.resolvedForeground();
        return n;
    });
}

View ImageView(Image image, ImageOptions options) {
    return make("Image", [image, options](BuildContext& c) {
        auto n = makeNode<ImageNode>();
        n->image = image;
        n->options = options;
        n->font = c.env.resolvedFont();
        n->color = c.env.resolvedForeground();
        return n;
    });
}

static View stack(StackNode::Axis3 axis, HorizontalAlignment h, VerticalAlignment v, std::optional<double> spacing,
                  std::vector<View> children) {
    const char* tag = axis == StackNode::Axis3::horizontal ? "HStack" : axis == StackNode::Axis3::vertical ? "VStack" : "ZStack";
    return make(tag, [axis, h, v, spacing, children = std::move(children)](BuildContext& c) {
        auto n = makeNode<StackNode>(axis);
        n->hAlign = h;
        n->vAlign = v;
        n->spacing = spacing;
        n->disabled = !c.env.isEnabled;
        c.children(children, n->children);
        for (auto& ch : n->children) {
            ch->parent = n.get();
            if (axis == StackNode::Axis3::depth) continue;
            Axis along = axis == StackNode::Axis3::horizontal ? Axis::horizontal : Axis::vertical;
            if (auto* s = nodeAs<SpacerNode>(ch.get())) s->axis = along;
            if (auto* d = nodeAs<DividerNode>(ch.get()))
                d->axis = along == Axis::horizontal ? Axis::vertical : Axis::horizontal;
        }
        return n;
    });
}

View HStack(VerticalAlignment a, std::optional<double> spacing, std::vector<View> children) {
    return stack(StackNode::Axis3::horizontal, HorizontalAlignment::center, a, spacing, std::move(children));
}
View HStack(std::vector<View> children) { return HStack(VerticalAlignment::center, std::nullopt, std::move(children)); }
View VStack(HorizontalAlignment a, std::optional<double> spacing, std::vector<View> children) {
    return stack(StackNode::Axis3::vertical, a, VerticalAlignment::center, spacing, std::move(children));
}
View VStack(std::vector<View> children) { return VStack(HorizontalAlignment::center, std::nullopt, std::move(children)); }
View ZStack(Alignment a, std::vector<View> children) {
    return stack(StackNode::Axis3::depth, a.horizontal, a.vertical, 0.0, std::move(children));
}
View ZStack(std::vector<View> children) { return ZStack(Alignment::center(), std::move(children)); }

View Group(std::vector<View> children) {
    return make("Group", [children = std::move(children)](BuildContext& c) {
        auto n = makeNode<GroupNode>();
        c.children(children, n->children);
        for (auto& ch : n->children) ch->parent = n.get();
        return n;
    });
}

View Spacer(std::optional<double> minLength) {
    return make("Spacer", [minLength](BuildContext&) {
        auto n = makeNode<SpacerNode>();
        n->minLength = minLength;
        return n;
    });
}

View Divider() {
    return make("Divider", [](BuildContext&) { return makeNode<DividerNode>(); });
}

View EmptyView() { return View(); }

namespace {
View lazyStack(HorizontalAlignment alignment, std::optional<double> spacing, size_t count,
               std::function<std::optional<std::string_view>(size_t)> idOf, std::function<View(size_t)> rowAt, bool anchored) {
    return make("LazyVStack", [alignment, spacing, count, idOf = std::move(idOf), rowAt = std::move(rowAt), anchored](BuildContext& c) {
        auto n = makeNode<LazyStackNode>();
        n->anchored = anchored;
        n->alignment = alignment;
        n->spacing = spacing.value_or(8);
        n->count = count;
        n->idOf = idOf;
        n->rowAt = rowAt;
        n->disabled = !c.env.isEnabled;
        n->heights = c.keep<LazyRowHeights>("lazyHeights", [] { return std::make_shared<LazyRowHeights>(); });
        Host* host = c.host;
        Environment env = c.env;
        std::string path = c.path;
        n->make = [host, env, path](const View& v, size_t i) {
            BuildContext inner;
            inner.host = host;
            inner.env = env;
            inner.path = path;
            BuildContext::Scope scope(&inner);
            return inner.child(v, i);
        };
        return n;
    });
}
}  // namespace

View LazyVStack(HorizontalAlignment alignment, std::optional<double> spacing, std::vector<View> children) {
    std::erase_if(children, [](const View& v) { return v.isEmpty(); });
    auto views = std::make_shared<const std::vector<View>>(std::move(children));
    return lazyStack(
        alignment, spacing, views->size(),
        [views](size_t i) -> std::optional<std::string_view> {
            const auto& id = (*views)[i].explicitId();
            if (!id) return std::nullopt;
            return std::string_view(*id);
        },
        [views](size_t i) { return (*views)[i]; }, false);
}

View LazyVStack(HorizontalAlignment alignment, std::optional<double> spacing, LazyRows rows) {
    auto r = std::make_shared<const LazyRows>(std::move(rows));
    return lazyStack(
        alignment, spacing, r->count, [r](size_t i) -> std::optional<std::string_view> { return r->id(i); },
        [r](size_t i) {
            View v = r->row(i);
            if (v.isEmpty() || v.explicitId()) return v;
            return v.id(std::string(r->id(i)));
        },
        true);
}

void ScrollProxy::scrollTo(const std::string& id, UnitPoint anchor) const {
    if (owner.lock() && host) host->requestScroll(id, anchor, currentAnimation());
}

View ScrollView(Axis axis, bool indicators, View content) {
    return make("ScrollView", [axis, indicators, content](BuildContext& c) {
        auto n = makeNode<ScrollNode>();
        n->axis = axis;
        n->showsIndicators = indicators;
        n->offset = c.keep<Point>("scroll", [] { return std::make_shared<Point>(); });
        n->anchorShift = c.keep<double>("scrollShift", [] { return std::make_shared<double>(0); });
        auto child = c.child(content, 0);
        child->parent = n.get();
        n->children.push_back(child);
        return n;
    });
}
View ScrollView(View content) { return ScrollView(Axis::vertical, true, std::move(content)); }

View ScrollViewReader(std::function<View(const ScrollProxy&)> content) {
    return make("ScrollViewReader", [content](BuildContext& c) {
        ScrollProxy proxy{c.host ? c.host->invalidator() : std::weak_ptr<Invalidator>{}, c.host};
        return content(proxy).build(c);
    });
}

View TimelineView(TimelineSchedule schedule, std::function<View(Date)> content) {
    struct Impl final : View::Impl {
        TimelineSchedule schedule;
        std::function<View(Date)> content;
        NodePtr build(BuildContext& c) const override {
            // Each frame builds the timeline's content again, and nothing around it.
            Host::UnitScope unit(c, *this);
            auto n = makeNode<TimelineNode>();
            n->schedule = schedule;
            Date now = c.now();
            if (c.host) c.host->registerTimeline(schedule);
            auto child = content(now).build(c);
            child->parent = n.get();
            n->children.push_back(child);
            unit.built(n);
            return n;
        }
    };
    auto impl = std::make_shared<Impl>();
    impl->schedule = schedule;
    impl->content = std::move(content);
    return View(impl, View::StaticTag{"Timeline"});
}

View GeometryReader(std::function<View(Size)> content) {
    return make("GeometryReader", [content](BuildContext& c) {
        auto n = makeNode<GeometryNode>();
        Host* host = c.host;
        Environment env = c.env;
        std::string path = c.path;
        n->make = [content, host, env, path](Size s) {
            BuildContext inner;
            inner.host = host;
            inner.env = env;
            inner.path = path + "/g";
            BuildContext::Scope scope(&inner);
            return content(s).build(inner);
        };
        return n;
    });
}

View CustomLayout(std::shared_ptr<const Layout> layout, std::vector<View> children, std::string name) {
    return make(internTag(name), [layout, children, name](BuildContext& c) {
        auto n = makeNode<LayoutNode>(layout, name);
        c.children(children, n->children);
        for (auto& ch : n->children) ch->parent = n.get();
        return n;
    });
}

std::optional<Animation> currentAnimation() { return gTransaction; }

void withAnimation(const Animation& animation, const std::function<void()>& fn) {
    Host::noteAnimation(animation);
    auto saved = gTransaction;
    gTransaction = animation;
    fn();
    gTransaction = saved;
}

double Animation::progress(double seconds, bool* finished) const {
    double t = seconds - delay;
    if (finished) *finished = false;
    if (t <= 0) return 0;
    auto shaped = [this](double u) {
        switch (curve) {
            case Curve::linear: return u;
            case Curve::easeIn: return u * u * u;
            case Curve::easeOut: return 1 - std::pow(1 - u, 3);
            case Curve::easeInOut: return u < 0.5 ? 4 * u * u * u : 1 - std::pow(-2 * u + 2, 3) / 2;
            case Curve::spring: break;
        }
        return u;
    };
    if (curve == Curve::spring) {
        double w0 = 2 * M_PI / std::max(response, 0.001), z = std::max(dampingFraction, 0.01);
        double settle = std::log(1000.0) / (z * w0);
        double u = repeatForever ? std::fmod(t, settle) : t;
        if (repeatForever && autoreverses && int(t / settle) % 2 == 1) u = settle - u;
        if (!repeatForever && t >= settle) {
            if (finished) *finished = true;
            return 1;
        }
        if (z < 1) {
            double wd = w0 * std::sqrt(1 - z * z);
            return 1 - std::exp(-z * w0 * u) * (std::cos(wd * u) + z * w0 / wd * std::sin(wd * u));
        }
        return 1 - std::exp(-w0 * u) * (1 + w0 * u);
    }
    double d = std::max(duration, 1e-6);
    if (repeatForever) {
        double cycles = t / d;
        double n = std::floor(cycles), u = cycles - n;
        if (autoreverses && std::fmod(n, 2) == 1) u = 1 - u;
        return shaped(u);
    }
    if (t >= d) {
        if (finished) *finished = true;
        return 1;
    }
    return shaped(t / d);
}

}  // namespace ondrel::platform::ui
