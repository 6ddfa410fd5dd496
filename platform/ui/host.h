#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/runtime/published.h"
#include "platform/runtime/timer.h"
#include "platform/ui/node.h"
#include "platform/ui/text_editing.h"
#include "platform/ui/view.h"

namespace ondrel::platform::ui {

class Host;
class ControlNode;
class ScrollNode;
class TextNode;
class LazyStackNode;

// What to look for in a laid-out tree.
struct Query {
    enum class Kind { text, textContaining, label, role, id, kind };
    Kind by = Kind::text;
    std::string value;

    static Query text(std::string t) { return {Kind::text, std::move(t)}; }
    static Query containing(std::string t) { return {Kind::textContaining, std::move(t)}; }
    static Query label(std::string l) { return {Kind::label, std::move(l)}; }
    // "button", "toggle", "textField", "secureField", "menu", "text", "image", "shape", "scrollView"…
    static Query role(std::string r) { return {Kind::role, std::move(r)}; }
    static Query id(std::string i) { return {Kind::id, std::move(i)}; }
    // A node kind as in the tree dump ("HStack", "Padding", "Background"…).
    static Query kind(std::string k) { return {Kind::kind, std::move(k)}; }
};

// One node of a laid-out tree as a test sees it. Reads reflect the render it was found in.
class Element {
public:
    Element(Host* host, NodePtr root, Node* node) : host_(host), root_(std::move(root)), node_(node) {}

    Node& node() const { return *node_; }
    std::string role() const;
    Rect frame() const;
    // The text of a text node; otherwise every text inside, joined by a space.
    std::string text() const;
    std::vector<std::string> texts() const;
    // The text as drawn (truncated with an ellipsis when it did not fit).
    std::string shownText() const;
    // The share of its size a text was shrunk to so that it fits (1 when it was not).
    double textScale() const;
    int lineCount() const;
    bool isUnderlined() const;
    double letterSpacing() const;
    // The texts of the runs drawn with a highlight behind them.
    std::vector<std::string> highlightedRuns() const;
    std::optional<Font> font() const;
    std::optional<Color> foreground() const;
    // Fill of a shape, or of the shape drawn behind this element by the nearest background.
    std::optional<Color> fill() const;
    std::optional<Color> background() const;
    std::optional<Color> strokeColor() const;
    std::optional<double> strokeWidth() const;
    // The whole stroke: width, caps, joins and dash pattern.
    std::optional<StrokeStyle> strokeStyle() const;
    std::optional<Shape> shape() const;
    std::optional<Shape> clipShape() const;
    double opacity() const;  // product along the ancestors
    std::optional<std::string> tooltip() const;
    bool isHitTestable() const;
    bool isEnabled() const;
    bool isHidden() const;
    bool isAccessibilityHidden() const;
    // The element's label: its own, else (for an element that combines its children) theirs joined by
    // ", ", else its text.
    std::string accessibilityLabel() const;
    std::string accessibilityValue() const;
    bool hasTrait(Trait t) const;
    std::optional<PointerStyle> pointerStyle() const;
    std::optional<Animation> animation() const;
    std::optional<bool> isOn() const;
    // Buttons: "destructive", "cancel" or empty; the control size of the control the element is or holds.
    std::string buttonRole() const;
    std::optional<ControlSize> controlSize() const;
    std::string value() const;  // text fields
    // Sliders, steppers, progress views (their fraction) and date pickers (seconds since 1970).
    std::optional<double> number() const;
    std::optional<std::pair<double, double>> range() const;
    std::string symbolName() const;
    double scaleX() const;
    double scaleY() const;
    double rotation() const;

    std::optional<Element> find(const Query& q) const;
    std::vector<Element> findAll(const Query& q) const;
    Element get(const Query& q) const;  // throws std::runtime_error when missing
    std::optional<Element> parent() const;
    std::vector<Element> children() const;

