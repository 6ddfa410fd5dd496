/*
 * Docks a GtkPlug into the XEmbed tray of the default screen and draws the status image in it. The
 * tray manager is whoever owns a certain X selection. update() docks when there is no plug and
 * otherwise refreshes the one there is, while a filter on root-window events notices a new manager
 * and schedules docking from an idle callback. dock() builds the plug in the visual the manager
 * asks for and sends it the plug's window id; the draw and button handlers then work from the
 * state kept in Impl.
 */
#include "platform/ui/gtk/gtk_tray_icon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <algorithm>
#include <optional>

#include "platform/ui/gtk/bitmap_surface.h"

namespace ondrel::platform::ui::gtk {

namespace {

constexpr long kRequestDock = 0;

GdkDisplay* display() { return gdk_display_get_default(); }
Display* xDisplay() { return GDK_DISPLAY_XDISPLAY(display()); }
Atom atom(const char* name) { return gdk_x11_get_xatom_by_name_for_display(display(), name); }
// Each X screen has its own tray selection: on screen 0 the name is "_NET_SYSTEM_TRAY_S0".
Atom traySelection() {
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_screen_get_default()));
    return atom(name.c_str());
}
::Window trayManager() { return XGetSelectionOwner(xDisplay(), traySelection()); }

// The visual the tray asks its icons to use; a 32-bit one lets the icon be drawn over the panel with alpha.
GdkVisual* trayVisual(::Window manager) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    GdkVisual* out = nullptr;
    // The manager belongs to another process and can exit between the lookup and this request.
    // Without the trap the resulting X error would end the program.
    gdk_x11_display_error_trap_push(display());
    if (XGetWindowProperty(xDisplay(), manager, atom("_NET_SYSTEM_TRAY_VISUAL"), 0, 1, False, XA_VISUALID, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1 && format == 32) {
        // Xlib returns items of format 32 as an array of longs, 8 bytes each on 64-bit Linux, so
        // the data is read as unsigned long and not as a 32-bit integer.
        auto id = VisualID(*reinterpret_cast<unsigned long*>(data));
        GdkVisual* v = gdk_x11_screen_lookup_visual(gdk_screen_get_default(), id);
        // Any other depth counts as no visual at all, and the plug then keeps the default one and
        // paints a background.
        if (v && gdk_visual_get_depth(v) == 32) out = v;
    }
    // Xlib can hand back data even when the checks above refuse it, so it is freed on both paths.
    if (data) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(display());
    return out;
}

// The glyph colour the tray asks its icons to draw in (_NET_SYSTEM_TRAY_COLORS: foreground first, 16 bits
// a channel), when it says.
std::optional<Rgba> trayForeground(::Window manager) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Rgba> out;
    gdk_x11_display_error_trap_push(display());
    // Up to twelve values are requested, but the first three are enough, so a tray that lists only
    // its foreground still counts.
    if (XGetWindowProperty(xDisplay(), manager, atom("_NET_SYSTEM_TRAY_COLORS"), 0, 12, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count >= 3) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        // Values above 16 bits are capped, so a channel stays within 0 to 1: 65535 gives 1 and
        // 13107 gives 0.2.
        auto channel = [](unsigned long c) { return double(std::min(c, 65535ul)) / 65535; };
        out = Rgba{channel(v[0]), channel(v[1]), channel(v[2]), 1};
    }
    if (data) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(display());
    return out;
}

}  // namespace

struct TrayIcon::Impl {
    std::function<void(bool, int, int)> clicked;
    GtkWidget* plug = nullptr;
    bool alpha = false;
    Image image;
    std::string tooltip;
    // The idle source that will dock, or 0 when none is queued.
    guint pendingDock = 0;
    ::Window dockedTo = None;

