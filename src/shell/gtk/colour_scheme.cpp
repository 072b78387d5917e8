/*
 * A pure rule over three inputs picks dark or light, a second function feeds it the live GTK
 * settings and environment, and the answer selects one of two fixed greys.
 */
#include "shell/gtk/colour_scheme.h"

#include <cstdlib>

#include <gtk/gtk.h>

namespace kelvado {

bool dark_scheme_preferred(bool prefer_dark_setting, std::string_view theme_name, std::string_view gtk_theme_variable) {
  return prefer_dark_setting || theme_name.ends_with("-dark") || gtk_theme_variable.ends_with(":dark");
}

bool dark_scheme_preferred_now() {
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  }
  const char* variable = std::getenv("GTK_THEME");
  const bool dark = dark_scheme_preferred(prefer_dark != FALSE, theme_name != nullptr ? theme_name : "",
                                          variable != nullptr ? variable : "");
  // g_object_get returned a copy of the name, freed only after the rule has read it.
  g_free(theme_name);
  return dark;
}

Rgba opaque_panel_colour(bool dark) { return dark ? Rgba{32, 32, 32, 255} : Rgba{243, 243, 243, 255}; }

}  // namespace kelvado
