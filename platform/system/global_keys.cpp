/*
 * Delivers system-wide hot keys and a monitor of raw key events from an X display, and offers a
 * simulated counterpart driven by explicit presses and releases. Callers' requests go out on their
 * own thread, while a reader thread takes events from the same display, filters repeats and posts
 * the handlers' calls to the run loop. An eventfd wakes the reader when a request may have left
 * events queued or when it should quit. Grab refusals come back through a process-wide X error
 * handler as a counter.
 */
#include "platform/system/global_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/runtime/run_loop.h"
#include "platform/system/keyboard_layout.h"

namespace ondrel::platform::system {

namespace {

constexpr int kCommand = 0x100, kShift = 0x200, kOption = 0x800, kControl = 0x1000;

// Linux shortcuts use Control where a Mac uses Command, and Super where it uses Control.
unsigned xModifiers(int modifiers) {
    // 0x300 (kCommand and kShift) becomes ControlMask | ShiftMask, which is 5.
    unsigned m = 0;
    if (modifiers & kCommand) m |= ControlMask;
    if (modifiers & kShift) m |= ShiftMask;
    if (modifiers & kOption) m |= Mod1Mask;
    if (modifiers & kControl) m |= Mod4Mask;
    return m;
}

// The modifier a key holds, by the same correspondence (0 for other keys).
int modifierOfKey(int keyCode) {
    switch (keyCode) {
        case 59: case 62: return kCommand;   // the Control keys
        case 56: case 60: return kShift;
        case 58: case 61: return kOption;    // the Alt keys
        case 55: case 54: return kControl;   // the Super keys
        default: return 0;
    }
}

int virtualKeyCode(unsigned xKeycode) {
    // The inverse of xkbKeycode, built once at first use. When two codes share an X keycode,
    // emplace keeps the lower one.
    static const std::unordered_map<std::uint32_t, int> table = [] {
        std::unordered_map<std::uint32_t, int> t;
        for (int code = 0; code < 128; ++code)
            if (auto x = xkbKeycode(code)) t.emplace(*x, code);
        return t;
    }();
    auto it = table.find(xKeycode);
    return it == table.end() ? -1 : it->second;
}

// Grab refusals arrive as errors, possibly on the event thread; the handler counts them for the
// registration waiting on them and leaves every other error to the handler before it.
std::atomic<int> grabRefusals{0};
// Written once for the process, when the first instance installs the handler.
XErrorHandler previousHandler = nullptr;
int onXError(Display* d, XErrorEvent* e) {
    // BadAccess on a grab means another client already holds that key combination.
    if (e->request_code == X_GrabKey && e->error_code == BadAccess) {
        ++grabRefusals;
        return 0;
    }
    return previousHandler ? previousHandler(d, e) : 0;
}

// Num Lock and Caps Lock change the state a key arrives with; a grab holds for each of them.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11GlobalKeys final : public GlobalKeys {
public:
    X11GlobalKeys(Display* d, runtime::RunLoop& loop) : display_(d), loop_(&loop) {
        root_ = DefaultRootWindow(d);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Without this a held key arrives as alternating releases and presses; with it only the
        // press repeats, which the pressed_ check can filter.
        XkbSetDetectableAutoRepeat(d, True, nullptr);
        int event, error;
        hasXInput_ = XQueryExtension(d, "XInputExtension", &xiOpcode_, &event, &error);
        if (hasXInput_) {
            int major = 2, minor = 1;
            // From XInput 2.1 on, raw events arrive even while another client has the device
            // grabbed; 2.0 is turned down.
            hasXInput_ = XIQueryVersion(d, &major, &minor) == Success && (major > 2 || minor >= 1);
        }
        static std::once_flag once;
        // Installed only once: a second installation would store onXError as its own predecessor,
        // and an unrelated error would then recurse without end.
        std::call_once(once, [] { previousHandler = XSetErrorHandler(onXError); });
        reader_ = std::thread([this] { readEvents(); });
    }

    ~X11GlobalKeys() override {
        *alive_ = false;
        // The flag is set before the wake, so the reader sees it on waking. With the reader
        // joined, grabs_ can be walked without the lock; wakeFd_ is closed last because ungrab
        // still writes to it.
        quit_ = true;
        wakeReader();
        reader_.join();
        for (auto& [id, g] : grabs_) ungrab(g);
        XCloseDisplay(display_);
        close(wakeFd_);
    }