    // A new plug for each tray manager, since its visual is the manager's choice.
    void dock() {
        ::Window manager = trayManager();
        if (plug && manager == dockedTo) return;  // the same tray announced itself again
        // The "destroy" handler connected below sets `plug` to null, so the early return for a
        // missing manager leaves no dangling pointer, and the next update() tries to dock again.
        if (plug) gtk_widget_destroy(plug);
        dockedTo = manager;
        if (!manager) return;
        plug = gtk_plug_new(0);
        alpha = false;
        // The visual has to be chosen before the plug is realized, since an X window's visual is
        // fixed when it is created. For the same reason a plug cannot be moved to a manager with
        // another visual.
        if (GdkVisual* v = trayVisual(manager)) {
            gtk_widget_set_visual(plug, v);
            alpha = true;
        }
        gtk_widget_set_app_paintable(plug, TRUE);
        gtk_widget_set_size_request(plug, 22, 22);
        gtk_widget_add_events(plug, GDK_BUTTON_PRESS_MASK);
        gtk_widget_set_tooltip_text(plug, tooltip.c_str());
        g_signal_connect(plug, "draw", G_CALLBACK(onDraw), this);
        g_signal_connect(plug, "button-press-event", G_CALLBACK(onButton), this);
        // Leaving the tray (its manager went away) destroys the plug; a new manager gets a new one.
        g_signal_connect(plug, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             // Only the current plug clears the field, so a late signal from an
                             // older one cannot drop its successor.
                             if (impl->plug == w) impl->plug = nullptr;
                         }),
                         this);
        // Shown, the plug tells the tray through its XEmbed info that it wants to be mapped.
        gtk_widget_show(plug);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = manager;
        e.xclient.message_type = atom("_NET_SYSTEM_TRAY_OPCODE");
        e.xclient.format = 32;
        // The tray protocol fixes these slots: a timestamp, the request code, then the window to
        // embed.
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = kRequestDock;
        e.xclient.data.l[2] = long(gtk_plug_get_id(GTK_PLUG(plug)));
        // Covers a manager that went away since dock() looked it up. The flush sends the request
        // now instead of leaving it in Xlib's buffer.
        gdk_x11_display_error_trap_push(display());
        XSendEvent(xDisplay(), manager, False, NoEventMask, &e);
        XFlush(xDisplay());
        gdk_x11_display_error_trap_pop_ignored(display());
    }

    // Moves docking out of the event filter, since it may destroy a widget and waits on the X
    // server. Several announcements before the idle callback runs lead to one dock().
    void dockSoon() {
        if (pendingDock) return;
        pendingDock = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                // Cleared first because the source removes itself on return; the destructor must
                // not remove that id again.
                impl->pendingDock = 0;
                impl->dock();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto& t = *static_cast<Impl*>(data);
        const double width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
        // The panel's colours: over a tray that draws its own background, the glyph in the colour it asks
        // for, else the theme's foreground; over one that cannot, on the theme's background.
        GtkStyleContext* style = gtk_widget_get_style_context(widget);
        cairo_save(cr);
        // The SOURCE operator replaces pixels. With the default operator, painting full
        // transparency would change nothing and old contents would show through.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        if (!t.alpha) gtk_render_background(style, cr, 0, 0, width, height);
        if (!t.image.valid()) return TRUE;
        const double scale = gtk_widget_get_scale_factor(widget);
        Size s = t.image.size();
        // Rendered in device pixels, so it stays sharp on scaled displays. A 44 by 44 image in a
        // 22 by 22 plug at scale factor 2 gets 22 / 44 * 2 = 1, and its 44 pixels cover 22 units
        // once the scale below is undone.
        auto bitmap = t.image.render(std::min(width, height) / std::max({s.width, s.height, 1.0}) * scale);
        cairo_surface_t* surface = surfaceOf(*bitmap);
        cairo_translate(cr, std::round((width - bitmap->width() / scale) / 2), std::round((height - bitmap->height() / scale) / 2));
        cairo_scale(cr, 1 / scale, 1 / scale);
        if (t.image.isTemplate()) {
            Rgba fg{1, 1, 1, 1};
            // The tray's colour is read on each draw, so a change shows at the next redraw. It is
            // used only over the tray's own background; on a background painted by the theme, the
            // theme's foreground is the one that matches.
            if (auto asked = t.alpha ? trayForeground(t.dockedTo) : std::nullopt) {
                fg = *asked;
            } else {
                GdkRGBA theme;
                gtk_style_context_get_color(style, gtk_style_context_get_state(style), &theme);
                fg = {theme.red, theme.green, theme.blue, 1};
            }
            cairo_set_source_rgb(cr, fg.r, fg.g, fg.b);
            // Only the alpha of a template image matters here: it is the mask through which the
            // colour is painted.
            cairo_mask_surface(cr, surface, 0, 0);
        } else {
            cairo_set_source_surface(cr, surface, 0, 0);
            cairo_paint(cr);
        }
        return TRUE;
    }

    static gboolean onButton(GtkWidget*, GdkEventButton* ev, gpointer data) {
        // GTK reports a double click as two presses plus an extra event of another type. The type
        // check drops the extra one, so a double click counts as two clicks.
        if (ev->type != GDK_BUTTON_PRESS || (ev->button != 1 && ev->button != 3)) return FALSE;
        static_cast<Impl*>(data)->clicked(ev->button == 3, int(ev->x_root), int(ev->y_root));
        return TRUE;
    }

    // A tray manager announces itself on the root window when it starts.
    static GdkFilterReturn onRootEvent(GdkXEvent* xev, GdkEvent*, gpointer data) {
        auto* e = static_cast<XEvent*>(xev);
        // MANAGER is announced for other selections too; the second data slot names the one taken,
        // and only this screen's tray matters.
        if (e->type == ClientMessage && e->xclient.message_type == atom("MANAGER") &&
            Atom(e->xclient.data.l[1]) == traySelection())
            static_cast<Impl*>(data)->dockSoon();
        return GDK_FILTER_CONTINUE;
    }
};

