#include "platform/ui/gtk/gtk_backend.h"

#include <cairo.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/run_loop.h"
#include "platform/runtime/timer.h"
#include "platform/system/keyboard_layout.h"
#include "platform/system/glib_loop_bridge.h"
#include "platform/system/url_scheme.h"
#include "platform/ui/frontmost.h"
#include "platform/ui/gtk/bitmap_surface.h"
#include "platform/ui/gtk/gtk_status_item.h"
#include "platform/ui/gtk/opaque_region.h"
#include "platform/ui/text_layout.h"

namespace ondrel::platform::ui::gtk {

namespace {

// A window at the screen-saver level stays over full-screen windows: one no window manager manages
// (override-redirect), as menus are. It never takes the keyboard.
bool staysOverFullScreen(const WindowOptions& o) { return o.level == WindowLevel::screenSaver; }

// The kit's virtual key code of an X key code (the inverse of the layout's table).
int virtualKeyCode(guint16 hardware) {
    static const std::unordered_map<std::uint32_t, int> table = [] {
        std::unordered_map<std::uint32_t, int> t;
        for (int code = 0; code < 128; ++code)
            if (auto x = system::xkbKeycode(code)) t.emplace(*x, code);
        return t;
    }();
    auto it = table.find(hardware);
    return it == table.end() ? -1 : it->second;
}

// The virtual key code of the right Option key.
constexpr int kRightOption = 61;

// Linux shortcuts are typed with Control where a Mac uses Command; Super stands in for the Mac's Control.
KeyModifiers modifiersOf(guint state) {
    KeyModifiers m;
    m.command = state & GDK_CONTROL_MASK;
    m.shift = state & GDK_SHIFT_MASK;
    m.option = state & GDK_MOD1_MASK;
    m.control = state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_MOD4_MASK);
    return m;
}

// What a key types, in the form the kit's events carry: control characters for Return, Escape, Tab and
// Backspace, the Mac's function-key characters for the arrows, Home, End and the forward delete.
std::string charactersOf(guint keyval, const KeyModifiers& mods) {
    switch (keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter: return "\r";
        case GDK_KEY_Escape: return "\x1b";
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab: return "\t";
        case GDK_KEY_BackSpace: return Key::backspace;
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up: return Key::upArrow;
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down: return Key::downArrow;
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left: return Key::leftArrow;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right: return Key::rightArrow;
        case GDK_KEY_Delete:
        case GDK_KEY_KP_Delete: return Key::forwardDelete;
        case GDK_KEY_Home:
        case GDK_KEY_KP_Home: return Key::home;
        case GDK_KEY_End:
        case GDK_KEY_KP_End: return Key::end;
        default: break;
    }
    // Key equivalents name the unshifted letter.
    if (mods.command || mods.control) keyval = gdk_keyval_to_lower(keyval);
    gunichar c = gdk_keyval_to_unicode(keyval);
    if (!c) return {};
    char buf[8];
    int n = g_unichar_to_utf8(c, buf);
    return std::string(buf, size_t(n));
}

bool isModifierKey(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: case GDK_KEY_Control_L: case GDK_KEY_Control_R:
        case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_ISO_Level3_Shift: case GDK_KEY_Meta_L:
        case GDK_KEY_Meta_R: case GDK_KEY_Super_L: case GDK_KEY_Super_R: case GDK_KEY_Caps_Lock:
            return true;
        default: return false;
    }
}

// The modifiers once a modifier key's press or release took effect (the event carries the state before).
KeyModifiers modifiersAfter(guint keyval, guint state, bool pressed) {
    guint bit = 0;
    switch (keyval) {
        case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: bit = GDK_SHIFT_MASK; break;
        case GDK_KEY_Control_L: case GDK_KEY_Control_R: bit = GDK_CONTROL_MASK; break;
        case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_ISO_Level3_Shift: bit = GDK_MOD1_MASK; break;
        case GDK_KEY_Super_L: case GDK_KEY_Super_R: case GDK_KEY_Meta_L: case GDK_KEY_Meta_R: bit = GDK_SUPER_MASK; break;
        default: break;
    }
    if (bit == GDK_SUPER_MASK) state &= ~(GDK_META_MASK | GDK_MOD4_MASK);
    state = pressed ? (state | bit) : (state & ~bit);
    return modifiersOf(state);
}

const char* cursorName(PointerStyle p) {
    switch (p) {
        case PointerStyle::arrow: return "default";
        case PointerStyle::link: return "pointer";
        case PointerStyle::text: return "text";
        case PointerStyle::resizeLeftRight: return "ew-resize";
        case PointerStyle::resizeUpDown: return "ns-resize";
        case PointerStyle::grab: return "grab";
        case PointerStyle::crosshair: return "crosshair";
        case PointerStyle::openHand: return "grab";
        case PointerStyle::closedHand: return "grabbing";
    }
    return "default";
}

// GLib wakes its context for sources added by another thread only; after the loop's own work touched
// GTK, a bridge waiting on another thread must start again with the context's new timeouts. A loop that
// polls the context itself sees them at its next turn.
bool gBridgeWaitsElsewhere = true;
void wake() {
    if (gBridgeWaitsElsewhere) g_main_context_wakeup(nullptr);
}

// A scroll wheel notch in points.
constexpr double kLineStep = 40;

// A closure owned by the signal connection that runs it.
using Action = std::function<void()>;
void runAction(gpointer, gpointer data) { (*static_cast<Action*>(data))(); }
void freeAction(gpointer data, GClosure*) { delete static_cast<Action*>(data); }
void connectAction(gpointer instance, const char* signal, Action fn) {
    g_signal_connect_data(instance, signal, G_CALLBACK(runAction), new Action(std::move(fn)), freeAction, GConnectFlags(0));
}

// Destroys a closed menu once GTK is done with it; held meanwhile, since its window may take it down first.
void destroyLater(GtkWidget* widget) {
    g_idle_add(
        [](gpointer w) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            g_object_unref(w);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget));
}

}  // namespace

// Where a window's changed areas are composed before they go to the X server: a cairo surface over the
// pixels of an X image. When the server runs on this machine the pixels lie in memory it shares, so it reads
// them from there instead of every frame's bytes crossing its socket.
struct PushBuffer {
    GdkDisplay* display = nullptr;
    cairo_surface_t* surface = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool shared = false;
    // A shared put the server may not have read yet, by its request's serial: the pixels are not written
    // again before it did.
    bool pending = false;
    unsigned long pendingSerial = 0;
    static constexpr int kSharedFrom = 1 << 16;  // pixels

    PushBuffer() = default;
    PushBuffer(const PushBuffer&) = delete;
    PushBuffer& operator=(const PushBuffer&) = delete;
    // Without a word to the server, which may be gone by then: it lets go of the segment as the connection ends.
    ~PushBuffer() {
        if (image) {
            if (shared) shmdt(shm.shmaddr);
            destroyImage();
        }
        if (surface) cairo_surface_destroy(surface);
    }

    int width() const { return surface ? cairo_image_surface_get_width(surface) : 0; }
    int height() const { return surface ? cairo_image_surface_get_height(surface) : 0; }
    bool covers(int w, int h) const { return width() >= w && height() >= h; }

    bool make(GdkDisplay* d, Visual* visual, int w, int h) {
        release();
        display = d;
        Display* dpy = gdk_x11_display_get_xdisplay(d);
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w);
        if (XShmQueryExtension(dpy) && (image = XShmCreateImage(dpy, visual, 24, ZPixmap, nullptr, &shm, unsigned(w),
                                                                unsigned(h)))) {
            if (image->bytes_per_line == stride && image->bits_per_pixel == 32 &&
                (shm.shmid = shmget(IPC_PRIVATE, size_t(stride) * size_t(h), IPC_CREAT | 0600)) >= 0) {
                void* at = shmat(shm.shmid, nullptr, 0);
                if (at != reinterpret_cast<void*>(-1)) {
                    shm.shmaddr = image->data = static_cast<char*>(at);
                    shm.readOnly = True;
                    // A server elsewhere refuses the segment; that error is trapped and the socket used.
                    gdk_x11_display_error_trap_push(d);
                    XShmAttach(dpy, &shm);
                    XSync(dpy, False);
                    shared = gdk_x11_display_error_trap_pop(d) == 0;
                    if (!shared) shmdt(at);
                }
                // Removed once both sides let go of it, also when the process ends without doing so.
                shmctl(shm.shmid, IPC_RMID, nullptr);
            }
            if (!shared) destroyImage();
        }
        if (shared) {
            surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image->data),
                                                          CAIRO_FORMAT_RGB24, w, h, stride);
        } else {
            surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
            image = XCreateImage(dpy, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(cairo_image_surface_get_data(surface)),
                                 unsigned(w), unsigned(h), 32, cairo_image_surface_get_stride(surface));
            if (!image) {
                release();
                return false;
            }
            // The pixels as cairo keeps them: 32-bit words in this machine's byte order.
            image->byte_order = image->bitmap_bit_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
        }
        return true;
    }

    // Unless an event or a reply the server sent after the put was read already.
    void waitForServer() {
        Display* dpy = gdk_x11_display_get_xdisplay(display);
        if (std::exchange(pending, false) && LastKnownRequestProcessed(dpy) < pendingSerial) XSync(dpy, False);
    }

    // A small area crosses the socket at once, unless `whole` says otherwise; a large one is read from shared
    // memory, which the next frame waits for. With `tell` the server sends an event once it read it.
    void put(::Window xid, GC gc, int x, int y, int w, int h, bool whole = false, bool tell = false) {
        Display* dpy = gdk_x11_display_get_xdisplay(display);
        if (shared && (whole || w * h >= kSharedFrom)) {
            pendingSerial = NextRequest(dpy);
            XShmPutImage(dpy, xid, gc, image, x, y, x, y, unsigned(w), unsigned(h), tell);
            pending = true;
        } else {
            XPutImage(dpy, xid, gc, image, x, y, x, y, unsigned(w), unsigned(h));
        }
    }

    // XDestroyImage names its argument twice: the image is let go of in steps.
    void destroyImage() {
        image->data = nullptr;  // the surface's or the segment's pixels
        XDestroyImage(image);
        image = nullptr;
    }

    void release() {
        if (image) {
            if (shared) {
                XShmDetach(gdk_x11_display_get_xdisplay(display), &shm);
                shmdt(shm.shmaddr);
            }
            destroyImage();
        }
        if (surface) cairo_surface_destroy(std::exchange(surface, nullptr));
        shared = pending = false;
    }
};

// The presses a window heard: the last one, for counting double clicks by the desktop's settings, and a
// copy of it, so a menu it opens hears its release as part of the same click, not as a dismissal.
struct Presses {
    GdkEvent* last = nullptr;
    guint32 time = 0;
    guint button = 0;
    Point at{};
    int count = 0;

    Presses() = default;
    Presses(const Presses&) = delete;
    Presses& operator=(const Presses&) = delete;
    ~Presses() { forget(); }
    void forget() {
        if (last) gdk_event_free(std::exchange(last, nullptr));
    }
    // Notes a press; 1 for a single one, 2 for the second of a double click..., within the desktop's time
    // and distance.
    int press(GtkWidget* widget, const GdkEventButton* ev) {
        gint within = 400, distance = 5;
        g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &within, "gtk-double-click-distance", &distance,
                     nullptr);
        const Point p{ev->x, ev->y};
        const bool repeat = count > 0 && ev->button == button && ev->time - time <= guint32(within) &&
                            std::abs(p.x - at.x) <= distance && std::abs(p.y - at.y) <= distance;
        count = repeat ? count + 1 : 1;
        time = ev->time;
        button = ev->button;
        at = p;
        forget();
        last = gdk_event_copy(reinterpret_cast<const GdkEvent*>(ev));
        return count;
    }
};

// A popover or sheet a window's content presents, in a window of its own drawn by its host.
struct Popup {
    GtkBackend::Impl* impl = nullptr;
    std::shared_ptr<Host> host;
    GtkWidget* widget = nullptr;
    // A sheet's window, which has the keyboard back once the sheet is gone.
    GtkWidget* parent = nullptr;
    GtkIMContext* im = nullptr;
    std::unique_ptr<Bitmap> bitmap;
    double bitmapScale = 0;
    // The window's size, its content's at the last render; where its top left corner goes (root
    // coordinates, top down) for a size.
    Size size;
    std::function<std::pair<int, int>(Size)> place;
    bool transient = false;
    int frames = 0;
    std::function<void()> dismiss;
    Presses presses;
    // A press inside the content is held until its release.
    bool pressed = false;
};