    Result registerHotKey(std::uint32_t id, int keyCode, int modifiers) override {
        // The old binding goes first, so an id whose new combination is refused ends up with none.
        unregisterHotKey(id);
        auto code = xkbKeycode(keyCode);
        // A key that has no symbol in the first group of the layout is turned down as well.
        if (!code || XkbKeycodeToKeysym(display_, KeyCode(*code), 0, 0) == NoSymbol) return Result::unavailable;
        Grab g{KeyCode(*code), xModifiers(modifiers)};
        const int before = grabRefusals.load();
        // One grab per lock state, as X matches modifiers exactly: for mods 5 these are 5, 7, 0x15
        // and 0x17.
        for (unsigned v : kLockVariants) XGrabKey(display_, g.code, g.mods | v, root_, False, GrabModeAsync, GrabModeAsync);
        // Waits until the server has handled the grabs, so that refusals are in before the counter
        // is compared.
        XSync(display_, False);
        wakeReader();
        if (grabRefusals.load() != before) {
            // One refusal fails the whole registration, so the variants that were granted are
            // given back.
            ungrab(g);
            return Result::taken;
        }
        std::lock_guard lock(mutex_);
        grabs_[id] = g;
        return Result::ok;
    }

    void unregisterHotKey(std::uint32_t id) override {
        Grab g;
        {
            std::lock_guard lock(mutex_);
            auto it = grabs_.find(id);
            if (it == grabs_.end()) return;
            g = it->second;
            grabs_.erase(it);
        }
        // Outside the lock, so the reader, which takes mutex_ to match a key, is not held up by
        // the round trip to the server.
        ungrab(g);
    }

    Result startMonitor() override {
        if (!hasXInput_) return Result::unavailable;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(display_, root_, &mask, 1);
        XSync(display_, False);
        monitoring_ = true;
        wakeReader();
        return Result::ok;
    }

    void stopMonitor() override {
        // Cleared before the server is told, so that raw events already queued are no longer
        // reported.
        monitoring_ = false;
        if (!hasXInput_) return;
        // An empty mask cancels the selection made by startMonitor.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(display_, root_, &mask, 1);
        XSync(display_, False);
        wakeReader();
    }

    bool isKeyDown(int keyCode) override {
        auto code = xkbKeycode(keyCode);
        // The key map has 32 bytes, one bit per keycode from 0 to 255. Keycode 38 is bit 6 of byte
        // 4.
        if (!code || *code > 255) return false;
        char keys[32];
        XQueryKeymap(display_, keys);
        return keys[*code / 8] & (1 << (*code % 8));
    }

private:
    struct Grab {
        KeyCode code = 0;
        unsigned mods = 0;
    };

    void ungrab(const Grab& g) {
        for (unsigned v : kLockVariants) XUngrabKey(display_, g.code, g.mods | v, root_);
        XSync(display_, False);
        wakeReader();
    }

    // Replies read on the caller's thread may have queued events the reader's wait would not see.
    void wakeReader() {
        std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }

    template <class F>
    void post(F fn) {
        // Runs on the reader thread. The weak reference and the flag drop calls that reach the
        // loop after destruction; for that check to hold, the object is destroyed on the loop's
        // thread.
        loop_->post([alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
            if (auto a = alive.lock(); a && *a) fn();
        });
    }

    void readEvents() {
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        while (!quit_) {
            while (XPending(display_)) {
                XEvent ev;
                XNextEvent(display_, &ev);
                handle(ev);
            }
            if (quit_) break;
            // Sleeps without a deadline. A wake sent just before this is not lost, because the
            // eventfd stays readable until it is read.
            int rc = poll(fds, 2, -1);
            if (rc > 0 && (fds[1].revents & POLLIN)) {
                // Resets the counter, so several wakes in a row cost one pass.
                std::uint64_t n;
                (void)!read(wakeFd_, &n, sizeof n);
            }
        }
    }

