// The time tracker: the clock of the current time entry, and the table of its background Notion
// writes.
//
// The clock is a state machine of three states:
//
//          start                pause
//   Idle ---------> Tracking ---------> Paused
//    ^                |  ^                 |
//    |     stop       |  |     resume      |
//    +----------------+  +-----------------+
//    ^                                     |
//    +------------------ stop -------------+
//
// Each start is a clock run with an id of its own (1, 2, ... in start order); each transition
// that Notion must hear of becomes a write in the table: the run's page creation at its start,
// then the updates of the pause, resume and stop (or, while the page does not exist yet, the
// run's end kept with its creation).
//
// The write table holds every write that has not reached Notion, keyed by a write id, each in one
// state (see WritePhase) with its page, its run and its times. It lasts in the data folder as a
// snapshot and a log of the changes after it, as a database keeps its tables: a change is
// appended to the log, and one writer task folds the log into a fresh snapshot now and then. One replay at a time sends
// the writes that wait; a request for another while one runs has it run once more afterwards.
//
// Every function here is a task on the runtime. The tracker lock is held only for short steps:
// never across a Notion request, a sleep or a tray call, so ticks and commands never wait for
// the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/wall_time.h"
#include "notion/notion_entries.h"
#include "shell/async_mutex.h"
#include "shell/task.h"
#include "tracker/writes/write_rows.h"
#include "state/entry_mapping.h"
#include "state/records.h"

namespace kelvado {

class App;
using AppHandle = std::shared_ptr<App>;
class NotionService;
class WriteTable;
class TrackerLock;

// Everything a start needs, as the popup passes it with "timer_start". The mapping's end
// property comes with each pause, resume and stop instead, and stays none here.
struct StartSettings {
  std::optional<NotionTask> task;
  std::optional<std::string> description;
  std::string default_title;
  EntryMapping mapping;
  bool show_seconds_in_menu_bar = true;
};

// A new tracker lock holding an Idle clock and an empty write table. AppState calls it once.
std::shared_ptr<TrackerLock> new_time_tracker();

struct TimeTracker {
  // ---- the clock's transitions and queries (each takes the tracker lock itself) ----

  // Idle -> Tracking ("Already tracking" otherwise): the tick task, the tray image cleared,
  // "timer-state-changed" tracking, and the run's page creation in the background, after a
  // replay of what waits. Returns once those are started; never waits for Notion.
  static Task<Status> start(std::shared_ptr<TrackerLock> tracker, AppHandle app, StartSettings settings,
                            std::shared_ptr<NotionService> notion);

  // Tracking -> Paused ("Not tracking" otherwise): the clock freezes; the page gets its end (now)
  // and stopped status in the background, at once when it exists, else as soon as it does.
  static Task<Status> pause(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                            std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop);

  // Paused -> Tracking ("Not paused" otherwise): the clock runs on from the frozen time; a known
  // page gets its end cleared and the running status in the background.
  static Task<Status> resume(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                             std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop);

  // Tracking or Paused -> Idle ("Not tracking" when Idle); returns the entry as it ended.
  // Completes 500 ms later, after the tray reset and the events "timer-state-changed" idle and
  // the zero "timer-tick" (both skipped when a newer run started meanwhile). The entry's end is
  // written to its page in the background, also when the page is created only later. Callers:
  // "timer_stop" and the tray's double click.
  static Task<Result<TimerState>> stop(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                       std::shared_ptr<NotionService> notion,
                                       std::optional<std::string> end_time_prop);

  // The state as last stored (the elapsed time of the last tick, pause or stop).
  static Task<TimerState> get_state(std::shared_ptr<TrackerLock> tracker);

  // Sets whether the tray title carries seconds, until the next start or stop.
  static Task<void> set_show_seconds(std::shared_ptr<TrackerLock> tracker, bool show_seconds);

  // ---- the write table ----

  // Every write of the table, oldest first.
  static Task<std::vector<WriteRow>> write_rows(std::shared_ptr<TrackerLock> tracker);
  // The writes that an exit now would lose: every write of the table while it is kept only in
  // memory (neither its log nor its file could take its changes), none otherwise.
  static Task<std::vector<WriteRow>> unkept_write_rows(std::shared_ptr<TrackerLock> tracker);

  // How many rows the table holds, whether anything is under way, how often the file was written.
  static Task<WriteTableFigures> write_figures(std::shared_ptr<TrackerLock> tracker);

  // Waits until no write is being sent and no replay runs or is asked for, for at most `limit`;
  // true when they all ended.
  static Task<bool> wait_for_writes(std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds limit);