struct Native {
    Window* window = nullptr;
    std::map<std::string, std::shared_ptr<Popup>> presented;
    GtkBackend::Impl* impl = nullptr;
    GtkWidget* widget = nullptr;
    GtkIMContext* im = nullptr;
    std::unique_ptr<Bitmap> bitmap;
    double bitmapScale = 0;
    bool transparent = false;
    int frames = 0;
    // The frame clock's tick that draws what changed, while one is due.
    guint paintTick = 0;
    // An opaque window on screen is drawn on without GTK's frame clock: the paint due, when the last
    // one was, the graphics context on the X window, and where the areas are composed before they go
    // to the server (with an X image of the same pixels).
    runtime::Timer paintDue;
    runtime::MonoTime lastPush{};
    GC gc = nullptr;
    PushBuffer scratch;
    // Moves of the kept copy are made on the server too while its pixels are the copy's: not while a draw
    // of GTK's is due for pixels the server lost or was not sent.
    bool stale = false;
    // Copies the server may not have made yet when it tells of pixels it lost: a loss reported before a
    // copy moved what was lost along. By the request's serial, in order.
    struct Copy {
        unsigned long serial;
        int x, y, width, height, dx, dy;
    };
    std::vector<Copy> copies;
    // What was last asked of GTK, so a frame the user chose is not fought over.
    std::optional<Rect> appliedFrame;
    std::optional<Size> appliedMinSize;
    std::optional<std::string> appliedTitle;
    std::optional<bool> appliedClickThrough;
    // Without a compositing manager a transparent window is cut to what it draws: whether it is now, the
    // shape given, and the kept copy's pixels that show (in its own pixels, which are the X window's),
    // followed area by area as they are drawn again.
    bool shaped = false;
    cairo_region_t* appliedShape = nullptr;
    cairo_region_t* opaque = nullptr;
    std::vector<Rect> unshaped;
    // Drawn again since the last shape: new or of another size.
    bool unshapedWhole = true;
    void forgetShape() {
        if (appliedShape) cairo_region_destroy(std::exchange(appliedShape, nullptr));
        if (opaque) cairo_region_destroy(std::exchange(opaque, nullptr));
        unshaped.clear();
        unshapedWhole = true;
    }
    ~Native() { forgetShape(); }
    bool shown = false;
    // Iconified because the window asked to be (not by the desktop on its own).
    bool iconified = false;
    bool appliedKey = false;
    Presses presses;
    // A drag of files over the window (held, so a later drag never shares its address): the paths once
    // its data came, and whether the data asked for is the drop's.
    GdkDragContext* drag = nullptr;
    std::optional<std::vector<std::string>> dragPaths;
    bool dataAsked = false, dropping = false;
    Point dragAt{};
};

struct GtkBackend::Impl {
    runtime::RunLoop* loop = nullptr;
    std::unique_ptr<system::GlibLoopBridge> bridge;
    std::map<const Window*, std::shared_ptr<Native>> natives;
    PointerStyle cursor = PointerStyle::arrow;
    std::unique_ptr<StatusNotifierItem> statusNotifier;

    GdkDisplay* display() const { return gdk_display_get_default(); }

    // Root-window height: the kit's screen coordinates run bottom up.
    double desktopHeight() const {
        GdkDisplay* d = display();
        double h = 0;
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkRectangle g;
            gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
            h = std::max(h, double(g.y + g.height));
        }
        return h;
    }

    // Runs `fn` on the loop's next turn, unless the native is gone by then.
    void post(const std::shared_ptr<Native>& n, std::function<void(Native&)> fn) {
        loop->post([weak = std::weak_ptr<Native>(n), fn = std::move(fn)] {
            if (auto n = weak.lock()) fn(*n);
            wake();
        });
    }

    std::shared_ptr<Native> find(const Window& w) const {
        auto it = natives.find(&w);
        return it == natives.end() ? nullptr : it->second;
    }
    std::shared_ptr<Native> nativeOfWidget(GtkWidget* widget) const {
        for (auto& [_, n] : natives)
            if (n->widget == widget) return n;
        return nullptr;
    }

    // The window with the keyboard when it is another client's (the window manager's active window, else
    // the X focus), else 0.
    ::Window otherClientsFocus() const;
    // Gives the keyboard back to that window: through the window manager when there is one.
    void activateFrontmost();
    std::shared_ptr<Native> create(Window& w);
    void apply(Native& n);
    void paint(Native& n);
    // Whether what changed can go straight to the X window: an opaque window shown and drawn once.
    bool canPush(Native& n) const;
    // Puts the areas the last redraw drew on the X window; false when it cannot.
    bool push(Native& n);
    // Draws what changed at the window's next frame: the changes of one frame (an animation's step, a
    // meter's level, a clock's second) are drawn together, at most once a frame.
    // True when that is GLib's work (a tick of the frame clock), which GLib must be woken for.
    bool paintAtNextFrame(Native& n);
    void shape(Native& n);
    // Keeps our windows above the other clients' after one of theirs was mapped or restacked: a window at
    // the screen-saver level always (the window managers stack a focused full-screen window over anything
    // they manage, so it is one they do not manage), the others above the normal level only where no
    // window manager stacks them.
    void keepAbove();
    // Shows the menu `host`'s content opened as a real menu over `widget`; the choice, or the dismissal,
    // goes back to the host through `toHost` on the loop's turn.
    using ToHost = std::function<void(std::function<void(Host&)>)>;
    void showHostMenu(Host& host, GtkWidget* widget, GdkEvent* trigger, ToHost toHost);
    void syncPresentations(const std::shared_ptr<Native>& n);
    // A window for `host` whose top left corner `place` puts (root coordinates) for the content's size.
    std::shared_ptr<Popup> openPopup(std::shared_ptr<Host> host, bool sheet, GtkWidget* parent,
                                     std::function<std::pair<int, int>(Size)> place);
    void closePopup(Popup& p);
    // Takes a window's native side down: its popups, its host's hooks into the backend, its widget.
    void release(Native& n) {
        Host& host = n.window->host();
        host.onMenuChange = nullptr;
        host.onPresentationsChange = nullptr;
        for (auto& [_, p] : n.presented) closePopup(*p);
        n.presented.clear();
        if (n.drag) g_object_unref(n.drag);
        if (n.paintTick) gtk_widget_remove_tick_callback(n.widget, std::exchange(n.paintTick, 0));
        n.paintDue.cancel();
        gtk_widget_destroy(n.widget);
        n.scratch.release();
        g_object_unref(n.im);
        n.presses.forget();
    }
    std::map<Popup*, std::weak_ptr<Popup>> live;
    std::map<const Popover*, std::shared_ptr<Popup>> popovers;
    GtkWidget* buildMenu(const std::vector<MenuItem>& items, std::function<void(const MenuItem&)> chosen);
    void deliver(const std::shared_ptr<Native>& n, Event e) {
        post(n, [e](Native& n) { n.window->sendEvent(e); });
    }
    int runModal(GtkWidget* dialog, int escapeResponse);
    // The key window's GTK window, which a dialog belongs to; null while none is key.
    GtkWindow* keyWindow() const {
        Window* key = Window::keyWindow();
        auto n = key ? find(*key) : nullptr;
        return n ? GTK_WINDOW(n->widget) : nullptr;
    }
    gulong dragThresholdWatch = 0;
    // Follows the focus of a top-level of ours into `Application`'s active state.
    void trackFocus(GtkWidget* window);
    guint focusCheck = 0;
    // The other client's window that had the keyboard when one of our non-activating panels took it.
    ::Window focusBefore = 0;
    // Whether one of our windows that activates the application has the focus (a panel that does not
    // activate it never counts).
    bool anyActive() const {
        bool any = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            auto n = nativeOfWidget(GTK_WIDGET(l->data));
            any = any || (gtk_window_is_active(GTK_WINDOW(l->data)) && !(n && n->window->options().nonActivating));
        }
        g_list_free(all);
        return any;
    }
    // The physical right Alt key is held (the device bit of key events' flags).
    bool rightOptionDown = false;
};

void GtkBackend::Impl::trackFocus(GtkWidget* window) {
    auto changed = +[](GObject* w, GParamSpec*, gpointer data) {
        auto* impl = static_cast<GtkBackend::Impl*>(data);
        auto n = impl->nativeOfWidget(GTK_WIDGET(w));
        if (gtk_window_is_active(GTK_WINDOW(w)) && !(n && n->window->options().nonActivating)) {
            impl->loop->post([] { Application::setActive(true); });
            return;
        }
        // The focus may be passing to another window of ours: look again once the pending events are handled.
        if (impl->focusCheck) return;
        impl->focusCheck = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* impl = static_cast<GtkBackend::Impl*>(data);
                impl->focusCheck = 0;
                if (!impl->anyActive()) impl->loop->post([] { Application::setActive(false); });
                return G_SOURCE_REMOVE;
            },
            impl);
    };
    g_signal_connect(window, "notify::is-active", G_CALLBACK(changed), this);
}

