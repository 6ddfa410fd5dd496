#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/published.h"
#include "platform/ui/host.h"
#include "platform/ui/menu.h"

namespace ondrel::platform::ui {

class Window;
class Popover;
class StatusItem;

// The application as the desktop sees it: active while one of its windows or dialogs has the keyboard focus.
namespace Application {
// Brings the application forward (the desktop may decline, as focus-stealing prevention does).
void activate();
bool isActive();
// A window of ours gained the focus while none had it; delivered on the main thread.
runtime::Signal<>& didBecomeActive();
// The focus left the last window of ours for another application; delivered on the main thread.
runtime::Signal<>& didResignActive();
// Backends report the desktop's focus: true once one of our windows has it, false once none has.
void setActive(bool active);
}  // namespace Application

struct Screen {
    int number = 0;
    Rect frame;         // screen coordinates, origin bottom left, y up
    Rect visibleFrame;  // without menu bar and dock
    double scale = 2;
    bool operator==(const Screen&) const = default;
};

enum class WindowLevel { normal, floating, statusBar, popUpMenu, screenSaver };

struct WindowOptions {
    std::string title;
    Size size{480, 360};
    std::optional<Size> minSize = std::nullopt;
    std::string frameAutosaveName;  // empty: the frame is not remembered
    WindowLevel level = WindowLevel::normal;
    bool titled = true, closable = true, miniaturizable = true, resizable = true;
    bool panel = false;          // a floating panel
    bool nonActivating = false;  // clicking it does not activate the application
    bool canJoinAllSpaces = false;
    bool fullScreenAuxiliary = false;
    bool excludedFromCapture = false;  // screen sharing and screenshots leave it out
    bool transparent = false;
    bool hidesOnDeactivate = false;
    bool toolbar = false;              // a toolbar row joined to the title bar
    bool fullSizeContentView = false;  // the content runs under the title bar
    bool ignoresMouseEvents = false;   // clicks go through to what lies below
    bool hasShadow = true;
    // A click on the window while it is not the key window reaches its content too. Every window takes
    // that click on this desktop, as its applications do; the windows that ask for it say so.
    bool acceptsFirstMouse = false;
    // A non-activating panel that takes the keyboard only when its content asks for it (a text field
    // gaining the focus), never by being shown or clicked elsewhere.
    bool becomesKeyOnlyIfNeeded = false;
    // A press on the content where no control takes it moves the window.
    bool movableByBackground = false;
};

struct Alert {
    enum class Style { informational, warning, critical };
    Style style = Style::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default; none means one "OK"
    // The button Return presses; Escape presses the last of several.
    int returnButton = 0;
    // A button drawn as one that ends or discards something.
    std::optional<int> destructiveButton = std::nullopt;
    bool suppressionButton = false;
};

struct OpenPanelOptions {
    std::string title, message, prompt;
    std::vector<std::string> allowedExtensions;
    bool canChooseFiles = true, canChooseDirectories = false, allowsMultipleSelection = false;
    std::string directory;
};

struct SavePanelOptions {
    std::string title, message, prompt;
    std::string nameFieldValue;
    std::vector<std::string> allowedExtensions;
    std::string directory;
    bool canCreateDirectories = true;
};

// An input event as the window layer delivers it. Locations are in the window's content (points, y down).
struct Event {
    enum class Type { keyDown, keyUp, flagsChanged, leftMouseDown, leftMouseUp, rightMouseDown, mouseMoved, scrollWheel,
                      leftMouseDragged, rightMouseUp };
    // Bits of `flags`: the modifiers held, and the device bit of the right Option key.
    struct Flags {
        static constexpr std::uint64_t shift = 0x20000;
        static constexpr std::uint64_t control = 0x40000;
        static constexpr std::uint64_t option = 0x80000;
        static constexpr std::uint64_t command = 0x100000;
        static constexpr std::uint64_t rightOption = 0x40;
        // The modifier bits of `modifiers`.
        static std::uint64_t of(const KeyModifiers& modifiers);
    };
    Type type = Type::keyDown;
    // The application's virtual key code (0 is A, 1 is S, 53 Escape, 61 right Option); -1 for a key
    // without one.
    int keyCode = 0;
    // Key and modifier events: the modifier flag word (Flags) after the event took effect.
    std::uint64_t flags = 0;
    std::string characters;  // what a key press types ("\r" return, "\x1b" escape)
    KeyModifiers modifiers;
    Point location{};
    double deltaX = 0, deltaY = 0;  // scroll wheel, points
    int clickCount = 1;             // presses: 2 for the second press of a double click
    // Scroll events of a touchpad: the fingers' gesture, then the coasting that follows it.
    GesturePhase phase = GesturePhase::none, momentumPhase = GesturePhase::none;
    Window* window = nullptr;       // the application's window it is for; none for other applications
    // The local monitors saw it already (a backend that runs them before its input method).
    bool monitored = false;
};

// Event kinds a monitor asks for, or-ed together.
using EventMask = unsigned;
constexpr EventMask maskOf(Event::Type t) { return 1u << unsigned(t); }
constexpr EventMask kAnyEvent = ~0u;

// Monitors of events: local ones see this application's events before its windows do and may change or
// swallow them; global ones hear events sent to other applications and cannot change them.
class EventMonitor {
public:
    using Token = std::uint64_t;
    using LocalHandler = std::function<std::optional<Event>(const Event&)>;
    using GlobalHandler = std::function<void(const Event&)>;
    static Token addLocal(EventMask mask, LocalHandler handler);
    static Token addGlobal(EventMask mask, GlobalHandler handler);
    static void remove(Token token);
    static size_t count();
    // Runs the local monitors in the order they were added; nullopt once one swallowed the event.
    static std::optional<Event> filterLocal(Event e);
    static void deliverGlobal(const Event& e);
};

// The pointer's shape: a stack that hover regions push and pop; under it, what the view under the
// pointer asks for; else the arrow.
namespace Cursor {
void push(PointerStyle p);
void pop();  // popping an empty stack does nothing
size_t depth();
PointerStyle current();
void setHovered(std::optional<PointerStyle> p);
}  // namespace Cursor

// What the window layer needs of a display system. The headless backend keeps everything in memory.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::vector<Screen> screens() = 0;
    virtual void windowChanged(Window&) {}
    // The window's content looks different (a render or an animation frame): draw it again.
    virtual void windowNeedsDisplay(Window&) {}
    // The window's content changed and is drawn again soon: true where that draw renders it first (the
    // changes until then are rendered together); false asks the caller to render it now.
    virtual bool rendersAtNextDraw(Window&) { return false; }
    virtual void windowClosed(Window&) {}
    // The window object is going away (closed or not).
    virtual void windowDestroyed(Window&) {}
    virtual void statusItemChanged(StatusItem&) {}
    // Where the desktop shows the status item (screen coordinates), when it tells.
    virtual std::optional<Rect> statusItemFrame() { return std::nullopt; }
    // A popover was shown, closed or is going away (`isShown` tells which).
    virtual void popoverChanged(Popover&) {}
    // Modal runs: the index of the button pressed (0 is the first).
    virtual int runAlert(const Alert& alert) = 0;
    virtual std::optional<std::vector<std::string>> runOpenPanel(const OpenPanelOptions& options) = 0;
    virtual std::optional<std::string> runSavePanel(const SavePanelOptions& options) = 0;
    virtual std::string pasteboardString() = 0;
    virtual void setPasteboardString(const std::string& s) = 0;
    virtual void showMenu(const std::vector<MenuItem>& items, Point at) = 0;
    virtual void openURL(const std::string&) {}
    virtual void cursorChanged(PointerStyle) {}
    // Where the pointer is on the screens (screen coordinates, origin bottom left), wherever it is.
    virtual std::optional<Point> pointerLocation() { return std::nullopt; }
    // The window's focused text field changed, or its caret moved: an input method follows the focus
    // (`Window::textInputActive`) and places its candidates at `Window::caretRect`; it feeds its
    // composition back through `Window::setMarkedText` and `Window::insertText`.
    virtual void textInputChanged(Window&) {}
    // Asks the desktop to give the focus to the front-most visible window that takes it.
    virtual void activate() {}
    // The press now held on the window's background moves the window (a window movable by its background).
    virtual void beginWindowDrag(Window&) {}

