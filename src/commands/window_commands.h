// The window commands: "open_settings_window", "open_onboarding_window", "close_window",
// "toggle_popup" and "save_popup_position" (with "update_global_shortcut" of lib/global_shortcut
// in the same command table).
#pragma once

#include "shell/window.h"

namespace kelvado {

// The settings window as the commands build it again after the user closed it: page, title and
// inner size; everything else the shell's defaults for a new window.
WindowConfig rebuilt_settings_window_config();

// The onboarding window as the commands build it again.
WindowConfig rebuilt_onboarding_window_config();

}  // namespace kelvado