    // Events: each runs the handler it reaches, then the host renders again. False when nothing handled it.
    // `count` 2: the second press of a double click (double-click handlers answer it).
    bool tap(int count = 1) const;
    bool hover(bool inside = true) const;
    bool type(const std::string& text) const;
    bool rightClick() const;
    // A scroll-wheel turn over the element: local event monitors see it first (programmatic scrolls,
    // `ScrollProxy::scrollTo`, pass none).
    bool scroll(double dy, double dx = 0) const;
    bool drag(Size translation) const;
    bool press(bool down) const;  // holds a button down (or releases it)
    bool setNumber(double v) const;  // as if the user moved the control there; false when disabled

private:
    template <class F>
    auto nearest(F f) const -> decltype(f(std::declval<Node&>()));
    Host* host_;
    NodePtr root_;
    Node* node_;
};

// Keeps a view tree alive: state by identity, rendering, layout, events and inspection.
class Host {
public:
    explicit Host(std::function<View()> content, Size size = {400, 300});
    explicit Host(View content, Size size = {400, 300});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void setContent(std::function<View()> content);
    void setSize(Size s);
    Size size() const { return size_; }
    // Lays the content out at its ideal size (or the width given) instead of the window's size.
    Size idealSize(std::optional<double> width = std::nullopt);
    // What the content is drawn at: its ideal size as last laid out after `idealSize`, else `size`.
    Size drawnSize() const;
    void setAppearance(Appearance a);
    void setEnvironment(std::function<void(Environment&)> fn);
    void setClock(std::function<Date()> clock);
    Date now() const;

    // Builds and lays out when something changed; repeats while appear/change handlers change state.
    void render();
    bool needsRender() const;
    void invalidate();
    int renderCount() const { return renders_; }
    NodePtr root();
    std::unique_ptr<Bitmap> snapshot(double scale = 2);
    bool writePng(const std::string& path, double scale = 2);

    // Timelines: when the next one is due, and moving the host's time forward.
    std::optional<Date> nextFrameDate() const { return nextFrame_; }
    void timeChanged();

    // Inspection.
    std::optional<Element> find(const Query& q);
    std::vector<Element> findAll(const Query& q);
    Element get(const Query& q);
    Element rootElement();
    std::string dump();

    // Events at the host level.
    // A click: a press and its release at one point.
    bool tapAt(Point p);
    // Pointer presses as the window layer delivers them: the press (`clickCount` 2 for the second press of
    // a double click; with Control held it is a secondary click), moves while held, and the release.
    // True when something took the press.
    bool mouseDown(Point p, int clickCount = 1, KeyModifiers mods = {});
    void mouseDragged(Point p);
    void mouseUp(Point p);
    // How far (points) a press moves before it becomes a drag: the desktop's setting where the backend
    // has one, the kit's own otherwise (nullopt).
    static void setDragThreshold(std::optional<double> points);
    void pressReturn();
    void pressEscape();
    bool pressKey(const std::string& key, KeyModifiers mods = {});
    void typeText(const std::string& text);
    void moveMouse(std::optional<Point> p);
    bool rightClickAt(Point p);
    bool scrollAt(Point p, double dy, double dx = 0, GesturePhase phase = GesturePhase::none,
                  GesturePhase momentum = GesturePhase::none);
    // A drag of files moving over the content (nullopt: it left); the drop target under it is targeted.
    void dragFiles(const std::vector<std::string>& paths, std::optional<Point> at);
    // Files dropped at a point: the deepest drop destination there gets them; false when none took them.
    bool dropFiles(const std::vector<std::string>& paths, Point at);
    std::optional<PointerStyle> pointer() const { return pointer_; }
    std::optional<std::string> focusedIdentity() const { return focused_; }
    // Used while building a control: it has the keyboard focus, which keys brought there, so it shows
    // the focus ring (a click into a field shows its caret alone).
    bool showsFocusRing(const std::string& identity) const { return focusVisible_ && focused_ && *focused_ == identity; }

