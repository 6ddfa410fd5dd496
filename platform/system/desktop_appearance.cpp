/*
 * Turns one GSettings value into a yes or no, checking that the schema source, the schema and the
 * key exist before reading; if one is missing the answer is false.
 */
#include "platform/system/desktop_appearance.h"

#include <gio/gio.h>

#include <cstring>

namespace ondrel::platform::system {

bool desktopPrefersDark() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    // Looked up first: a missing schema would abort the process in g_settings_new.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    bool dark = false;
    // Reading a key that its schema lacks would also abort the process, hence this check.
    if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        gchar* scheme = g_settings_get_string(settings, "color-scheme");
        dark = scheme && std::strcmp(scheme, "prefer-dark") == 0;
        g_free(scheme);
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return dark;
}

}  // namespace ondrel::platform::system
