#include "tray/tray.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/settings_commands.h"
#include "common/file_read.h"
#include "common/json_parse.h"
#include "common/output.h"
#include "common/timings.h"
#include "commands/window_commands.h"
#include "shell/app_local.h"
#include "shell/runtime.h"
#include "tracker/time_tracker.h"
#include "tracker/writes/write_notices.h"
#include "shell/store.h"
#include "app/app_state.h"
#include "commands/popup_toggle.h"
#include "tray/quit_question.h"

namespace kelvado {
namespace {

using Clock = std::chrono::steady_clock;

// What the last left press found, for the release that ends the same click.
struct TrayClickState {
  std::mutex mutex;
  std::optional<bool> popup_visible_at_press;
};

// Set once "Quit" was chosen: a second "Quit" must not cut the first one's stop short.
struct QuitState {
  std::mutex mutex;
  bool quitting = false;
  // While the user is asked whether to quit anyway: the answer, once given.
  struct Answer {
    std::optional<bool> quit;
    OneShotSender given;
  };
  std::shared_ptr<Answer> open_question;
  bool must_end = false;  // a desktop's logout came while the user was asked
};

// Gives the open question's answer; the first one counts. Caller holds QuitState::mutex.
void answer_open_question(QuitState& state, bool quit) {
  if (!state.open_question || state.open_question->quit) return;
  state.open_question->quit = quit;
  state.open_question->given.send();
}

std::string stored_language(const AppHandle& app) {
  auto store = app->store_open(kSettingsStoreName);
  if (!store) return "en";
  auto value = (*store)->get("language");
  return value && value->is_string() ? value->get<std::string>() : "en";
}

// Asks the user whether to quit although `rows` would be lost; true for "quit anyway" (or a
// logout meanwhile). False leaves the Quit undone: the program goes on.
Task<bool> user_quits_anyway(AppHandle app, const std::vector<WriteRow>& rows) {
  auto state = app_local<QuitState>(app);
  auto [given, answered] = make_oneshot();
  auto answer = std::make_shared<QuitState::Answer>(QuitState::Answer{std::nullopt, std::move(given)});
  {
    std::lock_guard lock(state->mutex);
    if (state->must_end) co_return true;
    state->open_question = answer;
  }
  std::weak_ptr<QuitState> weak = state;
  app->shell().ask(unkept_writes_question(queue_file_failure(*app).value_or(""), rows, stored_language(app)),
                   [weak](std::size_t chosen) {
                     if (auto quit = weak.lock()) {
                       std::lock_guard lock(quit->mutex);
                       answer_open_question(*quit, chosen == kQuitAnywayAnswer);
                     }
                   });
  (void)co_await answered.wait();
  std::lock_guard lock(state->mutex);
  state->open_question.reset();
  if (state->must_end || answer->quit.value_or(true)) co_return true;
  state->quitting = false;
  co_return false;
}

bool popup_counts_as_visible(const AppHandle& app) {
  auto popup = app->shell().window_get(kPopupLabel);
  if (!popup) return false;
  if (auto visible = popup->is_visible(); visible && *visible) return true;
  auto hidden_at = popup_last_hidden_by_focus_loss(app);
  return hidden_at && Clock::now() - *hidden_at < timings::kClickFocusLossWindow;
}

void note_press(const AppHandle& app) {
  const bool visible = popup_counts_as_visible(app);
  auto state = app_local<TrayClickState>(app);
  std::lock_guard lock(state->mutex);
  state->popup_visible_at_press = visible;
}

void finish_click(const AppHandle& app) {
  std::optional<bool> at_press;
  {
    auto state = app_local<TrayClickState>(app);
    std::lock_guard lock(state->mutex);
    at_press = std::exchange(state->popup_visible_at_press, std::nullopt);
  }
  // A release without a press of its own (the desktop lost it) decides from what is seen now.
  const bool visible = at_press.has_value() ? *at_press : popup_counts_as_visible(app);
  set_popup_window_shown(app, !visible);
}

void show_settings_window(const AppHandle& app) {
  Shell& shell = app->shell();
  auto window = shell.window_get("settings");
  if (!window) {
    auto built = shell.window_build(rebuilt_settings_window_config());
    if (!built) return;
    window = *built;
  }
  (void)window->show();
  (void)window->set_focus();
}

// The end-time property of the stored settings, or none when they cannot be read.
std::optional<std::string> stored_end_time_prop(const AppHandle& app) {
  auto settings = read_settings(app);
  return settings ? settings->end_time_prop : std::nullopt;
}

// Stops the clock as the tray's double click does; true when a clock was running or paused.
Task<bool> stop_clock(AppHandle app) {
  auto state = app->state();
  if (!state) co_return false;
  auto end_time_prop = stored_end_time_prop(app);
  auto stopped = co_await TimeTracker::stop(state->time_tracker, app, state->notion_service, end_time_prop);
  co_return stopped.has_value();
}

// A running clock is stopped first, and every write that waits gets one more attempt, so the
// entries reach Notion before the program goes; what does not get there within the grace
// stays in the queue file for the next start.
Task<void> quit_application(AppHandle app, QuitAsk ask) {
  const auto deadline = std::chrono::steady_clock::now() + timings::kQuitWriteGrace;
  (void)co_await stop_clock(app);
  if (auto state = app->state()) {
    co_await TimeTracker::finish_writes(app, state->notion_service, state->time_tracker, deadline);
    // The file and its log were tried once more as the writes finished; what they still could
    // not take is lost with this exit. Where the log holds it, the next start sends it.
    auto rows = co_await TimeTracker::unkept_write_rows(state->time_tracker);
    if (!rows.empty() && ask == QuitAsk::IfWritesWouldBeLost) {
      if (!co_await user_quits_anyway(app, rows)) co_return;
      // The disk may have taken them while the user read the question.
      rows = co_await TimeTracker::unkept_write_rows(state->time_tracker);
    }
    for (const std::string& line : unkept_writes_lines(queue_file_failure(*app).value_or("unknown cause"), rows)) {
      print_error_line(line);
    }
  }
  app->shell().exit(0);
}

}  // namespace

TrayMenuLabels tray_menu_labels(std::string_view language) {
  if (language == "de") return {"Einstellungen", "Beenden"};
  return {"Settings", "Quit"};
}

std::string read_tray_language(const DataFolder* folder) {
  if (folder == nullptr) return "en";
  // Read as a value: a folder, a FIFO, a read error or a file too large for the store at that
  // path gives English, not a throw, a wait or a huge read. The store, which reads the same
  // file, ends the start with its error or sets the file aside.
  auto read = folder->read(kSettingsStoreName, kSettingsFileSizeLimit);
  const std::string* text = read ? std::get_if<std::string>(&*read) : nullptr;
  if (text == nullptr) return "en";
  // The store's own reader, so that the tray and the store agree on which files are broken; it
  // refuses ill-formed UTF-8 along with every other malformed text.
  const auto contents = parse_json_text(*text);
  if (!contents || !contents->is_object()) return "en";
  auto language = contents->find("language");
  if (language == contents->end() || !language->is_string()) return "en";
  return language->get<std::string>();
}

Status setup_tray(const AppHandle& app) {
  auto tray = app->shell().tray_get(kTrayId);
  if (!tray) return Error("no tray icon with the id `" + std::string(kTrayId) + "`");
  // The labels are chosen once: a language changed later takes effect at the next start.
  const TrayMenuLabels labels = tray_menu_labels(read_tray_language(app->data_folder().get()));
  if (auto attached = tray->set_menu({{"settings", labels.settings, true}, {"quit", labels.quit, true}});
      !attached) {
    return attached;
  }
  // The handlers live in the tray, which the application owns: they hold it weakly.
  std::weak_ptr<App> weak = app;
  tray->on_menu_event([weak](const std::string& item_id) {
    if (auto app = weak.lock()) on_tray_menu_event(app, item_id);
  });
  tray->on_icon_event([weak](const TrayIconEvent& event) {
    if (auto app = weak.lock()) on_tray_icon_event(app, event);
  });
  return {};
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
  if (item_id == "quit") {
    request_quit(app);
  } else if (item_id == "settings") {
    show_settings_window(app);
  }
}

void request_quit(const AppHandle& app, QuitAsk ask) {
  auto state = app_local<QuitState>(app);
  {
    std::lock_guard lock(state->mutex);
    if (state->quitting) {
      if (ask == QuitAsk::Never) {
        state->must_end = true;
        answer_open_question(*state, true);
      }
      return;
    }
    state->quitting = true;
  }
  app->spawn(quit_application(app, ask));
}

bool quit_requested(const AppHandle& app) {
  auto state = app_local<QuitState>(app);
  std::lock_guard lock(state->mutex);
  return state->quitting && !state->open_question;
}

void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
  using Kind = TrayIconEvent::Kind;
  if (event.button == MouseButton::Left) {
    if (event.kind == Kind::Click && event.state == MouseButtonState::Down) {
      note_press(app);
    } else if (event.kind == Kind::Click && event.state == MouseButtonState::Up) {
      finish_click(app);
    } else if (event.kind == Kind::DoubleClick) {
      // The double click stands in for the second press: its release ends a click of its own.
      note_press(app);
      app->spawn(stop_tracking_from_tray(app));
    }
  } else if (event.button == MouseButton::Right && event.kind == Kind::Click &&
             event.state == MouseButtonState::Down) {
    if (auto tray = app->shell().tray_get(kTrayId)) (void)tray->show_menu();
  }
}

Task<void> stop_tracking_from_tray(AppHandle app) { (void)co_await stop_clock(app); }

}  // namespace kelvado