    // Text editing in the focused field. A key that edits (backspace, delete, arrows, home, end, and with
    // the command or control modifier: a, c, x, v, z) goes to it; false when no field took the key.
    bool editKey(const std::string& key, KeyModifiers mods = {});
    // The input method's composition: uncommitted text shown at the caret, then the text it commits
    // (typing goes through `commitText` too).
    void setPreedit(std::string text, size_t cursor);
    void commitText(const std::string& text);
    // The focused field's editing state, or null.
    const TextEditing* focusedEditing();
    // Where the focused field's caret is drawn (window coordinates): the input method's candidates go there.
    std::optional<Rect> caretRect();
    // The caret blinks on the run loop's clock: shown for `kCaretBlink`, hidden as long, and shown again
    // at once whenever it moves or the text changes.
    static constexpr std::chrono::milliseconds kCaretBlink{500};
    bool caretShown() const { return caretShown_; }
    // Focus moved to or from a text field, or its caret moved.
    std::function<void()> onTextInputChange;
    // Selectable text: what is selected (empty when nothing is).
    std::string selectedText();
    // Used while building a selectable text: its selection in the shown text.
    std::optional<std::pair<size_t, size_t>> textSelectionOf(const std::string& key) const;
    // Used while building a field: its editing state when it has the focus, kept in step with `value`.
    const TextEditing* editingFor(const std::string& identity, const std::string& value);
    // A button held down (its style draws the pressed look).
    bool isPressed(const std::string& path) const { return pressed_ && *pressed_ == path; }
    void setPressed(std::optional<std::string> path);

    // Menus opened by the content (pop-up menus, context menus).
    const OpenMenu* openMenu() const { return menu_ ? &*menu_ : nullptr; }
    std::optional<Rect> openMenuAnchor() const { return menuAnchor_; }
    bool chooseMenuItem(const std::string& title);
    void dismissMenu();
    void showMenu(std::vector<MenuItem> items, Rect anchor, std::function<void()> onClose = {});

    // Popovers and sheets the content presents.
    struct Presented {
        std::string key;
        bool sheet = false;
        Rect anchor;  // the bounds of the view it is attached to (window coordinates)
        Edge arrowEdge = Edge::top;
        std::shared_ptr<Host> host;
        Binding<bool> isPresented;
        // Where a popover of `size` opens: beside its anchor on the side its arrow points from, centred on it,
        // `gap` away.
        Rect placement(Size size, double gap = 4) const;
    };
    const std::vector<Presented>& presentations();
    void dismissPresentation(const std::string& key);
    // A press elsewhere in the window closes the popovers shown (sheets stay).
    void dismissPopovers();

    // Window integration.
    std::function<void()> onInvalidate;  // something changed: render soon
    std::function<void()> onMenuChange;
    std::function<void()> onPresentationsChange;
    std::function<void()> onTimelineChange;
    std::function<void()> onAnimationFrame;  // an animation moved: draw again

    static void noteAnimation(const Animation& a);
    // Used while building: an `animation(_:value:)` around the view being built fired, so the frames laid
    // out before below it are kept to move from.
    void noteImplicitAnimation();
    // The date of the host whose handler or build is running (the main loop's date otherwise).
    static Date currentDate();
    // Runs an event handler so that animations it starts are recorded on this host.
    void runHandler(const std::function<void()>& fn);
    std::optional<Animation> lastAnimation() const { return lastAnimation_; }
    // Programmatic scrolls still moving.
    size_t runningScrolls() const { return scrollRuns_.size(); }
    // Animations still moving, and removed views still drawn while their leaving transition runs.
    size_t runningAnimations() const { return running_.size() + frameRuns_.size(); }
    size_t departingViews() const { return departing_.size(); }

private:
    struct Unit;
    using UnitEntry = std::pair<const std::string, Unit>;

public:
    // Used while building: a view that can be built again on its own (a view with a body, a timeline).
    // Its state, the published values it read and its timeline's frames build it again without the
    // views around it.
    class UnitScope {
    public:
        UnitScope(BuildContext& ctx, const View::Impl& view);
        ~UnitScope();
        UnitScope(const UnitScope&) = delete;
        UnitScope& operator=(const UnitScope&) = delete;
        void built(const NodePtr& node);

