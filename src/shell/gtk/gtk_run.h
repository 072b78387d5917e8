// The desktop shell as the start-up code creates it.
#pragma once

#include <memory>

#include "common/result.h"
#include "config/app_context.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/shell.h"

namespace kelvado {

// The GTK shell with the windows and the tray icon of `context`; call on the main thread.
Result<std::shared_ptr<Shell>> make_gtk_shell(const AppContext& context, GtkShellOptions options = {});

}  // namespace kelvado
