/*
 * Keeps the desktop-independent state of windows, popovers, the status item, menus, event monitors
 * and the cursor, and hands whatever needs a real desktop to one replaceable Backend. Setters
 * store the new value in the object first and then announce the object to the backend, which reads
 * it back. Input arrives at Window::sendEvent, passes the local monitors and goes on to the
 * window's Host, with key presses also tried against the main menu. Window order, key status, main
 * menu, monitors, cursor stack and active flag are process-wide, so a change made through one
 * object can notify another.
 */
#include "platform/ui/window.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/text/c_format.h"

namespace ondrel::platform::ui {

namespace {
// Built on first use, so static initialisers elsewhere may already call the backend. It starts
// headless and install() replaces null, so Backend::current() has an object to dereference.
std::shared_ptr<Backend>& backendSlot() {
    static std::shared_ptr<Backend> b = std::make_shared<HeadlessBackend>();
    return b;
}
// Ordered back to front: orderFront() moves a window to the end. The pointers are not owned; the
// constructor adds one and the destructor takes it out. Hidden windows stay listed.
std::vector<Window*>& windows() {
    // Never destroyed: a window kept in a static (the About panel) may be destroyed at exit after it.
    static auto* w = new std::vector<Window*>;
    return *w;
}
std::vector<MenuItem>& mainMenu() {
    static std::vector<MenuItem> m;
    return m;
}
StatusItem*& statusItem() {
    static StatusItem* s = nullptr;
    return s;
}

// Depth first, and the first match wins: an item is tested before its own submenu, and that
// submenu before the next sibling. Modifiers must compare equal as a whole, so command+shift does
// not match an item that wants command alone. Disabled items match too; performKeyEquivalent()
// checks that afterwards. The result points into the given vector and lasts only as long as its
// elements do.
const MenuItem* findKey(const std::vector<MenuItem>& items, const std::string& key, KeyModifiers mods) {
    for (auto& i : items) {
        if (i.kind == MenuItem::Kind::item && !i.keyEquivalent.empty() && i.keyEquivalent == key && i.modifiers == mods)
            return &i;
        if (auto* s = findKey(i.submenu, key, mods)) return s;
    }
    return nullptr;
}
}  // namespace

Backend& Backend::current() { return *backendSlot(); }

// Null stands for a fresh headless backend. The replaced backend is returned, which keeps it alive
// and lets the caller install it again later.
std::shared_ptr<Backend> Backend::install(std::shared_ptr<Backend> b) {
    auto prev = backendSlot();
    backendSlot() = b ? std::move(b) : std::make_shared<HeadlessBackend>();
    // A new desktop has given us no focus yet.
    Application::setActive(false);
    return prev;
}

// ---- Application ----

namespace {
bool applicationActive = false;
}

// Only a request: isActive() changes when the backend answers through setActive(), which the
// headless one does at once.
void Application::activate() { Backend::current().activate(); }

bool Application::isActive() { return applicationActive; }

runtime::Signal<>& Application::didBecomeActive() {
    static runtime::Signal<> s;
    return s;
}

runtime::Signal<>& Application::didResignActive() {
    static runtime::Signal<> s;
    return s;
}

// Repeated reports are dropped, so the signals fire only on a real change. The flag is stored
// before the signal goes out, so a listener that asks isActive() gets the new value.
void Application::setActive(bool active) {
    if (active == applicationActive) return;
    applicationActive = active;
    if (active)
        didBecomeActive().emit();
    else
        didResignActive().emit();
}

std::uint64_t Event::Flags::of(const KeyModifiers& m) {
    return (m.shift ? shift : 0) | (m.control ? control : 0) | (m.option ? option : 0) | (m.command ? command : 0);
}

// ---- Headless backend ----

HeadlessBackend::HeadlessBackend() {
    // One screen of 1440 by 900 whose visible part is 875 high, leaving 25 units at the high-y end
    // outside it.
    screens_.push_back(Screen{1, {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2});
}

void HeadlessBackend::activate() {
    ++activations;
    Application::setActive(true);
}

// Returns without waiting for anyone: the alert is recorded and the next queued response is used
// up. With 1 and 2 queued, three calls return 1, 2 and then 0.
int HeadlessBackend::runAlert(const Alert& alert) {
    alerts.push_back(alert);
    if (alertResponses.empty()) return 0;
    int r = alertResponses.front();
    alertResponses.pop_front();
    return r;
}

// Same queue scheme as runAlert(), with nullopt once no response is left.
std::optional<std::vector<std::string>> HeadlessBackend::runOpenPanel(const OpenPanelOptions& o) {
    openPanels.push_back(o);
    if (openResponses.empty()) return std::nullopt;
    auto r = openResponses.front();
    openResponses.pop_front();
    return r;
}

std::optional<std::string> HeadlessBackend::runSavePanel(const SavePanelOptions& o) {
    savePanels.push_back(o);
    if (saveResponses.empty()) return std::nullopt;
    auto r = saveResponses.front();
    saveResponses.pop_front();
    return r;
}

// Works on a copy, so the caller's items keep their enabled flag. Validation can only switch an
// item off: one already disabled stays so and its validate() is not called.
void HeadlessBackend::showMenu(const std::vector<MenuItem>& items, Point at) {
    std::vector<MenuItem> validated = items;
    for (auto& i : validated)
        if (i.validate) i.enabled = i.enabled && i.validate();
    shownMenu = OpenMenu{validated};
    shownMenuAt = at;
}

// ---- Window ----

Window::Window(std::function<View()> content, WindowOptions options)
    : host_(std::make_unique<Host>(std::move(content), options.size)), options_(std::move(options)) {
    // The parameter has been moved from by now, so the body reads options_.
    frame_ = {0, 0, options_.size.width, options_.size.height};
    // A saved frame replaces both size and position; without one, center() fills in the position
    // and leaves the size alone.
    if (auto saved = savedFrame(options_.frameAutosaveName)) frame_ = *saved;
    else center();
    // The host was built with options.size, which a saved frame may have overridden.
    host_->setSize(frame_.size());
    // A change the content read (state, published values) redraws this window on the next turn of the loop.
    std::weak_ptr<bool> alive = alive_;
    // The posted task may run after the window is gone, so it locks the weak pointer before
    // touching any member. A hidden window skips the work, since orderFront() renders when it is
    // shown again.
    host_->onInvalidate = [this, alive] {
        runtime::RunLoop::main().post([this, alive] {
            if (!alive.lock() || !visible_) return;
            // When the backend says it renders at its next draw, rendering here as well would do
            // the work twice.
            if (Backend::current().rendersAtNextDraw(*this)) return;
            host_->render();
            Backend::current().windowNeedsDisplay(*this);
        });
    };
    // Asks for a redraw directly, without posting to the loop or rendering here.
    host_->onAnimationFrame = [this, alive] {
        if (alive.lock() && visible_) Backend::current().windowNeedsDisplay(*this);
    };
    // Told after the render that moved focus or the caret, so the backend may read the host again.
    host_->onTextInputChange = [this, alive] {
        runtime::RunLoop::main().post([this, alive] {
            if (!alive.lock()) return;
            // A panel that takes the keyboard only when needed takes it for a field that gained the focus.
            if (options_.becomesKeyOnlyIfNeeded && textInputActive()) makeKey();
            Backend::current().textInputChanged(*this);
        });
    };
    windows().push_back(this);
}

// The backend is told while the members still exist. Destroying a window is not closing it:
// shouldClose and onClose are not called and the frame is not saved here.
Window::~Window() {
    *alive_ = false;
    Backend::current().windowDestroyed(*this);
    auto& w = windows();
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
}

// This setter and those like it store first, because windowChanged() carries only the window and
// the backend has to read the new value from it.
void Window::setTitle(std::string t) {
    options_.title = std::move(t);
    Backend::current().windowChanged(*this);
}

void Window::setLevel(WindowLevel l) {
    options_.level = l;
    Backend::current().windowChanged(*this);
}

void Window::setExcludedFromCapture(bool on) {
    options_.excludedFromCapture = on;
    Backend::current().windowChanged(*this);
}

void Window::setCanJoinAllSpaces(bool on) {
    options_.canJoinAllSpaces = on;
    Backend::current().windowChanged(*this);
}

// Cancels frameTimer_ before applying the frame; takeFrame() applies one and leaves the timer
// alone.
void Window::setFrame(Rect f) {
    frameTimer_.cancel();
    applyFrame(f);
}

void Window::takeFrame(Rect f) { applyFrame(f); }

// The minimum is applied before the comparison, so asking for 300 by 100 at the same origin, on a
// window already at its 400 by 200 minimum, counts as no change. That early return also keeps a
// frame reported back unchanged from being saved and announced again. onFrameChange runs last,
// when host, saved frame and backend already have the new value.
void Window::applyFrame(Rect f) {
    if (options_.minSize) {
        f.width = std::max(f.width, options_.minSize->width);
        f.height = std::max(f.height, options_.minSize->height);
    }
    if (f == frame_) return;
    frame_ = f;
    host_->setSize(f.size());
    saveFrame();
    Backend::current().windowChanged(*this);
    if (onFrameChange) onFrameChange(f);
}

void Window::setContentSize(Size s) { setFrame({frame_.x, frame_.y, s.width, s.height}); }

// Centres across, but puts two thirds of the free height on the low-y side. A 400 by 275 window in
// a visible area of 1440 by 875 at the origin lands at x = 1040 / 2 = 520 and y = 600 * 2 / 3 =
// 400. Writes frame_ only, with nothing saved or announced, and leaves the position alone when
// there is no screen.
void Window::center() {
    auto scr = mainScreen();
    if (!scr) return;
    Rect v = scr->visibleFrame;
    frame_.x = v.x + (v.width - frame_.width) / 2;
    frame_.y = v.y + (v.height - frame_.height) * 2 / 3;
}

void Window::show() { orderFront(!options_.nonActivating); }

// Does not take the keyboard, but a window that already has it keeps it.
void Window::orderFrontRegardless() { orderFront(false); }

// Key status and content are settled before windowChanged(), so a single notice covers visibility,
// order and key state.
void Window::orderFront(bool makeKey) {
    visible_ = true;
    miniaturized_ = false;
    auto& w = windows();
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
    w.push_back(this);
    if (makeKey) takeKey();
    host_->render();
    Backend::current().windowChanged(*this);
}

// A hidden window cannot become key, and one that is already key causes no second notice.
void Window::makeKey() {
    if (!visible_ || key_) return;
    takeKey();
    Backend::current().windowChanged(*this);
}

// Keeps at most one key window. The exchange clears and tests in one step, so only a window that
// really lost the keyboard is announced; announcing this window is left to the caller. The loop
// walks the live list, so a backend must not create, destroy or reorder windows from this
// windowChanged() call.
void Window::takeKey() {
    key_ = true;
    // The window that was key hears that it is no more.
    for (Window* o : windows())
        if (o != this && std::exchange(o->key_, false)) Backend::current().windowChanged(*o);
}

// Hides without consulting shouldClose, saving the frame or calling onClose, and passes the
// keyboard to no other window.
void Window::orderOut() {
    visible_ = false;
    key_ = false;
    Backend::current().windowChanged(*this);
}

// shouldClose may refuse before anything has changed. The visible flag is cleared before the
// callbacks, so a close() made from inside onClose returns at the first line.
void Window::close() {
    if (!visible_) return;
    if (shouldClose && !shouldClose()) return;
    visible_ = false;
    key_ = false;
    saveFrame();
    Backend::current().windowClosed(*this);
    if (onClose) onClose();
}

// Stops a running fade, whose completion is then not called.
void Window::setAlpha(double a) {
    alphaTimer_.cancel();
    alpha_ = std::clamp(a, 0.0, 1.0);
    Backend::current().windowChanged(*this);
}

void Window::animateAlpha(double a, double seconds, std::function<void()> completion) {
    double from = alpha_, to = std::clamp(a, 0.0, 1.0);
    // With nothing to animate, the completion runs before this call returns, so callers must be
    // ready for that.
    if (seconds <= 0 || from == to) {
        setAlpha(to);
        if (completion) completion();
        return;
    }
    auto& loop = runtime::RunLoop::main();
    auto start = loop.now();
    Animation curve = Animation::easeInOut(seconds);
    // Ticks about 60 times a second, but progress comes from elapsed time rather than from
    // counting ticks, so late ticks do not lengthen the fade.
    alphaTimer_ = runtime::Timer::every(std::chrono::microseconds(16667), [this, from, to, start, curve, &loop,
                                                                        completion = std::move(completion)] {
        bool finished = false;
        double f = curve.progress(std::chrono::duration<double>(loop.now() - start).count(), &finished);
        // Fading from 1 to 0 at progress 0.25 gives 0.75. The last tick assigns the target itself,
        // so no rounding error remains.
        alpha_ = finished ? to : from + (to - from) * f;
        // Cancelling releases this closure: the completion is taken out first.
        auto done = finished ? completion : std::function<void()>();
        if (finished) alphaTimer_.cancel();
        Backend::current().windowChanged(*this);
        if (done) done();
    });
}

void Window::setIgnoresMouseEvents(bool on) {
    options_.ignoresMouseEvents = on;
    Backend::current().windowChanged(*this);
}

void Window::setHasShadow(bool on) {
    options_.hasShadow = on;
    Backend::current().windowChanged(*this);
}

// A copy, in back-to-front order and with hidden windows included, so callers can show or close
// windows while walking it.
std::vector<Window*> Window::all() { return windows(); }

Window* Window::keyWindow() {
    for (Window* w : windows())
        if (w->key_) return w;
    return nullptr;
}

// ---- Popover ----

Popover::Popover(std::function<View()> content, std::optional<Size> size)
    : host_(std::make_unique<Host>(std::move(content), size.value_or(Size{320, 240}))), size_(size) {}

// Without a fixed size the host is asked on each call, so the answer can follow the content.
Size Popover::contentSize() {
    if (size_) return *size_;
    return host_->idealSize();
}

// Marked hidden first so the backend sees a closed popover; onClose is not called from here.
Popover::~Popover() {
    shown_ = false;
    Backend::current().popoverChanged(*this);
}

void Popover::show(Rect anchor, RectEdge edge) {
    anchor_ = anchor;
    edge_ = edge;
    shown_ = true;
    if (size_) host_->setSize(*size_);
    else host_->idealSize();
    host_->render();
    Backend::current().popoverChanged(*this);
}

// Closing twice is harmless to callers: onClose runs once for each time the popover was shown.
void Popover::close() {
    if (!shown_) return;
    shown_ = false;
    Backend::current().popoverChanged(*this);
    if (onClose) onClose();
}

void Popover::clickOutside() {
    if (transient) close();
}

// ---- Status item ----

StatusItem::StatusItem() { statusItem() = this; }
// A later item takes over the slot, so an older one must not clear it when destroyed.
StatusItem::~StatusItem() {
    if (statusItem() == this) statusItem() = nullptr;
}

void StatusItem::setImage(Image image) {
    image_ = std::move(image);
    Backend::current().statusItemChanged(*this);
}
void StatusItem::setTitle(std::string t) {
    title_ = std::move(t);
    Backend::current().statusItemChanged(*this);
}
void StatusItem::setToolTip(std::string t) {
    tooltip_ = std::move(t);
    Backend::current().statusItemChanged(*this);
}

// Without a frame from the backend, this makes up a 24 by 24 box near the high-y right corner: on
// a 1440 by 900 screen at the origin, x = 1240 and y = 876.
Rect StatusItem::buttonFrame() const {
    if (auto f = Backend::current().statusItemFrame()) return *f;
    auto scr = mainScreen();
    Rect f = scr ? scr->frame : Rect{0, 0, 1440, 900};
    return {f.maxX() - 200, f.maxY() - 24, 24, 24};
}

// An onClick handler replaces the menu altogether. Without one, either button opens the menu, and
// an empty menu does nothing.
void StatusItem::click(bool rightClick) {
    if (onClick) return onClick(rightClick);
    if (!menu_.empty()) Backend::current().showMenu(menu_, {buttonFrame().x, buttonFrame().y});
}

StatusItem* StatusItem::current() { return statusItem(); }

// ---- Events ----

namespace {
// Exactly one of the two handlers is passed in, by addLocal() or addGlobal(); the other stays
// empty, and delivery tells the kinds apart by that.
struct Monitor {
    EventMonitor::Token token;
    EventMask mask;
    EventMonitor::LocalHandler local;
    EventMonitor::GlobalHandler global;
};
std::vector<Monitor>& monitors() {
    static std::vector<Monitor> m;
    return m;
}
// Shared by local and global monitors and only counts up, so an old token does not come to name a
// newer monitor.
EventMonitor::Token nextToken = 1;

std::vector<PointerStyle>& cursorStack() {
    static std::vector<PointerStyle> s;
    return s;
}
// Empty when the content under the pointer asks for no particular style.
std::optional<PointerStyle>& hoveredCursor() {
    static std::optional<PointerStyle> h;
    return h;
}
// The style last reported to the backend. Comparing against it keeps quiet changes away, such as a
// new hover style while a pushed cursor covers it.
PointerStyle shownCursor = PointerStyle::arrow;
void cursorMayHaveChanged() {
    PointerStyle now = Cursor::current();
    if (now == shownCursor) return;
    shownCursor = now;
    Backend::current().cursorChanged(now);
}
}  // namespace

EventMonitor::Token EventMonitor::addLocal(EventMask mask, LocalHandler handler) {
    monitors().push_back({nextToken, mask, std::move(handler), {}});
    return nextToken++;
}

EventMonitor::Token EventMonitor::addGlobal(EventMask mask, GlobalHandler handler) {
    monitors().push_back({nextToken, mask, {}, std::move(handler)});
    return nextToken++;
}

void EventMonitor::remove(Token token) {
    std::erase_if(monitors(), [token](const Monitor& m) { return m.token == token; });
}

size_t EventMonitor::count() { return monitors().size(); }

// Monitors run in the order they were added, each seeing the event as the previous one left it,
// and nullopt swallows it for the rest. The mask is tested against the current type, so a handler
// that rewrites the type changes which later ones match. A monitor removed during the run can
// still get this event.
std::optional<Event> EventMonitor::filterLocal(Event e) {
    // A copy: handlers may add or remove monitors while they run.
    auto list = monitors();
    for (auto& m : list) {
        if (!m.local || !(m.mask & maskOf(e.type))) continue;
        auto out = m.local(e);
        if (!out) return std::nullopt;
        e = *out;
    }
    return e;
}

// These handlers only watch: they cannot alter or stop the event.
void EventMonitor::deliverGlobal(const Event& e) {
    auto list = monitors();
    for (auto& m : list)
        if (m.global && (m.mask & maskOf(e.type))) m.global(e);
}

void Cursor::push(PointerStyle p) {
    cursorStack().push_back(p);
    cursorMayHaveChanged();
}
// Popping an empty stack is allowed and changes nothing.
void Cursor::pop() {
    if (!cursorStack().empty()) cursorStack().pop_back();
    cursorMayHaveChanged();
}
size_t Cursor::depth() { return cursorStack().size(); }
// A pushed style wins over the hovered one, and the arrow is used when there is neither.
PointerStyle Cursor::current() {
    if (!cursorStack().empty()) return cursorStack().back();
    return hoveredCursor().value_or(PointerStyle::arrow);
}
void Cursor::setHovered(std::optional<PointerStyle> p) {
    hoveredCursor() = p;
    cursorMayHaveChanged();
}

// True means the event was taken, which includes one swallowed by a monitor. Events flagged as
// monitored skip the filter, so monitors do not see them twice. The window is filled in first so
// that monitors can read it.
bool Window::sendEvent(Event e) {
    e.window = this;
    auto filtered = e.monitored ? std::optional<Event>(e) : EventMonitor::filterLocal(e);
    if (!filtered) return true;
    const Event& ev = *filtered;
    Host& h = *host_;
    bool pointer = ev.type == Event::Type::leftMouseDown || ev.type == Event::Type::leftMouseUp ||
                   ev.type == Event::Type::leftMouseDragged || ev.type == Event::Type::rightMouseDown ||
                   ev.type == Event::Type::rightMouseUp || ev.type == Event::Type::mouseMoved ||
                   ev.type == Event::Type::scrollWheel;
    // Returns before the window is raised or popovers are dismissed, so a click has no side effect
    // here. Key events still go through.
    if (pointer && options_.ignoresMouseEvents) return false;
    // A click on a window in the back brings it forward and reaches its content too, as the desktop's
    // applications take it. Non-activating panels never come forward.
    if (ev.type == Event::Type::leftMouseDown && !key_ && !options_.nonActivating && visible_) show();
    // Popovers are transient: a press in their window (outside them, which is their own content) closes them.
    if (ev.type == Event::Type::leftMouseDown || ev.type == Event::Type::rightMouseDown) h.dismissPopovers();
    switch (ev.type) {
        case Event::Type::leftMouseDown:
            if (h.mouseDown(ev.location, ev.clickCount, ev.modifiers)) return true;
            // No control took the press: a window movable by its background follows the pointer.
            if (options_.movableByBackground && !ev.modifiers.control) Backend::current().beginWindowDrag(*this);
            return false;
        // The comma reports drags and releases as taken, whatever the host did with them.
        case Event::Type::leftMouseDragged: return h.mouseDragged(ev.location), true;
        case Event::Type::leftMouseUp: return h.mouseUp(ev.location), true;
        case Event::Type::rightMouseDown: return h.rightClickAt(ev.location);
        case Event::Type::scrollWheel: return h.scrollAt(ev.location, ev.deltaY, ev.deltaX, ev.phase, ev.momentumPhase);
        case Event::Type::mouseMoved:
            h.moveMouse(ev.location);
            // Read after moveMouse(), so the style belongs to the new location.
            Cursor::setHovered(h.pointer());
            return true;
        case Event::Type::keyDown: return deliverKeyDown(h, ev.characters, ev.modifiers);
        // Monitors have seen these, but the host is not told about them.
        case Event::Type::keyUp:
        case Event::Type::flagsChanged:
        case Event::Type::rightMouseUp: return false;
    }
    return false;
}

// The order sets priority. Editing comes first, so a text field can take command+C before the menu
// does. With command or control held, the menu and then pressKey() are tried and the key goes no
// further, so a shortcut is not typed as text. A plain "a" goes through editKey(), then
// pressKey(), and is typed only if something has the focus.
bool deliverKeyDown(Host& h, const std::string& characters, KeyModifiers mods) {
    if (h.editKey(characters, mods)) return true;
    if (mods.command || mods.control) return MainMenu::performKeyEquivalent(characters, mods) || h.pressKey(characters, mods);
    if (characters == "\r") return h.pressReturn(), true;
    if (characters == "\x1b") return h.pressEscape(), true;
    if (h.pressKey(characters, mods)) return true;
    if (!characters.empty() && h.focusedIdentity()) return h.typeText(characters), true;
    return false;
}

void Window::dragFiles(const std::vector<std::string>& paths, std::optional<Point> at) { host_->dragFiles(paths, at); }
bool Window::dropFiles(const std::vector<std::string>& paths, Point at) { return host_->dropFiles(paths, at); }

// ---- Main menu ----

void MainMenu::set(std::vector<MenuItem> items) { mainMenu() = std::move(items); }
const std::vector<MenuItem>& MainMenu::items() { return mainMenu(); }

// Only the first match counts: if it is disabled or has no action, a later item with the same key
// is not tried. False lets deliverKeyDown() offer the key to the host.
bool MainMenu::performKeyEquivalent(const std::string& key, KeyModifiers mods) {
    const MenuItem* i = findKey(mainMenu(), key, mods);
    if (!i || !i->isEnabled() || !i->action) return false;
    i->action();
    return true;
}

const MenuItem* MainMenu::find(const std::string& title) {
    OpenMenu m{mainMenu()};
    return m.find(title);
}

// ---- Modal panels, pasteboard, screens ----

int runAlert(const Alert& a) { return Backend::current().runAlert(a); }
// Like its neighbours, this looks the backend up at each call, so a newly installed one takes
// effect at once.
std::optional<std::vector<std::string>> runOpenPanel(const OpenPanelOptions& o) { return Backend::current().runOpenPanel(o); }
std::optional<std::string> runSavePanel(const SavePanelOptions& o) { return Backend::current().runSavePanel(o); }
std::optional<Point> pointerLocation() { return Backend::current().pointerLocation(); }
void popUpContextMenu(const std::vector<MenuItem>& items, Point at) { Backend::current().showMenu(items, at); }

namespace Pasteboard {
// Clearing is writing an empty string; the backend has no separate call for it here.
void clear() { Backend::current().setPasteboardString(""); }
void setString(const std::string& s) { Backend::current().setPasteboardString(s); }
std::string string() { return Backend::current().pasteboardString(); }
}  // namespace Pasteboard

std::vector<Screen> screens() { return Backend::current().screens(); }

// The first screen the backend lists counts as the main one. Callers must handle nullopt, as
// center() and buttonFrame() do.
std::optional<Screen> mainScreen() {
    auto s = screens();
    if (s.empty()) return std::nullopt;
    return s.front();
}

}  // namespace ondrel::platform::ui
