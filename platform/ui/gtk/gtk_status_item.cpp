/*
 * Publishes the application's status item on the session bus, with a docked tray icon standing in
 * while nobody owns the watcher's name. update() copies what is shown into Impl and renders the
 * pixmaps; the call that first gets a bus connection also exports the object, claims a name and
 * starts the watch, and later calls emit change signals instead. After that GLib callbacks move
 * the state: a watcher appearing registers the item and drops the tray icon, one vanishing brings
 * the icon in. Clicks from both routes meet in call(), which hands them to the run loop.
 */
#include "platform/ui/gtk/gtk_status_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cmath>

#include "platform/runtime/run_loop.h"
#include "platform/ui/gtk/gtk_tray_icon.h"
#include "platform/ui/window.h"

namespace ondrel::platform::ui::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

struct StatusNotifierItem::Impl {
    runtime::RunLoop* loop = nullptr;
    std::function<void(const std::string&)> log;
    std::function<Point(int, int)> toScreen;
    std::function<void(Point)> showMenuAt;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0, nameOwner = 0, watch = 0;
    std::string name;
    // Stays pending until the bus connection fails or the name watch first reports. It is written
    // only in setHost(), so that the observer hears of the change.
    Host host = Host::pending;
    std::function<void(bool hosted)> onHosted;
    void setHost(Host h) {
        // The new host is stored before the observer runs, so host() already gives the new state
        // inside it. Changes of host count, not changes of the flag: moving from watcher to tray
        // reports true a second time.
        bool changed = h != host;
        host = h;
        if (changed && onHosted) onHosted(h == Host::watcher || h == Host::tray);
    }
    bool loggedNoHost = false;
    std::optional<Point> lastClick;
    // Clicks posted to the loop hold this weakly. One that runs after Impl is gone finds it
    // expired and returns before it touches a member.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    std::unique_ptr<TrayIcon> tray;

    // What is published, copied from the item on each update.
    std::string title, tooltip;
    Image image;
    // Kept as finished bytes, so a property read over the bus only wraps them and renders nothing.
    std::vector<std::pair<int, std::vector<unsigned char>>> pixmaps;  // side in pixels, ARGB bytes

    void emit(const char* signal) {
        // Before the object is registered there is nobody to tell, so the signal is dropped. The
        // null destination broadcasts it.
        if (bus && registration) g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
    }

