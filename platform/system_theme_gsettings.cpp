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

}  // namespace

bool SystemUsesLightTheme() {
  // GSettings aborts the process for a schema or key that is not installed: look both up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (schema == nullptr) return false;
  const bool hasKey = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (!hasKey) return false;
  GSettings* settings = g_settings_new(kSchema);
  gchar* value = g_settings_get_string(settings, kKey);
  const std::string scheme = value != nullptr ? value : "";
  g_free(value);
  g_object_unref(settings);
  return scheme == "default" || scheme == "prefer-light";
}

}  // namespace orvane::platform
