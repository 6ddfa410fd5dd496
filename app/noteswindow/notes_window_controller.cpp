/*
 * Builds one panel on the first show and afterwards only orders it in and out, so its view and
 * state survive hiding. A show passes through keepClear, which may move the panel beside the
 * avoided window or leave the show waiting; avoid(nullptr) then puts the old frame back and runs
 * the waiting show. User actions come back through the panel's callbacks, and changes to the
 * model's notesShown go through setShown. Rectangles have y pointing up, so a frame's top edge is
 * maxY.
 */
#include "app/noteswindow/notes_window_controller.h"

#include <algorithm>
#include <charconv>

#include "app/coordinator/app_model.h"
#include "app/notes/notes_engine.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace ui = platform::ui;
using ui::Rect;

namespace {

// A number as the log writes rectangles: shortest form, always with a fraction ("420.0", "12.5").
std::string number(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, ec == std::errc() ? end : buf);
    // The search covers 'e' and 'n' so that "1e+20", "inf" and "nan" stay as they are, while "420"
    // becomes "420.0".
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

std::string describe(const Rect& r) {
    return "(" + number(r.x) + ", " + number(r.y) + ", " + number(r.width) + ", " + number(r.height) + ")";
}

// The comparisons are strict, so rectangles that only touch do not count: one that ends at x = 500
// and one that starts there are apart.
bool intersects(const Rect& a, const Rect& b) {
    return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

std::optional<ui::Screen> mainOrFirstScreen() {
    if (auto s = ui::mainScreen()) return s;
    auto all = ui::screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

}  // namespace

NotesWindowController::NotesWindowController(AppModel& model) : NotesWindowController(model, NotesWindowHosts::real(model)) {}

// The model owns the controller made by install, so a strong pointer back would keep both alive
// for good. The model has to be held by a shared_ptr already; otherwise the weak pointer is empty
// and show does nothing.
NotesWindowController::NotesWindowController(AppModel& model, NotesWindowHosts hosts)
    : model_(model.weak_from_this()), hosts_(std::make_shared<const NotesWindowHosts>(std::move(hosts))) {}

NotesWindowController::~NotesWindowController() { *alive_ = false; }

void NotesWindowController::install(AppModel& model) {
    model.makeNotesWindow = [](AppModel& m) -> std::unique_ptr<NotesWindowPort> { return std::make_unique<NotesWindowController>(m); };
}

NotesWindowController* NotesWindowController::of(AppModel& model) {
    // Gives null when there is no port, and also when the model's port is of some other class.
    return dynamic_cast<NotesWindowController*>(model.notesWindow());
}

bool NotesWindowController::onTop() {
    return platform::storage::Defaults::standard().boolean("notesOnTop").value_or(true);
}

Rect NotesWindowController::defaultFrame() {
    // With no screen at all the panel keeps its size at the origin.
    auto screen = mainOrFirstScreen();
    if (!screen) return {0, 0, 460, 760};
    const Rect v = screen->visibleFrame;
    // In a visible area of 1440 x 875 at the origin this gives x = 964, y = 16, width 460 and
    // height 843.
    return {v.maxX() - 460 - 16, v.minY() + 16, 460, v.height - 32};
}

void NotesWindowController::show(bool asked) {
    auto model = model_.lock();
    if (!model) return;
    if (!panel_) {
        // Read once, while building; a later change of the preference does not reach a panel that
        // exists.
        const bool top = onTop();
        ui::WindowOptions o;
        o.title = "";
        o.size = defaultFrame().size();
        o.minSize = ui::Size{300, 180};
        o.titled = o.closable = o.miniaturizable = o.resizable = true;
        o.panel = true;
        o.nonActivating = true;
        o.becomesKeyOnlyIfNeeded = true;
        o.movableByBackground = true;
        o.fullSizeContentView = true;
        o.level = top ? ui::WindowLevel::floating : ui::WindowLevel::normal;
        o.hidesOnDeactivate = false;
        o.canJoinAllSpaces = true;
        o.fullScreenAuxiliary = true;
        o.excludedFromCapture = !model->settings().notesCapturable.peek();
        o.acceptsFirstMouse = true;
        state_ = std::make_shared<NotesWindowState>();
        // The callbacks ask only whether this pointer can still be locked. alive_ is the last
        // member and so is destroyed first, which means a callback fired while panel_ is being
        // destroyed does not touch the controller.
        std::weak_ptr<bool> alive = alive_;
        AppModel& m = *model;
        view_.emplace(NotesWindowView{m, m.notes(), *m.store(), m.settings(), state_,
                                      [this, alive](double width, std::optional<double> height) {
                                          if (alive.lock()) resize(width, height);
                                      },
                                      hosts_});
        // Connected during the first show, so commands sent earlier have no listener here.
        // commandFeed_ is declared after view_ and therefore goes before it.
        commandFeed_ = commands.connect([this](const Command& c) { view_->run(c); });
        LiveWindowRoot root{m, *view_};
        panel_ = std::make_unique<ui::Window>([root] { return ui::View(root).background(ui::Color::whiteColor()); }, o);
        panel_->onMiniaturize = [this, alive] {
            if (alive.lock()) hide();
        };
        panel_->onClose = [this, alive] {
            if (alive.lock()) windowWillClose();
        };
        // A window manager answers a placement a moment later and may adjust it: what it reports until
        // then is the placement, not a move by the user.
        panel_->onFrameChange = [this, alive](Rect f) {
            // An answer within one second of the placement becomes the placed frame: one after 200
            // ms is taken over, one after 2 s counts as the user's move. avoid compares against
            // this value later.
            if (alive.lock() && placedFrame_ && platform::runtime::RunLoop::main().date() - placedAt_ < kPlacementAnswer)
                placedFrame_ = f;
        };
        const bool restored = panel_->setFrameUsingName(kAutosaveName);
        if (!restored) panel_->setFrame(defaultFrame());
        // Given only when the frame is settled, restored or default. From here on the panel's
        // moves are saved under this name.
        panel_->setFrameAutosaveName(kAutosaveName);
    }
    // keepClear has to come first: even an asked show should move aside when there is room. Being
    // asked only overrides its refusal, and then the wait it noted is dropped.
    if (keepClear() || asked) {
        waiting_ = false;
        panel_->orderFrontRegardless();
        setShown(true);
    }
}

void NotesWindowController::hide() {
    // Without this, closing the avoided window would bring back a panel that was hidden in the
    // meantime.
    waiting_ = false;
    if (panel_) panel_->orderOut();
    setShown(false);
}

void NotesWindowController::setShown(bool shown) {
    if (auto model = model_.lock(); model && model->notesShown.peek() != shown) model->notesShown.set(shown);
}

ui::Window* NotesWindowController::avoided() const {
    if (!avoiding_) return nullptr;
    auto all = ui::Window::all();
    // The stored pointer may outlive its window, so it is only compared with the list of existing
    // windows and not dereferenced before it is found there.
    return std::find(all.begin(), all.end(), avoiding_) != all.end() ? avoiding_ : nullptr;
}

// Returns true when the panel may be shown, whether it was moved or had no need to be, and false
// when neither side has room.
bool NotesWindowController::keepClear() {
    ui::Window* other = avoided();
    if (!panel_ || !other || !other->isVisible()) return true;
    auto screen = other->screen();
    if (!screen) screen = ui::mainScreen();
    if (!screen) return true;
    const Rect o = other->frame(), v = screen->visibleFrame;
    const Rect p = panel_->frame();
    if (!intersects(p, o)) return true;
    double x = 0, w = 0;
    // The 24 points are a gap of 12 on each side, and 300 is the panel's minimum width. For a
    // window from x = 420 to 1020 in a 1440 wide area, 396 points are free, so the panel becomes
    // 396 wide at x = 1032. The left side is tried only if the right is too narrow.
    if (const double right = v.maxX() - o.maxX() - 24; right >= 300) {
        w = std::min(right, p.width);
        x = v.maxX() - 12 - w;
    } else if (const double left = o.minX() - v.minX() - 24; left >= 300) {
        w = std::min(left, p.width);
        x = v.minX() + 12;
    } else {
        waiting_ = true;
        debugLog("notes window waits: no room beside onboarding " + describe(o) + " in " + describe(v));
        return false;
    }
    // Only the first placement records the frame; a second one would otherwise store a placed
    // frame as the user's own. Clearing the autosave name keeps the temporary frame from being
    // saved.
    if (!ownFrame_) {
        ownFrame_ = p;
        panel_->setFrameAutosaveName("");
    }
    // The time is taken before setFrame so that it covers any answer to it, and the frame is read
    // back afterwards because it may differ from the one requested.
    placedAt_ = platform::runtime::RunLoop::main().date();
    panel_->setFrame({x, v.minY() + 12, w, v.height - 24});
    placedFrame_ = panel_->frame();
    return true;
}

void NotesWindowController::avoid(ui::Window* window) {
    avoiding_ = window;
    if (window) {
        if (panel_ && panel_->isVisible() && !keepClear()) {
            // Does not call hide, which would clear the waiting flag that keepClear has just set.
            panel_->orderOut();
            setShown(false);
        }
        return;
    }
    if (ownFrame_ && panel_) {
        // Only a panel that still stands where it was placed goes back; if the user moved it, that
        // frame stays and is saved from now on.
        if (placedFrame_ && panel_->frame() == *placedFrame_) panel_->setFrame(*ownFrame_);
        panel_->setFrameAutosaveName(kAutosaveName);
    }
    ownFrame_.reset();
    placedFrame_.reset();
    if (waiting_) {
        waiting_ = false;
        // avoiding_ is null by now, so keepClear lets this show through.
        show(false);
    }
}

void NotesWindowController::place(Rect f) {
    if (panel_) panel_->setFrame(f);
}

std::optional<Rect> NotesWindowController::frame() const {
    if (!panel_) return std::nullopt;
    return panel_->frame();
}

bool NotesWindowController::isVisible() const { return panel_ && panel_->isVisible(); }

void NotesWindowController::setCapturable(bool on) {
    if (panel_) panel_->setExcludedFromCapture(!on);
}

void NotesWindowController::performClose() {
    if (panel_) panel_->performClose();
}

void NotesWindowController::performMiniaturize() {
    if (panel_) panel_->performMiniaturize();
}

void NotesWindowController::resize(double width, std::optional<double> height) {
    if (!panel_) return;
    auto screen = panel_->screen();
    if (!screen) screen = ui::mainScreen();
    if (!screen) return;
    const Rect f = panel_->frame(), v = screen->visibleFrame;
    const double h = height ? std::min(*height, v.height - 24) : f.height;
    // Keeps the right edge, then the left edge inside the area. The next line has the last word,
    // so a width of 2000 in a 1440 wide area gives x = -560 and the right edge stays visible.
    double x = std::max(v.minX(), f.maxX() - width);
    x = std::min(v.maxX() - width, x);
    // Taking the height off maxY keeps the top edge in place: a top at 859 and a height of 230
    // give y = 629.
    panel_->setFrame({x, f.maxY() - h, width, h}, true);
}

void NotesWindowController::windowWillClose() {
    setShown(false);
    // Unlike hide, a close is also reported to the model, which decides what follows.
    if (auto model = model_.lock()) model->notesWindowClosed();
}

}  // namespace ondrel
