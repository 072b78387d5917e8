#include "shell/gtk/gtk_run.h"

#include <cstdlib>

#include "lib/run.h"
#include "shell/gtk/folder_refusal_window.h"

namespace kelvado {

Result<std::shared_ptr<Shell>> make_gtk_shell(const AppContext& context, GtkShellOptions options) {
  auto shell = GtkShell::create(context, options);
  if (!shell) return Error(shell.error());
  return std::shared_ptr<Shell>(std::move(*shell));
}

void run() {
  RunConfig config;
  config.make_shell = [](const AppContext& context) { return make_gtk_shell(context); };
  config.show_folder_refusal = [](const FolderRefusal& refusal, const std::string& language) {
    (void)show_folder_refusal_window(refusal, language);
  };
  std::exit(run_application(config));
}

}  // namespace kelvado
