// The desktop's colour-scheme preference as GNOME and the desktops following its settings keep it:
// the "color-scheme" key of org.gnome.desktop.interface ("default", "prefer-dark", "prefer-light").
// "default" is the desktop's own light look.

#include "platform/system_theme.h"

#include <gio/gio.h>

#include <string>

namespace orvane::platform {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";

// The desktop's interface settings, opened once: the theme is asked every launcher frame, and each
// new settings object would subscribe to change notices of its own. Null when the desktop has none.
GSettings* InterfaceSettings() {
  static GSettings* settings = [] () -> GSettings* {
    // GSettings aborts the process for a schema or key that is not installed: look both up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr) return nullptr;
    const bool hasKey = g_settings_schema_has_key(schema, kKey);
    g_settings_schema_unref(schema);
    return hasKey ? g_settings_new(kSchema) : nullptr;
  }();
  return settings;
}

}  // namespace

bool SystemUsesLightTheme() {
  GSettings* settings = InterfaceSettings();
  if (settings == nullptr) return false;
  gchar* value = g_settings_get_string(settings, kKey);
  const std::string scheme = value != nullptr ? value : "";
  g_free(value);
  return scheme == "default" || scheme == "prefer-light";
}

}  // namespace orvane::platform
