/*
 * Turns bindings and plain views into the interactive controls, from buttons and text fields to
 * sliders and date pickers. A factory here mostly stores its arguments in a closure; when the tree
 * is built, the closure reads the binding and the environment, composes the look out of ordinary
 * views and hands it to one shared helper that makes the control node. The closure then hangs the
 * handlers and values on that node. The handlers write to the binding and leave the drawn views
 * alone, so a new look comes from the next build. Text fields follow the same path through a view
 * type of their own, because they also open a build unit with the host.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <cmath>

#include "platform/text/date_format.h"

#include "platform/text/unicode.h"
#include "platform/ui/growing_field.h"
#include "platform/ui/host.h"
#include "platform/ui/host_tree.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

namespace {
// The keyboard focus shows as a ring in the accent colour just outside the control, over its content.
NodePtr withFocusRing(BuildContext& c, NodePtr content) {
    auto n = makeNode<DecorationNode>(true, Alignment::center());
    content->parent = n.get();
    // The priority has to be copied before the next statement moves `content` away.
    n->priority = content->priority;
    n->children.push_back(std::move(content));
    // The ring is built under a longer path so that its nodes don't share the control's own, and
    // the path is cut back afterwards so that whatever is built next sees it unchanged.
    const size_t saved = c.path.size();
    c.path += "/focusRing";
    // The negative padding lets the ring reach 2 points past the content on each side. It lies on
    // top, so hit testing is turned off to let presses through to the control.
    NodePtr ring = View(RoundedRectangle(6).stroke(Color::accentColor(), 2))
                       .padding(-2)
                       .allowsHitTesting(false)
                       .accessibilityHidden()
                       .build(c);
    c.path.resize(saved);
    ring->parent = n.get();
    n->children.push_back(std::move(ring));
    return n;
}

// Makes the node common to the controls and builds `content` as its single child. The identity is
// the path at the time of the call, the same key under which the callers ask the host for pressed
// and editing state, so the path must not change between those lookups and this call. Callers add
// their handlers to the returned node.
std::shared_ptr<ControlNode> control(BuildContext& c, const std::string& role, const View& content) {
    auto n = makeNode<ControlNode>(role);
    n->identity = c.path;
    n->disabled = !c.env.isEnabled;
    n->controlSize = c.env.controlSize;
    NodePtr child = content.build(c);
    if (c.host && c.host->showsFocusRing(n->identity)) child = withFocusRing(c, std::move(child));
    // The parent is set only now because the focus ring may have wrapped the child; the link must
    // belong to the outermost node.
    child->parent = n.get();
    n->priority = child->priority;
    n->children.push_back(child);
    return n;
}

// Wraps a build function as a view. The function is kept and run at every build, possibly long
// after the factory has returned, so it must capture what it needs by value.
View controlView(const char* tag, std::function<NodePtr(BuildContext&)> fn) {
    struct Impl final : View::Impl {
        std::function<NodePtr(BuildContext&)> fn;
        NodePtr build(BuildContext& c) const override { return fn(c); }
    };
    auto impl = std::make_shared<Impl>();
    impl->fn = std::move(fn);
    return View(impl, View::StaticTag{tag});
}
}  // namespace

// The regular size leaves the switch and takes the final return, which also serves any value
// outside the enum.
ControlMetrics controlMetrics(ControlSize size) {
    switch (size) {
        case ControlSize::mini: return {9, EdgeInsets{1, 6, 1, 6}, 3, 0.7};
        case ControlSize::small: return {11, EdgeInsets{2, 8, 2, 8}, 4, 0.85};
        case ControlSize::regular: break;
        case ControlSize::large: return {15, EdgeInsets{6, 14, 6, 14}, 7, 1.2};
    }
    return {13, EdgeInsets{3, 10, 3, 10}, 5, 1};
}

namespace {
// A destructive button's label and fill are red, whatever the tint.
Color roleTint(const ButtonConfiguration& c) { return c.role == ButtonRole::destructive ? Color::systemRed() : c.tint; }

// A size other than the regular one sets the label's font; at the regular size a font set around the
// button stands.
View sized(const View& label, ControlSize size) {
    // At the regular size with no font set around the button, the label still gets the 13 point
    // default below.
    if (size == ControlSize::regular && environment().font) return label;
    return label.font(Font::system(controlMetrics(size).fontSize));
}
}  // namespace

namespace ButtonStyles {
// Ignores the pressed, enabled and role fields, so a caller that picks this style has to show
// those states itself. The picker and the stepper use it to keep bezels off their inner buttons.
ButtonStyle plain() {
    return [](const ButtonConfiguration& c) { return c.label; };
}
ButtonStyle borderless() {
    return [](const ButtonConfiguration& c) {
        View label = c.label;
        // A foreground colour set around the button wins over the tint, except for a destructive
        // button, which turns red regardless.
        if (!environment().foreground || c.role == ButtonRole::destructive) label = label.foregroundColor(roleTint(c));
        return label.opacity(c.isPressed ? 0.7 : 1);
    };
}
ButtonStyle bordered() {
    return [](const ButtonConfiguration& c) {
        ControlMetrics m = controlMetrics(c.size);
        // Only the destructive role colours the label here; the tint is not used by this style.
        View label = c.role == ButtonRole::destructive ? c.label.foregroundColor(Color::systemRed()) : c.label;
        return sized(label, c.size)
            .padding(m.padding)
            .background(RoundedRectangle(m.cornerRadius).fill(c.isPressed ? Color::white(0.85) : Color::controlBackground()))
            .overlay(RoundedRectangle(m.cornerRadius).strokeBorder(Color::srgb(0, 0, 0, 0.15), 0.5))
            .opacity(c.isEnabled ? 1 : 0.5);
    };
}
// Here the tint goes into the fill and the label is white. Pressing fades the fill alone, while
// disabling fades label and fill together, since that opacity is applied last.
ButtonStyle borderedProminent() {
    return [](const ButtonConfiguration& c) {
        ControlMetrics m = controlMetrics(c.size);
        return sized(c.label.foregroundColor(Color::whiteColor()), c.size)
            .padding(m.padding)
            .background(RoundedRectangle(m.cornerRadius).fill(roleTint(c).opacity(c.isPressed ? 0.8 : 1)))
            .opacity(c.isEnabled ? 1 : 0.5);
    };
}
}  // namespace ButtonStyles

View Button(View label, ButtonRole role, std::function<void()> action) {
    return controlView("Button", [label, role, action](BuildContext& c) -> NodePtr {
        // The style gets a snapshot of the state at build time, so a change of pressed or enabled
        // state shows only after another build. Without a host the button counts as not pressed.
        ButtonConfiguration cfg{label, c.host && c.host->isPressed(c.path), c.env.isEnabled, role, c.env.controlSize,
                                c.env.resolvedTint()};
        View styled = c.env.get<ButtonStyleKey>()(cfg);
        auto n = control(c, "button", styled);
        n->activate = action;
        n->attrs.edit().traits.push_back(Trait::isButton);
        n->buttonRole = role == ButtonRole::destructive ? "destructive" : role == ButtonRole::cancel ? "cancel" : "";
        return n;
    });
}

View Button(View label, std::function<void()> action) { return Button(std::move(label), ButtonRole::none, std::move(action)); }
View Button(std::string title, std::function<void()> action) { return Button(Text(std::move(title)), std::move(action)); }
View Button(std::string title, ButtonRole role, std::function<void()> action) {
    return Button(Text(std::move(title)), role, std::move(action));
}

View Toggle(Binding<bool> isOn, View label, ToggleStyle style) {
    return controlView("Toggle", [isOn, label, style](BuildContext& c) -> NodePtr {
        bool on = isOn.get();
        Color tint = c.env.resolvedTint();
        // Scales the mark with the control size: a large switch is 32 * 1.2 = 38.4 wide and 19 *
        // 1.2 = 22.8 high.
        double k = controlMetrics(c.env.controlSize).markScale;
        View mark;
        if (style == ToggleStyle::switchStyle) {
            // The alignment alone moves the knob. At the regular size its 19 point box sits at
            // either end of the 32 point track, 13 points apart, and the 1.5 padding leaves a
            // circle 16 across.
            mark = ZStack(Alignment{on ? HorizontalAlignment::trailing : HorizontalAlignment::leading, VerticalAlignment::center},
                          {Capsule().fill(on ? tint : Color::srgb(0, 0, 0, 0.1)),
                           Circle().fill(Color::whiteColor()).padding(1.5).frame(19 * k, 19 * k)})
                       .frame(32 * k, 19 * k);
        } else {
            mark = ZStack({RoundedRectangle(3).fill(on ? tint : Color::whiteColor()),
                           on ? SystemImage("checkmark").font(Font::system(11 * k, FontWeight::bold)).foregroundColor(Color::whiteColor())
                              : View(RoundedRectangle(3).strokeBorder(Color::srgb(0, 0, 0, 0.25), 1))})
                       .frame(14 * k, 14 * k);
        }
        // The spacer pushes a switch to the far edge after its label, whereas a checkbox comes
        // first with its label close behind.
        View content = style == ToggleStyle::switchStyle ? HStack({label, Spacer(), mark}) : HStack(VerticalAlignment::center, 6.0, {mark, label});
        auto n = control(c, "toggle", content);
        n->isOn = on;
        // Reads the binding at activation instead of reusing `on`, so two activations before the
        // next build cancel out rather than set the same value twice.
        n->activate = [isOn] { isOn.set(!isOn.get()); };
        return n;
    });
}

namespace {
// A bullet takes three bytes in UTF-8; the secure offsets in `shownEditing` rely on that.
std::string bullets(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\u2022";
    return s;
}

// The runs a field shows while it is edited: the selection highlighted, the input method's text
// underlined, and the caret's offset in them. A secure field shows one bullet per character.
struct ShownEditing {
    std::vector<TextRun> runs;
    // A byte offset into the text of all runs joined together, not a character index.
    size_t caret = 0;
};
// Cuts the displayed text at two byte offsets into at most three runs: before, highlighted or
// underlined, and after.
ShownEditing shownEditing(const TextEditing& e, bool secure) {
    std::string shown = e.displayText();
    size_t caret = e.displayCaret();
    // While the input method has text pending, the middle run is that text, taken to start at the
    // selection's start; otherwise it is the selection. A plain caret gives from == to and no
    // middle run.
    size_t from = e.selectionStart(), to = e.preedit().empty() ? e.selectionEnd() : from + e.preedit().size();
    if (secure) {
        auto count = [&](size_t upTo) { return platform::text::graphemeCount(std::string_view(shown).substr(0, upTo)); };
        size_t total = platform::text::graphemeCount(shown), a = count(from), b = count(to);
        // Offsets are turned from bytes of the real text into bytes of the bullets. With "aéb" (é
        // as two bytes) and the caret after é, byte 3 covers 2 characters, so the caret becomes 2
        // * 3 = 6 in a 9 byte string.
        caret = count(caret) * 3;
        from = a * 3;
        to = b * 3;
        // This replacement must come last, because `count` reads `shown` by reference and needs
        // the real text for the offsets above.
        shown = bullets(total);
    }
    ShownEditing out;
    out.caret = caret;
    auto piece = [&](size_t a, size_t b) { return TextRun{shown.substr(a, b - a)}; };
    if (from > 0) out.runs.push_back(piece(0, from));
    if (to > from) {
        TextRun middle = piece(from, to);
        if (e.preedit().empty()) middle.background = Color::accentColor().opacity(0.3);  // the selection
        else middle.underline = true;
        out.runs.push_back(middle);
    }
    if (to < shown.size()) out.runs.push_back(piece(to, shown.size()));
    // Keeps at least one run, even for empty text.
    if (out.runs.empty()) out.runs.push_back(TextRun{});
    return out;
}

struct FieldView final : View::Impl {
    std::string placeholder;
    Binding<std::string> text;
    bool secure = false;
    bool grows = false;

    NodePtr build(BuildContext& c) const override {
        // A field is built again on its own when its caret, selection or preedit moves.
        Host::UnitScope unit(c, *this);
        std::string value = text.get();
        const TextEditing* editing = c.host ? c.host->editingFor(c.path, value) : nullptr;
        std::optional<ShownEditing> shown;
        // A field being edited with neither value nor preedit leaves `shown` unset, so the
        // placeholder stays visible and the caret goes to offset 0.
        if (editing && (!value.empty() || !editing->preedit().empty())) shown = shownEditing(*editing, secure);
        View label;
        if (shown) label = Text(shown->runs);
        else if (value.empty()) label = Text(placeholder).foregroundColor(Color::tertiary()).accessibilityHidden();
        else label = Text(secure ? bullets(platform::text::graphemeCount(value)) : value);
        // A growing field has no line limit, the others keep to one line. The unlimited width
        // makes the field fill the space offered, with its text at the leading edge.
        View content = label.lineLimit(grows ? std::nullopt : std::optional<int>(1)).frame(View::FlexFrame{.maxWidth = kInfinity, .alignment = Alignment::leading()});
        ControlMetrics m = controlMetrics(c.env.controlSize);
        if (!c.env.font) content = content.font(Font::system(m.fontSize));
        // Only the vertical insets follow the control size; the sides stay at 5 points.
        if (c.env.get<TextFieldStyleKey>() == TextFieldStyle::roundedBorder)
            content = content.padding(EdgeInsets{m.padding.top, 5, m.padding.bottom, 5})
                          .background(Rectangle().fill(Color::controlBackground()))
                          .overlay(Rectangle().strokeBorder(Color::srgb(0, 0, 0, 0.2), 1));
        auto n = control(c, secure ? "secureField" : "textField", content);
        // The caret can be placed only after the build, when the text node exists. `editing` is
        // non-null only if there is a host, which is why the host is used below without another
        // check.
        if (editing)
            tree::walk(*n, [&](Node& d) {
                if (auto* t = nodeAs<TextNode>(&d); t && !t->caret)
                    t->caret = TextNode::Caret{shown ? shown->caret : 0, c.env.resolvedForeground(), true, c.host->caretShown()};
            });
        n->secure = secure;
        n->placeholder = placeholder;
        // The accessors hold their own copy of the binding instead of `this`, so the node doesn't
        // depend on the view object staying alive. They go to the binding directly, which gives
        // the real text even in a secure field.
        n->textValue = [t = text] { return t.get(); };
        n->setTextValue = [t = text](std::string v) { t.set(std::move(v)); };
        n->attrs.edit().accessibilityLabel = placeholder;
        n->attrs.edit().pointer = PointerStyle::text;
        // Reported at the end, once the node has its caret, accessors and attributes.
        unit.built(n);
        return n;
    }
};

View field(std::string placeholder, Binding<std::string> text, bool secure, bool grows = false) {
    auto impl = std::make_shared<FieldView>();
    impl->placeholder = std::move(placeholder);
    impl->text = std::move(text);
    impl->secure = secure;
    impl->grows = grows;
    return View(impl, secure ? "SecureField" : "TextField");
}
}  // namespace

View TextField(std::string placeholder, Binding<std::string> text) { return field(std::move(placeholder), std::move(text), false); }
// Only the vertical axis changes anything: it lets the field grow past one line.
View TextField(std::string placeholder, Binding<std::string> text, Axis axis) {
    return field(std::move(placeholder), std::move(text), false, axis == Axis::vertical);
}
View SecureField(std::string placeholder, Binding<std::string> text) { return field(std::move(placeholder), std::move(text), true); }

View Menu(View label, std::vector<MenuItem> items, bool showIndicator) {
    return controlView("Menu", [label, items, showIndicator](BuildContext& c) -> NodePtr {
        View content = showIndicator ? HStack(VerticalAlignment::center, 4.0,
                                              {label, SystemImage("chevron.down").font(Font::system(9, FontWeight::semibold))})
                                     : label;
        auto n = control(c, "menu", content);
        // The items travel on the node as data and are not built as child views.
        n->menu = items;
        return n;
    });
}

// Takes one of two shapes. The menu style puts the options on the node as menu items; the
// segmented and radio styles build one button per option and mark the node as a choice group.
View Picker(std::string title, Binding<std::string> selection, std::vector<std::pair<std::string, std::string>> options,
            PickerStyle style) {
    return controlView("Picker", [title, selection, options, style](BuildContext& c) -> NodePtr {
        std::string current = selection.get();
        if (style == PickerStyle::menu) {
            // Stays empty when the selection matches no option. If a value occurs twice, both
            // items are checked and the later title is shown.
            std::string shown;
            std::vector<MenuItem> items;
            for (auto& [value, t] : options) {
                if (value == current) shown = t;
                std::string v = value;
                items.push_back(MenuItem::button(t, [selection, v] { selection.set(v); }).check(value == current));
            }
            View content = HStack(VerticalAlignment::center, 6.0,
                                  {title.empty() ? View() : Text(title), Text(shown).lineLimit(1),
                                   SystemImage("chevron.up.chevron.down").font(Font::system(9, FontWeight::semibold))});
            auto n = control(c, "picker", content);
            n->menu = items;
            n->kind = "menu";
            n->attrs.edit().accessibilityLabel = title;
            return n;
        }
        const bool radio = style == PickerStyle::radioGroup;
        const Color tint = c.env.resolvedTint();
        const double k = controlMetrics(c.env.controlSize).markScale;
        std::vector<View> segments;
        for (auto& [value, t] : options) {
            bool on = value == current;
            std::string v = value;
            // A radio choice is its round mark (filled with a dot when chosen) before its title.
            View label = radio ? HStack(VerticalAlignment::center, 6.0,
                                        {ZStack({on ? Circle().fill(tint) : Circle().fill(Color::whiteColor()),
                                                 on ? View(Circle().fill(Color::whiteColor())).frame(6 * k, 6 * k)
                                                    : Circle().strokeBorder(Color::srgb(0, 0, 0, 0.25), 1)})
                                             .frame(14 * k, 14 * k)
                                             .id("radioMark"),
                                         Text(t)})
                               : Text(t).padding(EdgeInsets{2, 8, 2, 8}).background(
                                     RoundedRectangle(4).fill(on ? Color::controlBackground() : Color::clear()));
            // Choosing writes the option's value, not its title, to the binding. The mark moves
            // when the picker is built again.
            View seg = Button(label, [selection, v] { selection.set(v); });
            // The trait marks the chosen button for the choice group, whose keyboard focus stops
            // there.
            if (on) seg = seg.accessibilityAddTraits(Trait::isSelected);
            segments.push_back(seg);
        }
        View content = style == PickerStyle::segmented
                           ? HStack(VerticalAlignment::center, 0.0, segments).padding(1).background(RoundedRectangle(5).fill(Color::srgb(0, 0, 0, 0.06)))
                           : VStack(HorizontalAlignment::leading, 4.0, segments);
        // Without the plain style the segments would take the style set around the picker, by
        // default a bezel for each.
        auto n = control(c, "picker", buttonStyle(content, ButtonStyles::plain()));
        n->choiceGroup = true;
        n->attrs.edit().accessibilityLabel = title;
        return n;
    });
}

// Uses the same role and flag as the picker's button styles but leaves the look alone: the buttons
// keep the surrounding style, and the caller must put the selected trait on the chosen one.
View ChoiceGroup(View buttons) {
    return controlView("ChoiceGroup", [buttons](BuildContext& c) -> NodePtr {
        auto n = control(c, "picker", buttons);
        n->choiceGroup = true;
        return n;
    });
}

}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {

namespace {
// Brings a value onto the steps counted from `lo`, then into the range. With lo 1, hi 10 and step
// 4, 6 becomes 1 + round(1.25) * 4 = 5. NaN and both infinities become `lo`, and a step of 0 or
// less means no snapping.
double snapped(double v, double lo, double hi, double step) {
    if (!std::isfinite(v)) v = lo;
    if (step > 0) v = lo + std::round((v - lo) / step) * step;
    // An upper bound below `lo` is raised to it, since std::clamp requires ordered bounds; every
    // value then ends up as `lo`.
    return std::clamp(v, lo, std::max(lo, hi));
}

void setRange(ControlNode& n, double value, double lo, double hi, double step) {
    n.number = value;
    n.minimum = lo;
    n.maximum = hi;
    n.step = step;
}
}  // namespace

View Slider(Binding<double> value, double lo, double hi, std::optional<double> step, std::function<void(bool)> onEditingChanged) {
    return controlView("Slider", [value, lo, hi, step, onEditingChanged](BuildContext& c) -> NodePtr {
        // Snaps only what is shown and reported; the binding keeps its value until the user or a
        // caller sets a number.
        double v = snapped(value.get(), lo, hi, step.value_or(0));
        // An empty range puts the knob at the start instead of dividing by zero.
        double fraction = hi > lo ? (v - lo) / (hi - lo) : 0;
        Color tint = c.env.tint.value_or(c.env.foreground.value_or(Color::accentColor()));
        View track = GeometryReader([fraction, tint](Size s) {
            // The knob's centre runs from 8 to width - 8. At width 116 and fraction 0.25 the
            // travel is 100, the knob is offset by 25 and the fill is 8 + 25 = 33 wide, ending
            // under the knob's centre.
            double knob = 16, travel = std::max(0.0, s.width - knob);
            return ZStack(Alignment::leading(),
                          {View(Capsule().fill(Color::srgb(0, 0, 0, 0.1))).frame(std::nullopt, 4.0),
                           View(Capsule().fill(tint)).frame(knob / 2 + travel * fraction, 4.0),
                           View(Circle().fill(Color::whiteColor()))
                               .overlay(Circle().strokeBorder(Color::srgb(0, 0, 0, 0.15), 0.5))
                               .shadow(Color::srgb(0, 0, 0, 0.2), 1, 0, 0.5)
                               .frame(knob, knob)
                               .offset(travel * fraction, 0)});
        });
        auto n = control(c, "slider", track.frame(View::FlexFrame{.minWidth = 40, .maxWidth = kInfinity, .minHeight = 20, .maxHeight = 20}));
        setRange(*n, v, lo, hi, step.value_or(0));
        double st = step.value_or(0);
        n->setNumber = [value, lo, hi, st](double x) {
            double next = snapped(x, lo, hi, st);
            // An unchanged value is not written, so a drag within one step doesn't set the binding
            // again and again.
            if (next != value.get()) value.set(next);
        };
        // A press or a drag moves the knob to the pointer; the value follows the point along the track.
        std::weak_ptr<ControlNode> self = n;
        // The handlers are stored on the node itself, so they hold it weakly; a shared pointer
        // would form a cycle and keep the node alive for good.
        auto toValue = [self, lo, hi](const DragValue& d) {
            auto me = self.lock();
            // A frame no wider than the knob leaves no travel to divide by.
            if (!me || me->frame.width <= 16) return lo;
            // Reverses the drawing above, with 8 as half the knob. For a frame at x 20 and 116
            // wide, a pointer at x 78 gives (78 - 20 - 8) / 100 = 0.5. Points beyond the ends are
            // clamped below.
            double u = (d.location.x - me->frame.x - 8) / (me->frame.width - 16);
            return lo + std::clamp(u, 0.0, 1.0) * (hi - lo);
        };
        // Kept across builds: the value a drag sets builds the slider again while the drag goes on.
        auto editing = c.keep<bool>("sliderEditing", [] { return std::make_shared<bool>(false); });
        n->attrs.edit().onDragChanged = [self, toValue, editing, onEditingChanged](const DragValue& d) {
            auto me = self.lock();
            if (!me || me->disabled) return;
            // The shared flag makes this fire on the first change of a drag only, before the value
            // moves.
            if (!*editing && onEditingChanged) onEditingChanged(true);
            *editing = true;
            me->setNumber(toValue(d));
        };
        n->attrs.edit().dragStartsAtPress = true;
        n->attrs.edit().onDragEnded = [self, toValue, editing, onEditingChanged](const DragValue& d) {
            auto me = self.lock();
            if (!me || me->disabled) return;
            // The last value is written before the listener hears false, so it can read the final
            // result from the binding.
            me->setNumber(toValue(d));
            *editing = false;
            if (onEditingChanged) onEditingChanged(false);
        };
        return n;
    });
}

View Stepper(View label, Binding<double> value, double lo, double hi, double step) {
    return controlView("Stepper", [label, value, lo, hi, step](BuildContext& c) -> NodePtr {
        double v = value.get();
        // Makes the action for one arrow, with a negative amount for down. It reads the binding at
        // each press, so quick presses add up without a build in between. Near a bound the step is
        // cut short: 9 + 3 with an upper bound of 10 gives 10. The bounds must be ordered, as
        // std::clamp requires.
        auto move = [value, lo, hi](double by) {
            return [value, lo, hi, by] {
                double next = std::clamp(value.get() + by, lo, hi);
                if (next != value.get()) value.set(next);
            };
        };
        View arrows = VStack(HorizontalAlignment::center, 0.0,
                             {Button(SystemImage("chevron.up").font(Font::system(8, FontWeight::bold)).frame(14.0, 10.0), move(step))
                                  .disabled(v >= hi)
                                  .accessibilityLabel("Increment"),
                              Button(SystemImage("chevron.down").font(Font::system(8, FontWeight::bold)).frame(14.0, 10.0), move(-step))
                                  .disabled(v <= lo)
                                  .accessibilityLabel("Decrement")});
        auto n = control(c, "stepper", HStack(VerticalAlignment::center, 6.0, {label, buttonStyle(arrows, ButtonStyles::plain())}));
        setRange(*n, v, lo, hi, step);
        // Limits to the bounds but doesn't snap, so a number set this way may lie between steps.
        n->setNumber = [value, lo, hi](double x) {
            double next = std::clamp(x, lo, hi);
            if (next != value.get()) value.set(next);
        };
        return n;
    });
}

View ProgressView(std::optional<double> value, double total, View label) {
    return controlView("ProgressView", [value, total, label](BuildContext& c) -> NodePtr {
        Color tint = c.env.tint.value_or(c.env.foreground.value_or(Color::accentColor()));
        View indicator;
        std::optional<double> fraction;
        if (value) {
            // A total of 0 or less shows an empty bar. Otherwise 30 of 120 gives 0.25, and 150 of
            // 120 is held at 1.
            fraction = total > 0 ? std::clamp(*value / total, 0.0, 1.0) : 0.0;
            double f = *fraction;
            indicator = GeometryReader([f, tint](Size s) {
                return ZStack(Alignment::leading(), {View(Capsule().fill(Color::srgb(0, 0, 0, 0.1))),
                                                     View(Capsule().fill(tint)).frame(s.width * f, std::nullopt)});
            }).frame(View::FlexFrame{.maxWidth = kInfinity, .minHeight = 6, .maxHeight = 6});
        } else {
            indicator = TimelineView(TimelineSchedule::animation(1.0 / 30), [tint](Date d) {
                // The angle comes from the fraction of the current second, so the ring turns once
                // a second and a quarter second in stands at 90 degrees. No state is needed, and
                // rebuilding doesn't restart the turn.
                double t = std::fmod(std::chrono::duration<double>(d.time_since_epoch()).count(), 1.0);
                return ZStack({View(Circle().stroke(Color::srgb(0, 0, 0, 0.1), 2)),
                               View(Circle().trim(0, 0.3).stroke(tint, StrokeStyle{2, LineCap::round})).rotationEffect(360 * t)})
                    .frame(16.0, 16.0);
            });
        }
        // An empty label is left out of the stack, which would otherwise add its 4 point gap.
        View content = label.isEmpty() ? indicator : VStack(HorizontalAlignment::leading, 4.0, {label, indicator});
        auto n = control(c, "progressView", content);
        // Reports the fraction from 0 to 1 rather than the caller's value and total; the turning
        // ring reports no number.
        if (fraction) setRange(*n, *fraction, 0, 1, 0);
        return n;
    });
}

View DatePicker(std::string title, Binding<Date> selection, DatePickerComponents components) {
    return controlView("DatePicker", [title, selection, components](BuildContext& c) -> NodePtr {
        Date d = selection.get();
        const char* pattern = components == DatePickerComponents::date            ? "yMMMd"
                              : components == DatePickerComponents::hourAndMinute ? "HHmm"
                                                                                   : "yMMMdHHmm";
        std::string shown = platform::text::formatDate(std::chrono::time_point_cast<runtime::Duration>(d), pattern, c.env.localeId);
        View field = Text(shown)
                         .monospacedDigit()
                         .padding(EdgeInsets{2, 6, 2, 6})
                         .background(RoundedRectangle(5).fill(Color::controlBackground()))
                         .overlay(RoundedRectangle(5).strokeBorder(Color::srgb(0, 0, 0, 0.15), 0.5));
        auto n = control(c, "datePicker", title.empty() ? field : HStack(VerticalAlignment::firstTextBaseline, 8.0, {Text(title), field}));
        double seconds = std::chrono::duration<double>(d.time_since_epoch()).count();
        // The node's number is the date in seconds since the clock's epoch, without bounds or
        // step.
        setRange(*n, seconds, -kInfinity, kInfinity, 0);
        n->setNumber = [selection](double s) {
            // Seconds are rounded to whole microseconds, so 1.5 becomes 1,500,000. Rounding rather
            // than truncating absorbs small floating-point errors when a reported number is set
            // back.
            Date next{std::chrono::microseconds(std::llround(s * 1e6))};
            if (next != selection.get()) selection.set(next);
        };
        n->attrs.edit().accessibilityLabel = title;
        return n;
    });
}

}  // namespace ondrel::platform::ui
