#include "tracker/time_tracker.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json_text.h"
#include "common/rfc3339.h"
#include "common/timings.h"
#include "common/text.h"
#include "config/app_context.h"
#include "shell/runtime.h"
#include "tracker/clock_text.h"
#include "tracker/writes/notion_writes.h"
#include "tracker/tracker_clock.h"
#include "tracker/tray_image.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_table.h"
#include "shell/app.h"

namespace kelvado {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kTrayId = "main-tray";
using timings::kStopSettleTime;

// The instant from which a clock that has run `elapsed_seconds` counts. The tracker stores only
// finite values smaller than the clock's own run time; anything else counts from now, or from
// the clock's origin, rather than overflowing.
steady_clock::time_point instant_before_now(double elapsed_seconds) {
  const auto now = steady_clock::now();
  if (!std::isfinite(elapsed_seconds) || elapsed_seconds <= 0.0) return now;
  const double nanos = std::round(elapsed_seconds * 1'000'000'000.0);
  const auto since_origin = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (nanos >= static_cast<double>(since_origin.count())) return steady_clock::time_point{};
  return now - std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

TimerState state_of(const TimeTracker::Clock& clock, TimerStatus status) {
  return TimerState{status,
                    clock.elapsed_seconds,
                    clock_text(clock.elapsed_seconds),
                    clock.current_task,
                    clock.current_description,
                    clock.notion_page_id};
}

// Back to the initial clock state; the write table stays as it is.
void reset_clock(TimeTracker::Clock& clock) {
  clock.status = TimerStatus::Idle;
  clock.start_instant.reset();
  clock.elapsed_seconds = 0.0;
  clock.current_task.reset();
  clock.current_description.reset();
  clock.notion_page_id.reset();
  clock.mapping = {};
  clock.start_time.clear();
  clock.paused_at.reset();
  clock.show_seconds_in_menu_bar = true;
  clock.stop_signal.reset();
  clock.stop_flag = std::make_shared<std::atomic<bool>>(false);
  clock.run_id = 0;
}

// The write of the run's end (`end_time`, none to clear it) and status to its page, or to the
// page still to be made (no page id). Where the end-date property is the start-date property,
// the date holds the run's span, and the write carries the run's start with it.
PendingUpdate end_write(const TimeTracker::Clock& clock, std::optional<std::string> end_time,
                        std::optional<std::string> end_time_prop, std::optional<std::string> status_value) {
  PendingUpdate update{clock.notion_page_id.value_or(std::string()),
                       std::move(end_time),
                       std::move(end_time_prop),
                       clock.mapping.status_prop,
                       clock.mapping.status_prop_type,
                       std::move(status_value)};
  if (update.end_time_prop && update.end_time_prop == clock.mapping.start_time_prop) {
    update.range_start = clock.start_time;
  }
  return update;
}

// Adds the write of a pause or resume for the entry's page, when the page is known. Returns the
// page id when the caller must start the page's line.
std::optional<std::string> add_transition_write(const TrackerAccess& tracker, UpdateCause cause,
                                                std::optional<std::string> end_time,
                                                std::optional<std::string> end_time_prop,
                                                std::optional<std::string> status_value) {
  const TimeTracker::Clock& clock = tracker.clock();
  if (!clock.notion_page_id) return std::nullopt;
  PendingUpdate update = end_write(clock, std::move(end_time), std::move(end_time_prop), std::move(status_value));
  if (!add_transition_update(tracker.writes(), clock.run_id, cause, std::move(update), false)) return std::nullopt;
  return *clock.notion_page_id;
}

// The end of a pause or a resume, once its writes are in the table: the tracker is let go, what
// the command changed reaches the disk before it answers, and the line of the entry's page (when
// the transition has a page to go to) starts on its own.
Task<Status> finish_transition(std::shared_ptr<TrackerLock> tracker, TrackerAccess access,
                               std::shared_ptr<NotionService> notion, std::optional<std::string> page) {
  const auto log = access.writes().log();
  const std::uint64_t change = access.writes().change_count();
  access.unlock();
  co_await make_durable(tracker, log, change);
  if (page) spawn_detached(co_await asio::this_coro::executor, send_page_line(tracker, std::move(notion), std::move(*page)));
  co_return Status{};
}

}  // namespace

std::shared_ptr<TrackerLock> new_time_tracker() { return std::make_shared<TrackerLock>(); }

TimeTracker::TimeTracker() : clock_(std::make_unique<Clock>()), writes_(std::make_unique<WriteTable>()) {}
TimeTracker::~TimeTracker() = default;

KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN
Task<TrackerAccess> TrackerLock::lock() {
  return tracker_.lock_as<TrackerAccess>(
      [](AsyncLocked<TimeTracker>::Access locked) { return TrackerAccess(std::move(locked)); });
}

Task<Status> TimeTracker::start(std::shared_ptr<TrackerLock> tracker, AppHandle app, StartSettings settings,
                                std::shared_ptr<NotionService> notion) {
  auto access = co_await tracker->lock();
  Clock& clock = access.clock();
  if (clock.status != TimerStatus::Idle) co_return Error("Already tracking");

  std::string title = settings.default_title;
  std::optional<std::string> description;
  if (settings.description) {
    std::string trimmed = trim_unicode_whitespace(*settings.description);
    if (!trimmed.empty()) {
      title = trimmed;
      description = std::move(trimmed);
    }
  }

  clock.status = TimerStatus::Tracking;
  clock.elapsed_seconds = 0.0;
  clock.start_instant = steady_clock::now();
  // The entry starts now, whatever the creation request meets on its way.
  std::string start_time = format_rfc3339(clock.wall_now());
  clock.start_time = start_time;
  clock.paused_at.reset();
  clock.current_task = settings.task;
  clock.current_description = description;
  clock.notion_page_id.reset();
  clock.show_seconds_in_menu_bar = settings.show_seconds_in_menu_bar;
  clock.mapping = settings.mapping;
  const uint64_t run_id = clock.display->runs_started.fetch_add(1) + 1;
  clock.run_id = run_id;

  auto [stop_sender, stop_receiver] = make_oneshot();
  clock.stop_signal.emplace(std::move(stop_sender));
  app->spawn_on_clock(run_tick_loop(app, tracker, run_id, clock.display, clock.stop_flag, std::move(stop_receiver)));

  PendingCreate entry;
  entry.title = std::move(title);
  entry.description = std::move(description);
  entry.task = std::move(settings.task);
  entry.mapping = creation_mapping(std::move(settings.mapping));
  entry.start_time = std::move(start_time);
  // From here on a stop of this run finds the creation and leaves its end with it.
  WriteTable& table = access.writes();
  table.attach(app, tracker);
  Write& creation = table.add_creation(run_id, std::move(entry));
  WriteState first;
  first.fresh = true;
  table.move(creation, std::move(first));
  creation.creation().report_end_failure = true;
  table.changed(creation.id);
  const auto log = table.log();
  const std::uint64_t change = table.change_count();
  const auto display = clock.display;
  {
    // Taken while the tracker is still held: the run's tick loop, started above, waits for the
    // tracker and then for this order, so the tray's image is cleared and the pages hear of the
    // run before its first title, however long the log's sync takes.
    auto in_order = co_await display->order.lock();
    access.unlock();
    // What the command changed is on disk before it answers (the clock is the user's: it
    // answers also when the disk refuses, and the pages hear that then).
    co_await make_durable(tracker, log, change);
    if (auto tray = app->shell().tray_get(kTrayId)) (void)tray->set_icon(std::nullopt);
    (void)app->emit_event("timer-state-changed", R"({"state":"tracking"})");
  }

  app->spawn(create_page_with_replay(app, std::move(notion), tracker, run_id));
  co_return Status{};
}
KELVADO_TASK_FRAME_PAIR_MATCHES_END

Task<Status> TimeTracker::pause(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop) {
  auto access = co_await tracker->lock();
  Clock& clock = access.clock();
  if (clock.status != TimerStatus::Tracking) co_return Error("Not tracking");
  access.writes().attach(app, tracker);
  clock.status = TimerStatus::Paused;
  if (clock.start_instant) clock.elapsed_seconds = seconds_since(*clock.start_instant);
  // The entry ends at the pause itself, not whenever its write gets its turn.
  std::string end_time = format_rfc3339(clock.wall_now());
  clock.paused_at = end_time;
  WriteTable& table = access.writes();
  if (!clock.notion_page_id) {
    // The page does not exist yet: it gets this pause as soon as it does.
    if (Write* creation = table.creation_of_run(clock.run_id)) {
      creation->creation().pause = end_write(clock, end_time, end_time_prop, clock.mapping.status_stopped);
      table.changed(creation->id);
    }
  }
  auto page = add_transition_write(access, UpdateCause::Pause, std::move(end_time), std::move(end_time_prop),
                                   clock.mapping.status_stopped);
  co_return co_await finish_transition(std::move(tracker), std::move(access), std::move(notion), std::move(page));
}

Task<Status> TimeTracker::resume(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                 std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop) {
  auto access = co_await tracker->lock();
  Clock& clock = access.clock();
  if (clock.status != TimerStatus::Paused) co_return Error("Not paused");
  access.writes().attach(app, tracker);
  clock.start_instant = instant_before_now(clock.elapsed_seconds);
  clock.status = TimerStatus::Tracking;
  clock.paused_at.reset();
  // A page made from now on is made as the run now stands: running, with no end.
  WriteTable& table = access.writes();
  if (Write* creation = table.creation_of_run(clock.run_id); creation && creation->creation().pause) {
    creation->creation().pause.reset();
    table.changed(creation->id);
  }
  auto page = add_transition_write(access, UpdateCause::Resume, std::nullopt, std::move(end_time_prop),
                                   clock.mapping.status_running);
  co_return co_await finish_transition(std::move(tracker), std::move(access), std::move(notion), std::move(page));
}

KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN
Task<Result<TimerState>> TimeTracker::stop(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                           std::shared_ptr<NotionService> notion,
                                           std::optional<std::string> end_time_prop) {
  auto access = co_await tracker->lock();
  Clock& clock = access.clock();
  if (clock.status == TimerStatus::Idle) co_return Error("Not tracking");
  WriteTable& table = access.writes();
  table.attach(app, tracker);

  if (clock.status == TimerStatus::Tracking && clock.start_instant) {
    clock.elapsed_seconds = seconds_since(*clock.start_instant);
  }
  TimerState result = state_of(clock, TimerStatus::Idle);
  clock.stop_flag->store(true);
  if (clock.stop_signal) {
    OneShotSender signal = std::move(*clock.stop_signal);
    clock.stop_signal.reset();
    signal.send();
  }

  // A paused entry ended at its pause: that end is in Notion already, and stays.
  std::string end_time = clock.status == TimerStatus::Paused && clock.paused_at ? *clock.paused_at
                                                                                 : format_rfc3339(clock.wall_now());
  PendingUpdate end = end_write(clock, std::move(end_time), std::move(end_time_prop), clock.mapping.status_stopped);
  std::optional<std::string> page_to_send;
  if (clock.notion_page_id) {
    if (add_transition_update(table, clock.run_id, UpdateCause::Stop, std::move(end), true)) {
      page_to_send = *clock.notion_page_id;
    }
  } else if (Write* creation = table.creation_of_run(clock.run_id)) {
    // The entry has no page yet: its creation is under way, or it failed and waits in the
    // table. Either way the end goes with the creation, so the page never stays open.
    creation->creation().end = std::move(end);
    creation->creation().pause.reset();
    table.changed(creation->id);
  }
  const uint64_t run_id = clock.run_id;
  const auto display = clock.display;
  const auto log = table.log();
  const std::uint64_t change = table.change_count();
  reset_clock(clock);
  access.unlock();
  co_await make_durable(tracker, log, change);

  co_await yield_now();
  co_await sleep_for(kStopSettleTime);

  {
    auto in_order = co_await display->order.lock();
    // A newer run started during the wait owns the tray and the pages now.
    if (display->runs_started.load() == run_id) {
      if (auto tray = app->shell().tray_get(kTrayId)) {
        (void)tray->set_title(std::string());
        (void)tray->set_icon(stop_tray_image(tray_icon_png()));
      }
      (void)app->emit_event("timer-state-changed", R"({"state":"idle"})");
      (void)app->emit_event(kTimerTickEvent, serialize_timer_tick(TimerTick{0.0, clock_text(0.0), false, false}));
    }
  }
  if (page_to_send) app->spawn(send_page_line(tracker, std::move(notion), std::move(*page_to_send)));
  co_return result;
}
KELVADO_TASK_FRAME_PAIR_MATCHES_END

Task<TimerState> TimeTracker::get_state(std::shared_ptr<TrackerLock> tracker) {
  auto access = co_await tracker->lock();
  co_return state_of(access.clock(), access.clock().status);
}

Task<void> TimeTracker::set_show_seconds(std::shared_ptr<TrackerLock> tracker, bool show_seconds) {
  auto access = co_await tracker->lock();
  access.clock().show_seconds_in_menu_bar = show_seconds;
}

}  // namespace kelvado
