/*
 * Asks the desktop's file manager over D-Bus to select files, and opens a folder instead when that
 * cannot be done. The request is asynchronous: its connection and the first item travel to the
 * completion callback, which picks the fallback on an error and then gives the connection up. A
 * replaceable function in one static slot can take over the whole step.
 */
#include "platform/system/file_manager.h"

#include <gio/gio.h>

#include <memory>

#include "platform/storage/paths.h"
#include "platform/system/url_scheme.h"

namespace ondrel::platform::system::FileManager {

namespace fs = std::filesystem;

namespace {

Revealer& revealer() {
    static Revealer r;
    return r;
}

void openFolder(const fs::path& item) { openURL(fallbackFolder(item).string()); }

void desktopReveal(const std::vector<fs::path>& items) {
    if (items.empty()) return;
    // A connection of its own, not the process's shared one, so the bus in force now is the one asked.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error)
                                   : nullptr;
    g_free(address);
    if (error) g_error_free(error);
    if (!bus) {
        openFolder(items.front());
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&uris, "s", fileURI(item).c_str());
    // Owned by the completion callback. It copies the first item because the caller's vector may
    // be gone when the reply arrives.
    struct Pending {
        GDBusConnection* bus;
        fs::path first;
    };
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (reply) g_variant_unref(reply);
            if (error) {
                g_error_free(error);
                openFolder(p->first);
            }
            // The connection serves this one request, so it is closed after success and failure
            // alike.
            g_dbus_connection_close(p->bus, nullptr, nullptr, nullptr);
            g_object_unref(p->bus);
        },
        new Pending{bus, items.front()});
    // On a virtual clock the bridge's helper thread may be asleep on an older set of descriptors;
    // this makes it return and prepare the context again.
    g_main_context_wakeup(nullptr);
}

}  // namespace

std::string fileURI(const fs::path& path) { return "file://" + storage::percentEncodedPath(path); }

fs::path fallbackFolder(const fs::path& item) {
    std::error_code ec;
    // The error_code overload makes a missing path count as no directory instead of throwing.
    if (fs::is_directory(item, ec)) return item;
    // "/tmp/a.m4a" gives "/tmp"; a bare "a.m4a" has an empty parent and comes back unchanged.
    return item.parent_path().empty() ? item : item.parent_path();
}

void reveal(const std::vector<fs::path>& items) {
    if (revealer()) revealer()(items);
    else desktopReveal(items);
}

void setRevealer(Revealer r) { revealer() = std::move(r); }

}  // namespace ondrel::platform::system::FileManager
