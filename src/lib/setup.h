// The setup hook: the one-time preparation of a started application, once the shell has
// created the windows and the tray icon.
#pragma once

#include "common/result.h"
#include "shell/app_handle.h"

namespace kelvado {

// Creates and registers AppState (with the stored Notion token), sets up the tray and the global
// shortcut, then centres, shows and focuses the popup, gives the popup and the settings window
// their colours and makes the popup hide itself on a focus loss. Fails only with the tray's or
// the shortcut's set-up error; window failures are passed over. Main thread, once.
Status setup(const AppHandle& app);

}  // namespace kelvado