    void handle(XEvent& ev) {
        if (ev.type == KeyPress || ev.type == KeyRelease) {
            const bool down = ev.type == KeyPress;
            // Strips the lock bits the grabs were multiplied by: 0x15 (Num Lock, Control, Shift)
            // compares as 5.
            const unsigned state = ev.xkey.state & ~(LockMask | Mod2Mask);
            std::optional<std::uint32_t> id;
            {
                std::lock_guard lock(mutex_);
                // A press needs the exact modifiers. A release matches on the key alone, since the
                // user may let go of the modifiers first.
                for (auto& [gid, g] : grabs_)
                    if (g.code == ev.xkey.keycode && (down ? state == g.mods : true)) id = gid;
            }
            if (!id) return;
            // Held keys repeat their press; the handler hears one press and one release.
            if (down == (pressed_.count(*id) > 0)) return;
            if (down) pressed_.insert(*id);
            else pressed_.erase(*id);
            post([this, id = *id, down] {
                if (onHotKey) onHotKey(id, down);
            });
            return;
        }
        // XGetEventData is tried last, because once it succeeds the data has to be freed at the
        // end.
        if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode_ || !XGetEventData(display_, &ev.xcookie)) return;
        if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
            auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
            KeyEvent k;
            k.keyCode = virtualKeyCode(unsigned(raw->detail));
            k.down = ev.xcookie.evtype == XI_RawKeyPress;
            // held_ is kept up to date even for events that are not reported, as later events take
            // their modifiers from it.
            const bool repeat = k.down && held_.count(k.keyCode);
            if (k.down) held_.insert(k.keyCode);
            else held_.erase(k.keyCode);
            k.isModifierKey = modifierOfKey(k.keyCode) != 0;
            // Computed after the update, so a modifier's press includes itself and its release
            // does not: pressing 59 then 56 gives 0x100 then 0x300, and releasing 59 gives 0x200.
            for (int key : held_) k.modifiers |= modifierOfKey(key);
            if (monitoring_ && !repeat && k.keyCode >= 0)
                post([this, k] {
                    if (onKey) onKey(k);
                });
        }
        XFreeEventData(display_, &ev.xcookie);
    }

    Display* display_;
    runtime::RunLoop* loop_;
    ::Window root_ = 0;
    int wakeFd_ = -1;
    int xiOpcode_ = 0;
    bool hasXInput_ = false;
    std::atomic<bool> quit_{false}, monitoring_{false};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Guards grabs_, which callers change while the reader searches it.
    std::mutex mutex_;
    std::map<std::uint32_t, Grab> grabs_;
    // The reader thread's own.
    std::set<std::uint32_t> pressed_;
    std::set<int> held_;
    std::thread reader_;
};

}  // namespace

// Null when no display can be opened, so callers must check; otherwise the object takes over the
// display and closes it.
std::shared_ptr<GlobalKeys> GlobalKeys::x11(runtime::RunLoop& loop) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    return std::make_shared<X11GlobalKeys>(d, loop);
}

// Like the X11 version, drops the id's old binding before anything can fail.
GlobalKeys::Result SimulatedGlobalKeys::registerHotKey(std::uint32_t id, int keyCode, int modifiers) {
    hotKeys.erase(id);
    if (!available) return Result::unavailable;
    if (takenByOthers.count({keyCode, modifiers})) return Result::taken;
    hotKeys[id] = {keyCode, modifiers};
    return Result::ok;
}

GlobalKeys::Result SimulatedGlobalKeys::startMonitor() {
    if (!available) return Result::unavailable;
    monitoring = true;
    return Result::ok;
}

void SimulatedGlobalKeys::press(int keyCode, int modifiers) {
    // A second press without a release counts as auto-repeat and is ignored.
    if (!held.insert(keyCode).second) return;
    for (auto& [id, key] : hotKeys)
        if (key == std::pair{keyCode, modifiers} && onHotKey) onHotKey(id, true);
    // The key's own modifier bit is added here: press(59, 0) reports 0x100. A release reports the
    // modifiers exactly as passed.
    if (monitoring && onKey) onKey({keyCode, true, modifiers | modifierOfKey(keyCode), modifierOfKey(keyCode) != 0});
}

void SimulatedGlobalKeys::release(int keyCode, int modifiers) {
    if (!held.erase(keyCode)) return;
    // Modifiers are ignored here, as in the X11 matching of releases.
    for (auto& [id, key] : hotKeys)
        if (key.first == keyCode && onHotKey) onHotKey(id, false);
    if (monitoring && onKey) onKey({keyCode, false, modifiers, modifierOfKey(keyCode) != 0});
}

}  // namespace ondrel::platform::system
