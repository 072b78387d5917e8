#include "commands/window_commands.h"

#include <memory>
#include <string>

#include "commands/command_entry.h"
#include "commands/settings_commands.h"
#include "commands/command_args.h"
#include "commands/global_shortcut.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "shell/store.h"
#include "commands/popup_toggle.h"
#include "config/app_context.h"

namespace kelvado {
namespace {

// The window of `config.label`, built from `config` when it no longer exists.
Result<std::shared_ptr<Window>> existing_or_built(Shell& shell, const WindowConfig& config) {
  if (auto window = shell.window_get(config.label)) return window;
  return shell.window_build(config);
}

Status show_and_focus(Window& window) {
  if (auto shown = window.show(); !shown) return shown;
  return window.set_focus();
}

Task<CommandResult> open_settings_window(AppHandle app, const Invocation& invocation) {
  auto window = existing_or_built(app->shell(), rebuilt_settings_window_config());
  if (!window) co_return Error(window.error());
  constexpr Rgba kSettingsBackground{30, 30, 30, 255};
  if ((*window)->set_background_color(kSettingsBackground)) {
    (void)(*window)->set_webview_background_color(kSettingsBackground);
  }
  if (auto shown = show_and_focus(**window); !shown) co_return Error(shown.error());
  co_return std::string("null");
}

Task<CommandResult> open_onboarding_window(AppHandle app, const Invocation& invocation) {
  auto window = existing_or_built(app->shell(), rebuilt_onboarding_window_config());
  if (!window) co_return Error(window.error());
  if (auto shown = show_and_focus(**window); !shown) co_return Error(shown.error());
  co_return std::string("null");
}

Task<CommandResult> close_window(AppHandle app, const Invocation& invocation) {
  auto label = arg_string(invocation, "label");
  if (!label) co_return Error(label.error());
  // Hidden, not closed: the page keeps its state for the next show.
  if (auto window = app->shell().window_get(*label)) {
    if (auto hidden = window->hide(); !hidden) co_return Error(hidden.error());
  }
  co_return std::string("null");
}

Task<CommandResult> toggle_popup(AppHandle app, const Invocation& invocation) {
  toggle_popup_window(app);
  co_return std::string("null");
}

Task<CommandResult> save_popup_position(AppHandle app, const Invocation& invocation) {
  auto x = arg_i32(invocation, "x");
  if (!x) co_return Error(x.error());
  auto y = arg_i32(invocation, "y");
  if (!y) co_return Error(y.error());
  // The store writes the file by itself shortly after the change; the page sends many moves.
  if (auto store = app->store_open(kSettingsStoreName)) {
    (*store)->set(std::string(kPopupXKey), *x);
    (*store)->set(std::string(kPopupYKey), *y);
  }
  co_return std::string("null");
}

constexpr CommandEntry kEntries[] = {
    {"toggle_popup", &toggle_popup},
    {"open_settings_window", &open_settings_window},
    {"open_onboarding_window", &open_onboarding_window},
    {"close_window", &close_window},
    {"save_popup_position", &save_popup_position},
    {"update_global_shortcut", &update_global_shortcut},
};

// A window as built again after the user closed it: the page, title and inner size it was
// configured with, everything else the shell's defaults for a new window.
WindowConfig rebuilt_window_config(const WindowConfig& configured) {
  WindowConfig config;
  config.label = configured.label;
  config.page = configured.page;
  config.title = configured.title;
  config.inner_width = configured.inner_width;
  config.inner_height = configured.inner_height;
  return config;
}

}  // namespace

WindowConfig rebuilt_settings_window_config() { return rebuilt_window_config(settings_window()); }

WindowConfig rebuilt_onboarding_window_config() { return rebuilt_window_config(onboarding_window()); }

std::span<const CommandEntry> window_command_entries() { return kEntries; }

}  // namespace kelvado