    private:
        BuildContext& ctx_;
        const View::Impl& view_;
        int level_;
        std::optional<runtime::ObservationScope> reads_;
        // Entries of `units_`: a map's entries stay where they are while others come and go.
        UnitEntry* unit_ = nullptr;
        UnitEntry* previousUnit_ = nullptr;
    };
    // What an equal view (`sameAs` the last one) built at this place in an earlier pass, kept with
    // everything below it; null when the view must be built: it is new here, differs, sits in another
    // environment, or its own state or reads changed.
    NodePtr keepUnchanged(BuildContext& ctx, const View::Impl& self, const std::function<bool(const View::Impl&)>& sameAs);
    // Equatable views kept instead of built since the host began.
    int keptViews() const { return keptViews_; }
    // What changed on screen since the last call (window coordinates): nullopt when nothing did.
    std::optional<Rect> takeDamage();
    // Whether something changed on screen that `redraw` has not drawn yet.
    bool hasDamage() const {
        return wholeDamaged_ || !damage_.empty() || !moves_.empty() || !movedDamage_.empty() || !exactDamage_.empty();
    }
    // Where the pixels a redraw moves with a scroll view's content are moved: in its target, or only by the
    // caller, in a copy of the target it keeps elsewhere (an X window moves them itself).
    enum class Moves { inTarget, byCaller };
    // Renders, then draws what changed into `target` (a kept copy of the content at `scale`); returns the
    // area drawn. A target of another size, or at another scale, is drawn whole. With `Moves::byCaller` the
    // moved pixels are left where they were in `target`, outside the areas drawn: `catchUp` draws them
    // where the target is read, and the next redraw that moves in the target draws them first.
    std::optional<Rect> redraw(Bitmap& target, double scale, Moves moves = Moves::inTarget);
    // Draws into `target`, the last redraw's, whatever of `area` (window coordinates) redraws that left
    // their moves to the caller did not bring up to date.
    void catchUp(Bitmap& target, const Rect& area);
    // The separate areas the last redraw changed in its target (drawn, or moved), whose union it
    // returned: only they need showing.
    const std::vector<Rect>& redrawnAreas() const { return redrawn_; }
    // A block of pixels the last redraw moved in its target (device pixels): where it lay, and by how much.
    struct PixelMove {
        int x, y, width, height, dx, dy;
    };
    // The moves the last redraw made in its target, in order. With any, the first of redrawnAreas() is the
    // union of the frames they lie in: a copy that makes the same moves and the other areas show the rest.
    const std::vector<PixelMove>& redrawnMoves() const { return redrawnMoves_; }
    // Builds done since the host began: whole trees and single views built again.
    int fullBuilds() const { return fullBuilds_; }
    int partialBuilds() const { return partialBuilds_; }
    // Time spent gathering the event index after layouts, in seconds since the host began (a whole build
    // that takes the last tree's layout gathers it along, uncounted).
    double indexSeconds() const { return indexSeconds_; }
    // Whether the event index kept up to date after each layout holds what a walk over the tree finds.
    bool indexMatchesTree();

    // Used while building: the value kept under `key`, reset when it holds another type than `type`.
    std::shared_ptr<void>& slot(const std::string& key, std::type_index type);
    std::weak_ptr<Invalidator> invalidator() const { return invalidator_; }
    NodePool* nodePool() const { return nodePool_.get(); }
    void registerAppear(const std::string& key, std::function<void()> appear, std::function<void()> disappear);
    void afterBuild(std::function<void()> fn);
    void registerTimeline(const TimelineSchedule& schedule);
    // Brings the view with that id to `anchor` of its scroll view (top: its top edge to the top, centre: its
    // middle to the middle, bottom: its bottom edge to the bottom), moving there with `animation` when set.
    void requestScroll(const std::string& id, UnitPoint anchor = UnitPoint::top(), std::optional<Animation> animation = std::nullopt);

