// Stand-ins of the desktop's session-bus services for the desktop backends' tests: a status-icon host
// (StatusNotifierWatcher) and a notification server. Each speaks on its own connection to the private
// bus; their replies and calls arrive through GLib's default main context, which the test runs.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ondrel::testing {

// A StatusNotifierWatcher: records the items that register and calls their methods.
class WatcherStandIn {
public:
    // Connects, exports the object, then asks for the bus name. The name arrives later through the
    // main context, so a test runs that context until `owned` is true. When the connection fails,
    // the remaining steps are skipped and the members keep their null or zero values, which the
    // destructor checks for.
    explicit WatcherStandIn(const std::string& busAddress) {
        GError* error = nullptr;
        // The message bus flag makes GDBus say hello to the bus and get a unique name, without
        // which no well-known name can be owned. The connection is not GLib's shared one, so
        // closing it later touches nobody else.
        bus = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            if (error) failure = error->message, g_error_free(error);
            return;
        }
        node = g_dbus_node_info_new_for_xml(R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            </interface></node>)xml", nullptr);
        // The lambdas capture nothing, so they convert to the plain function pointers GLib wants,
        // and the object travels as `data`. The interface declares no properties, hence no getter
        // or setter.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                const gchar* service = nullptr;
                // "&s" borrows the string from `params`, so it is not freed here; the vector
                // stores its own copy.
                g_variant_get(params, "(&s)", &service);
                static_cast<WatcherStandIn*>(data)->registered.push_back(service);
                // The method has no out arguments, so the reply is empty, but it must still be
                // sent or the caller would wait until its timeout.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // Exported before the name is requested, so a client that sees the name appear can
        // register at once.
        registration =
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<WatcherStandIn*>(data)->owned = true; },
                                             nullptr, this, nullptr);
    }
    ~WatcherStandIn() {
        for (GVariant* r : replies)
            if (r) g_variant_unref(r);
        // Zero or null here means that the constructor never got to that step. The name and the
        // object go before the connection they live on.
        if (owner) g_bus_unown_name(owner);
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (node) g_dbus_node_info_unref(node);
        // Closed, so the bus forgets the watcher before the next test looks for one.
        if (bus) g_dbus_connection_close_sync(bus, nullptr, nullptr), g_object_unref(bus);
    }
    // GLib's callbacks hold the address of this object and the destructor releases its references,
    // so a copy would release them twice.
    WatcherStandIn(const WatcherStandIn&) = delete;
    WatcherStandIn& operator=(const WatcherStandIn&) = delete;

    // Calls a method of the item; the reply (or null for an error) lands in `replies`.
    void call(const std::string& service, const char* interface, const char* method, GVariant* params) {
        // Returns at once; the reply comes while the main context runs, at the latest as an error
        // after 5000 ms. Replies are stored in order of arrival, which need not be the order of
        // the calls.
        g_dbus_connection_call(
            bus, service.c_str(), "/StatusNotifierItem", interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                // The error's details are dropped: a failed call shows only as a null entry. A
                // reply that did come is a reference owned by `replies`.
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                static_cast<WatcherStandIn*>(data)->replies.push_back(reply);
            },
            this);
    }
    // Asks for one of the item's properties; its reply is a "(v)".
    void get(const std::string& service, const char* property) {
        call(service, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    }

    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint owner = 0, registration = 0;
    // Set by the name-acquired callback; no handler for losing the name is given, so it stays
    // true.
    bool owned = false;
    std::string failure;
    std::vector<std::string> registered;
    std::vector<GVariant*> replies;
};

// The desktop's notification server, as far as the application uses it.
class NotificationServerStandIn {
public:
    explicit NotificationServerStandIn(const std::string& address) {
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        node = g_dbus_node_info_new_for_xml(R"xml(<node><interface name="org.freedesktop.Notifications">
            <method name="Notify">
              <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
              <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
              <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
            </method>
            <method name="CloseNotification"><arg type="u" direction="in"/></method>
            <method name="GetServerInformation">
              <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
            </method>
            </interface></node>)xml", nullptr);
        // GDBus passes on only methods declared in the XML, with arguments of the declared types,
        // so whatever is not one of the two names tested below is Notify.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<NotificationServerStandIn*>(data);
                if (std::string(method) == "CloseNotification") {
                    guint32 id = 0;
                    g_variant_get(params, "(u)", &id);
                    self->closed.push_back(id);
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                    return;
                }
                if (std::string(method) == "GetServerInformation") {
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
                    return;
                }
                const gchar *app, *icon, *summary, *body;
                guint32 replaces;
                GVariantIter* actions;
                GVariant* hints;
                gint timeout;
                // The "&s" strings are borrowed from `params`, while the "as" iterator and the
                // "@a{sv}" hints are new references that have to be released below.
                g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
                // Copies what tests look at; the application name, icon, hints and timeout are
                // read but not kept.
                Shown s{replaces, summary, body, {}};
                const gchar* a;
                while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
                g_variant_iter_free(actions);
                g_variant_unref(hints);
                self->shown.push_back(s);
                // A replacement keeps its id and leaves `lastId` alone. Two new notifications get
                // 1 and 2, replacing 1 answers 1, and the next new one gets 3.
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces ? replaces : ++self->lastId));
            },
            nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                         this, nullptr, nullptr);
        owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<NotificationServerStandIn*>(d)->owned = true; },
                                             nullptr, this, nullptr);
    }
    ~NotificationServerStandIn() {
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus, registration);
        g_dbus_node_info_unref(node);
        // Closed, so the bus forgets the server before the next test looks for one.
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    NotificationServerStandIn(const NotificationServerStandIn&) = delete;
    NotificationServerStandIn& operator=(const NotificationServerStandIn&) = delete;

    // Without a destination the signal goes to every subscriber on the bus. `params` must be a
    // tuple, and a floating one is consumed. The wakeup makes a blocked iteration of the default
    // context return.
    void emit(const char* signal, GVariant* params) {
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", signal,
                                      params, nullptr);
        g_main_context_wakeup(nullptr);
    }

    // `replaces` is the id the caller sent, 0 for a new notification, not the id it was answered.
    struct Shown {
        std::uint32_t replaces;
        std::string summary, body;
        std::vector<std::string> actions;
    };
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint owner = 0, registration = 0;
    bool owned = false;
    std::uint32_t lastId = 0;
    std::vector<Shown> shown;
    // Ids in the order of the close requests, noted whether or not such a notification was shown;
    // `shown` keeps its entries.
    std::vector<std::uint32_t> closed;
};

}  // namespace ondrel::testing
