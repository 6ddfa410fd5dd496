#include "platform/system/keychain.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <type_traits>

#include "platform/runtime/lazy_library.h"
#include "platform/runtime/serial_queue.h"

// libsecret is opened at the first use of the keychain (platform/runtime/lazy_library.h).
#define ONDREL_SECRET_FUNCTIONS(X)                                                                     \
    X(secret_password_clear) X(secret_password_clear_finish) X(secret_password_free) X(secret_password_lookup) \
    X(secret_password_lookup_finish) X(secret_password_store) X(secret_password_store_finish)

namespace ondrel::platform::system {

namespace detail {
// Without the library nothing is found or stored.
struct SecretLibrary {
    ONDREL_SECRET_FUNCTIONS(ONDREL_LAZY_MEMBER)
    template <class R>
    static R failure() {
        if constexpr (std::is_pointer_v<R>) return nullptr;
        else if constexpr (!std::is_void_v<R>) return R(FALSE);
    }
};
const SecretLibrary* secretLibrary() { ONDREL_LAZY_TABLE(SecretLibrary, ONDREL_SECRET_FUNCTIONS, "libsecret-1.so.0"); }
}  // namespace detail

#define ONDREL_SECRET_CALL(name) ONDREL_LAZY_CALL(detail::SecretLibrary, detail::secretLibrary, name)
ONDREL_SECRET_FUNCTIONS(ONDREL_SECRET_CALL)
#undef ONDREL_SECRET_CALL

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"app.ondrel.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SecretSchemaAttributeType(0)}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Whether the session bus has the secret service, or can start it. No bus address and no bus socket in
// the runtime folder: no bus (GIO would otherwise try to launch one). A connection of its own, closed after,
// so the answer follows the bus of the moment and no shared connection is kept open for it.
bool secretServiceOnTheBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!(address && *address) &&
        !(runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)))
        return false;
    GError* error = nullptr;
    gchar* where = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    if (!where) return false;
    error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        where,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(where);
    if (error) g_error_free(error);
    if (!bus) return false;
    auto call = [&](const char* method, GVariant* args, const char* type) {
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &failure);
        if (failure) g_error_free(failure);
        return reply;
    };
    const char* name = "org.freedesktop.secrets";
    bool found = false;
    if (GVariant* reply = call("NameHasOwner", g_variant_new("(s)", name), "(b)")) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned;
        g_variant_unref(reply);
    }
    if (!found) {
        if (GVariant* reply = call("ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const gchar* each = nullptr;
            while (!found && g_variant_iter_next(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
            g_variant_iter_free(names);
            g_variant_unref(reply);
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return found;
}

// One libsecret call, run to its end on this thread's own context. A prompt the user dismisses can leave the
// call waiting for ever: libsecret ends it only with a result of the type it expects, and for a dismissed
// prompt (a new keyring's password, say) the service sends an empty text instead. A dismissed prompt of the
// service ends the wait. Returns the call's result for its finishing function, or null when it was dismissed.
class SecretCall {
public:
    template <class Start>
    static GAsyncResult* run(Start start) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        // Left to the call when it never ends: its callback may still hold it.
        auto* call = new SecretCall;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const guint subscription =
            bus ? g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.Secret.Prompt", "Completed", nullptr,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SecretCall::completed, call, nullptr)
                : 0;
        start(+[](GObject*, GAsyncResult* result, gpointer self) {
            static_cast<SecretCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
        }, call);
        while (!call->result_ && !call->dismissed_) g_main_context_iteration(context, TRUE);
        // What the call had ready when the prompt ended still counts.
        while (!call->result_ && g_main_context_iteration(context, FALSE)) {
        }
        if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (bus) g_object_unref(bus);
        GAsyncResult* result = call->result_;
        if (result) delete call;
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return result;
    }

private:
    static void completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                          gpointer self) {
        gboolean dismissed = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) g_variant_get(parameters, "(bv)", &dismissed, nullptr);
        if (dismissed) static_cast<SecretCall*>(self)->dismissed_ = true;
    }

    GAsyncResult* result_ = nullptr;
    bool dismissed_ = false;
};

class SecretServiceKeychain final : public Keychain {
public:
    bool available() override { return detail::secretLibrary() && secretServiceOnTheBus(); }

    bool exists(const std::string& service, const std::string& account) override {
        return read(service, account).has_value();
    }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        if (!detail::secretLibrary()) return std::nullopt;
        GAsyncResult* done = SecretCall::run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_password_lookup(schema(), nullptr, callback, data, "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
        });
        if (!done) return std::nullopt;
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(done, &error);
        g_object_unref(done);
        if (error) g_error_free(error);
        if (!secret) return std::nullopt;
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    bool store(const std::string& service, const std::string& account, const std::string& secret) override {
        if (!detail::secretLibrary()) return false;
        const std::string label = service + " " + account;
        GAsyncResult* done = SecretCall::run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, callback,
                                  data, "service", service.c_str(), "account", account.c_str(), nullptr);
        });
        if (!done) return false;
        GError* error = nullptr;
        const gboolean ok = secret_password_store_finish(done, &error);
        g_object_unref(done);
        if (error) g_error_free(error);
        return ok;
    }

    bool remove(const std::string& service, const std::string& account) override {
        // The clearing call's result only says whether there was something to clear: its error, or the
        // library's absence, is the failure.
        if (!detail::secretLibrary()) return false;
        GAsyncResult* done = SecretCall::run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_password_clear(schema(), nullptr, callback, data, "service", service.c_str(), "account",
                                  account.c_str(), nullptr);
        });
        if (!done) return false;
        GError* error = nullptr;
        secret_password_clear_finish(done, &error);
        g_object_unref(done);
        const bool ok = error == nullptr;
        if (error) g_error_free(error);
        return ok;
    }
};

}  // namespace

runtime::SerialQueue& keychainQueue() {
    static auto* queue = new runtime::SerialQueue("secret store");  // a call may still wait as the process ends
    return *queue;
}

std::shared_ptr<Keychain> Keychain::system() {
    static auto keychain = std::make_shared<SecretServiceKeychain>();
    return keychain;
}

void SimulatedKeychain::count() {
    ++calls;
    if (std::this_thread::get_id() == mainThread.load()) ++callsOnMainThread;
}

bool SimulatedKeychain::exists(const std::string& service, const std::string& account) {
    count();
    std::lock_guard lock(mutex_);
    return !unavailable && items_.count({service, account}) > 0;
}

std::optional<std::string> SimulatedKeychain::read(const std::string& service, const std::string& account) {
    count();
    std::lock_guard lock(mutex_);
    if (unavailable) return std::nullopt;
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool SimulatedKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
    count();
    std::lock_guard lock(mutex_);
    if (unavailable) return false;
    items_[{service, account}] = secret;
    return true;
}

bool SimulatedKeychain::remove(const std::string& service, const std::string& account) {
    count();
    std::lock_guard lock(mutex_);
    if (unavailable) return false;
    removals++;
    items_.erase({service, account});
    return true;
}

}  // namespace ondrel::platform::system