    // Read tracking: each render runs inside this hook (the observable layer records what it read).
    static void setRenderScope(std::function<void(Host&, const std::function<void()>&)> scope);

private:
    void buildAndLayout();
    // Starts the index and the animation steps of a whole build afresh; `indexFinished` notes they are whole.
    void beginIndex();
    void indexFinished() { animationStepsGeneration_ = generation_; }
    // Builds again only the views whose state or reads changed; false when the whole tree must be built.
    bool rebuildChanged();
    bool rebuildUnit(const std::string& key);
    std::string enclosingUnit(const std::string& key) const;
    void layoutRoot();
    void finishTimelines(std::optional<Date> previousNext);
    void addDamage(const Rect& r);
    // A node as it stands: its frame, and where it draws (exactly, or within a box and the margin).
    struct Shown {
        Rect frame;
        std::optional<Rect> extent;
        Rect box;
    };
    // `bounds` serves where what `n` draws is not known exactly.
    static Shown shownOf(const Node& n, const Rect& bounds);
    void addDamage(const Shown& s);
    // Where `n` draws, or `bounds` with the margin where that is not known.
    void addDrawnDamage(const Node& n, const Rect& bounds);
    void afterLayout();
    void applyPendingScrolls();
    void dropUnusedSlots();
    bool isLazyRowState(const std::string& key) const;
    void runAppearances();
    void dispatchGeometry();
    void collectPreferenceChanges(std::vector<std::function<void()>>& calls);
    void syncFocusBindings();
    void updatePresentations();
    // Gives the focus to a control (none: takes it away); `byKeys` shows its ring.
    void focus(Node* control, bool byKeys = false);
    // Tab: the focus moves to the next control in reading order (the previous with shift), from the last
    // to the first; false when there is none.
    bool moveFocus(bool backward);
    // An arrow on the focused control: the choice before or after it in its group or pop-up picker is
    // chosen; false when the control has none.
    bool moveWithin(int step);
    // Space, or Return without a default button: the focused control acts as if clicked.
    bool pressFocused();
    void setFocused(std::optional<std::string> identity);
    void invalidateControl(const std::string& identity);
    Node* focusedNode();
    ControlNode* focusedField();
    // The focused control when it is not a text field.
    ControlNode* focusedControl();
    bool focusVisible_ = false;
    TextEditing* editing(ControlNode*& field);
    void applyEdit(ControlNode& field);
    void restartCaretBlink();
    void blinkCaret();
    bool caretShown_ = true;
    runtime::Timer caretTimer_;
    void placeCaret(ControlNode& field, Point p, bool extend);
    void selectWordAtCaret(ControlNode& field);

    struct Editor {
        std::string identity;
        TextEditing editing;
        std::string lastValue;  // the bound value the editing state follows
    };
    std::optional<Editor> editor_;
    struct TextSelection {
        std::string key;
        size_t anchor = 0, caret = 0;
    };
    std::optional<TextSelection> textSelection_;
    TextNode* selectableText(const std::string& key);
    // A press on selectable text starts (or, with `extend`, grows) its selection; false when `hit` is none.
    bool selectTextAt(Node* hit, Point p, int clickCount, bool extend);
    void setTextSelection(std::optional<TextSelection> s);
    bool copySelection();