namespace {

Native* nativeOf(gpointer data) { return static_cast<Native*>(data); }
std::shared_ptr<Native> sharedOf(gpointer data) {
    Native* n = nativeOf(data);
    return n->impl->find(*n->window);
}

// Puts the kit's bitmap of the content on the widget, over the window background unless the window is
// transparent.
void blitArea(cairo_t* cr, Bitmap& bitmap, double scale, bool transparent, const Color& background) {
    cairo_save(cr);
    if (transparent) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    } else {
        Rgba bg = background.resolve();
        cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
        cairo_paint(cr);
    }
    cairo_scale(cr, 1 / scale, 1 / scale);
    cairo_set_source_surface(cr, surfaceOf(bitmap), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Each rectangle of the area to show is put apart: the copy of a clip of several rectangles would send
// the pixels of everything between them.
void blit(cairo_t* cr, Bitmap& bitmap, double scale, bool transparent, const Color& background = Color::windowBackground()) {
    cairo_rectangle_list_t* rects = cairo_copy_clip_rectangle_list(cr);
    if (rects->status != CAIRO_STATUS_SUCCESS || rects->num_rectangles <= 1) {
        cairo_rectangle_list_destroy(rects);
        return blitArea(cr, bitmap, scale, transparent, background);
    }
    for (int i = 0; i < rects->num_rectangles; ++i) {
        const cairo_rectangle_t& r = rects->rectangles[i];
        cairo_save(cr);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_clip(cr);
        blitArea(cr, bitmap, scale, transparent, background);
        cairo_restore(cr);
    }
    cairo_rectangle_list_destroy(rects);
}

// Whether `bitmap` is a copy of the content at the widget's size and scale.
bool bitmapFits(GtkWidget* widget, Size size, const std::unique_ptr<Bitmap>& bitmap, double bitmapScale) {
    double scale = gtk_widget_get_scale_factor(widget);
    return bitmap && bitmap->width() == int(std::ceil(size.width * scale)) &&
           bitmap->height() == int(std::ceil(size.height * scale)) && bitmapScale == scale;
}

// Draws what changed of `host` into `bitmap` (made anew at another size); false when nothing was.
bool redrawHost(Host& host, GtkWidget* widget, Size size, std::unique_ptr<Bitmap>& bitmap, double& bitmapScale,
                Host::Moves moves = Host::Moves::inTarget) {
    if (!gtk_widget_get_realized(widget)) return false;
    double scale = gtk_widget_get_scale_factor(widget);
    int pw = int(std::ceil(size.width * scale)), ph = int(std::ceil(size.height * scale));
    if (pw <= 0 || ph <= 0) return false;
    if (!bitmapFits(widget, size, bitmap, bitmapScale)) {
        bitmap = std::make_unique<Bitmap>(pw, ph);
        bitmapScale = scale;
    }
    return bool(host.redraw(*bitmap, scale, moves));
}

// Asks GTK to show what the host's last redraw drew: area by area, not the span between two far apart.
void queueRedrawn(Host& host, GtkWidget* widget) {
    for (const Rect& a : host.redrawnAreas()) {
        const int x = int(std::floor(a.x)), y = int(std::floor(a.y));
        gtk_widget_queue_draw_area(widget, x, y, int(std::ceil(a.maxX())) - x, int(std::ceil(a.maxY())) - y);
    }
}

// Draws what changed into the window's kept copy, noting where for its shape; false when nothing was drawn.
// With `Moves::byCaller` the X window's own pixels are moved instead of the copy's (a push copies them).
bool redrawNative(Native& n, Host::Moves moves = Host::Moves::inTarget) {
    Host& host = n.window->host();
    const Bitmap* before = n.bitmap.get();
    if (!redrawHost(host, n.widget, host.size(), n.bitmap, n.bitmapScale, moves)) return false;
    if (n.transparent) {
        if (n.bitmap.get() != before) n.unshapedWhole = true;
        else if (!n.unshapedWhole) n.unshaped.insert(n.unshaped.end(), host.redrawnAreas().begin(), host.redrawnAreas().end());
    }
    return true;
}

gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    Native& n = *nativeOf(data);
    // What is drawn here covers every area GTK was asked to show.
    n.stale = false;
    // Changes are drawn into the kept copy at the frame's tick, before this: a draw shows that copy, and
    // draws it here only when there is none of the window's size yet (the window shown, resized). Drawing
    // here too would draw every animation twice a frame, a moment apart.
    Host& host = n.window->host();
    if (!bitmapFits(widget, host.size(), n.bitmap, n.bitmapScale)) {
        if (redrawNative(n)) {
            queueRedrawn(host, widget);
            n.stale = true;
        }
        n.impl->shape(n);
    }
    if (!n.bitmap) return TRUE;
    // The pixels moved on the server alone are put in the copy where it is shown from.
    cairo_rectangle_list_t* shown = cairo_copy_clip_rectangle_list(cr);
    if (shown->status == CAIRO_STATUS_SUCCESS)
        for (int i = 0; i < shown->num_rectangles; ++i) {
            const cairo_rectangle_t& r = shown->rectangles[i];
            host.catchUp(*n.bitmap, {r.x, r.y, r.width, r.height});
        }
    else
        host.catchUp(*n.bitmap, {0, 0, host.size().width, host.size().height});
    cairo_rectangle_list_destroy(shown);
    blit(cr, *n.bitmap, n.bitmapScale, n.transparent);
    ++n.frames;
    if (host.needsRender() || host.hasDamage()) n.impl->paintAtNextFrame(n);
    return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto n = sharedOf(data)) n->impl->post(n, [](Native& n) { n.window->close(); });
    return TRUE;
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto n = sharedOf(data);
    if (!n) return FALSE;
    n->impl->post(n, [](Native& n) {
        if (!n.shown) return;
        int x, y, w, h;
        gtk_window_get_position(GTK_WINDOW(n.widget), &x, &y);
        gtk_window_get_size(GTK_WINDOW(n.widget), &w, &h);
        Rect f{double(x), n.impl->desktopHeight() - y - h, double(w), double(h)};
        n.appliedFrame = f;
        n.window->takeFrame(f);
        n.impl->paint(n);
    });
    return FALSE;
}

gboolean onButtonPress(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
    auto n = sharedOf(data);
    // GTK repeats a double click as a press of its own kind; the count below already has it.
    if (!n || ev->type != GDK_BUTTON_PRESS) return TRUE;
    Event e;
    e.clickCount = n->presses.press(widget, ev);
    if (ev->button == 1) e.type = Event::Type::leftMouseDown;
    else if (ev->button == 3) e.type = Event::Type::rightMouseDown;
    else return FALSE;
    e.location = {ev->x, ev->y};
    e.modifiers = modifiersOf(ev->state);
    n->impl->deliver(n, e);
    return TRUE;
}

gboolean onButtonRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto n = sharedOf(data);
    if (!n || (ev->button != 1 && ev->button != 3)) return FALSE;
    Event e;
    e.type = ev->button == 1 ? Event::Type::leftMouseUp : Event::Type::rightMouseUp;
    e.location = {ev->x, ev->y};
    e.modifiers = modifiersOf(ev->state);
    n->impl->deliver(n, e);
    return TRUE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
    auto n = sharedOf(data);
    if (!n) return FALSE;
    Event e;
    e.type = ev->state & GDK_BUTTON1_MASK ? Event::Type::leftMouseDragged : Event::Type::mouseMoved;
    e.location = {ev->x, ev->y};
    e.modifiers = modifiersOf(ev->state);
    n->impl->deliver(n, e);
    return TRUE;
}

gboolean onLeave(GtkWidget*, GdkEventCrossing* ev, gpointer data) {
    auto n = sharedOf(data);
    if (!n || ev->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    n->impl->post(n, [](Native& n) {
        n.window->host().moveMouse(std::nullopt);
        Cursor::setHovered(std::nullopt);
    });
    return FALSE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
    auto n = sharedOf(data);
    if (!n) return FALSE;
    Event e;
    e.type = Event::Type::scrollWheel;
    e.location = {ev->x, ev->y};
    e.modifiers = modifiersOf(ev->state);
    // Positive deltas scroll towards the end (down, right), as the kit's scroll views take them.
    switch (ev->direction) {
        case GDK_SCROLL_UP: e.deltaY = -kLineStep; break;
        case GDK_SCROLL_DOWN: e.deltaY = kLineStep; break;
        case GDK_SCROLL_LEFT: e.deltaX = -kLineStep; break;
        case GDK_SCROLL_RIGHT: e.deltaX = kLineStep; break;
        case GDK_SCROLL_SMOOTH:
            e.deltaX = ev->delta_x * kLineStep;
            e.deltaY = ev->delta_y * kLineStep;
            break;
    }
    if (e.deltaX == 0 && e.deltaY == 0) return TRUE;
    n->impl->deliver(n, e);
    return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto n = sharedOf(data);
    if (!n) return FALSE;
    const bool press = ev->type == GDK_KEY_PRESS;
    Event e;
    e.window = n->window;
    e.keyCode = virtualKeyCode(ev->hardware_keycode);
    // The right Option key is the physical right Alt key, whatever it types (Alt_R, or AltGr's
    // ISO_Level3_Shift): its device bit follows that key alone.
    if (e.keyCode == kRightOption) n->impl->rightOptionDown = press;
    const std::uint64_t device = n->impl->rightOptionDown ? Event::Flags::rightOption : 0;
    if (isModifierKey(ev->keyval)) {
        e.type = Event::Type::flagsChanged;
        e.modifiers = modifiersAfter(ev->keyval, ev->state, press);
    } else {
        e.type = press ? Event::Type::keyDown : Event::Type::keyUp;
        e.modifiers = modifiersOf(ev->state);
        e.characters = charactersOf(ev->keyval, e.modifiers);
        // A menu this key opens (Space on a pop-up button) is the key's, not the last click's.
        if (press) n->presses.forget();
    }
    e.flags = Event::Flags::of(e.modifiers) | device;
    // Local monitors come before the input method, so one that takes a key leaves nothing composed.
    auto passed = EventMonitor::filterLocal(e);
    if (!passed) return TRUE;
    passed->monitored = true;
    // Into a focused text field, keys go through the input method, which commits the text it composed.
    if (passed->type != Event::Type::flagsChanged && !e.modifiers.command && !e.modifiers.control &&
        n->window->textInputActive() && gtk_im_context_filter_keypress(n->im, ev))
        return TRUE;
    n->impl->deliver(n, *passed);
    return TRUE;
}

void onCommit(GtkIMContext*, const gchar* text, gpointer data) {
    auto n = sharedOf(data);
    if (!n || !text || !*text) return;
    std::string s = text;
    n->impl->post(n, [s](Native& n) {
        if (s == "\r" || s == "\n") n.window->host().pressReturn();
        else n.window->insertText(s);
    });
}

// The composition an input method shows inside the field until it commits, with its cursor in bytes (the
// input method counts characters).
std::pair<std::string, size_t> preeditOf(GtkIMContext* im) {
    gchar* text = nullptr;
    gint cursor = 0;
    gtk_im_context_get_preedit_string(im, &text, nullptr, &cursor);
    std::string s = text ? text : "";
    g_free(text);
    const size_t at = size_t(g_utf8_offset_to_pointer(s.c_str(), cursor) - s.c_str());
    return {std::move(s), at};
}

// The input method places its candidates at the focused field's caret, and drops a composition the field lost.
void followCaret(GtkIMContext* im, bool editing, std::optional<Rect> caret) {
    if (!editing) {
        gtk_im_context_reset(im);
    } else if (caret) {
        GdkRectangle r{int(caret->x), int(caret->y), std::max(1, int(caret->width)), std::max(1, int(caret->height))};
        gtk_im_context_set_cursor_location(im, &r);
    }
}

void onPreeditChanged(GtkIMContext* im, gpointer data) {
    auto n = sharedOf(data);
    if (!n) return;
    n->impl->post(n, [preedit = preeditOf(im)](Native& n) { n.window->setMarkedText(preedit.first, preedit.second); });
}

gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    gtk_im_context_focus_in(nativeOf(data)->im);
    // The desktop gave the window the keyboard (a click on it, or the window above it went away): it is
    // the key window, and already where the desktop wants it.
    if (auto n = sharedOf(data))
        n->impl->post(n, [](Native& n) {
            if (!n.shown || n.window->isKey()) return;
            n.appliedKey = true;
            n.window->makeKey();
        });
    return FALSE;
}
gboolean onFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
    gtk_im_context_focus_out(nativeOf(data)->im);
    // Its release goes to whoever has the focus now.
    nativeOf(data)->impl->rightOptionDown = false;
    // A panel that takes the keyboard only when needed gives it back for good: clicks no longer focus it.
    if (auto n = sharedOf(data); n && n->window->options().becomesKeyOnlyIfNeeded) {
        gtk_window_set_accept_focus(GTK_WINDOW(n->widget), FALSE);
        n->appliedKey = false;
        n->impl->post(n, [](Native& n) { n.window->resignKey(); });
    }
    return FALSE;
}

// The title bar's minimise button or the desktop iconified the window: the window decides what that means
// (a window with a miniaturize hook is shown again and runs the hook instead).
gboolean onWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto n = sharedOf(data);
    if (!n || !(ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    const bool iconified = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    if (iconified && !n->iconified) {
        n->impl->post(n, [](Native& n) { n.window->miniaturize(); });
    } else if (!iconified && n->iconified) {
        n->iconified = false;
        n->impl->post(n, [](Native& n) { n.window->show(); });
    }
    return FALSE;
}
// Files dragged from another application arrive as a URI list; only local files are offered to the kit.
std::vector<std::string> filePaths(GtkSelectionData* data) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u)
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
            out.push_back(path);
            g_free(path);
        }
    g_strfreev(uris);
    return out;
}

// A new drag replaces the one the window remembered.
void followDrag(Native& n, GdkDragContext* ctx) {
    if (n.drag == ctx) return;
    if (n.drag) g_object_unref(n.drag);
    n.drag = GDK_DRAG_CONTEXT(g_object_ref(ctx));
    n.dragPaths.reset();
    n.dataAsked = n.dropping = false;
}

void askForPaths(Native& n, GtkWidget* widget, GdkAtom target, guint time) {
    if (n.dataAsked) return;
    n.dataAsked = true;
    gtk_drag_get_data(widget, n.drag, target, time);
}

// The kit takes the dropped files (or not) on the loop's turn; the source hears the answer then.
void deliverDrop(const std::shared_ptr<Native>& n, GdkDragContext* ctx, std::vector<std::string> paths, guint time) {
    if (paths.empty()) {
        gtk_drag_finish(ctx, FALSE, FALSE, time);
        return;
    }
    g_object_ref(ctx);
    n->impl->loop->post([weak = std::weak_ptr<Native>(n), ctx, paths = std::move(paths), at = n->dragAt, time] {
        auto n = weak.lock();
        gtk_drag_finish(ctx, n && n->window->dropFiles(paths, at), FALSE, time);
        g_object_unref(ctx);
        wake();
    });
}

