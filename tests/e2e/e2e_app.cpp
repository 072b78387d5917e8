// The real program on the desktop shell, for end-to-end tests and benchmarks: the same start-up
// as `kelvado` (run_application with the GTK shell), plus a control socket through which a
// driver inspects the windows and the tray and runs script in the pages.
//
//   kelvado_e2e_app --control <socket path> [--notion <base address>] [--separate-web-processes]
//                   [--no-page-probes]
//
// The data folder follows XDG_CONFIG_HOME, as in the shipped program. The build
// kelvado_e2e_app_without_policy serves the pages without their content-security policy.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib/run.h"
#include "notion/notion_pace.h"
#include "shell/gtk/folder_refusal_window.h"
#include "shell/gtk/gtk_run.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/remote_control.h"

namespace {

// Probes that the tests read back: every uncaught error, unhandled rejection, console error and
// content-security-policy violation of a page since its document started, in
// window.__KELVADO_PROBLEMS__ ([{kind, text}]). Installed before any page script runs, so load
// time counts too.
constexpr const char* kPageProbes = R"((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KELVADO_PROBLEMS__")) return;
  const problems = [];
  Object.defineProperty(window, "__KELVADO_PROBLEMS__", { value: problems });
  const note = (kind, text) => problems.push({ kind, text: String(text) });
  window.addEventListener("error", (event) => {
    const target = event.target;
    if (target && target !== window && (target.src || target.href)) note("resource", target.src || target.href);
    else note("error", `${event.message} (${event.filename}:${event.lineno})`);
  }, true);
  window.addEventListener("unhandledrejection", (event) => note("rejection", event.reason));
  window.addEventListener("securitypolicyviolation", (event) => {
    note("policy", `${event.violatedDirective} blocked ${event.blockedURI || "inline"}: ${event.sample}`);
  }, true);
  const consoleError = console.error.bind(console);
  console.error = (...parts) => {
    note("console", parts.map(String).join(" "));
    consoleError(...parts);
  };
})();)";

}  // namespace

int main(int argc, char** argv) {
  // The fake Notion server behind the tests takes any pace.
  kelvado::set_default_notion_pace(kelvado::kUnpacedNotion);
  std::string control_path;
  kelvado::RunConfig config;
  kelvado::GtkShellOptions options;
  bool probes = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--control" && i + 1 < argc) {
      control_path = argv[++i];
    } else if (argument == "--notion" && i + 1 < argc) {
      config.notion_base_url = argv[++i];
    } else if (argument == "--separate-web-processes") {
      options.share_web_process = false;
    } else if (argument == "--no-page-probes") {
      probes = false;  // benchmarks measure the pages as they ship
    } else {
      std::fprintf(stderr, "kelvado_e2e_app: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  if (probes) options.extra_page_scripts.push_back(kPageProbes);
  config.show_folder_refusal = [](const kelvado::FolderRefusal& refusal, const std::string& language) {
    (void)kelvado::show_folder_refusal_window(refusal, language);
  };
#ifdef KELVADO_E2E_WITHOUT_POLICY
  // This build shows what the shell itself refuses where no content-security policy stands in
  // front of it (inline scripts of srcdoc, data: and blob: frames run).
  options.content_security_policy = false;
#endif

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
