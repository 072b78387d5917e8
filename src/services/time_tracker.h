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

// A moment on the wall clock: what the queue file keeps must hold across a restart.
using WallTime = std::chrono::system_clock::time_point;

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
  // known, writes its end (now) and stopped status in the background (a refusal for good is
  // reported to the pages through `app`).
  static Task<Status> pause(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                            std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop);

  // Lets a paused clock run on from the frozen time ("Not paused" unless Paused) and, when the
  // page is known, clears its end and sets the running status in the background.
  static Task<Status> resume(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                             std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop);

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

  // From now on keeps the queues, together with every write still under way, in the data
  // folder's queue file (pending_writes.json, through `app`'s stores), after taking in what it
  // holds from an earlier session. Loaded entries are of ended runs; their writes keep their
  // order, and a page whose write was still under way at that session's exit gets its last
  // state once more when that write can no longer arrive. The file is written shortly after
  // changes, a few times a second at most; a file that cannot be written (or opened) is reported
  // once to the pages as "notion-sync-error" and tried again as the queues change.
  static Task<void> keep_queues_in(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker);

  // Which queued items a replay sends: refused ones (see QueuedCreate::refused) only at a start
  // of the clock or of the program and after a settings save.
  enum class Refused { Skipped, Retried };

  // Sends the queued creations and updates once more (creations first, each queue oldest
  // first), except those not due yet and, unless `refused` says so, the refused ones. An item
  // that fails again for a passing reason goes back to its place; one that Notion refuses for
  // good stays as refused, with its "[notion]" line and "notion-sync-error". True when nothing
  // that was sent went back.
  static Task<bool> replay_queues(AppHandle app, std::shared_ptr<NotionService> notion,
                                  std::shared_ptr<TrackerLock> tracker, Refused refused = Refused::Skipped);

  // Starts a replay of everything queued, refused items included, and returns at once: after a
  // settings save, which may have cured what Notion refused.
  static void retry_everything(AppHandle app, std::shared_ptr<NotionService> notion,
                               std::shared_ptr<TrackerLock> tracker);

  // Replays the queues whenever anything is due in them: at once (refused items too: this is
  // the program's start), then after `first_delay`, doubling up to `longest_delay` while replays
  // leave items behind, and early when an item falls due. Runs as long as the runtime.
  static Task<void> retry_in_background(AppHandle app, std::shared_ptr<NotionService> notion,
                                        std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds first_delay,
                                        std::chrono::milliseconds longest_delay);

  // For an orderly exit: replays what is due, gives every write under way time until
  // `deadline` less what the queue file's write is likely to take, then writes that file, so
  // that whatever did not reach Notion waits there, a write still under way with the time it
  // was sent.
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
    // An earlier attempt may have made the page (sent, no usable answer or a 5xx one): it is
    // looked up in the database before it is made again.
    bool maybe_made = false;
    // When the newest such attempt was sent. Notion may still carry it out until the client's
    // overall limit after that, so until then a look-up that finds nothing is no reason to make
    // the page again.
    std::optional<WallTime> sent_at;
    // Notion's error when it refused the last attempt with a status that a retry does not cure
    // by itself (a renamed property, lost access): tried again only at a start and after a
    // settings save, never dropped.
    std::optional<std::string> refused;
    // Looked up and not found while that attempt could still arrive: not tried before this
    // (this session only; a new start looks it up at once).
    std::optional<WallTime> not_before;
  };
  // A page update that failed, waiting for the next start.
  struct QueuedUpdate {
    uint64_t sequence = 0;  // the order of the transition that made it
    PendingUpdate update;
    // When its newest attempt that got no usable answer was sent: until the client's overall
    // limit after that, that attempt may still be carried out.
    std::optional<WallTime> sent_at;
    std::optional<std::string> refused;  // as QueuedCreate::refused
    // A repeat of its page's latest state, sent at this time: an earlier write to the page that
    // got no answer may arrive until then, and must not have the last word.
    std::optional<WallTime> not_before;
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

  // Where the queues last: the queue file's store (none while it cannot be opened) and its saves.
  struct QueueFile {
    bool kept = false;  // keep_queues_in was called; before that the queues live in memory only
    // Weak: the record belongs to the application, and the tracker's lock holds the record.
    std::weak_ptr<App> app;
    std::weak_ptr<TrackerLock> tracker;
    std::shared_ptr<Store> store;
    std::chrono::milliseconds request_limit{0};  // NotionService::request_limit, for what is loaded
    bool save_scheduled = false;
    uint64_t snapshots = 0;             // orders the snapshots handed to the store
    bool failure_reported = false;      // the pages heard of the current failure to save
    std::chrono::steady_clock::duration last_write_took{};  // snapshot and file write, the last time
  };
  QueueFile queue_file;

  // Page updates are sent one page at a time in the order of the transitions that made them.
  // A page's entry stays for the whole session: its `written_sequence` tells a replay which
  // queued updates a later write has already superseded.
  enum class WriteKind { Pause, Resume, Stop, Archive, Replay };
  struct ReplayOutcome {
    enum class Kind { Sent, Superseded, Failed } kind = Kind::Failed;
    NotionFailure failure;  // no status: a sender that ended without an outcome counts as no answer
    std::optional<WallTime> sent_at;  // when the failed attempt went out
  };
  struct PageWrite {
    uint64_t sequence = 0;
    WriteKind kind = WriteKind::Stop;
    PendingUpdate update;
    std::shared_ptr<NotionService> notion;
    // Where a refusal for good, and with `report_failure` any failure, is sent to the pages as
    // "notion-sync-error". Weak: the record belongs to the application, and a write still
    // waiting must not keep it alive.
    std::weak_ptr<App> notify;
    bool report_failure = false;
    // Replays only: where the outcome goes, then the signal that it is there.
    std::shared_ptr<ReplayOutcome> outcome;
    std::optional<OneShotSender> done;
  };
  struct PageWrites {
    std::deque<PageWrite> waiting;
    std::optional<QueuedUpdate> sending;  // the write on its way now, `sent_at` when it went out
    bool draining = false;          // a task is sending this page's writes
    uint64_t written_sequence = 0;  // the newest transition whose write reached Notion
    // Until then a write to this page that got no answer may still be carried out: a write that
    // reaches Notion before it is repeated then.
    std::optional<WallTime> unsettled_until;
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
