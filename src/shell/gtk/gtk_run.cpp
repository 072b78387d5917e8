/*
 * Creates the GTK shell and hands it out as a plain Shell.
 */
#include "shell/gtk/gtk_run.h"


namespace kelvado {

Result<std::shared_ptr<Shell>> make_gtk_shell(const AppContext& context, GtkShellOptions options) {
  auto shell = GtkShell::create(context, options);
  // The two Result types differ, so the error is wrapped anew.
  if (!shell) return Error(shell.error());
  return std::shared_ptr<Shell>(std::move(*shell));
}

}  // namespace kelvado