gboolean onDragMotion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto n = sharedOf(data);
    GdkAtom target = gtk_drag_dest_find_target(widget, ctx, nullptr);
    if (!n || target == GDK_NONE) return FALSE;
    followDrag(*n, ctx);
    n->dragAt = {double(x), double(y)};
    if (!n->dragPaths) {
        // The paths come with the data; the source hears our answer once they are here.
        askForPaths(*n, widget, target, time);
        return TRUE;
    }
    gdk_drag_status(ctx, n->dragPaths->empty() ? GdkDragAction(0) : GDK_ACTION_COPY, time);
    if (!n->dragPaths->empty()) n->impl->post(n, [paths = *n->dragPaths, at = n->dragAt](Native& n) { n.window->dragFiles(paths, at); });
    return TRUE;
}

void onDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    if (auto n = sharedOf(data)) n->impl->post(n, [](Native& n) { n.window->dragFiles({}, std::nullopt); });
}

gboolean onDragDrop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto n = sharedOf(data);
    GdkAtom target = gtk_drag_dest_find_target(widget, ctx, nullptr);
    if (!n || target == GDK_NONE) return FALSE;
    followDrag(*n, ctx);
    n->dragAt = {double(x), double(y)};
    if (n->dragPaths) {
        deliverDrop(n, ctx, *n->dragPaths, time);
    } else {
        n->dropping = true;
        askForPaths(*n, widget, target, time);
    }
    return TRUE;
}

void onDragDataReceived(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time, gpointer data) {
    auto n = sharedOf(data);
    if (!n || ctx != n->drag) return;
    std::vector<std::string> paths = filePaths(sel);
    if (n->dropping) {
        n->dropping = false;
        deliverDrop(n, ctx, std::move(paths), time);
        return;
    }
    gdk_drag_status(ctx, paths.empty() ? GdkDragAction(0) : GDK_ACTION_COPY, time);
    if (!paths.empty()) n->impl->post(n, [paths, at = n->dragAt](Native& n) { n.window->dragFiles(paths, at); });
    n->dragPaths = std::move(paths);
}

void setCursor(GdkWindow* window, PointerStyle p) {
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(window), cursorName(p));
    gdk_window_set_cursor(window, c);
    if (c) g_object_unref(c);
}

XRectangle areaOf(int x, int y, int width, int height) {
    return {short(x), short(y), static_cast<unsigned short>(width), static_cast<unsigned short>(height)};
}

// The server lost the pixels of `lost` (device pixels) at request `serial`: they are drawn again, and so are
// the places the copies it had not made yet moved them to.
void drawLost(Native& n, unsigned long serial, XRectangle lost, bool gtkDrawsIt) {
    std::vector<XRectangle> areas{lost};
    for (const Native::Copy& c : n.copies) {
        if (c.serial <= serial) continue;
        for (size_t i = 0, count = areas.size(); i < count; ++i) {
            const int x0 = std::max<int>(areas[i].x, c.x), y0 = std::max<int>(areas[i].y, c.y);
            const int x1 = std::min(areas[i].x + areas[i].width, c.x + c.width);
            const int y1 = std::min(areas[i].y + areas[i].height, c.y + c.height);
            if (x1 > x0 && y1 > y0) areas.push_back(areaOf(x0 + c.dx, y0 + c.dy, x1 - x0, y1 - y0));
        }
    }
    const double scale = std::max(1, gtk_widget_get_scale_factor(n.widget));
    for (size_t i = gtkDrawsIt ? 1 : 0; i < areas.size(); ++i) {
        const XRectangle& a = areas[i];
        const int x = int(std::floor(a.x / scale)), y = int(std::floor(a.y / scale));
        gtk_widget_queue_draw_area(n.widget, x, y, int(std::ceil((a.x + a.width) / scale)) - x,
                                   int(std::ceil((a.y + a.height) / scale)) - y);
    }
    n.stale = true;
}

// Copies the server made, or whose sources it lost, are forgotten once it said so: every loss it reports
// later comes after them.
void forgetCopies(Native& n, unsigned long serial) {
    auto done = std::find_if(n.copies.begin(), n.copies.end(), [&](const Native::Copy& c) { return c.serial > serial; });
    n.copies.erase(n.copies.begin(), done);
}

GdkFilterReturn onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    Native& n = *nativeOf(data);
    const XEvent& e = *static_cast<XEvent*>(xevent);
    switch (e.type) {
        case Expose: {
            const XExposeEvent& x = e.xexpose;
            drawLost(n, x.serial, areaOf(x.x, x.y, x.width, x.height), true);
            return GDK_FILTER_CONTINUE;
        }
        // A copy's source the server did not have (covered, off screen, outside the window): what it
        // should have put there is drawn from the kept copy.
        case GraphicsExpose: {
            const XGraphicsExposeEvent& x = e.xgraphicsexpose;
            drawLost(n, x.serial, areaOf(x.x, x.y, x.width, x.height), false);
            if (x.count == 0) forgetCopies(n, x.serial);
            return GDK_FILTER_REMOVE;
        }
        case NoExpose:
            forgetCopies(n, e.xnoexpose.serial);
            return GDK_FILTER_REMOVE;
        default:
            // A push's word that the server read its pixels: Xlib noted its serial as it read it.
            if (e.type == XShmGetEventBase(e.xany.display) + ShmCompletion) return GDK_FILTER_REMOVE;
            return GDK_FILTER_CONTINUE;
    }
}

// The X window goes with the widget's realization, and the graphics context on it with it.
void onUnrealize(GtkWidget* widget, gpointer data) {
    Native& n = *nativeOf(data);
    if (n.gc) XFreeGC(gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget)), std::exchange(n.gc, nullptr));
    gdk_window_remove_filter(gtk_widget_get_window(widget), onXEvent, data);
    n.copies.clear();
    // The next X window has no shape yet.
    n.shaped = false;
    n.forgetShape();
}

void onRealize(GtkWidget* widget, gpointer data) {
    Native& n = *nativeOf(data);
    // What changed is put on an opaque window straight from the kept copy when its pixels are 32-bit
    // words of 8-bit red, green and blue, as the copy's are.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    Visual* visual = gdk_x11_visual_get_xvisual(gdk_window_get_visual(gdk));
    if (!n.transparent && gdk_visual_get_depth(gdk_window_get_visual(gdk)) == 24 && visual->red_mask == 0xff0000 &&
        visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
        // The server tells of each copy's sources it did not have; nothing else drawn with it makes events.
        XGCValues values{};
        values.graphics_exposures = True;
        n.gc = XCreateGC(gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget)), gdk_x11_window_get_xid(gdk),
                         GCGraphicsExposures, &values);
    }
    gdk_window_add_filter(gdk, onXEvent, data);
    gtk_im_context_set_client_window(n.im, gtk_widget_get_window(widget));
    setCursor(gtk_widget_get_window(widget), n.impl->cursor);
}

}  // namespace

namespace {

// Runs `fn` with the popup on the loop's next turn, unless it is gone by then.
void postPopup(Popup* raw, std::function<void(Popup&)> fn) {
    auto it = raw->impl->live.find(raw);
    std::weak_ptr<Popup> weak = it == raw->impl->live.end() ? std::weak_ptr<Popup>() : it->second;
    raw->impl->loop->post([weak, fn = std::move(fn)] {
        if (auto p = weak.lock()) fn(*p);
        wake();
    });
}

// The size of a popup's window for its content: whole points, at least one.
Size popupSize(const Host& host) {
    const Size drawn = host.drawnSize();
    return {std::max(1.0, std::ceil(drawn.width)), std::max(1.0, std::ceil(drawn.height))};
}

gboolean onPopupDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    Popup& p = *static_cast<Popup*>(data);
    // A content that changed size waits for the refresh that fits the window to it: drawn here, the change
    // would go into the copy of the old size only, not into the new one made then.
    p.host->render();
    if (popupSize(*p.host) == p.size && redrawHost(*p.host, widget, p.size, p.bitmap, p.bitmapScale)) queueRedrawn(*p.host, widget);
    if (!p.bitmap) return TRUE;
    // A popover stands out from the window under it: the controls' background and a hairline edge.
    blit(cr, *p.bitmap, p.bitmapScale, false, Color::controlBackground());
    Rgba edge = Color::tertiary().resolve();
    cairo_set_source_rgba(cr, edge.r, edge.g, edge.b, edge.a);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, p.size.width - 1, p.size.height - 1);
    cairo_stroke(cr);
    ++p.frames;
    return TRUE;
}

// Presses, drags and releases reach a popup's content as a window's do. A transient popover's grab hears
// every press: one outside it closes it.
gboolean onPopupButton(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
    Popup* p = static_cast<Popup*>(data);
    const Point at{ev->x, ev->y};
    if (ev->type == GDK_BUTTON_RELEASE) {
        if (ev->button == 1 && std::exchange(p->pressed, false)) postPopup(p, [at](Popup& p) { p.host->mouseUp(at); });
        return TRUE;
    }
    // GTK repeats a double click as a press of its own kind; the count below already has it.
    if (ev->type != GDK_BUTTON_PRESS) return TRUE;
    // Within the size last asked for: GTK hears of a new size after the server, which already sends the
    // presses of the area it added.
    const bool inside = ev->window == gtk_widget_get_window(widget) && ev->x >= 0 && ev->y >= 0 && ev->x < p->size.width &&
                        ev->y < p->size.height;
    if (!inside) {
        postPopup(p, [](Popup& p) {
            if (p.transient && p.dismiss) p.dismiss();
        });
        return TRUE;
    }
    const int count = p->presses.press(widget, ev);
    const KeyModifiers mods = modifiersOf(ev->state);
    if (ev->button == 1) {
        p->pressed = true;
        postPopup(p, [at, count, mods](Popup& p) { p.host->mouseDown(at, count, mods); });
    } else if (ev->button == 3) {
        postPopup(p, [at](Popup& p) { p.host->rightClickAt(at); });
    }
    return TRUE;
}

gboolean onPopupMotion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
    Popup* p = static_cast<Popup*>(data);
    const Point at{ev->x, ev->y};
    const bool dragging = p->pressed && (ev->state & GDK_BUTTON1_MASK);
    postPopup(p, [at, dragging](Popup& p) {
        if (dragging) p.host->mouseDragged(at);
        else p.host->moveMouse(at);
    });
    return TRUE;
}

gboolean onPopupScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
    double dx = 0, dy = 0;
    if (ev->direction == GDK_SCROLL_UP) dy = -kLineStep;
    else if (ev->direction == GDK_SCROLL_DOWN) dy = kLineStep;
    else if (ev->direction == GDK_SCROLL_SMOOTH) dx = ev->delta_x * kLineStep, dy = ev->delta_y * kLineStep;
    Point at{ev->x, ev->y};
    postPopup(static_cast<Popup*>(data), [at, dx, dy](Popup& p) { p.host->scrollAt(at, dy, dx); });
    return TRUE;
}

// Keys reach a popup's content as a window's do: into a focused field through the input method first.
gboolean onPopupKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
    Popup* p = static_cast<Popup*>(data);
    const KeyModifiers mods = modifiersOf(ev->state);
    const bool modifier = isModifierKey(ev->keyval);
    if (!modifier && !mods.command && !mods.control && p->host->focusedEditing() && gtk_im_context_filter_keypress(p->im, ev))
        return TRUE;
    if (ev->type != GDK_KEY_PRESS || modifier) return TRUE;
    p->presses.forget();
    std::string chars = charactersOf(ev->keyval, mods);
    postPopup(p, [chars, mods](Popup& p) {
        deliverKeyDown(*p.host, chars, mods);
        // Escape closes a popover after the content had its say.
        if (chars == Key::escape && p.transient && p.dismiss) p.dismiss();
    });
    return TRUE;
}

void onPopupCommit(GtkIMContext*, const gchar* text, gpointer data) {
    if (!text || !*text) return;
    std::string s = text;
    postPopup(static_cast<Popup*>(data), [s](Popup& p) {
        if (s == "\r" || s == "\n") p.host->pressReturn();
        else p.host->commitText(s);
    });
}

void onPopupPreeditChanged(GtkIMContext* im, gpointer data) {
    postPopup(static_cast<Popup*>(data), [preedit = preeditOf(im)](Popup& p) { p.host->setPreedit(preedit.first, preedit.second); });
}