    static Backend& current();
    // Installs a backend (tests install a fresh headless one); returns the previous.
    static std::shared_ptr<Backend> install(std::shared_ptr<Backend> backend);
};

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    std::vector<Screen> screens() override { return screens_; }
    void setScreens(std::vector<Screen> s) { screens_ = std::move(s); }

    int runAlert(const Alert& alert) override;
    std::optional<std::vector<std::string>> runOpenPanel(const OpenPanelOptions& options) override;
    std::optional<std::string> runSavePanel(const SavePanelOptions& options) override;
    std::string pasteboardString() override { return pasteboard_; }
    void setPasteboardString(const std::string& s) override { pasteboard_ = s; }
    void showMenu(const std::vector<MenuItem>& items, Point at) override;
    void openURL(const std::string& url) override { openedURLs.push_back(url); }
    void cursorChanged(PointerStyle p) override { cursor = p; }
    std::optional<Point> pointerLocation() override { return pointer; }
    void textInputChanged(Window&) override { ++textInputChanges; }
    void beginWindowDrag(Window&) override { ++windowDrags; }
    void windowNeedsDisplay(Window&) override { ++displays; }
    // The simulated desktop always grants the focus; tests hand it to another application with
    // `Application::setActive(false)`.
    void activate() override;
    // An event that another application received (global monitors hear it).
    void postGlobalEvent(const Event& e) { EventMonitor::deliverGlobal(e); }

    // Scripted answers (consumed in order); an alert without one answers its first button, panels cancel.
    std::deque<int> alertResponses;
    std::deque<std::optional<std::vector<std::string>>> openResponses;
    std::deque<std::optional<std::string>> saveResponses;
    // What was shown.
    std::vector<Alert> alerts;
    std::vector<OpenPanelOptions> openPanels;
    std::vector<SavePanelOptions> savePanels;
    std::optional<OpenMenu> shownMenu;
    std::optional<Point> shownMenuAt;
    std::vector<std::string> openedURLs;
    PointerStyle cursor = PointerStyle::arrow;
    std::optional<Point> pointer;  // what `pointerLocation` answers
    int displays = 0;
    int textInputChanges = 0;
    int activations = 0;
    int windowDrags = 0;