    // The nodes of the laid-out tree that events, focus and the after-layout passes look for, in the
    // order of a walk over the tree, so that none of them walks the tree. A whole build gathers them in
    // one walk; after that only the subtrees built again or taken in and out by layout are walked.
    struct Index {
        std::vector<Node*> focusBindings, presentations, geometry, preferenceReaders, hovers, exitCommands,
            keyEquivalents, dropTargets, scrollPhaseReaders, animations;
        std::unordered_map<std::string, ScrollNode*> scrolls;  // by identity
        std::vector<LazyStackNode*> lazyStacks;
        std::unordered_map<std::string, Node*> byKey;  // nodes with handlers a held press goes back to
        std::unordered_map<std::string, ControlNode*> controls;  // by identity
        // `inOrder`: put the node at its place in walk order (a whole walk appends instead).
        void add(Node& n, bool inOrder);
        void remove(Node& n);
        // Empties it, keeping the room of its lists and its maps' buckets for the next build's, and its
        // maps' entries to hold the next build's keys without making each anew.
        void clear();
        template <class T>
        using Entries = std::vector<typename std::unordered_map<std::string, T*>::node_type>;
        struct Spare {
            Entries<ScrollNode> scrolls;
            Entries<Node> byKey;
            Entries<ControlNode> controls;
            bool operator==(const Spare&) const { return true; }  // not what the index holds
        };
        Spare spare;
        bool operator==(const Index&) const = default;
    };
    void indexTree();
    void updateIndex();
    Index index_;
    // What the walk of a whole build's index found for the animations, in walk order: the nodes with an
    // animation key, and where the nodes with an animation around what they hold begin and end; so that
    // `updateAnimations` does not walk the whole tree again. Valid in the pass (`generation_`) that made it.
    struct AnimationStep {
        enum class Kind : unsigned char { enter, key, leave };
        Node* node;
        Kind kind;
    };
    std::vector<AnimationStep> animationSteps_;
    unsigned animationStepsGeneration_ = 0;
    // The walk that gathers the index and the animation steps of a whole build.
    struct IndexWalk final : TreeVisitor {
        Host& host;
        explicit IndexWalk(Host& h) : host(h) {}
        void enter(Node& n) override;
        void leave(Node& n) override;
    };
    std::vector<Node::TreeChange> treeChanges_;  // of the pass under way
    bool treeChanged_ = false;  // layout took subtrees in or out in the pass under way

    std::function<View()> content_;
    Size size_;
    std::optional<double> idealWidth_;
    bool ideal_ = false;
    Environment baseEnv_;
    std::function<Date()> clock_;
    std::shared_ptr<Invalidator> invalidator_;
    NodePool::Handle nodePool_;  // of the nodes its builds make
    NodePtr root_;
    int renders_ = 0;
    bool rendering_ = false;