  // From now on keeps the table in the data folder: the snapshot pending_writes.json (through
  // `app`'s stores) and the log of every change after it (pending_writes.<n>.log), after taking
  // in what they hold from earlier sessions: writes of ended runs, with their write ids, in
  // their order; a page whose write was still under way at that session's exit gets its last
  // state once more when that write can no longer arrive. Each change of the table is appended
  // to the log; a command syncs the log before it answers, and a creation before it goes out,
  // so that the next start knows that its page may exist. The log is folded into a fresh
  // snapshot once it has grown to the snapshot's size, or once the table is quiet. A file that
  // cannot be written (or opened) is reported to the pages once, and tried again as the table
  // changes.
  static Task<void> keep_queues_in(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker);

  // Which refused writes a replay sends: at a start of the clock or of the program and after a
  // settings save, each refused write once more; otherwise none.
  enum class Refused { Skipped, Retried };

  // Has the table's waiting writes sent once more (creations first, each oldest first) and
  // waits for it: those not due yet stay, refused ones only when `refused` says so. A write that
  // fails again for a passing reason waits on in its place; one that Notion refuses stays as
  // refused, with its "[notion]" line and "notion-sync-error". One replay runs at a time: asked
  // while one runs, it is served by the next. True when nothing that it sent failed again.
  static Task<bool> replay_queues(AppHandle app, std::shared_ptr<NotionService> notion,
                                  std::shared_ptr<TrackerLock> tracker, Refused refused = Refused::Skipped);

  // Asks for a replay of everything, refused writes included, and returns at once: after a
  // settings save, which may have cured what Notion refused.
  static void retry_everything(AppHandle app, std::shared_ptr<NotionService> notion,
                               std::shared_ptr<TrackerLock> tracker);

  // After a settings save: every refused write of `mapping`'s database (an update's page as
  // Notion says where it lies) takes `mapping`'s property names and status values, as a start
  // now would send them, then everything is retried as by retry_everything. A refused write of
  // another database, or one whose page cannot be read, keeps what it had and is retried as it
  // was. Returns once the writes are changed and the replay asked for.
  static Task<void> retry_with_mapping(AppHandle app, std::shared_ptr<NotionService> notion,
                                       std::shared_ptr<TrackerLock> tracker, EntryMapping mapping);

  // Replays the table whenever anything in it is due: at once (refused writes too: this is the
  // program's start), then after `first_delay`, doubling up to `longest_delay` while replays
  // leave writes behind, and early when a waiting write falls due. Runs as long as the runtime.
  static Task<void> retry_in_background(AppHandle app, std::shared_ptr<NotionService> notion,
                                        std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds first_delay,
                                        std::chrono::milliseconds longest_delay);

  // For an orderly exit: replays what is due, gives every write under way time until
  // `deadline` less what the queue file's write is likely to take, then writes that file, so
  // that whatever did not reach Notion waits there, a write still under way with the time it
  // was sent.
  static Task<void> finish_writes(AppHandle app, std::shared_ptr<NotionService> notion,
                                  std::shared_ptr<TrackerLock> tracker, std::chrono::steady_clock::time_point deadline);

  // ---- the tracker's parts, defined where they are used ----

  struct Clock;  // tracker/tracker_clock.h

  ~TimeTracker();
  TimeTracker(const TimeTracker&) = delete;
  TimeTracker& operator=(const TimeTracker&) = delete;

 private:
  // Made by its lock alone, and reached only through a TrackerAccess: the clock and the write
  // table are touched by whoever holds the lock, and by no one else.
  friend class AsyncLocked<TimeTracker>;
  friend class TrackerAccess;
  TimeTracker();
  const std::unique_ptr<Clock> clock_;
  const std::unique_ptr<WriteTable> writes_;  // tracker/writes/write_table.h
};

// Holding the tracker lock: the one way to the clock and the write table. Only
// TrackerLock::lock hands one out; the lock is released when it is destroyed (or unlock()), and
// so is the way to them. A function that needs the lock held takes a TrackerAccess, or what only
// one gives (the WriteTable, its rows, the Clock).
class TrackerAccess {
 public:
  TimeTracker::Clock& clock() const { return *locked_->clock_; }
  WriteTable& writes() const { return *locked_->writes_; }
  // Releases the lock early; neither part may be touched afterwards.
  void unlock() { locked_.unlock(); }

 private:
  friend class TrackerLock;
  explicit TrackerAccess(AsyncLocked<TimeTracker>::Access locked) : locked_(std::move(locked)) {}
  AsyncLocked<TimeTracker>::Access locked_;
};

// The tracker behind its lock; shared by AppState and every task of the tracker. The lock is
// held only for short steps: never across a Notion request, a sleep or a tray call.
class TrackerLock {
 public:
  // Waits for the lock; the access it returns releases it when destroyed.
  Task<TrackerAccess> lock();

 private:
  AsyncLocked<TimeTracker> tracker_;
};

}  // namespace kelvado