    GVariant* pixmapsVariant() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        for (auto& [side, bytes] : pixmaps) {
            // The bytes are copied into the variant, so a later update() may clear `pixmaps`. The
            // array is a floating reference, which the builder takes over through "@ay" and which
            // therefore needs no unref here.
            GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
            g_variant_builder_add(&b, "(ii@ay)", side, side, data);
        }
        return g_variant_builder_end(&b);
    }

    // Answers a property read from the copied fields. The result is a floating reference that
    // GDBus takes over; null stands for an unknown name, which the getter in update() turns into a
    // D-Bus error.
    GVariant* property(const char* p) const {
        std::string n = p;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string("ondrel");
        if (n == "Title") return g_variant_new_string(title.c_str());
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconName") return g_variant_new_string("");
        if (n == "IconPixmap") return pixmapsVariant();
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "ToolTip") {
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
            // g_variant_new consumes the empty builder, so it needs no clearing. Without a tooltip
            // the title takes its place, as it does in updateTray().
            return g_variant_new("(sa(iiay)ss)", "", &none, tooltip.empty() ? title.c_str() : tooltip.c_str(), "");
        }
        return nullptr;
    }

    // Clicks run on the loop's next turn, outside GLib's dispatch.
    void call(const std::string& method, int x, int y) {
        // `method` is captured by value because the caller's string is gone by the time the loop
        // runs this.
        loop->post([this, alive = std::weak_ptr<bool>(alive), method, x, y] {
            if (!alive.lock()) return;
            StatusItem* item = StatusItem::current();
            if (!item) return;
            // Stored before the menu opens or the item is clicked, so that handlers can already
            // read lastClick().
            lastClick = toScreen(x, y);
            // The item's menu opens here only when it has entries and no click handler. With a
            // handler, or with an empty menu, a context-menu request becomes a right click.
            // Activate and SecondaryActivate both end as a plain click.
            if (method == "ContextMenu" && !item->menu().empty() && !item->onClick) showMenuAt(*lastClick);
            else if (method == "ContextMenu") item->click(true);
            else item->click(false);
            g_main_context_wakeup(nullptr);
        });
    }

    void registerWithWatcher() {
        // The call is asynchronous with a limit of five seconds, so a slow watcher does not block
        // the caller. The callback gets no user data: a reply arriving after Impl is destroyed has
        // nothing stale to reach. It only collects the result and frees the reply or the error.
        g_dbus_connection_call(
            bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer) {
                GError* error = nullptr;
                if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error))
                    g_variant_unref(reply);
                if (error) g_error_free(error);
            },
            nullptr);
        tray.reset();
        setHost(Host::watcher);
    }

    // No watcher: the icon docks in a tray where there is one (or once one starts).
    void noHost() {
        // This can run many times, on each update() without a bus and each time the watcher
        // vanishes. The icon is made once and kept even with no tray present, since it is what
        // listens for one starting. A new icon knows no image yet, hence the updateTray().
        if (!tray) {
            tray = std::make_unique<TrayIcon>([this](bool right, int x, int y) { call(right ? "ContextMenu" : "Activate", x, y); });
            updateTray();
        }
        setHost(TrayIcon::trayPresent() ? Host::tray : Host::none);
        // The missing host is logged once in the item's life, however often this is reached.
        if (host == Host::tray || loggedNoHost) return;
        loggedNoHost = true;
        if (log) log("status item: no StatusNotifierWatcher on the session bus and no system tray; the main window stays the way in");
    }

    void updateTray() {
        if (tray) tray->update(image, tooltip.empty() ? title : tooltip);
    }
};

StatusNotifierItem::StatusNotifierItem(runtime::RunLoop& loop, std::function<void(const std::string&)> log,
                                       std::function<Point(int, int)> toScreen, std::function<void(Point)> showMenuAt)
    : impl_(std::make_unique<Impl>()) {
    impl_->loop = &loop;
    impl_->log = std::move(log);
    impl_->toScreen = std::move(toScreen);
    impl_->showMenuAt = std::move(showMenuAt);
}

StatusNotifierItem::~StatusNotifierItem() {
    // The order matters. The tray icon's callback, the name watch and the registered object all
    // hold a raw pointer to Impl, so they are ended while it still exists, and the connection is
    // released last because unregistering needs it.
    auto& i = *impl_;
    i.tray.reset();
    if (i.watch) g_bus_unwatch_name(i.watch);
    if (i.nameOwner) g_bus_unown_name(i.nameOwner);
    if (i.registration) g_dbus_connection_unregister_object(i.bus, i.registration);
    if (i.node) g_dbus_node_info_unref(i.node);
    if (i.bus) g_object_unref(i.bus);
}