TrayIcon::TrayIcon(std::function<void(bool, int, int)> clicked) : impl_(std::make_unique<Impl>()) {
    impl_->clicked = std::move(clicked);
    // Added to what the root window's events are selected for already (by GDK and the backend).
    XWindowAttributes attrs;
    ::Window root = DefaultRootWindow(xDisplay());
    // XSelectInput replaces this client's whole mask on the window, so the current one is read and
    // kept. MANAGER messages go to clients that selected StructureNotifyMask.
    if (XGetWindowAttributes(xDisplay(), root, &attrs))
        XSelectInput(xDisplay(), root, attrs.your_event_mask | StructureNotifyMask);
    gdk_window_add_filter(gdk_screen_get_root_window(gdk_screen_get_default()), &Impl::onRootEvent, impl_.get());
}

TrayIcon::~TrayIcon() {
    // The filter, the idle source and the plug's handlers all hold a raw pointer to Impl, so each
    // is taken down while it is alive. Destroying the plug still runs its "destroy" handler.
    gdk_window_remove_filter(gdk_screen_get_root_window(gdk_screen_get_default()), &Impl::onRootEvent, impl_.get());
    if (impl_->pendingDock) g_source_remove(impl_->pendingDock);
    if (impl_->plug) gtk_widget_destroy(impl_->plug);
}

bool TrayIcon::trayPresent() { return trayManager() != None; }

void TrayIcon::update(const Image& image, const std::string& tooltip) {
    // Stored before docking, because dock() takes the tooltip from here and the first draw takes
    // the image.
    impl_->image = image;
    impl_->tooltip = tooltip;
    if (!impl_->plug) return impl_->dock();
    gtk_widget_set_tooltip_text(impl_->plug, tooltip.c_str());
    gtk_widget_queue_draw(impl_->plug);
}

std::uint64_t TrayIcon::xWindow() const { return impl_->plug ? gtk_plug_get_id(GTK_PLUG(impl_->plug)) : 0; }

}  // namespace ondrel::platform::ui::gtk
