// Which colour scheme the page views show, decided as WebKitGTK decides prefers-color-scheme,
// for the shell's own painting behind the pages.
#pragma once

#include <string_view>

#include "common/geometry.h"

namespace kelvado {

// Dark when GTK is asked to prefer dark themes, when the theme's name ends in "-dark", or when
// GTK_THEME (`gtk_theme_variable`, empty when unset) names a ":dark" variant.
bool dark_scheme_preferred(bool prefer_dark_setting, std::string_view theme_name, std::string_view gtk_theme_variable);

// The same from the default screen's GTK settings and the environment (main thread).
bool dark_scheme_preferred_now();

// The opaque colour of the popup's panel (its page sheet's "windows" variant) in the given
// scheme: what a window that cannot be see-through shows behind the panel's rounded corners.
Rgba opaque_panel_colour(bool dark);

}  // namespace kelvado
