/*
 * Shows notifications through the session bus and brings clicks back as the request that was
 * shown. Notify replies carry the server's numeric id, and shown_ maps that id to its request;
 * replacing, removing and click handling all look there. Calls are asynchronous: a reply runs its
 * callback from GLib's main context, while a click is posted to the run loop. Both check alive_
 * first, since they may arrive after the center is gone. The simulated center keeps its requests
 * in a vector and calls back directly.
 */
#include "platform/system/notifications.h"

#include <gio/gio.h>

#include <cstdint>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

class DesktopNotificationCenter final : public NotificationCenter {
public:
    // Takes over the caller's reference to bus, which the destructor releases. The subscription
    // holds a bare this, so it has to be removed before the object goes.
    DesktopNotificationCenter(GDBusConnection* bus, runtime::RunLoop& loop) : bus_(bus), loop_(&loop) {
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, kName, kName, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params, gpointer data) {
                static_cast<DesktopNotificationCenter*>(data)->onSignal(signal, params);
            },
            this, nullptr);
    }

    ~DesktopNotificationCenter() override {
        *alive_ = false;
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }

    void requestAuthorization(std::function<void(bool)> done) override {
        // Serves as a probe: the content of the reply is ignored, and any reply at all means
        // granted.
        call("GetServerInformation", nullptr, [done](GVariant* reply, const std::string&) {
            if (done) done(reply != nullptr);
        });
    }

    void add(const NotificationRequest& request, std::function<void(std::optional<std::string>)> done) override {
        // An id of 0 asks the server for a new notification; any other value names the one to
        // replace.
        std::uint32_t replaces = 0;
        for (auto& [id, shown] : shown_)
            if (shown.identifier == request.identifier) replaces = id;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The default action is what a click on the notification runs.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ondrel"));
        // The builders and the floating parameters are consumed by the calls they are passed to,
        // so nothing is freed here.
        GVariant* params = g_variant_new("(susssasa{sv}i)", "Ondrel", replaces, "", request.title.c_str(),
                                         request.body.c_str(), &actions, &hints, -1);
        call("Notify", params, [this, request, replaces, done](GVariant* reply, const std::string& error) {
            if (!reply) {
                if (done) done(error);
                return;
            }
            std::uint32_t id = 0;
            g_variant_get(reply, "(u)", &id);
            // Erase before storing. When the server keeps the id, say 1 for 1, the opposite order
            // would delete the entry just written.
            if (replaces) shown_.erase(replaces);
            shown_[id] = request;
            if (done) done(std::nullopt);
        });
    }

    void removeDelivered(const std::string& identifier) override {
        // Several ids may carry the same identifier, so the walk continues after a match. Entries
        // go at once, without waiting for the server, and a late click then finds nothing.
        for (auto it = shown_.begin(); it != shown_.end();) {
            if (it->second.identifier != identifier) {
                ++it;
                continue;
            }
            call("CloseNotification", g_variant_new("(u)", it->first), [](GVariant*, const std::string&) {});
            it = shown_.erase(it);
        }
    }

private:
    using Reply = std::function<void(GVariant* reply, const std::string& error)>;

    // An asynchronous call whose reply runs `fn` on the loop (GLib delivers it on the loop's thread).
    void call(const char* method, GVariant* params, Reply fn) {
        struct Pending {
            std::weak_ptr<bool> alive;
            Reply fn;
        };
        // The callback takes ownership of Pending back from the raw pointer, and it also runs on
        // an error or after the 10000 ms timeout. The reply is released right after fn returns, so
        // fn must copy what it wants to keep.
        g_dbus_connection_call(
            bus_, kName, kPath, kName, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                std::string message = error ? error->message : "";
                if (error) g_error_free(error);
                if (auto a = p->alive.lock(); a && *a) p->fn(reply, message);
                if (reply) g_variant_unref(reply);
            },
            new Pending{alive_, std::move(fn)});
        g_main_context_wakeup(nullptr);
    }

    void onSignal(const std::string& signal, GVariant* params) {
        // The type is checked first because g_variant_get requires a matching format. The action
        // string is borrowed from params and is valid only while params lives.
        if (signal == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            std::uint32_t id = 0;
            const gchar* action = nullptr;
            g_variant_get(params, "(u&s)", &id, &action);
            auto it = shown_.find(id);
            if (it == shown_.end() || std::string(action) != "default") return;
            // Copied, because a close signal may erase the entry before the posted task runs.
            NotificationRequest request = it->second;
            loop_->post([this, alive = std::weak_ptr<bool>(alive_), request] {
                if (auto a = alive.lock(); a && *a && onClick) onClick(request);
            });
        } else if (signal == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            std::uint32_t id = 0, reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            // The click's ActionInvoked comes first; the request is no longer needed after the close.
            shown_.erase(id);
        }
    }

    GDBusConnection* bus_;
    runtime::RunLoop* loop_;
    guint subscription_ = 0;
    std::map<std::uint32_t, NotificationRequest> shown_;
    // Pending replies and posted clicks hold this weakly. The destructor also sets it to false,
    // which covers a moment when someone else has it locked.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::shared_ptr<NotificationCenter> NotificationCenter::desktop(runtime::RunLoop& loop) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return nullptr;
    }
    return std::make_shared<DesktopNotificationCenter>(bus, loop);
}

void SimulatedNotificationCenter::removeDelivered(const std::string& identifier) {
    removed.push_back(identifier);
    std::erase_if(posted, [&](const NotificationRequest& r) { return r.identifier == identifier; });
}

bool SimulatedNotificationCenter::click(const std::string& identifier) {
    for (auto it = posted.rbegin(); it != posted.rend(); ++it)
        if (it->identifier == identifier) {
            // The handler gets a copy, as it may itself change posted, for example through
            // removeDelivered. The search runs from the newest request back.
            NotificationRequest r = *it;
            if (onClick) onClick(r);
            return true;
        }
    return false;
}

}  // namespace ondrel::platform::system