private:
    std::vector<Screen> screens_;
    std::string pasteboard_;
};

// A window or panel hosting a view tree.
class Window {
public:
    Window(std::function<View()> content, WindowOptions options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Host& host() { return *host_; }
    const WindowOptions& options() const { return options_; }
    void setTitle(std::string t);
    const std::string& title() const { return options_.title; }
    void setLevel(WindowLevel l);
    void setExcludedFromCapture(bool on);
    void setCanJoinAllSpaces(bool on);

    // Frame in screen coordinates (origin bottom left). Setting it keeps at least the minimum size.
    Rect frame() const { return frame_; }
    void setFrame(Rect f);
    // `animate`: the frame moves there over a short time on the run loop's clock.
    void setFrame(Rect f, bool animate);
    // The frame as the desktop answered a request (its window manager may have moved or sized it).
    void takeFrame(Rect f);
    void setContentSize(Size s);
    void center();
    // The screen holding most of the window; none when the window lies on no screen.
    std::optional<Screen> screen() const;

    // The name the frame is saved under; setting one saves the frame now, an empty name stops saving.
    void setFrameAutosaveName(std::string name);
    const std::string& frameAutosaveName() const { return options_.frameAutosaveName; }
    // Takes the frame saved under `name`; false, the frame unchanged, when none is saved.
    bool setFrameUsingName(const std::string& name);
    static std::optional<Rect> savedFrame(const std::string& name);

    void show();  // orders it front (and makes it key unless it is a non-activating panel)
    // Orders it front without making it key or activating the application.
    void orderFrontRegardless();
    void makeKey();
    // The desktop gave the keyboard to another window.
    void resignKey() { key_ = false; }
    void orderOut();
    void close();
    // Closes as the close button does: only a closable window, and `shouldClose` may keep it open.
    void performClose();
    // The title bar's minimise button, the desktop's request and `performMiniaturize` land here: with
    // `onMiniaturize` set only that runs, else the window is iconified (ordered out, `isMiniaturized`).
    void miniaturize();
    void performMiniaturize() { miniaturize(); }
    bool isMiniaturized() const { return miniaturized_; }
    bool isVisible() const { return visible_; }
    bool isKey() const { return key_; }
    void setAlpha(double a);
    double alpha() const { return alpha_; }
    // Moves the transparency to `a` over `seconds` on the run loop's clock (ease in and out);
    // `completion` runs once it arrived (at once when there is nothing to move), not when another
    // change of the transparency cut it short.
    void animateAlpha(double a, double seconds, std::function<void()> completion = {});
    void setIgnoresMouseEvents(bool on);
    void setHasShadow(bool on);

    // Delivers an input event: local monitors first, then the main menu's key equivalents, then the content.
    // True when something handled it (a swallowed event counts as handled).
    bool sendEvent(Event e);
    // Text input from an input method into the focused field: the composition shown at the caret (its own
    // cursor in bytes), then the text committed in its place.
    void setMarkedText(std::string text, size_t cursor) { host_->setPreedit(std::move(text), cursor); }
    void insertText(const std::string& text) { host_->commitText(text); }
    bool textInputActive() { return host_->focusedEditing() != nullptr; }
    std::optional<Rect> caretRect() { return host_->caretRect(); }
    // Files dragged over the window (nullopt: the drag left) and dropped on it.
    void dragFiles(const std::vector<std::string>& paths, std::optional<Point> at);
    bool dropFiles(const std::vector<std::string>& paths, Point at);

    std::function<void()> onClose;
    std::function<bool()> shouldClose;  // false keeps it open
    std::function<void(Rect)> onFrameChange;
    std::function<void()> onMiniaturize;

    // All windows alive, front-most last.
    static std::vector<Window*> all();
    static Window* keyWindow();

private:
    void saveFrame();
    void applyFrame(Rect f);
    void orderFront(bool makeKey);
    // Becomes the key window in place of the one that was.
    void takeKey();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<Host> host_;
    WindowOptions options_;
    Rect frame_;
    bool visible_ = false, key_ = false, miniaturized_ = false;
    double alpha_ = 1;
    runtime::Timer alphaTimer_, frameTimer_;
};

enum class RectEdge { minX, minY, maxX, maxY };

// A popover shown next to a rectangle of a window or the status item; transient ones close on outside clicks.
class Popover {
public:
    explicit Popover(std::function<View()> content, std::optional<Size> size = std::nullopt);
    ~Popover();
    Host& host() { return *host_; }
    void show(Rect anchor, RectEdge edge = RectEdge::maxY);
    RectEdge edge() const { return edge_; }
    void close();
    bool isShown() const { return shown_; }
    Rect anchor() const { return anchor_; }
    Size contentSize();
    bool transient = true;
    std::function<void()> onClose;
    // An outside click: a transient popover closes.
    void clickOutside();

private:
    std::unique_ptr<Host> host_;
    std::optional<Size> size_;
    Rect anchor_;
    RectEdge edge_ = RectEdge::maxY;
    bool shown_ = false;
};

// The menu-bar status item.
class StatusItem {
public:
    StatusItem();
    ~StatusItem();
    void setImage(Image image);
    const Image& image() const { return image_; }
    void setTitle(std::string t);
    const std::string& title() const { return title_; }
    void setToolTip(std::string t);
    const std::string& toolTip() const { return tooltip_; }
    void setMenu(std::vector<MenuItem> m) { menu_ = std::move(m); }
    const std::vector<MenuItem>& menu() const { return menu_; }
    // The item's rectangle in screen coordinates (where popovers anchor).
    Rect buttonFrame() const;
    std::function<void(bool rightClick)> onClick;
    // Simulated click (the right button opens the menu when there is one and no handler).
    void click(bool rightClick = false);
    static StatusItem* current();

private:
    Image image_;
    std::string title_, tooltip_;
    std::vector<MenuItem> menu_;
};

// The application's main menu: its items answer key equivalents.
class MainMenu {
public:
    static void set(std::vector<MenuItem> items);
    static const std::vector<MenuItem>& items();
    // Runs the enabled item with that key equivalent; false when none answers.
    static bool performKeyEquivalent(const std::string& key, KeyModifiers modifiers);
    static const MenuItem* find(const std::string& title);
};

// A key pressed while `host`'s content has the keyboard, in the order every window of ours takes it: the
// focused field's editing keys, the main menu's key equivalents, Return, Escape, the content's shortcuts,
// then typing. False when nothing took it.
bool deliverKeyDown(Host& host, const std::string& characters, KeyModifiers modifiers);

int runAlert(const Alert& alert);
std::optional<std::vector<std::string>> runOpenPanel(const OpenPanelOptions& options);
std::optional<std::string> runSavePanel(const SavePanelOptions& options);
void popUpContextMenu(const std::vector<MenuItem>& items, Point at);

namespace Pasteboard {
void clear();
void setString(const std::string& s);
std::string string();
}  // namespace Pasteboard

std::vector<Screen> screens();
std::optional<Screen> mainScreen();
// The pointer's place on the screens (screen coordinates), when the display system tells it.
std::optional<Point> pointerLocation();

}  // namespace ondrel::platform::ui
