/*
 * Carries out the clock's transitions on one shared record and hands their Notion writes to
 * background tasks. A transition takes the tracker lock, checks the status, changes the record and
 * queues its write, then releases the lock before it touches the tray or starts a page's sender.
 * The run id ties the pieces together: tick task, page creation and tray reset compare or look up
 * by it, so late steps of an ended run leave a newer one alone. An entry whose page does not exist
 * yet has its pause kept in the record and its end kept with its creation.
 */
#include "services/time_tracker.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json_text.h"
#include "common/rfc3339.h"
#include "common/text.h"
#include "config/app_context.h"
#include "services/clock_text.h"
#include "services/notion_writes.h"
#include "services/tray_image.h"

namespace kelvado {
namespace {

using std::chrono::steady_clock;

// The tick task looks the tray up by this same id, so the two constants must stay equal.
constexpr std::string_view kTrayId = "main-tray";
// Longer than the 100 ms after which the ended tick task clears the title once more, so that the
// stop's own tray image and title normally come last.
constexpr auto kStopSettleTime = std::chrono::milliseconds(500);

// The instant from which a clock that has run `elapsed_seconds` counts. The tracker stores only
// finite values smaller than the clock's own run time; anything else counts from now, or from
// the clock's origin, rather than overflowing.
steady_clock::time_point instant_before_now(double elapsed_seconds) {
  const auto now = steady_clock::now();
  // NaN and infinity must be caught here, because converting them to an integer count below would
  // be undefined.
  if (!std::isfinite(elapsed_seconds) || elapsed_seconds <= 0.0) return now;
  const double nanos = std::round(elapsed_seconds * 1'000'000'000.0);
  const auto since_origin = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // Compared as doubles before the cast, so a value too large for the integer type never reaches
  // it.
  if (nanos >= static_cast<double>(since_origin.count())) return steady_clock::time_point{};
  // With 90.5 seconds elapsed this is now minus 90,500,000,000 ns, so the next reading of the
  // clock gives 90.5 seconds and counts on.
  return now - std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

// The status is passed separately so that a stop can report Idle while the record still holds the
// ended entry. The caller holds the tracker lock.
TimerState state_of(const TimeTracker& record, TimerStatus status) {
  return TimerState{status,
                    record.elapsed_seconds,
                    clock_text(record.elapsed_seconds),
                    record.current_task,
                    record.current_description,
                    record.notion_page_id};
}

// Back to the initial clock state; the queues, the page lines and the ends waiting for their
// pages stay.
void reset_clock(TimeTracker& record) {
  record.status = TimerStatus::Idle;
  record.start_instant.reset();
  record.elapsed_seconds = 0.0;
  record.current_task.reset();
  record.current_description.reset();
  record.notion_page_id.reset();
  record.status_prop.reset();
  record.status_prop_type.reset();
  record.status_running.reset();
  record.status_stopped.reset();
  record.show_seconds_in_menu_bar = true;
  record.stop_signal.reset();
  // A new flag, not the old one set back to false: the ended run's tick task still holds the old
  // flag and must go on reading true there.
  record.stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Runs are numbered from 1, so 0 matches no run and a late tick of the ended run finds that the
  // record is no longer its own.
  record.run_id = 0;
  record.unwritten_pause.reset();
}

// Queues the write of a pause or resume for the entry's page, when the page is known. Returns
// the page id when the caller must start the page's sender.
std::optional<std::string> queue_transition_write(TimeTracker& record, TimeTracker::WriteKind kind,
                                                  std::optional<std::string> end_time,
                                                  std::optional<std::string> end_time_prop,
                                                  std::optional<std::string> status_value,
                                                  std::shared_ptr<NotionService> notion, const AppHandle& app) {
  // Without a page there is no line to join; the pause or resume itself looks after
  // `unwritten_pause` in that case.
  if (!record.notion_page_id) return std::nullopt;
  TimeTracker::PageWrite write;
  // Taken under the tracker lock, so the numbers follow the order of the transitions even when the
  // writes go out much later.
  write.sequence = record.next_write_sequence++;
  write.kind = kind;
  write.update = PendingUpdate{*record.notion_page_id, std::move(end_time), std::move(end_time_prop),
                               record.status_prop,     record.status_prop_type, std::move(status_value)};
  write.notion = std::move(notion);
  write.notify = app;
  const bool start_sender = queue_page_write(record, std::move(write));
  save_queues(record);
  // A sender already at work on this page will reach the new write by itself; starting a second
  // one would break the page's order.
  if (!start_sender) return std::nullopt;
  return *record.notion_page_id;
}

}  // namespace

std::shared_ptr<TrackerLock> new_time_tracker() { return std::make_shared<TrackerLock>(); }

Task<Status> TimeTracker::start(std::shared_ptr<TrackerLock> tracker, AppHandle app, StartSettings settings,
                                std::shared_ptr<NotionService> notion) {
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  // The check and the change to Tracking happen under one hold of the lock, so of two starts at
  // the same time only one gets through.
  if (record.status != TimerStatus::Idle) co_return Error("Already tracking");

  std::string title = settings.default_title;
  std::optional<std::string> description;
  if (settings.description) {
    // A description of "  Report " gives the title and description "Report"; one of blanks only
    // leaves the default title and no description.
    std::string trimmed = trim_unicode_whitespace(*settings.description);
    if (!trimmed.empty()) {
      title = trimmed;
      description = std::move(trimmed);
    }
  }

  record.status = TimerStatus::Tracking;
  record.elapsed_seconds = 0.0;
  record.start_instant = steady_clock::now();
  // The entry starts now, whatever the creation request meets on its way.
  std::string start_time = format_rfc3339(utc_now());
  // The settings used here are copied, because the creation entry below still needs them and moves
  // them out.
  record.current_task = settings.task;
  record.current_description = description;
  record.notion_page_id.reset();
  record.show_seconds_in_menu_bar = settings.show_seconds_in_menu_bar;
  record.status_prop = settings.status_prop;
  record.status_prop_type = settings.status_prop_type;
  record.status_running = settings.status_running;
  record.status_stopped = settings.status_stopped;
  // `fetch_add` returns the count before the addition, so the first run gets 1. From this moment
  // the tray steps of an earlier run see a newer one and hold back.
  const uint64_t run_id = record.display->runs_started.fetch_add(1) + 1;
  record.run_id = run_id;

  auto [stop_sender, stop_receiver] = make_oneshot();
  record.stop_signal.emplace(std::move(stop_sender));
  // The task gets this run's own stop flag and receiver. Its first tick is due at once but needs
  // the tracker lock, so it waits until the record is complete.
  app->spawn_on_clock(run_tick_loop(app, tracker, run_id, record.display, record.stop_flag, std::move(stop_receiver)));

  PendingCreate entry;
  entry.title = std::move(title);
  entry.database_id = std::move(settings.database_id);
  entry.description = std::move(description);
  entry.task = std::move(settings.task);
  entry.start_time_prop = std::move(settings.start_time_prop);
  entry.task_prop = std::move(settings.task_prop);
  entry.person_prop = std::move(settings.person_prop);
  entry.person_id = std::move(settings.person_id);
  entry.status_prop = std::move(settings.status_prop);
  entry.status_prop_type = std::move(settings.status_prop_type);
  entry.status_running = std::move(settings.status_running);
  entry.start_time = std::move(start_time);
  // From here on a stop of this run finds the creation and leaves its end with it.
  QueuedCreate creation;
  creation.run_id = run_id;
  creation.entry = std::move(entry);
  // Stored before the lock is released; otherwise a quick stop would find neither a page nor a
  // creation to take its end.
  record.creations_in_flight[run_id] = std::move(creation);
  save_queues(record);
  const auto display = record.display;
  access.unlock();

  {
    auto in_order = co_await display->order.lock();
    if (auto tray = app->shell().tray_get(kTrayId)) (void)tray->set_icon(std::nullopt);
    (void)app->emit_event("timer-state-changed", R"({"state":"tracking"})");
  }

  // Only the run id is passed: the task finds the entry in `creations_in_flight`, where a stop may
  // meanwhile have added an end.
  app->spawn(create_page_with_replay(app, std::move(notion), tracker, run_id));
  co_return Status{};
}

Task<Status> TimeTracker::pause(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop) {
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  if (record.status != TimerStatus::Tracking) co_return Error("Not tracking");
  record.status = TimerStatus::Paused;
  // Read from the clock, not left at the last tick: a pause 12.4 seconds into the run stores 12.4,
  // not 12.0. Ticks leave the value alone while paused.
  if (record.start_instant) record.elapsed_seconds = seconds_since(*record.start_instant);
  // The entry ends at the pause itself, not whenever its write gets its turn.
  std::string end_time = format_rfc3339(utc_now());
  if (!record.notion_page_id) {
    // The page does not exist yet: it gets this pause as soon as it does.
    record.unwritten_pause =
        PendingUpdate{std::string(), end_time, end_time_prop, record.status_prop, record.status_prop_type,
                      record.status_stopped};
  }
  auto page = queue_transition_write(record, WriteKind::Pause, std::move(end_time), std::move(end_time_prop),
                                     record.status_stopped, std::move(notion), app);
  access.unlock();
  // Started only after the unlock, as `queue_page_write` demands; the pause returns without
  // waiting for the write.
  if (page) spawn_detached(co_await asio::this_coro::executor, sync_page_writes(tracker, std::move(*page)));
  co_return Status{};
}

Task<Status> TimeTracker::resume(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                 std::shared_ptr<NotionService> notion, std::optional<std::string> end_time_prop) {
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  if (record.status != TimerStatus::Paused) co_return Error("Not paused");
  // Moves the start forward by the length of the pause: paused at 90 seconds and resumed an hour
  // later, the clock counts from 90 seconds before now.
  record.start_instant = instant_before_now(record.elapsed_seconds);
  record.status = TimerStatus::Tracking;
  // A page made from now on is made as the run now stands: running, with no end.
  record.unwritten_pause.reset();
  // The missing end time is what clears the end that the pause wrote to the page.
  auto page = queue_transition_write(record, WriteKind::Resume, std::nullopt, std::move(end_time_prop),
                                     record.status_running, std::move(notion), app);
  access.unlock();
  if (page) spawn_detached(co_await asio::this_coro::executor, sync_page_writes(tracker, std::move(*page)));
  co_return Status{};
}

Task<Result<TimerState>> TimeTracker::stop(std::shared_ptr<TrackerLock> tracker, AppHandle app,
                                           std::shared_ptr<NotionService> notion,
                                           std::optional<std::string> end_time_prop) {
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  if (record.status == TimerStatus::Idle) co_return Error("Not tracking");

  // A paused run keeps its frozen time; measuring again from `start_instant` would count the pause
  // as work.
  if (record.status == TimerStatus::Tracking && record.start_instant) {
    record.elapsed_seconds = seconds_since(*record.start_instant);
  }
  // Taken before `reset_clock` empties the fields it copies.
  TimerState result = state_of(record, TimerStatus::Idle);
  // The flag is set before the signal: a tick already past its wait still checks the flag before
  // it sets the title, while the signal ends a wait in progress.
  record.stop_flag->store(true);
  if (record.stop_signal) {
    OneShotSender signal = std::move(*record.stop_signal);
    record.stop_signal.reset();
    signal.send();
  }

  PendingUpdate end{record.notion_page_id.value_or(std::string()), format_rfc3339(utc_now()),
                    std::move(end_time_prop), record.status_prop, record.status_prop_type, record.status_stopped};
  std::optional<std::string> page_to_send;
  if (record.notion_page_id) {
    PageWrite write;
    write.sequence = record.next_write_sequence++;
    write.kind = WriteKind::Stop;
    write.update = std::move(end);
    write.notion = std::move(notion);
    write.notify = app;
    write.report_failure = true;
    // The page is now marked as being sent, so its sender must be started further down on every
    // path; if it were not, later writes to this page would wait for a sender that never comes.
    if (queue_page_write(record, std::move(write))) page_to_send = *record.notion_page_id;
  } else {
    // The entry has no page yet: its creation is under way, or it failed and waits in the
    // queue. Either way the end goes with the creation, so the page never stays open.
    auto queued = std::find_if(record.pending_creates.begin(), record.pending_creates.end(),
                               [&](const QueuedCreate& item) { return item.run_id == record.run_id; });
    if (queued != record.pending_creates.end()) {
      queued->end = std::move(end);
    } else if (auto in_flight = record.creations_in_flight.find(record.run_id);
               in_flight != record.creations_in_flight.end()) {
      in_flight->second.end = std::move(end);
    }
  }
  // Copied out first, since the reset sets `run_id` to 0 and the record may not be read after the
  // unlock.
  const uint64_t run_id = record.run_id;
  const auto display = record.display;
  // The tracker is Idle from here on, so a new start can succeed during the wait below.
  reset_clock(record);
  save_queues(record);
  access.unlock();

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
  // Outside the check for a newer run: the ended entry's page needs its end whichever run now owns
  // the tray.
  if (page_to_send) app->spawn(sync_page_writes(tracker, std::move(*page_to_send)));
  co_return result;
}

Task<TimerState> TimeTracker::get_state(std::shared_ptr<TrackerLock> tracker) {
  auto access = co_await tracker->lock();
  co_return state_of(*access, access->status);
}

Task<void> TimeTracker::set_show_seconds(std::shared_ptr<TrackerLock> tracker, bool show_seconds) {
  auto access = co_await tracker->lock();
  // The tick task reads this at its next tick, also while paused, so the title follows within
  // about a second.
  access->show_seconds_in_menu_bar = show_seconds;
}

Task<bool> TimeTracker::wait_for_writes(std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (true) {
    bool busy = false;
    {
      auto access = co_await tracker->lock();
      // Items resting in the retry queues do not count as busy, so true means that nothing is
      // being sent, not that everything reached Notion.
      busy = !access->creations_in_flight.empty() || access->replays_under_way > 0 ||
             std::any_of(access->page_writes.begin(), access->page_writes.end(),
                         [](const auto& page) { return page.second.draining; });
    }
    if (!busy) co_return true;
    // Checked after the look at the record, so even a limit of zero gets one true answer when
    // nothing is under way.
    if (steady_clock::now() >= deadline) co_return false;
    // The lock was released with the block above; holding it while asleep would keep the awaited
    // tasks from finishing.
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvado
