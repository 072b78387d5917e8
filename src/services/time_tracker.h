// The time tracker: the record of the current time entry behind the tracker lock, its
// transitions (start, pause, resume, stop), and the tasks it starts: the one-second tick task
// and the background Notion writes with their retry queues.
//
// Every function here is a task on the runtime. The tracker lock is held only for short steps:
// never across a Notion request, a sleep or a tray call, so ticks and commands never wait for
// the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "services/notion_entries.h"
#include "services/notion_failure.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "state/records.h"

namespace kelvado {

class NotionService;
struct TimeTracker;

// The tracker lock around the record; shared by AppState and every task of the tracker.
using TrackerLock = AsyncLocked<TimeTracker>;

// Everything a start needs, as the popup passes it with "timer_start".
struct StartSettings {
  std::optional<NotionTask> task;
  std::optional<std::string> description;
  std::string default_title;
  std::string database_id;
  std::optional<std::string> start_time_prop;
  std::optional<std::string> task_prop;
  std::optional<std::string> person_prop;
  std::optional<std::string> person_id;
  std::optional<std::string> status_prop;
  std::optional<std::string> status_prop_type;
  std::optional<std::string> status_running;
  std::optional<std::string> status_stopped;
  bool show_seconds_in_menu_bar = true;
};

// A new tracker lock holding an Idle tracker with empty queues. AppState calls it once.
std::shared_ptr<TrackerLock> new_time_tracker();

// The tracker record. Only ever touched while the tracker lock is held, except `display`,
// which never changes and is shared with the tracker's tasks.
struct TimeTracker {
  // ---- transitions and queries (each takes the tracker lock itself) ----

  // Starts a clock run unless one is running or paused ("Already tracking"): the tick task,
  // the tray image cleared, "timer-state-changed" tracking, and the page creation in the
  // background. Returns once those are started; never waits for Notion.
  static Task<Status> start(std::shared_ptr<TrackerLock> tracker, AppHandle app, StartSettings settings,
                            std::shared_ptr<NotionService> notion);

  // Freezes the running clock ("Not tracking" unless Tracking) and, when the entry's page is
  // known, writes its end (now) and stopped status in the background.
  static Task<Status> pause(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<NotionService> notion,
                            std::optional<std::string> end_time_prop);

  // Lets a paused clock run on from the frozen time ("Not paused" unless Paused) and, when the
  // page is known, clears its end and sets the running status in the background.
  static Task<Status> resume(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<NotionService> notion,
                             std::optional<std::string> end_time_prop);

  // Ends the running or paused clock ("Not tracking" when Idle) and returns the entry as it
  // ended. Completes 500 ms later, after the tray reset and the events "timer-state-changed"
  // idle and the zero "timer-tick" (both skipped when a newer run started meanwhile). The
  // entry's end is written to its page in the background, also when the page is created only
  // later. Callers: "timer_stop" and the tray's double click.
  static Task<Result<TimerState>> stop(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                       std::shared_ptr<NotionService> notion,
                                       std::optional<std::string> end_time_prop);

  // The state as last stored (the elapsed time of the last tick, pause or stop).
  static Task<TimerState> get_state(std::shared_ptr<TrackerLock> tracker);

  // Sets whether the tray title carries seconds, until the next start or stop.
  static Task<void> set_show_seconds(std::shared_ptr<TrackerLock> tracker, bool show_seconds);

  // Waits until no page creation, page write or replay of the tracker is under way, for at most
  // `limit`; true when they all ended.
  static Task<bool> wait_for_writes(std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds limit);

  // ---- the retry queues beyond one session ----

  // From now on keeps the queues, together with every write still under way, in `store`
  // (written by itself shortly after each change), after taking in what it holds from an
  // earlier session. Loaded entries are of ended runs; their writes keep their order.
  static Task<void> keep_queues_in(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<Store> store);

  // Sends the queued creations and updates once more (creations first, each queue oldest
  // first); an item that fails again for a passing reason goes back to its place, any other is
  // dropped with its "[notion]" line. True when nothing went back.
  static Task<bool> replay_queues(AppHandle app, std::shared_ptr<NotionService> notion,
                                  std::shared_ptr<TrackerLock> tracker);

  // Replays the queues whenever anything waits in them: at once when something waits already,
  // then after `first_delay`, doubling up to `longest_delay` while replays leave items behind.
  // Runs as long as the runtime.
  static Task<void> retry_in_background(AppHandle app, std::shared_ptr<NotionService> notion,
                                        std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds first_delay,
                                        std::chrono::milliseconds longest_delay);

  // For an orderly exit: replays what waits, gives every write under way time until `deadline`,
  // then writes the queue file at once, so that whatever did not reach Notion waits there.
  static Task<void> finish_writes(AppHandle app, std::shared_ptr<NotionService> notion,
                                  std::shared_ptr<TrackerLock> tracker, std::chrono::steady_clock::time_point deadline);

  // ---- the record ----

  TimerStatus status = TimerStatus::Idle;
  std::optional<std::chrono::steady_clock::time_point> start_instant;
  double elapsed_seconds = 0.0;
  std::optional<NotionTask> current_task;
  std::optional<std::string> current_description;
  std::optional<std::string> notion_page_id;
  std::optional<std::string> status_prop;
  std::optional<std::string> status_prop_type;
  std::optional<std::string> status_running;
  std::optional<std::string> status_stopped;
  bool show_seconds_in_menu_bar = true;
  std::optional<OneShotSender> stop_signal;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);

  // A page creation that failed (or is under way).
  struct QueuedCreate {
    uint64_t run_id = 0;  // the clock run whose entry it creates
    PendingCreate entry;
    // That run's end (`page_id` empty), once the run has stopped: written right after the page
    // is created, so a replayed entry gets its end as well as its start.
    std::optional<PendingUpdate> end;
    // An earlier attempt may have made the page (sent, no usable answer): it is looked up in the
    // database before it is made again.
    bool maybe_made = false;
  };
  // A page update that failed, waiting for the next start.
  struct QueuedUpdate {
    uint64_t sequence = 0;  // the order of the transition that made it
    PendingUpdate update;
  };
  std::vector<QueuedCreate> pending_creates;  // oldest first
  std::vector<QueuedUpdate> pending_updates;  // oldest first

  // Each clock run has an identity, so that a page id or a late step of one run never lands in
  // another. `run_id` is the current run (0 while Idle); runs are numbered by
  // `display->runs_started`.
  uint64_t run_id = 0;

  // What the tracker's tasks share outside the tracker lock: the count of runs started (the
  // newest run's id) and the lock that keeps the tray and page updates of successive runs in
  // order, so that a late step of an ended run never resets a newer one.
  struct Display {
    std::atomic<uint64_t> runs_started{0};
    AsyncMutex order;
  };
  const std::shared_ptr<Display> display = std::make_shared<Display>();

  // The creations being sent now (a start's own, or a replayed one), by run id. A stop that
  // finds its run's creation here leaves its end with it.
  std::map<uint64_t, QueuedCreate> creations_in_flight;
  // The updates a replay has taken and not yet settled, by sequence.
  std::map<uint64_t, QueuedUpdate> updates_in_replay;
  // The pause of the current run while its page does not exist yet: written once it does.
  std::optional<PendingUpdate> unwritten_pause;
  int replays_under_way = 0;
  // Where the queues last, or none (memory only); the count orders its snapshots.
  std::shared_ptr<Store> queue_store;
  uint64_t queue_snapshots = 0;

  // Page updates are sent one page at a time in the order of the transitions that made them.
  // A page's entry stays for the whole session: its `written_sequence` tells a replay which
  // queued updates a later write has already superseded.
  enum class WriteKind { Pause, Resume, Stop, Replay };
  struct ReplayOutcome {
    enum class Kind { Sent, Superseded, Failed } kind = Kind::Failed;
    NotionFailure failure;  // no status: a sender that ended without an outcome counts as no answer
  };
  struct PageWrite {
    uint64_t sequence = 0;
    WriteKind kind = WriteKind::Stop;
    PendingUpdate update;
    std::shared_ptr<NotionService> notion;
    // When set, a failure is also sent to the pages as "notion-sync-error". Weak: the record
    // belongs to the application, and a write still waiting must not keep it alive.
    std::weak_ptr<App> notify;
    // Replays only: where the outcome goes, then the signal that it is there.
    std::shared_ptr<ReplayOutcome> outcome;
    std::optional<OneShotSender> done;
  };
  struct PageWrites {
    std::deque<PageWrite> waiting;
    std::optional<QueuedUpdate> sending;  // the write on its way now
    bool draining = false;          // a task is sending this page's writes
    uint64_t written_sequence = 0;  // the newest transition whose write reached Notion
  };
  std::map<std::string, PageWrites, std::less<>> page_writes;
  uint64_t next_write_sequence = 1;

  // ---- the tracker's tasks (started detached by the transitions) ----

  // Once a second: brings `elapsed_seconds` up to date, sends "timer-tick" and sets the tray
  // title, until the run's stop; then restores the tray.
  static Task<void> run_tick_loop(AppHandle app, std::shared_ptr<TrackerLock> tracker, uint64_t run_id,
                                  std::shared_ptr<Display> display, std::shared_ptr<std::atomic<bool>> stop_flag,
                                  OneShotReceiver stop_receiver);

  // Clears the tray title once more 100 ms after a run's tick task ended, unless a newer run
  // has started.
  static Task<void> clear_tray_title_later(std::shared_ptr<TrayIcon> tray, std::shared_ptr<Display> display,
                                           uint64_t run_id);

  // Sends the queued creations and updates once more, then creates the run's own page (held in
  // `creations_in_flight`) and keeps its id for that run only, writing a pause made meanwhile
  // (or the run's end when it has already stopped).
  static Task<void> create_page_with_replay(AppHandle app, std::shared_ptr<NotionService> notion,
                                            std::shared_ptr<TrackerLock> tracker, uint64_t run_id);

  // Sends the waiting writes of one page, oldest first, until none is left.
  static Task<void> sync_page_writes(std::shared_ptr<TrackerLock> tracker, std::string page_id);
};

}  // namespace kelvado
