#include "lib/setup.h"

#include <memory>

#include "commands/settings_commands.h"
#include "common/timings.h"
#include "commands/global_shortcut.h"
#include "commands/set_aside_notice.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "shell/store.h"
#include "app/app_state.h"
#include "state/records.h"
#include "commands/popup_toggle.h"
#include "tray/tray.h"

namespace kelvado {
namespace {

constexpr Rgba kPopupBackground{32, 32, 32, 255};
constexpr Rgba kSettingsBackground{0, 0, 0, 0};

// The page view follows the window's colour only when the window took it.
void set_backgrounds(Window& window, Rgba color) {
  if (window.set_background_color(color)) (void)window.set_webview_background_color(color);
}

void hand_over_stored_token(const AppHandle& app, AppState& state) {
  // A store that cannot be opened leaves the token empty; the shortcut set-up meets it again.
  auto store = app->store_open(kSettingsStoreName);
  if (!store) return;
  auto token = (*store)->get("notion_api_token");
  if (token && token->is_string()) state.notion_service->set_token(token->get<std::string>());
}

// Failed Notion writes wait in a file of the data folder, so that they outlive the program, and
// are sent again in the background for as long as they wait.
void keep_notion_writes(const AppHandle& app, const AppState& state) {
  block_on(app->runtime(), TimeTracker::keep_queues_in(app, state.notion_service, state.time_tracker));
  app->spawn(TimeTracker::retry_in_background(app, state.notion_service, state.time_tracker, timings::kFirstRetryDelay,
                                              timings::kLongestRetryDelay));
}

}  // namespace

Status setup(const AppHandle& app) {
  auto state = AppState::create(app->options().notion_base_url);
  hand_over_stored_token(app, *state);
  (void)manage_app_state(app, state);
  keep_notion_writes(app, *state);
  // Both data files have been opened by now: one that could not be read was set aside.
  tell_pages_of_set_aside_files(*app);

  if (auto tray = setup_tray(app); !tray) return tray;
  if (auto shortcut = setup_global_shortcut(app); !shortcut) return shortcut;

  Shell& shell = app->shell();
  // A hidden popup needs no clock each second: it gets the latest tick as it is shown.
  shell.deliver_latest_when_shown(kTimerTickEvent);
  // At start the popup is centred, whatever place was remembered.
  if (auto popup = shell.window_get(kPopupLabel)) {
    center_window(*popup);
    (void)popup->show();
    (void)popup->set_focus();
  }
  if (auto popup = shell.window_get(kPopupLabel)) {
    set_backgrounds(*popup, kPopupBackground);
    // The handler lives in the window, so it holds the window and the application weakly; a
    // platform whose window handles are short-lived wrappers is asked for the popup again.
    std::weak_ptr<Window> weak_popup = popup;
    std::weak_ptr<App> weak_app = app;
    popup->on_event([weak_popup, weak_app](const WindowEvent& event) {
      auto app = weak_app.lock();
      auto window = weak_popup.lock();
      if (!window && app) window = app->shell().window_get(kPopupLabel);
      if (window) on_popup_window_event(app, *window, event);
    });
  }
  if (auto settings = shell.window_get("settings")) set_backgrounds(*settings, kSettingsBackground);
  return {};
}

}  // namespace kelvado