void StatusNotifierItem::update(StatusItem& item) {
    auto& i = *impl_;
    // Copies are kept because the bus asks for properties at any later time, when `item` may have
    // changed or gone.
    i.title = item.title();
    i.tooltip = item.toolTip();
    i.image = item.image();
    i.updateTray();
    i.pixmaps.clear();
    if (item.image().valid()) {
        // Panels pick the size they show: a small and a large rendering.
        for (int side : {22, 44}) {
            Size s = item.image().size();
            // Fits the longer side to the square; the floor of 1.0 keeps a zero size from dividing
            // by zero. A 16 by 32 image at side 22 gets 22 / 32 = 0.6875.
            double scale = side / std::max({s.width, s.height, 1.0});
            auto bitmap = item.image().render(scale);
            std::vector<unsigned char> bytes(size_t(side) * size_t(side) * 4, 0);
            // Centres the bitmap, leaving the rest transparent. An 11 by 22 bitmap in a square of
            // 22 gets ox = 11 / 2 = 5 and oy = 0.
            int ox = (side - bitmap->width()) / 2, oy = (side - bitmap->height()) / 2;
            for (int y = 0; y < bitmap->height() && y + oy < side; ++y)
                for (int x = 0; x < bitmap->width() && x + ox < side; ++x) {
                    // A bitmap larger than the square has a negative offset; its overhanging
                    // pixels are skipped here and by the loop bounds, so no write leaves `bytes`.
                    if (x + ox < 0 || y + oy < 0) continue;
                    Rgba p = bitmap->pixel(x, y);
                    if (item.image().isTemplate()) p.r = p.g = p.b = 1;  // template images show light on the panel
                    unsigned char* o = &bytes[(size_t(y + oy) * size_t(side) + size_t(x + ox)) * 4];
                    // The bytes go out as alpha, red, green, blue in that order whatever the
                    // machine's endianness, as the protocol wants them.
                    o[0] = (unsigned char)std::lround(p.a * 255);
                    o[1] = (unsigned char)std::lround(p.r * 255);
                    o[2] = (unsigned char)std::lround(p.g * 255);
                    o[3] = (unsigned char)std::lround(p.b * 255);
                }
            i.pixmaps.push_back({side, std::move(bytes)});
        }
    }
    if (!i.bus) {
        GError* error = nullptr;
        i.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // `bus` stays null after a failure, so the next update() tries to connect again. Until
        // then the tray icon serves.
        if (!i.bus) {
            if (error) g_error_free(error);
            i.noHost();
            return;
        }
        i.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                gint x = 0, y = 0;
                // Scroll carries an integer and a string, so the type check leaves the point at 0,
                // 0 instead of unpacking it wrongly. It is answered below but clicks nothing.
                if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ii)"))) g_variant_get(params, "(ii)", &x, &y);
                std::string m = method;
                if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") impl->call(m, x, y);
                // Each invocation needs a reply, or the panel waits for its timeout. The click
                // itself has only been posted by now.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                gpointer data) -> GVariant* {
                GVariant* v = static_cast<Impl*>(data)->property(property);
                if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
                return v;
            },
            nullptr,
            {}};
        // The object is exported before the name is claimed, so whoever sees the name finds the
        // object behind it. `&i` stays valid because Impl lives on the heap until the destructor
        // has unregistered it.
        i.registration = g_dbus_connection_register_object(i.bus, kItemPath, i.node->interfaces[0], &vtable, &i, nullptr, nullptr);
        // Process 4242 publishes as "org.kde.StatusNotifierItem-4242-1", which keeps the names of
        // several running processes apart.
        i.name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        i.nameOwner = g_bus_own_name_on_connection(i.bus, i.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                   nullptr, nullptr);
        // The watcher may come and go with the panel: the item registers whenever one appears.
        i.watch = g_bus_watch_name_on_connection(
            i.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<Impl*>(data)->registerWithWatcher(); },
            +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->noHost(); }, &i, nullptr);
        // The watch also reports the state it starts from: with no watcher on the bus its vanished
        // callback runs, so noHost() needs no call here. The callbacks arrive through the main
        // context, hence the wakeup.
        g_main_context_wakeup(nullptr);
        return;
    }
    // These signals carry no values. Panels read the properties again when they hear them, so the
    // fields above have to be in place first.
    i.emit("NewIcon");
    i.emit("NewToolTip");
    i.emit("NewTitle");
    g_main_context_wakeup(nullptr);
}

StatusNotifierItem::Host StatusNotifierItem::host() const { return impl_->host; }
void StatusNotifierItem::setHostObserver(std::function<void(bool)> observer) { impl_->onHosted = std::move(observer); }
std::string StatusNotifierItem::busName() const { return impl_->name; }
std::optional<Point> StatusNotifierItem::lastClick() const { return impl_->lastClick; }

}  // namespace ondrel::platform::ui::gtk
