// The insides of the tracker's clock: the current run's record behind the tracker lock, and the
// tasks that keep the tray and the pages in step with it. For the tracker's own files and its
// tests; everyone else goes through TimeTracker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/rfc3339.h"
#include "common/wall_time.h"
#include "notion/notion_entries.h"
#include "shell/async_mutex.h"
#include "shell/oneshot.h"
#include "shell/task.h"
#include "tracker/time_tracker.h"
#include "state/records.h"

namespace kelvado {

class TrayIcon;

// What the clock's tasks share outside the tracker lock: the count of runs started (the newest
// run's id) and the lock that keeps the tray and page updates of successive runs in order, so
// that a late step of an ended run never resets a newer one. Only clock runs count here: writes
// loaded from the file have ids of their own.
struct ClockDisplay {
  std::atomic<std::uint64_t> runs_started{0};
  AsyncMutex order;
};

// The clock's record. Touched only while the tracker lock is held, except `display`, which never
// changes and is shared with the clock's tasks.
struct TimeTracker::Clock {
  TimerStatus status = TimerStatus::Idle;
  std::optional<std::chrono::steady_clock::time_point> start_instant;
  double elapsed_seconds = 0.0;
  std::optional<NotionTask> current_task;
  std::optional<std::string> current_description;
  std::optional<std::string> notion_page_id;
  // The run's mapping as its start gave it: its pauses, resumes and stop write the status.
  EntryMapping mapping;
  // The run's start as its page holds it (in the mapping's start property).
  std::string start_time;
  // While Paused: the end that the pause wrote. A stop while paused ends the entry there, as the
  // clock does: the paused time is not the entry's.
  std::optional<std::string> paused_at;
  bool show_seconds_in_menu_bar = true;
  std::optional<OneShotSender> stop_signal;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The current run (0 while Idle); runs are numbered by `display->runs_started`.
  std::uint64_t run_id = 0;
  const std::shared_ptr<ClockDisplay> display = std::make_shared<ClockDisplay>();
  // The wall clock that gives the entry's start and end; the tests set their own.
  std::function<WallTime()> wall_now = [] { return utc_now(); };
};

// Once a second: brings the clock's elapsed time up to date, sends "timer-tick" and sets the tray
// title, until the run's stop; then restores the tray.
Task<void> run_tick_loop(AppHandle app, std::shared_ptr<TrackerLock> tracker, std::uint64_t run_id,
                         std::shared_ptr<ClockDisplay> display, std::shared_ptr<std::atomic<bool>> stop_flag,
                         OneShotReceiver stop_receiver);

// Clears the tray title once more 100 ms after a run's tick task ended, unless a newer run has
// started.
Task<void> clear_tray_title_later(std::shared_ptr<TrayIcon> tray, std::shared_ptr<ClockDisplay> display,
                                  std::uint64_t run_id);

}  // namespace kelvado
