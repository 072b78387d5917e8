// The tray icon's behaviour: its two-item menu in English or German, its clicks (a left click
// toggles the popup, a right press opens the menu, a left double click stops the clock) and
// the stop and the quit that it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/task.h"
#include "shell/tray.h"

namespace kelvado {

class DataFolder;

// The id of the program's tray icon.
inline constexpr std::string_view kTrayId = "main-tray";

// Gives the tray icon its menu, labelled by the "language" read straight from the settings file
// ("de": German, anything else or nothing: English), and installs the menu and icon handlers.
// Fails with the tray's error, or when there is no tray icon. Main thread, once at start.
Status setup_tray(const AppHandle& app);

// The menu handler: "settings" shows (and if needed builds) the settings window, "quit" stops a
// running clock and then ends the application with status 0; other ids are ignored. Main thread.
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);

// Whether a Quit asks the user before it loses the writes waiting for Notion.
enum class QuitAsk {
  IfWritesWouldBeLost,  // the menu's Quit: the user may keep the program running
  Never,                // a desktop's logout (SIGTERM, SIGHUP, SIGINT): standard error says what is lost
};

// Quits as the menu's "quit" does: a running or paused clock is stopped and its Notion write
// given up to timings::kQuitWriteGrace. When the writes still waiting for Notion could then
// not be kept on disk, `ask` decides: the question of unkept_writes_question in the settings'
// language, whose "keep running" leaves the program running (the clock stays stopped); else,
// or on "quit anyway", standard error lists them and the application ends with status 0. A
// request while one is under way changes nothing, but a QuitAsk::Never ends an open question
// as "quit anyway" would. Thread-safe; returns at once.
void request_quit(const AppHandle& app, QuitAsk ask = QuitAsk::IfWritesWouldBeLost);

// Whether a Quit of `app` has been requested and no question of it waits for the user: the
// program is on its way out. Thread-safe.
bool quit_requested(const AppHandle& app);

// The icon handler: a left button release toggles the popup as the press found it, a right
// press opens the menu, a left double click starts `stop_tracking_from_tray`. Main thread.
void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// Stops the clock, running or paused, with the "end_time_prop" read from the store now, and
// drops the result. Runs as a detached task on the runtime.
Task<void> stop_tracking_from_tray(AppHandle app);

// The menu labels for a stored language: {settings, quit}.
struct TrayMenuLabels {
  std::string settings;
  std::string quit;
};
TrayMenuLabels tray_menu_labels(std::string_view language);

// The "language" of the settings file in `folder`, read from disk; "en" on any failure (no
// folder too).
std::string read_tray_language(const DataFolder* folder);

}  // namespace kelvado