gboolean onPopupFocus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
    Popup* p = static_cast<Popup*>(data);
    if (ev->in) gtk_im_context_focus_in(p->im);
    else gtk_im_context_focus_out(p->im);
    return FALSE;
}

// A popup is as large as its content at each render, placed anew for that size: a sheet whose step
// grows shows all of it, and one that shrinks leaves nothing of the step before.
void fit(Popup& p) {
    const Size size = popupSize(*p.host);
    if (size == p.size) return;
    p.size = size;
    GtkWindow* gw = GTK_WINDOW(p.widget);
    const int width = int(size.width), height = int(size.height);
    const auto [x, y] = p.place(size);
    gtk_widget_set_size_request(p.widget, width, height);
    gtk_window_resize(gw, width, height);
    gtk_window_move(gw, x, y);
}

// Renders what changed, follows the content's size and draws it.
void refresh(Popup& p) {
    p.host->render();
    fit(p);
    if (redrawHost(*p.host, p.widget, p.size, p.bitmap, p.bitmapScale)) queueRedrawn(*p.host, p.widget);
}

gboolean onPopupMapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    Popup& p = *static_cast<Popup*>(data);
    // A transient popover hears every click, so one outside it closes it.
    if (p.transient)
        gdk_seat_grab(gdk_display_get_default_seat(gtk_widget_get_display(widget)), gtk_widget_get_window(widget),
                      GdkSeatCapabilities(GDK_SEAT_CAPABILITY_ALL_POINTING | GDK_SEAT_CAPABILITY_KEYBOARD), FALSE, nullptr,
                      nullptr, nullptr, nullptr);
    return FALSE;
}

}  // namespace

std::shared_ptr<Native> GtkBackend::Impl::create(Window& w) {
    auto n = std::make_shared<Native>();
    n->window = &w;
    n->impl = this;
    const WindowOptions& o = w.options();
    GtkWidget* win = gtk_window_new(staysOverFullScreen(o) ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    n->widget = win;
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_widget_set_app_paintable(win, TRUE);
    if (o.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
            gtk_widget_set_visual(win, rgba);
            n->transparent = true;
        }
    }
    gtk_window_set_decorated(gw, o.titled);
    gtk_window_set_resizable(gw, o.resizable);
    gtk_window_set_deletable(gw, o.closable);
    if (o.panel) {
        gtk_window_set_type_hint(gw, o.titled ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_DOCK);
        gtk_window_set_skip_taskbar_hint(gw, TRUE);
        gtk_window_set_skip_pager_hint(gw, TRUE);
    }
    if (o.nonActivating) {
        gtk_window_set_accept_focus(gw, FALSE);
        gtk_window_set_focus_on_map(gw, FALSE);
        gtk_window_set_skip_taskbar_hint(gw, TRUE);
    }
    gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                   GDK_KEY_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_STRUCTURE_MASK |
                                   GDK_FOCUS_CHANGE_MASK);
    n->im = gtk_im_multicontext_new();
    Native* raw = n.get();
    g_signal_connect(win, "draw", G_CALLBACK(onDraw), raw);
    g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), raw);
    g_signal_connect(win, "configure-event", G_CALLBACK(onConfigure), raw);
    g_signal_connect(win, "button-press-event", G_CALLBACK(onButtonPress), raw);
    g_signal_connect(win, "button-release-event", G_CALLBACK(onButtonRelease), raw);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(onMotion), raw);
    g_signal_connect(win, "leave-notify-event", G_CALLBACK(onLeave), raw);
    g_signal_connect(win, "scroll-event", G_CALLBACK(onScroll), raw);
    g_signal_connect(win, "key-press-event", G_CALLBACK(onKey), raw);
    g_signal_connect(win, "key-release-event", G_CALLBACK(onKey), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(onFocusIn), raw);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(onFocusOut), raw);
    g_signal_connect(win, "window-state-event", G_CALLBACK(onWindowState), raw);
    g_signal_connect(win, "realize", G_CALLBACK(onRealize), raw);
    g_signal_connect(win, "unrealize", G_CALLBACK(onUnrealize), raw);
    g_signal_connect(n->im, "commit", G_CALLBACK(onCommit), raw);
    g_signal_connect(n->im, "preedit-changed", G_CALLBACK(onPreeditChanged), raw);
    trackFocus(win);
    // Files dropped from other applications (XDND): the kit's drop destinations take them.
    gtk_drag_dest_set(win, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(win);
    g_signal_connect(win, "drag-motion", G_CALLBACK(onDragMotion), raw);
    g_signal_connect(win, "drag-leave", G_CALLBACK(onDragLeave), raw);
    g_signal_connect(win, "drag-drop", G_CALLBACK(onDragDrop), raw);
    g_signal_connect(win, "drag-data-received", G_CALLBACK(onDragDataReceived), raw);

    // Menus the content opens (context menus, pop-up buttons) become real menus.
    w.host().onMenuChange = [this, weak = std::weak_ptr<Native>(n)] {
        auto n = weak.lock();
        if (!n || !n->shown) return;
        showHostMenu(n->window->host(), n->widget, n->presses.last, [this, weak](std::function<void(Host&)> fn) {
            if (auto n = weak.lock()) post(n, [fn](Native& n) { fn(n.window->host()); });
        });
    };
    w.host().onPresentationsChange = [this, weak = std::weak_ptr<Native>(n)] {
        if (auto n = weak.lock()) syncPresentations(n);
    };
    natives[&w] = n;
    return n;
}

void GtkBackend::Impl::apply(Native& n) {
    Window& w = *n.window;
    const WindowOptions& o = w.options();
    GtkWindow* gw = GTK_WINDOW(n.widget);
    if (o.ignoresMouseEvents) gtk_widget_realize(n.widget);
    if (n.appliedTitle != o.title) {
        gtk_window_set_title(gw, o.title.c_str());
        n.appliedTitle = o.title;
    }
    if (o.minSize && n.appliedMinSize != o.minSize) {
        GdkGeometry g{};
        g.min_width = int(std::ceil(o.minSize->width));
        g.min_height = int(std::ceil(o.minSize->height));
        gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
        n.appliedMinSize = o.minSize;
    }
    gtk_window_set_keep_above(gw, o.level != WindowLevel::normal);
    if (o.canJoinAllSpaces) gtk_window_stick(gw);
    else gtk_window_unstick(gw);
    gtk_widget_set_opacity(n.widget, w.alpha());
    shape(n);
    // Click-through: an empty input shape, so the server hands clicks to what lies below.
    if (GdkWindow* gdk = gtk_widget_get_window(n.widget); gdk && n.appliedClickThrough != o.ignoresMouseEvents) {
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, o.ignoresMouseEvents ? none : nullptr, 0, 0);
        cairo_region_destroy(none);
        n.appliedClickThrough = o.ignoresMouseEvents;
    }
    Rect f = w.frame();
    if (n.appliedFrame != f) {
        int x = int(std::lround(f.x)), y = int(std::lround(desktopHeight() - f.y - f.height));
        int width = std::max(1, int(std::lround(f.width))), height = std::max(1, int(std::lround(f.height)));
        gtk_window_move(gw, x, y);
        // GTK sizes a window the user cannot resize by its size request alone.
        if (!o.resizable) gtk_widget_set_size_request(n.widget, width, height);
        if (gtk_widget_get_realized(n.widget)) gtk_window_resize(gw, width, height);
        else gtk_window_set_default_size(gw, width, height);
        n.appliedFrame = f;
    }
    if (w.isVisible() && !n.shown) {
        n.shown = true;
        // Iconified by us or by the desktop (a window with a miniaturize hook was hidden instead): shown
        // as a normal window again.
        GdkWindow* gdk = gtk_widget_get_window(n.widget);
        if (std::exchange(n.iconified, false) || (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)))
            gtk_window_deiconify(gw);
        gtk_widget_show(n.widget);
        if (!o.nonActivating) gtk_window_present(gw);
    } else if (!w.isVisible() && n.shown) {
        n.shown = false;
        n.appliedKey = false;
        if (w.isMiniaturized()) {
            n.iconified = true;
            gtk_window_iconify(gw);
        } else {
            gtk_widget_hide(n.widget);
        }
    }
    // A window that lost the key gets the keyboard again when it is made key once more.
    if (!w.isKey()) n.appliedKey = false;
    // A non-activating window asked to take the keyboard (`makeKey`) accepts the focus from now on.
    if (n.shown && w.isKey() && !n.appliedKey) {
        n.appliedKey = true;
        if (o.nonActivating) {
            focusBefore = otherClientsFocus();
            gtk_window_set_accept_focus(gw, TRUE);
        }
        gtk_window_present(gw);
    }
}

bool GtkBackend::Impl::paintAtNextFrame(Native& n) {
    if (n.paintTick || n.paintDue) return false;
    // Not realized: nothing is drawn yet, and its first draw draws everything.
    if (!n.shown || !gtk_widget_get_realized(n.widget)) return false;
    // A frame after the last one it goes straight to the window on the loop's next turn. The animations
    // step on a clock of their own, a frame apart, so one a little early still goes then. A change sooner
    // waits for the next one: on the loop's clock, or on GTK's frame clock while the loop's is virtual
    // (moved only by a test).
    constexpr runtime::Duration kFrame = std::chrono::microseconds(16667), kEarly = std::chrono::milliseconds(3);
    if (canPush(n)) {
        const runtime::MonoTime now = loop->now();
        const bool due = now - n.lastPush >= kFrame - kEarly;
        if (due || !loop->virtualClock()) {
            n.paintDue = runtime::Timer::after(
                due ? runtime::Duration::zero() : n.lastPush + kFrame - now,
                [raw = &n] {
                    Native* self = raw;
                    // Done once it fires: a change the paint itself brings asks for the next one.
                    self->paintDue.cancel();
                    self->impl->paint(*self);
                },
                *loop);
            return false;
        }
    }
    n.paintTick = gtk_widget_add_tick_callback(
        n.widget,
        +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            Native& n = *static_cast<Native*>(data);
            n.paintTick = 0;
            n.impl->paint(n);
            return G_SOURCE_REMOVE;
        },
        &n, nullptr);
    return true;
}

void GtkBackend::Impl::paint(Native& n) {
    if (!n.shown) return;
    Host& host = n.window->host();
    // The changes since the last paint are rendered here, also where nothing can be drawn (no size yet).
    host.render();
    // A push copies the moved pixels on the X window while its pixels are the kept copy's.
    const bool onServer = canPush(n) && !n.stale;
    if (redrawNative(n, onServer ? Host::Moves::byCaller : Host::Moves::inTarget) && !push(n)) {
        queueRedrawn(host, n.widget);
        n.stale = true;
    }
    shape(n);
}

bool GtkBackend::Impl::canPush(Native& n) const {
    GdkWindow* gdk = gtk_widget_get_window(n.widget);
    return !n.transparent && n.gc && n.frames > 0 && gdk && gdk_window_is_viewable(gdk);
}