    struct Slot {
        std::shared_ptr<void> value;
        std::type_index type = typeid(void);
        unsigned generation = 0;
    };
    std::map<std::string, Slot> slots_;
    struct Unit {
        std::shared_ptr<const View::Impl> view;
        Environment env;
        int level = 0;
        NodePtr node;
        runtime::Subscription reads;
        std::optional<Date> nextFrame;  // timelines
        unsigned generation = 0;
        size_t order = 0;  // where the last whole build met it, in `unitOrder_`
    };
    std::map<std::string, Unit> units_;  // by path and level ("path%level")
    // The units a whole build met, in the order it met them: the next one meets them in that order again
    // and finds each where the last one was, without a lookup. Emptied when a unit goes.
    std::vector<UnitEntry*> unitOrder_, unitsMet_;
    size_t unitCursor_ = 0;
    bool meetingUnits_ = false;  // a whole build's views are being built
    std::set<std::string> timelineUnits_;  // the units with a next frame
    UnitEntry* currentUnit_ = nullptr;  // the unit being built
    int fullBuilds_ = 0, partialBuilds_ = 0, keptViews_ = 0;
    // The places whose state or reads changed, for the pass under way.
    std::set<std::string> changed_;
    double indexSeconds_ = 0;
    std::vector<Rect> damage_;
    // Scroll views' contents moved whole since the last redraw, in order, and where the views that moved on
    // their own (animated) were drawn by it.
    std::vector<Node::ContentMove> moves_;
    std::vector<Rect> drawnMoving_;
    std::vector<Rect> movedDamage_;  // what moved pixels left to draw, without the margin of a node's damage
    // Damage of nodes whose drawn extent is known, without the margin; a move takes it along.
    std::vector<Rect> exactDamage_;
    // Moves the pixels of the contents moved in `target`, or damages their frames when that would not draw
    // what a full drawing does; adds the damage that the moved pixels leave.
    // Returns the area whose pixels moved.
    std::optional<Rect> moveDrawn(Bitmap* target, double scale, const Rect& window);
    // Areas of the last redraw's target whose pixels a move left where they were (window coordinates).
    std::vector<Rect> behind_;
    // Clears `area` of `target` and draws the content there.
    void drawArea(GraphicsContext& ctx, const Rect& area);
    // Keeps where the views moving on their own are drawn now.
    void rememberMoving();
    // A frame was drawn with the animations as they are now: the next tick comes a frame later.
    void alignFrameTicks();
    bool wholeDamaged_ = true;
    double redrawScale_ = 0;
    std::vector<Rect> redrawn_;
    std::vector<PixelMove> redrawnMoves_;
    // Prefixes of the paths built again in this pass (empty: the whole tree).
    std::vector<std::string> rebuilt_;
    std::vector<NodePtr> rebuiltNodes_;
    // The nodes built in this pass in place of others, with them: what changed on screen is found by
    // comparing the two once laid out.
    std::vector<std::pair<NodePtr, NodePtr>> replaced_;
    void damageReplaced();
    unsigned generation_ = 0;
    std::map<std::string, std::function<void()>> appeared_;  // key -> disappear action
    std::vector<std::pair<std::string, std::pair<std::function<void()>, std::function<void()>>>> appearing_;
    std::vector<std::function<void()>> afterBuild_;
    std::optional<Date> nextFrame_;
    struct PendingScroll {
        std::string id;
        UnitPoint anchor;
        std::optional<Animation> animation;
    };
    std::vector<PendingScroll> pendingScrolls_;
    // Animated programmatic scrolls, by their scroll view's identity.
    struct ScrollRun {
        std::shared_ptr<Point> offset;
        double from = 0, to = 0;
        Date start;
        Animation animation;
        std::shared_ptr<double> anchorShift;  // the scroll view's; its growth moves both ends
        double shiftSeen = 0;
        // What it scrolls to: aimed at once more as it ends, since rows measured on the way may have moved it.
        std::string target;
        UnitPoint targetAnchor;
    };
    std::map<std::string, ScrollRun> scrollRuns_;
    void stepScrolls();
    std::map<std::string, Rect> watchedFrames_;
    std::map<std::string, ScrollGeometry> scrollGeometry_;
    std::map<std::string, double> preferences_;

