// The shipped program: the start-up of lib/run with the desktop shell (shell/gtk) wired in.
#include <cstdlib>

#include "lib/run.h"
#include "shell/gtk/folder_refusal_window.h"
#include "shell/gtk/gtk_run.h"

namespace kelvado {

void run() {
  RunConfig config;
  config.make_shell = [](const AppContext& context) { return make_gtk_shell(context); };
  config.show_folder_refusal = [](const FolderRefusal& refusal, const std::string& language) {
    (void)show_folder_refusal_window(refusal, language);
  };
  std::exit(run_application(config));
}

}  // namespace kelvado

int main() { kelvado::run(); }