bool GtkBackend::Impl::push(Native& n) {
    if (!canPush(n) || !n.bitmap || !n.gc) return false;
    GdkWindow* gdk = gtk_widget_get_window(n.widget);
    const int scale = gdk_window_get_scale_factor(gdk);
    if (double(scale) != n.bitmapScale) return false;
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
    const ::Window xid = gdk_x11_window_get_xid(gdk);
    const int width = gdk_window_get_width(gdk) * scale, height = gdk_window_get_height(gdk) * scale;
    const Rgba bg = Color::windowBackground().resolve();
    cairo_surface_t* content = surfaceOf(*n.bitmap);
    const int right = std::min(width, n.bitmap->width()), bottom = std::min(height, n.bitmap->height());
    if (right <= 0 || bottom <= 0) return false;
    if (!n.scratch.covers(right, bottom) &&
        !n.scratch.make(gdk_window_get_display(gdk), gdk_x11_visual_get_xvisual(gdk_window_get_visual(gdk)),
                        std::max(right, n.scratch.width()), std::max(bottom, n.scratch.height())))
        return false;
    // The pixels the kept copy moved are moved on the server too, and the frames they lie in are not sent.
    const Host& host = n.window->host();
    const bool copy = !host.redrawnMoves().empty() && !n.stale;
    bool copied = false;
    if (copy)
        for (const Host::PixelMove& m : host.redrawnMoves()) {
            // What stays inside the block and the copy once moved, as the kept copy moved it.
            const int x0 = std::max(m.x, 0), y0 = std::max(m.y, 0);
            const int x1 = std::min(m.x + m.width, n.bitmap->width()), y1 = std::min(m.y + m.height, n.bitmap->height());
            const int fromX = std::max(x0, x0 - m.dx), toX = std::min(x1, x1 - m.dx);
            const int fromY = std::max(y0, y0 - m.dy), toY = std::min(y1, y1 - m.dy);
            if (fromX >= toX || fromY >= toY || (m.dx == 0 && m.dy == 0)) continue;
            n.copies.push_back({NextRequest(dpy), fromX, fromY, toX - fromX, toY - fromY, m.dx, m.dy});
            copied = true;
            XCopyArea(dpy, xid, xid, n.gc, fromX, fromY, unsigned(toX - fromX), unsigned(toY - fromY), fromX + m.dx,
                      fromY + m.dy);
        }
    n.scratch.waitForServer();
    // A copy's events come back with the frame's areas: with them, the server also tells when it read the
    // last area from shared memory, without waking the loop on its own. Every area is put from there then,
    // and none of their pixels crosses the socket.
    const bool told = copied && n.scratch.shared;
    // The kept copy's own pixels, for the areas it draws opaque that cross the socket: the server keeps 24
    // bits of each and reads the same as from a composition over the background.
    XImage* kept = nullptr;
    const auto& areas = host.redrawnAreas();
    struct Box {
        int x0, y0, x1, y1;
    };
    std::vector<Box> boxes;
    for (auto it = areas.begin() + (copy && !areas.empty() ? 1 : 0); it != areas.end(); ++it) {
        const Rect& a = *it;
        const int x0 = std::max(0, int(std::floor(a.x * scale))), y0 = std::max(0, int(std::floor(a.y * scale)));
        const int x1 = std::min(right, int(std::ceil(a.maxX() * scale)));
        const int y1 = std::min(bottom, int(std::ceil(a.maxY() * scale)));
        if (x1 > x0 && y1 > y0) boxes.push_back({x0, y0, x1, y1});
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        const int x0 = boxes[i].x0, y0 = boxes[i].y0, x1 = boxes[i].x1, y1 = boxes[i].y1;
        if (!told && (!n.scratch.shared || (x1 - x0) * (y1 - y0) < PushBuffer::kSharedFrom) && opaqueIn(content, x0, y0, x1, y1)) {
            if (!kept) {
                kept = XCreateImage(dpy, gdk_x11_visual_get_xvisual(gdk_window_get_visual(gdk)), 24, ZPixmap, 0,
                                    reinterpret_cast<char*>(cairo_image_surface_get_data(content)), unsigned(n.bitmap->width()),
                                    unsigned(n.bitmap->height()), 32, cairo_image_surface_get_stride(content));
                if (kept) kept->byte_order = kept->bitmap_bit_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
            }
            if (kept) {
                XPutImage(dpy, xid, n.gc, kept, x0, y0, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0));
                continue;
            }
        }
        if (told && opaqueIn(content, x0, y0, x1, y1)) {
            // Opaque: the kept copy's pixels as they are, which is what a composition would make of them.
            const auto* from = cairo_image_surface_get_data(content);
            auto* to = cairo_image_surface_get_data(n.scratch.surface);
            const size_t fromStride = size_t(cairo_image_surface_get_stride(content));
            const size_t toStride = size_t(cairo_image_surface_get_stride(n.scratch.surface));
            for (int y = y0; y < y1; ++y)
                std::memcpy(to + size_t(y) * toStride + size_t(x0) * 4, from + size_t(y) * fromStride + size_t(x0) * 4, size_t(x1 - x0) * 4);
        } else {
            // Composed over the window background here, each area at its own place, so the server gets each
            // area once, finished. A context of the raster engine for each small area cost more than this.
            composeOver(content, n.scratch.surface, x0, y0, x1, y1, bg);
        }
        n.scratch.put(xid, n.gc, x0, y0, x1 - x0, y1 - y0, told, told && i + 1 == boxes.size());
    }
    if (kept) {
        kept->data = nullptr;  // the kept copy's
        XDestroyImage(kept);
    }
    XFlush(dpy);
    n.lastPush = loop->now();
    ++n.frames;
    return true;
}

namespace {
// The pixels of a transparent window that are part of it without a compositing manager, where they show
// over black: those at least a quarter opaque. A line at half opacity (the subtitle bar's hover outline)
// then shows wherever it covers half a pixel; cut at half, it would show only where it covers a whole
// one, which a line 1.5 pixels wide never does.
constexpr uint8_t kShownFrom = 64;

// Sets the X window's bounding shape in its own pixels; none, unshaped. GDK's is in whole points, which at a
// scale above 1 take in clear pixels along every rounded edge, and those show as black.
void setBoundingShape(GdkWindow* gdk, const cairo_region_t* region) {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
    const ::Window xid = gdk_x11_window_get_xid(gdk);
    if (!region) {
        XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    std::vector<XRectangle> rects(size_t(cairo_region_num_rectangles(region)));
    for (size_t i = 0; i < rects.size(); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, int(i), &r);
        rects[i] = {short(r.x), short(r.y), static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)};
    }
    // A region's rectangles are banded: rows top down, left to right in each.
    XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet, YXBanded);
}
}  // namespace

// Without a compositing manager the server shows a transparent window's clear pixels as black and cannot
// fade it: the window is cut to the pixels of its content that show (kShownFrom), and to nothing while the
// window itself is less than half opaque.
void GtkBackend::Impl::shape(Native& n) {
    GdkWindow* gdk = gtk_widget_get_window(n.widget);
    if (!n.transparent || !gdk) return;
    if (gdk_screen_is_composited(gtk_widget_get_screen(n.widget))) {
        if (n.shaped) setBoundingShape(gdk, nullptr);
        n.shaped = false;
        n.forgetShape();
        return;
    }
    cairo_region_t* region = nullptr;
    if (n.window->alpha() < 0.5 || !n.bitmap) {
        region = cairo_region_create();
    } else {
        // The kept copy's pixels are the X window's.
        cairo_surface_t* surface = surfaceOf(*n.bitmap);
        const int width = n.bitmap->width(), height = n.bitmap->height();
        if (n.unshapedWhole || !n.opaque) {
            region = opaqueRegion(surface, {0, 0, width, height}, kShownFrom);
            if (n.opaque) cairo_region_destroy(n.opaque);
            n.opaque = cairo_region_copy(region);
        } else {
            // Only the areas drawn since can have changed.
            const double s = n.bitmapScale;
            for (const Rect& a : n.unshaped) {
                const int x0 = std::max(0, int(std::floor(a.x * s))), y0 = std::max(0, int(std::floor(a.y * s)));
                const int x1 = std::min(width, int(std::ceil(a.maxX() * s))), y1 = std::min(height, int(std::ceil(a.maxY() * s)));
                if (x1 <= x0 || y1 <= y0) continue;
                const cairo_rectangle_int_t r{x0, y0, x1 - x0, y1 - y0};
                cairo_region_t* drawn = opaqueRegion(surface, r, kShownFrom);
                cairo_region_subtract_rectangle(n.opaque, &r);
                cairo_region_union(n.opaque, drawn);
                cairo_region_destroy(drawn);
            }
            region = cairo_region_copy(n.opaque);
        }
        n.unshaped.clear();
        n.unshapedWhole = false;
    }
    // The server works the window's clip out again at each shape given: only a new one is.
    if (n.shaped && n.appliedShape && cairo_region_equal(region, n.appliedShape)) {
        cairo_region_destroy(region);
        return;
    }
    setBoundingShape(gdk, region);
    if (n.appliedShape) cairo_region_destroy(n.appliedShape);
    n.appliedShape = region;
    n.shaped = true;
}

namespace {
// Whether `w` is a window manager's frame (some managers make theirs override-redirect): it, or a window in
// it down to `depth` levels, is a client window, one with WM_STATE.
bool holdsClient(Display* x, ::Window w, int depth) {
    static const Atom wmState = XInternAtom(x, "WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(x, w, wmState, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    if (type != None) return true;
    if (depth == 0) return false;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x, w, &root, &parent, &children, &n)) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) found = holdsClient(x, children[i], depth - 1);
    if (children) XFree(children);
    return found;
}
}  // namespace

void GtkBackend::Impl::keepAbove() {
    const bool managed =
        std::string_view(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default())) != "unknown";
    std::vector<::Window> ours;
    for (auto& [_, n] : natives) {
        const WindowOptions& o = n->window->options();
        if (!n->shown || o.level == WindowLevel::normal || (managed && !staysOverFullScreen(o))) continue;
        if (GdkWindow* gdk = gtk_widget_get_window(n->widget)) ours.push_back(gdk_x11_window_get_xid(gdk));
    }
    if (ours.empty()) return;
    // Each goes just above the highest window over it that a window manager manages or could (another
    // client's, mapped), not over everything: our own menus, and other clients' menus and screen lockers,
    // stay over them.
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return;
    const std::vector<::Window> order(children, children + count);  // bottom first
    if (children) XFree(children);
    GdkDisplay* display = gdk_display_get_default();
    // Another client's window may be gone by the time it is asked about.
    gdk_x11_display_error_trap_push(display);
    for (::Window w : ours) {
        const auto at = std::find(order.begin(), order.end(), w);
        if (at == order.end()) continue;
        for (auto over = order.end(); over != at + 1;) {
            --over;
            XWindowAttributes a;
            if (gdk_x11_window_lookup_for_display(display, *over) || !XGetWindowAttributes(x, *over, &a) ||
                a.map_state != IsViewable || (a.override_redirect && !holdsClient(x, *over, 3)))
                continue;
            XWindowChanges above{};
            above.sibling = *over;
            above.stack_mode = Above;
            XConfigureWindow(x, w, CWSibling | CWStackMode, &above);
            break;
        }
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

GtkWidget* GtkBackend::Impl::buildMenu(const std::vector<MenuItem>& items, std::function<void(const MenuItem&)> chosen) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
        GtkWidget* entry = nullptr;
        if (item.kind == MenuItem::Kind::separator) {
            entry = gtk_separator_menu_item_new();
        } else {
            entry = item.checked ? gtk_check_menu_item_new_with_label(item.title.c_str())
                                 : gtk_menu_item_new_with_label(item.title.c_str());
            if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
            gtk_widget_set_sensitive(entry, item.isEnabled() || !item.submenu.empty());
            if (!item.keyEquivalent.empty()) {
                guint key = gdk_unicode_to_keyval(g_utf8_get_char(item.keyEquivalent.c_str()));
                guint mods = (item.modifiers.command ? GDK_CONTROL_MASK : 0) | (item.modifiers.shift ? GDK_SHIFT_MASK : 0) |
                             (item.modifiers.option ? GDK_MOD1_MASK : 0) | (item.modifiers.control ? GDK_SUPER_MASK : 0);
                if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry)); label && GTK_IS_ACCEL_LABEL(label))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, GdkModifierType(mods));
            }
            if (!item.submenu.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), buildMenu(item.submenu, chosen));
            } else if (item.kind == MenuItem::Kind::item) {
                connectAction(entry, "activate", [item, chosen] { chosen(item); });
            }
        }
        gtk_widget_show(entry);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    return menu;
}

void GtkBackend::Impl::showHostMenu(Host& host, GtkWidget* widget, GdkEvent* trigger, ToHost toHost) {
    const OpenMenu* open = host.openMenu();
    if (!open) return;
    auto picked = std::make_shared<bool>(false);
    GtkWidget* menu = buildMenu(open->items, [toHost, picked](const MenuItem& item) {
        *picked = true;
        toHost([title = item.title](Host& h) { h.chooseMenuItem(title); });
    });
    // A menu that closes without a choice dismisses the content's menu; an item's activation arrives
    // right after the menu deactivates, so the check waits one more turn.
    connectAction(menu, "deactivate", [this, toHost, picked, menu] {
        loop->post([toHost, picked] {
            toHost([picked](Host& h) {
                if (!*picked) h.dismissMenu();
            });
        });
        destroyLater(menu);
    });
    Rect a = host.openMenuAnchor().value_or(Rect{});
    GdkRectangle rect{int(a.x), int(a.y), std::max(1, int(a.width)), std::max(1, int(a.height))};
    gtk_menu_attach_to_widget(GTK_MENU(menu), widget, nullptr);
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(widget), &rect, GDK_GRAVITY_SOUTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    wake();
}

