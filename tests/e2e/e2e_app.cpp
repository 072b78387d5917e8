// The real program on the desktop shell, for end-to-end tests and benchmarks: the same start-up
// as `kelvado` (run_application with the GTK shell), plus a control socket through which a
// driver inspects the windows and the tray and runs script in the pages.
//
//   kelvado_e2e_app --control <socket path> [--notion <base address>] [--separate-web-processes]
//
// The data folder follows XDG_CONFIG_HOME, as in the shipped program.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib/run.h"
#include "shell/gtk/gtk_run.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/remote_control.h"

int main(int argc, char** argv) {
  std::string control_path;
  kelvado::RunConfig config;
  kelvado::GtkShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--control" && i + 1 < argc) {
      control_path = argv[++i];
    } else if (argument == "--notion" && i + 1 < argc) {
      config.notion_base_url = argv[++i];
    } else if (argument == "--separate-web-processes") {
      options.share_web_process = false;
    } else {
      std::fprintf(stderr, "kelvado_e2e_app: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  std::shared_ptr<kelvado::GtkShell> shell;
  std::unique_ptr<kelvado::RemoteControl> control;
  config.make_shell = [&](const kelvado::AppContext& context) -> kelvado::Result<std::shared_ptr<kelvado::Shell>> {
    auto made = kelvado::GtkShell::create(context, options);
    if (!made) return kelvado::Error(made.error());
    shell = *made;
    return std::shared_ptr<kelvado::Shell>(shell);
  };
  config.on_started = [&](const kelvado::AppHandle&) {
    if (control_path.empty()) return;
    auto started = kelvado::RemoteControl::start(shell, control_path);
    if (!started) {
      std::fprintf(stderr, "kelvado_e2e_app: no control socket: %s\n", started.error().c_str());
      return;
    }
    control = std::move(*started);
  };
  const int status = kelvado::run_application(config);
  control.reset();
  return status;
}