    std::optional<std::string> focused_;
    std::optional<std::string> pressed_;
    std::optional<Point> mouse_;
    std::set<Node*> hovered_;
    std::set<std::string> hoveredIds_;
    std::optional<PointerStyle> pointer_;
    std::optional<OpenMenu> menu_;
    std::function<void()> menuClosed_;
    // The press being held: where it went down, the drag handlers it reached (by their stable key, as
    // views are built again while it moves) and the field or text it selects in.
    struct Press {
        Point start;
        int clickCount = 1;
        std::string dragKey;
        bool dragging = false;
        std::string pressingKey;
        std::optional<std::string> field;
        bool selecting = false;
    };
    std::optional<Press> press_;
    void setScrollPhase(ScrollNode& scroll, ScrollPhase phase);
    std::map<std::string, ScrollPhase> scrollPhases_;
    std::optional<Rect> menuAnchor_;
    std::vector<Presented> presented_;
    std::optional<Animation> lastAnimation_;
    static Host* animating_;

public:
    // Interpolated drawing properties of modifier nodes, by their animation key.
    struct Props {
        double opacity = 1;
        Point offset{};
        double rotation = 0, scaleX = 1, scaleY = 1;
        bool operator==(const Props&) const = default;
    };

private:
    struct Running {
        Props from, to;
        Date start;
        Animation animation;
        Node* node = nullptr;  // the node of its key, as of the last build
    };
    struct Departing {
        NodePtr node;
        Running run;
    };
    static Props propsOf(const Node& n);
    static void applyProps(Node& n, const Props& p);
    Props presented(const Running& r, Date now, bool* finished) const;
    void updateAnimations(const std::map<std::string, Animation>& transactions);
    void stepAnimations();
    std::map<std::string, Props> shown_;
    std::map<std::string, Running> running_;
    std::map<std::string, std::pair<NodePtr, std::optional<Animation>>> transitionNodes_;
    std::unordered_map<std::string, Node*> animNodes_;
    // The entries of the table above taken out for a whole build to use again (kept for its room).
    std::vector<std::unordered_map<std::string, Node*>::node_type> spareAnimNodes_;
    std::vector<Departing> departing_;
    // Frames moving from where they were shown to where layout put them, by a key that finds the node in a
    // tree built anew; each frame relative to its parent's, so that a child moves along with its parent.
    struct FrameRun {
        Rect from, to;
        Date start;
        Animation animation;
        bool finished = false;
    };
    using FrameRuns = std::map<std::string, FrameRun>;
    FrameRuns frameRuns_;
    std::vector<std::pair<NodePtr, FrameRuns::iterator>> framed_;  // the nodes with a run, parents first
    // The laid-out frames of the nodes that show another one, put back (last first) before the next layout:
    // a node shifted more than once in a pass is noted each time, and ends at the frame noted first.
    std::vector<std::pair<NodePtr, Rect>> laidOut_;
    std::unordered_map<std::string, Rect> framesBefore_;  // laid-out relative frames of the last layout
    bool implicitFired_ = false;
    void keepFrames(Node& n);
    // Without an animated change, only views under an `animation(_:value:)` that fired can start to move:
    // the frames below those are kept, not every frame of the tree. They are found in the event index,
    // which holds only what is in the tree.
    void keepAnimatedFrames();
    // The outermost nodes of the tree under an animation that fired, in the order of a walk.
    std::vector<Node*> firedAnimations() const;
    void restoreFrames();
    // Shows `n` at `r`, moving what it holds along.
    void showFrame(Node& n, const Rect& r);
    void updateFrameAnimations(const std::map<std::string, Animation>& transactions);
    // Each node of `framed_` as it stands (an empty one for a run that ended), in that order.
    std::vector<Shown> shownMoving() const;
    void damageMovedAway(const std::vector<std::pair<NodePtr, Shown>>& drawn, const std::vector<NodePtr>& built);
    // Steps the frames to `t`; `before` holds each framed node as it was drawn, in the order of `framed_`.
    void stepFrames(Date t, const std::vector<Shown>& before);
    // The one clock of the animations and the animated scrolls, a frame apart: on clocks of their own the two
    // would each wake the loop and ask for a frame at its own moment, a part of a frame apart.
    runtime::Timer frameTicks_;
    std::chrono::microseconds frameTickPeriod_{0};
    std::chrono::microseconds tickPeriod() const;
    // A tick asked for a frame without stepping: the drawing steps. Unset by every step.
    bool frameAsked_ = false;
    bool animating() const { return !running_.empty() || !departing_.empty() || !frameRuns_.empty(); }
    // Starts the ticks while anything moves on them, and stops them once nothing does.
    void keepFrameTicks();
    void startFrameTicks();
    void frameTick();
    runtime::Subscription observed_;
    runtime::Timer frameTimer_;
    void scheduleFrame();

    friend class Element;
};

}  // namespace ondrel::platform::ui