std::shared_ptr<Popup> GtkBackend::Impl::openPopup(std::shared_ptr<Host> host, bool sheet, GtkWidget* parent,
                                                   std::function<std::pair<int, int>(Size)> place) {
    auto p = std::make_shared<Popup>();
    p->impl = this;
    p->host = std::move(host);
    p->transient = !sheet;
    p->place = std::move(place);
    p->size = popupSize(*p->host);
    GtkWidget* win = gtk_window_new(sheet ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    p->widget = win;
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_widget_set_app_paintable(win, TRUE);
    if (parent) gtk_window_set_transient_for(gw, GTK_WINDOW(parent));
    if (sheet) {
        p->parent = parent;
        trackFocus(win);
        gtk_window_set_decorated(gw, FALSE);
        gtk_window_set_modal(gw, TRUE);
        gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DIALOG);
    } else {
        gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    }
    const auto [x, y] = p->place(p->size);
    gtk_window_move(gw, x, y);
    gtk_window_set_default_size(gw, int(p->size.width), int(p->size.height));
    gtk_widget_set_size_request(win, int(p->size.width), int(p->size.height));
    gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK |
                                   GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                   GDK_STRUCTURE_MASK);
    Popup* raw = p.get();
    p->im = gtk_im_multicontext_new();
    g_signal_connect(p->im, "commit", G_CALLBACK(onPopupCommit), raw);
    g_signal_connect(p->im, "preedit-changed", G_CALLBACK(onPopupPreeditChanged), raw);
    g_signal_connect(win, "draw", G_CALLBACK(onPopupDraw), raw);
    g_signal_connect(win, "button-press-event", G_CALLBACK(onPopupButton), raw);
    g_signal_connect(win, "button-release-event", G_CALLBACK(onPopupButton), raw);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(onPopupMotion), raw);
    g_signal_connect(win, "scroll-event", G_CALLBACK(onPopupScroll), raw);
    g_signal_connect(win, "key-press-event", G_CALLBACK(onPopupKey), raw);
    g_signal_connect(win, "key-release-event", G_CALLBACK(onPopupKey), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(onPopupFocus), raw);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(onPopupFocus), raw);
    g_signal_connect(win, "map-event", G_CALLBACK(onPopupMapped), raw);
    std::weak_ptr<Popup> weak = p;
    p->host->onInvalidate = [this, weak] {
        loop->post([weak] {
            if (auto p = weak.lock()) {
                refresh(*p);
                wake();
            }
        });
    };
    p->host->onAnimationFrame = [weak] {
        if (auto p = weak.lock()) refresh(*p);
    };
    p->host->onTextInputChange = [weak] {
        if (auto p = weak.lock()) {
            const bool editing = p->host->focusedEditing() != nullptr;
            followCaret(p->im, editing, editing ? p->host->caretRect() : std::nullopt);
        }
    };
    // Menus the content opens (a pop-up picker, a button's menu) become real menus, as in a window.
    p->host->onMenuChange = [this, weak] {
        if (auto p = weak.lock())
            showHostMenu(*p->host, p->widget, p->presses.last, [weak](std::function<void(Host&)> fn) {
                if (auto p = weak.lock()) postPopup(p.get(), [fn](Popup& p) { fn(*p.host); });
            });
    };
    live[p.get()] = p;
    gtk_widget_show(win);
    gtk_im_context_set_client_window(p->im, gtk_widget_get_window(win));
    // A sheet takes the keyboard from its window, as a dialog does.
    if (sheet) gtk_window_present(gw);
    return p;
}

void GtkBackend::Impl::closePopup(Popup& p) {
    live.erase(&p);
    p.host->onInvalidate = nullptr;
    p.host->onAnimationFrame = nullptr;
    p.host->onTextInputChange = nullptr;
    p.host->onMenuChange = nullptr;
    if (p.transient) gdk_seat_ungrab(gdk_display_get_default_seat(display()));
    g_signal_handlers_disconnect_by_data(p.im, &p);
    gtk_im_context_set_client_window(p.im, nullptr);
    g_object_unref(std::exchange(p.im, nullptr));
    gtk_widget_destroy(p.widget);
    if (p.parent && gtk_widget_get_visible(p.parent)) gtk_window_present(GTK_WINDOW(p.parent));
}

void GtkBackend::Impl::syncPresentations(const std::shared_ptr<Native>& n) {
    Host& host = n->window->host();
    std::set<std::string> keys;
    for (const auto& pres : host.presentations()) {
        keys.insert(pres.key);
        if (n->presented.count(pres.key) || !n->shown) continue;
        pres.host->idealSize();
        // A sheet hangs from the top of its window; a popover opens on the side its arrow points from.
        Host::Presented anchored;
        anchored.sheet = pres.sheet;
        anchored.anchor = pres.anchor;
        anchored.arrowEdge = pres.arrowEdge;
        auto place = [widget = n->widget, anchored](Size size) {
            int ox = 0, oy = 0;
            if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_get_origin(gdk, &ox, &oy);
            if (anchored.sheet) return std::pair{ox + int((gtk_widget_get_allocated_width(widget) - size.width) / 2), oy};
            const Rect at = anchored.placement(size);
            return std::pair{ox + int(std::lround(at.x)), oy + int(std::lround(at.y))};
        };
        auto popup = openPopup(pres.host, pres.sheet, n->widget, std::move(place));
        popup->dismiss = [weak = std::weak_ptr<Native>(n), key = pres.key] {
            if (auto n = weak.lock()) n->window->host().dismissPresentation(key);
        };
        n->presented[pres.key] = popup;
    }
    for (auto it = n->presented.begin(); it != n->presented.end();) {
        if (keys.count(it->first)) {
            ++it;
            continue;
        }
        closePopup(*it->second);
        it = n->presented.erase(it);
    }
    wake();
}

namespace {
// Waits in a nested turn of the loop for the dialog's (or native dialog's) answer: timers and posted work
// keep running meanwhile.
std::optional<int> runUntilResponse(runtime::RunLoop& loop, gpointer dialog) {
    using Result = std::shared_ptr<std::optional<int>>;
    auto result = std::make_shared<std::optional<int>>();
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](gpointer, gint response, gpointer data) { (*static_cast<Result*>(data))->emplace(response); }),
        new Result(result), [](gpointer data, GClosure*) { delete static_cast<Result*>(data); }, GConnectFlags(0));
    wake();
    loop.runUntil([&] { return result->has_value(); }, std::chrono::hours(24 * 365));
    return *result;
}
}  // namespace

int GtkBackend::Impl::runModal(GtkWidget* dialog, int escapeResponse) {
    trackFocus(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    // Escape closes a dialog by destroying it after its answer: held until it answered.
    g_object_ref(dialog);
    int r = runUntilResponse(*loop, dialog).value_or(GTK_RESPONSE_DELETE_EVENT);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return r < 0 ? escapeResponse : r;
}

namespace {
// The server stacks each newly mapped or raised window on top, and so does a window manager a window it
// raises: the backend raises its windows kept above the others again after another client's.
GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* ev = static_cast<XEvent*>(xevent);
    ::Window changed = ev->type == MapNotify ? ev->xmap.window : ev->type == ConfigureNotify ? ev->xconfigure.window : 0;
    if (!changed) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_display_get_default();
    if (gdk_x11_window_lookup_for_display(display, changed)) return GDK_FILTER_CONTINUE;  // one of ours
    static_cast<GtkBackend::Impl*>(data)->keepAbove();
    return GDK_FILTER_CONTINUE;
}
}  // namespace

// ---- GtkBackend ----

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() {
    gdk_window_remove_filter(gdk_get_default_root_window(), onRootEvent, impl_.get());
    Application::setFrontmostActivator({});
    if (impl_->focusCheck) g_source_remove(impl_->focusCheck);
    g_signal_handler_disconnect(gtk_settings_get_default(), impl_->dragThresholdWatch);
    Host::setDragThreshold(std::nullopt);
    impl_->statusNotifier.reset();
    for (auto& [_, p] : impl_->popovers) impl_->closePopup(*p);
    impl_->popovers.clear();
    // The windows outlive the backend: their hosts forget it.
    for (auto& [_, n] : impl_->natives) impl_->release(*n);
    impl_->natives.clear();
}

std::shared_ptr<GtkBackend> GtkBackend::create(runtime::RunLoop& loop) {
    static bool initialised = [] {
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) return false;
        // The kit's text at the desktop's text scale, as GTK draws its own: the resolution GTK's settings give
        // GDK (Xft.dpi or the settings daemon's, times GDK_DPI_SCALE) over the 96 dpi of a text at 1x. Once,
        // before any text is measured.
        if (GdkScreen* screen = gdk_screen_get_default(); screen && gtk_settings_get_for_screen(screen))
            if (const double dpi = gdk_screen_get_resolution(screen); dpi > 0) text::setTextScale(dpi / 96);
        return true;
    }();
    if (!initialised || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->loop = &loop;
    impl->bridge = std::make_unique<system::GlibLoopBridge>(g_main_context_default(), loop);
    gBridgeWaitsElsewhere = !impl->bridge->pollsOnLoopThread();
    // Other clients' windows mapped or restacked at the root: heard so the floating windows can stay on top.
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XWindowAttributes root;
    if (XGetWindowAttributes(x, DefaultRootWindow(x), &root))
        XSelectInput(x, DefaultRootWindow(x), root.your_event_mask | SubstructureNotifyMask);
    gdk_window_add_filter(gdk_get_default_root_window(), onRootEvent, impl.get());
    Application::setFrontmostActivator([i = impl.get()] { i->activateFrontmost(); });
    // A press becomes a drag as far away as the desktop says (its XSETTINGS), now and after a change.
    auto followDragThreshold = +[](GtkSettings* settings, GParamSpec*, gpointer) {
        gint pixels = 8;
        g_object_get(settings, "gtk-dnd-drag-threshold", &pixels, nullptr);
        Host::setDragThreshold(double(pixels));
    };
    followDragThreshold(gtk_settings_get_default(), nullptr, nullptr);
    impl->dragThresholdWatch = g_signal_connect(gtk_settings_get_default(), "notify::gtk-dnd-drag-threshold",
                                                G_CALLBACK(followDragThreshold), nullptr);
    return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

std::vector<Screen> GtkBackend::screens() {
    GdkDisplay* d = impl_->display();
    const double height = impl_->desktopHeight();
    std::vector<Screen> out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(d);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle g, work;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &work);
        Screen s;
        // The number stays with the monitor, not with its place in the list: its RandR output (the
        // connector, which tells two monitors of one model apart), else its maker and model.
        const XID output = GDK_IS_X11_MONITOR(m) ? gdk_x11_monitor_get_output(m) : 0;
        std::string identity = std::string(gdk_monitor_get_manufacturer(m) ? gdk_monitor_get_manufacturer(m) : "") + "/" +
                               (gdk_monitor_get_model(m) ? gdk_monitor_get_model(m) : "");
        std::uint32_t hash = 2166136261u;
        for (unsigned char c : identity) hash = (hash ^ c) * 16777619u;
        s.number = output ? int(output & 0x7fffffff) : identity == "/" ? i + 1 : int(hash & 0x7fffffff);
        for (auto& o : out)
            if (o.number == s.number) s.number = (s.number + i + 1) & 0x7fffffff;
        s.frame = {double(g.x), height - g.y - g.height, double(g.width), double(g.height)};
        s.visibleFrame = {double(work.x), height - work.y - work.height, double(work.width), double(work.height)};
        s.scale = gdk_monitor_get_scale_factor(m);
        if (m == primary || (!primary && i == 0)) out.insert(out.begin(), s);
        else out.push_back(s);
    }
    return out;
}

void GtkBackend::windowChanged(Window& w) {
    auto n = impl_->find(w);
    if (!n) {
        if (!w.isVisible()) return;
        n = impl_->create(w);
    }
    impl_->apply(*n);
    impl_->paint(*n);
    wake();
}

void GtkBackend::windowNeedsDisplay(Window& w) {
    auto n = impl_->find(w);
    // GLib waits anew only for a paint it runs (at a frame clock's tick).
    if (n && impl_->paintAtNextFrame(*n)) wake();
}

