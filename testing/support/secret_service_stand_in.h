// A stand-in of the desktop's secret service (org.freedesktop.secrets) on a private bus (x_server.h), as a new
// installation meets it: no keyring yet, so storing a secret first makes the service create its default
// collection, which opens a prompt for the new keyring's password. The prompt stays open until the test
// dismisses it (or `dismissAfter` passes). Nothing is ever stored; every look-up finds nothing.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace ondrel::testing {

// Plays a secret service on a private bus from a thread of its own, which runs serve() with its
// own GLib main context. The constructor returns once serve() has tried to connect, put up its
// objects and ask for the name, so a test checks running() before relying on it. Method calls then
// arrive in answer() on that thread, and CreateCollection hands out promptPath, whose Prompt
// method opens the prompt. Three ways lead to complete(), which closes it: dismiss(), a client's
// Dismiss call and the timer. The test's thread sees the state through atomics and the mutex, and
// sends work over with g_main_context_invoke.
class SecretServiceStandIn {
public:
    // CreateCollection returns this path, serve() registers the prompt object there and complete()
    // emits Completed from it, so the three must agree.
    static constexpr const char* promptPath = "/org/freedesktop/secrets/prompt/1";

    SecretServiceStandIn(const std::string& busAddress, std::chrono::milliseconds dismissAfter)
        : dismissAfter_(dismissAfter) {
        // Context and loop are made here, before the thread exists, because both threads use them;
        // the destructor releases them after the join.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, busAddress] { serve(busAddress); });
        std::unique_lock lock(mutex_);
        // serve() sets started_ even when the connection or the name fails, so this wait ends in
        // that case too and running() then returns false.
        ready_.wait(lock, [&] { return started_; });
    }
    ~SecretServiceStandIn() {
        g_main_context_invoke(context_, +[](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                              loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    SecretServiceStandIn(const SecretServiceStandIn&) = delete;
    SecretServiceStandIn& operator=(const SecretServiceStandIn&) = delete;

    // It holds the service's name on the bus.
    bool running() const { return owned_; }
    // A prompt was asked to show and has not been answered yet.
    bool promptOpen() const { return promptOpen_; }
    // Waits until a prompt is open, at most `within`.
    bool waitForPrompt(std::chrono::milliseconds within) const {
        // promptOpen_ is changed to true under this mutex, so the change cannot slip in between
        // the check and the sleep. A prompt already open returns true at once; a timeout returns
        // false.
        std::unique_lock lock(mutex_);
        return ready_.wait_for(lock, within, [&] { return promptOpen_.load(); });
    }
    int promptsShown() const { return promptsShown_; }
    // The methods called so far, as "Interface.Method".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Answers the open prompt as dismissed by the user.
    void dismiss() {
        g_main_context_invoke(context_, +[](gpointer self) { static_cast<SecretServiceStandIn*>(self)->complete(); return G_SOURCE_REMOVE; },
                              this);
    }

private:
    void serve(const std::string& busAddress) {
        // GDBus delivers method calls to the context that is the thread's default when an object
        // is registered. Without this push they would go to the process's default context, which
        // the loop here does not run.
        g_main_context_push_thread_default(context_);
        // The message bus flag makes GDBus say Hello to the bus and get a unique name, which the
        // name request and the routing of calls depend on. On failure the result is null and the
        // steps below are skipped.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        std::vector<guint> registrations;
        if (bus && node) {
            static const GDBusInterfaceVTable vtable = {
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                    static_cast<SecretServiceStandIn*>(self)->answer(interface, method, params, invocation);
                },
                nullptr, nullptr, {}};
            // The numbers index the interfaces in the order the introspection XML lists them: 0
            // Service, 1 Collection, 2 Prompt. Reordering the XML means changing them too.
            const std::pair<const char*, int> objects[] = {{"/org/freedesktop/secrets", 0},
                                                           {"/org/freedesktop/secrets/aliases/default", 1},
                                                           {promptPath, 2}};
            for (const auto& [path, index] : objects)
                registrations.push_back(
                    g_dbus_connection_register_object(bus, path, node->interfaces[index], &vtable, this, nullptr, nullptr));
            bus_ = bus;
            // The name is asked for after the objects are registered, so a client that sees it
            // owned finds them in place. Calls that arrive before the loop runs wait in the
            // context.
            owned_ = requestName(bus, "org.freedesktop.secrets");
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        // A prompt still open at shutdown leaves its timer behind; complete() clears the pointer,
        // so the source is not released twice.
        if (timeout_) g_source_destroy(timeout_), g_source_unref(timeout_);
        for (guint r : registrations) g_dbus_connection_unregister_object(bus, r);
        if (node) g_dbus_node_info_unref(node);
        // The connection belongs to this object alone, and closing it makes the bus give up the
        // name.
        if (bus) g_dbus_connection_close_sync(bus, nullptr, nullptr), g_object_unref(bus);
        g_main_context_pop_thread_default(context_);
    }

    // Flags of 0 let the bus queue the request when another connection owns the name. That reply
    // is 2, which counts as failure here, as does no reply within 5 seconds.
    static bool requestName(GDBusConnection* bus, const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1;  // primary owner
    }

    void answer(const std::string& interface, const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
        {
            std::lock_guard lock(mutex_);
            // Keeps the part after the last dot: "org.freedesktop.Secret.Service" with "ReadAlias"
            // becomes "Service.ReadAlias". The call is recorded before it is answered, so a client
            // that has its reply finds it in calls().
            calls_.push_back(interface.substr(interface.rfind('.') + 1) + "." + method);
        }
        auto reply = [&](GVariant* value) { g_dbus_method_invocation_return_value(invocation, value); };
        auto fail = [&](const char* name, const char* message) {
            g_dbus_method_invocation_return_dbus_error(invocation, name, message);
        };
        const char* none = "/";
        if (method == "OpenSession") {
            const gchar* algorithm = nullptr;
            g_variant_get(params, "(&sv)", &algorithm, nullptr);
            // Another algorithm is refused as unsupported, so a client that tries one first has to
            // call again with "plain".
            if (std::string(algorithm) != "plain") return fail("org.freedesktop.DBus.Error.NotSupported", "plain only");
            return reply(g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
        }
        // Two interfaces have a SearchItems with different results: the service returns two lists
        // (unlocked and locked), the collection one. The interface must be checked first, or the
        // reply would not match the declared signature. A null for an array format gives an empty
        // array.
        if (method == "SearchItems" && interface == "org.freedesktop.Secret.Service")
            return reply(g_variant_new("(aoao)", nullptr, nullptr));
        if (method == "SearchItems") return reply(g_variant_new("(ao)", nullptr));
        // The path "/" is the protocol's way to say there is no such object: here no default
        // collection, below no prompt needed.
        if (method == "ReadAlias") return reply(g_variant_new("(o)", none));
        if (method == "Unlock" || method == "Lock") return reply(g_variant_new("(aoo)", nullptr, none));
        if (method == "GetSecrets") return reply(g_variant_new("(a{o(oayays)})", nullptr));
        // No collection yet, but a prompt to show: the client has to call Prompt on that path and
        // wait for Completed.
        if (method == "CreateCollection") return reply(g_variant_new("(oo)", none, promptPath));
        if (method == "CreateItem")
            return fail("org.freedesktop.Secret.Error.NoSuchObject", "No such collection");
        if (method == "Prompt") {
            {
                // The flag is atomic, yet it is set under the mutex so that waitForPrompt cannot
                // miss the notification.
                std::lock_guard lock(mutex_);
                promptOpen_ = true;
            }
            ready_.notify_all();
            ++promptsShown_;
            reply(nullptr);
            // The timer starts after the reply is sent, and its callback runs on this same thread,
            // so Completed cannot overtake the answer to Prompt.
            timeout_ = g_timeout_source_new(guint(dismissAfter_.count()));
            g_source_set_callback(timeout_, +[](gpointer self) { static_cast<SecretServiceStandIn*>(self)->complete(); return G_SOURCE_REMOVE; },
                                  this, nullptr);
            g_source_attach(timeout_, context_);
            return;
        }
        if (method == "Dismiss") {
            reply(nullptr);
            return complete();
        }
        // Of the methods in the XML only SetAlias gets here; it returns nothing, and GDBus itself
        // rejects methods the XML does not declare.
        reply(nullptr);
    }

    // The open prompt ends, dismissed.
    void complete() {
        // The timer, dismiss() and a client's Dismiss may each end the same prompt; the first one
        // does and the later ones stop here, so Completed goes out once.
        if (!promptOpen_) return;
        // This may run inside the timer's own callback, which GLib allows; returning
        // G_SOURCE_REMOVE afterwards does no harm.
        if (timeout_) g_source_destroy(timeout_), g_source_unref(timeout_), timeout_ = nullptr;
        // TRUE is the signal's "dismissed" flag. The prompt counts as closed only after the signal
        // has been given to the connection.
        g_dbus_connection_emit_signal(bus_, nullptr, promptPath, "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(bv)", TRUE, g_variant_new_string("")), nullptr);
        promptOpen_ = false;
    }

    // GDBus checks incoming calls against this XML and answer() builds its replies to match, so a
    // changed signature must be changed in both.
    static constexpr const char* introspection = R"xml(<node>
      <interface name="org.freedesktop.Secret.Service">
        <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
          <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
        <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
          <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
        <method name="SearchItems"><arg type="a{ss}" direction="in"/>
          <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
        <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
        <method name="Lock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
        <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
          <arg type="a{o(oayays)}" direction="out"/></method>
        <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
        <method name="SetAlias"><arg type="s" direction="in"/><arg type="o" direction="in"/></method>
      </interface>
      <interface name="org.freedesktop.Secret.Collection">
        <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
          <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
        <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
      </interface>
      <interface name="org.freedesktop.Secret.Prompt">
        <method name="Prompt"><arg type="s" direction="in"/></method>
        <method name="Dismiss"/>
        <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
      </interface>
    </node>)xml";

    std::chrono::milliseconds dismissAfter_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;  // the stand-in's thread only
    GSource* timeout_ = nullptr;      // the stand-in's thread only
    std::thread thread_;
    // Guards started_ and calls_, and the moment promptOpen_ becomes true.
    mutable std::mutex mutex_;
    mutable std::condition_variable ready_;  // started, a prompt opened
    bool started_ = false;
    std::vector<std::string> calls_;
    std::atomic<bool> owned_{false}, promptOpen_{false};
    std::atomic<int> promptsShown_{0};
};

}  // namespace ondrel::testing