bool GtkBackend::rendersAtNextDraw(Window& w) {
    auto n = impl_->find(w);
    if (!n) return false;
    windowNeedsDisplay(w);
    // A paint due on the loop's clock renders the host before it draws, within a frame. GTK's frame clock
    // (a window not drawn on directly, a virtual clock) may not tick soon: the render is done now there.
    return n->paintDue.isActive();
}

void GtkBackend::windowClosed(Window& w) {
    if (auto n = impl_->find(w)) impl_->apply(*n);
    wake();
}

void GtkBackend::windowDestroyed(Window& w) {
    auto it = impl_->natives.find(&w);
    if (it == impl_->natives.end()) return;
    auto n = it->second;
    impl_->natives.erase(it);
    impl_->release(*n);
    wake();
}

void GtkBackend::textInputChanged(Window& w) {
    auto n = impl_->find(w);
    if (!n) return;
    const bool editing = w.textInputActive();
    followCaret(n->im, editing, editing ? w.caretRect() : std::nullopt);
    wake();
}

std::optional<Point> GtkBackend::pointerLocation() {
    GdkSeat* seat = gdk_display_get_default_seat(impl_->display());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Point{double(x), impl_->desktopHeight() - y};
}

int GtkBackend::runAlert(const Alert& alert) {
    GtkMessageType type = alert.style == Alert::Style::informational ? GTK_MESSAGE_INFO
                          : alert.style == Alert::Style::critical    ? GTK_MESSAGE_ERROR
                                                                     : GTK_MESSAGE_WARNING;
    GtkWidget* dialog = gtk_message_dialog_new(impl_->keyWindow(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
    if (!alert.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    // The first button sits right-most, as the desktop's dialogs place their answer.
    for (size_t i = buttons.size(); i-- > 0;) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), int(i));
        if (alert.destructiveButton == int(i))
            gtk_style_context_add_class(gtk_widget_get_style_context(button), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), std::clamp(alert.returnButton, 0, int(buttons.size()) - 1));
    // Escape (or closing the dialog) answers the last button, the cancelling one, when there are several.
    return impl_->runModal(dialog, int(buttons.size()) - 1);
}

namespace {
void addExtensionFilter(GtkFileChooser* chooser, const std::vector<std::string>& extensions) {
    if (extensions.empty()) return;
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const std::string& ext : extensions) {
        // Matches the extension in any case ("*.[mM][pP]3").
        std::string pattern = "*.";
        for (char c : ext) {
            if (g_ascii_isalpha(c)) {
                pattern += '[';
                pattern += g_ascii_tolower(c);
                pattern += g_ascii_toupper(c);
                pattern += ']';
            } else {
                pattern += c;
            }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_set_filter(chooser, filter);
}

std::optional<int> runNative(runtime::RunLoop& loop, GtkFileChooserNative* chooser) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return runUntilResponse(loop, chooser);
}
}  // namespace

std::optional<std::vector<std::string>> GtkBackend::runOpenPanel(const OpenPanelOptions& o) {
    GtkFileChooserAction action = o.canChooseDirectories && !o.canChooseFiles ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(o.title.c_str(), impl_->keyWindow(), action,
                                                                o.prompt.empty() ? nullptr : o.prompt.c_str(), nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, o.allowsMultipleSelection);
    if (!o.directory.empty()) gtk_file_chooser_set_current_folder(fc, o.directory.c_str());
    addExtensionFilter(fc, o.allowedExtensions);
    std::optional<std::vector<std::string>> out;
    if (runNative(*impl_->loop, chooser) == GTK_RESPONSE_ACCEPT) {
        out.emplace();
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* f = files; f; f = f->next) {
            out->push_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    g_object_unref(chooser);
    return out;
}

std::optional<std::string> GtkBackend::runSavePanel(const SavePanelOptions& o) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(o.title.c_str(), impl_->keyWindow(), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                                o.prompt.empty() ? nullptr : o.prompt.c_str(), nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, o.canCreateDirectories);
    if (!o.directory.empty()) gtk_file_chooser_set_current_folder(fc, o.directory.c_str());
    if (!o.nameFieldValue.empty()) gtk_file_chooser_set_current_name(fc, o.nameFieldValue.c_str());
    addExtensionFilter(fc, o.allowedExtensions);
    std::optional<std::string> out;
    if (runNative(*impl_->loop, chooser) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(fc)) {
            out = name;
            g_free(name);
        }
    }
    g_object_unref(chooser);
    return out;
}

std::string GtkBackend::pasteboardString() {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(cb);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void GtkBackend::setPasteboardString(const std::string& s) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, s.c_str(), int(s.size()));
    gtk_clipboard_store(cb);
    wake();
}

void GtkBackend::showMenu(const std::vector<MenuItem>& items, Point at) {
    GtkWidget* menu = impl_->buildMenu(items, [this](const MenuItem& item) {
        if (item.action) impl_->loop->post(item.action);
    });
    connectAction(menu, "deactivate", [menu] {
        destroyLater(menu);
    });
    GdkWindow* root = gdk_screen_get_root_window(gdk_screen_get_default());
    GdkRectangle rect{int(at.x), int(impl_->desktopHeight() - at.y), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), root, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    wake();
}

// One way of opening for the whole application, which says when nothing opened it.
void GtkBackend::openURL(const std::string& url) { system::openURL(url); }

void GtkBackend::beginWindowDrag(Window& w) {
    auto n = impl_->find(w);
    if (!n || !n->presses.last || n->presses.button != 1) return;
    const auto* press = reinterpret_cast<const GdkEventButton*>(n->presses.last);
    gtk_window_begin_move_drag(GTK_WINDOW(n->widget), 1, int(press->x_root), int(press->y_root), press->time);
}

void GtkBackend::activate() {
    auto all = Window::all();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (!(*it)->isVisible() || (*it)->options().nonActivating) continue;
        if (auto n = impl_->find(**it); n && n->shown) {
            // The server's time now, not the last input event's: a request asked for by the application
            // is newer than the focus another client took since.
            GdkWindow* gdk = gtk_widget_get_window(n->widget);
            gtk_window_present_with_time(GTK_WINDOW(n->widget), gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME);
            wake();
            return;
        }
    }
}

::Window GtkBackend::Impl::otherClientsFocus() const {
    Display* x = gdk_x11_display_get_xdisplay(display());
    ::Window focus = 0;
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        if (count == 1 && format == 32) focus = *reinterpret_cast<::Window*>(data);
        XFree(data);
    }
    if (!focus) {
        int revert;
        XGetInputFocus(x, &focus, &revert);
        if (focus == PointerRoot) focus = 0;
    }
    // Ours (a toplevel or a child GDK made for it) is no other client's.
    if (focus && gdk_x11_window_lookup_for_display(display(), focus)) return 0;
    return focus;
}

void GtkBackend::Impl::activateFrontmost() {
    const ::Window to = std::exchange(focusBefore, 0);
    if (!to) return;
    GdkDisplay* display = this->display();
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The server's time, read through a window of ours (GDK hears property changes on those).
    Time now = CurrentTime;
    for (auto& [_, n] : natives)
        if (GdkWindow* gdk = gtk_widget_get_window(n->widget)) {
            now = gdk_x11_get_server_time(gdk);
            break;
        }
    gdk_x11_display_error_trap_push(display);  // the window may be gone by now
    if (gdk_x11_screen_supports_net_wm_hint(gdk_screen_get_default(), gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = to;
        ev.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;  // asked for on the user's behalf, as a pager asks
        ev.xclient.data.l[1] = long(now);
        XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
        XSetInputFocus(x, to, RevertToPointerRoot, now);
    }
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
    wake();
}

void GtkBackend::cursorChanged(PointerStyle p) {
    impl_->cursor = p;
    for (auto& [_, n] : impl_->natives)
        if (GdkWindow* gdk = gtk_widget_get_window(n->widget)) setCursor(gdk, p);
    wake();
}

void GtkBackend::statusItemChanged(StatusItem& item) {
    if (!impl_->statusNotifier)
        impl_->statusNotifier = std::make_unique<StatusNotifierItem>(
            *impl_->loop,
            [this](const std::string& line) {
                if (log) log(line);
                else fprintf(stderr, "%s\n", line.c_str());
            },
            [this](int x, int y) { return Point{double(x), impl_->desktopHeight() - y}; },
            [this](Point at) {
                if (auto* item = StatusItem::current()) showMenu(item->menu(), at);
            });
    if (onStatusItemHost) impl_->statusNotifier->setHostObserver(onStatusItemHost);
    impl_->statusNotifier->update(item);
}

void GtkBackend::popoverChanged(Popover& popover) {
    auto it = impl_->popovers.find(&popover);
    if (!popover.isShown()) {
        if (it != impl_->popovers.end()) {
            impl_->closePopup(*it->second);
            impl_->popovers.erase(it);
        }
        wake();
        return;
    }
    if (it != impl_->popovers.end()) return;
    Popover* raw = &popover;
    auto place = [this, raw](Size size) {
        const double height = impl_->desktopHeight();
        Rect a = raw->anchor();
        const double top = height - a.maxY();  // the anchor's top edge, top down
        double x = a.midX() - size.width / 2, y = 0;
        switch (raw->edge()) {
            case RectEdge::maxY: y = top - size.height - 4; break;
            case RectEdge::minY: y = top + a.height + 4; break;
            case RectEdge::minX: x = a.x - size.width - 4, y = top + a.height / 2 - size.height / 2; break;
            case RectEdge::maxX: x = a.maxX() + 4, y = top + a.height / 2 - size.height / 2; break;
        }
        // A popover that does not fit on its side opens on the other (a status item at the top of the screen).
        if (raw->edge() == RectEdge::maxY && y < 0) y = top + a.height + 4;
        if (raw->edge() == RectEdge::minY && y + size.height > height) y = top - size.height - 4;
        if (auto screen = mainScreen()) x = std::clamp(x, screen->frame.x, std::max(screen->frame.x, screen->frame.maxX() - size.width));
        return std::pair{int(std::lround(x)), int(std::lround(y))};
    };
    auto popup = impl_->openPopup(std::shared_ptr<Host>(std::shared_ptr<Host>(), &popover.host()), false, nullptr, std::move(place));
    popup->transient = popover.transient;
    popup->dismiss = [raw] { raw->clickOutside(); };
    impl_->popovers[&popover] = popup;
    wake();
}

std::optional<Rect> GtkBackend::statusItemFrame() {
    auto at = statusItemClickPoint();
    if (!at) return std::nullopt;
    // The panel tells the point of the click, not the icon's bounds: a small square around it.
    return Rect{at->x - 12, at->y - 12, 24, 24};
}

std::string GtkBackend::statusItemBusName() const {
    return impl_->statusNotifier ? impl_->statusNotifier->busName() : std::string();
}

std::optional<Point> GtkBackend::statusItemClickPoint() const {
    return impl_->statusNotifier ? impl_->statusNotifier->lastClick() : std::nullopt;
}

std::uint64_t GtkBackend::xWindowOf(const Window& w) const {
    auto n = impl_->find(w);
    if (!n) return 0;
    GdkWindow* gdk = gtk_widget_get_window(n->widget);
    return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

std::vector<std::uint64_t> GtkBackend::presentedXWindows(const Window& w) const {
    std::vector<std::uint64_t> out;
    if (auto n = impl_->find(w))
        for (auto& [_, p] : n->presented)
            if (GdkWindow* gdk = gtk_widget_get_window(p->widget); gdk && p->frames > 0) out.push_back(gdk_x11_window_get_xid(gdk));
    return out;
}

std::uint64_t GtkBackend::xWindowOf(const Popover& p) const {
    auto it = impl_->popovers.find(&p);
    if (it == impl_->popovers.end() || it->second->frames == 0) return 0;
    GdkWindow* gdk = gtk_widget_get_window(it->second->widget);
    return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

int GtkBackend::framesDrawn(const Window& w) const {
    auto n = impl_->find(w);
    return n ? n->frames : 0;
}

void* GtkBackend::xDisplay() const { return gdk_x11_display_get_xdisplay(impl_->display()); }

}  // namespace ondrel::platform::ui::gtk
