// The tracker's background Notion writes: the page creation of each start, the one replay of the
// table (at each start, in the background, after a settings save and at the exit), and the line
// of updates of each page.
//
// A write that got no usable answer may still be carried out by Notion until the client's
// overall limit after its sending: a creation is then not made again before that limit has
// passed (its page may still appear), and a page whose earlier write may still arrive is given
// its latest state once more when that write no longer can. A found page is a run's own only
// when it passes every rule of NotionService::find_entry and no other run holds it.
#include "services/notion_writes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "common/output.h"
#include "common/rfc3339.h"
#include "services/notion_service.h"
#include "services/tracker_clock.h"
#include "services/write_log.h"
#include "services/write_notices.h"

namespace kelvado {
namespace {

using Refused = TimeTracker::Refused;
using std::chrono::steady_clock;

using timings::kCreationLease;
using timings::kLeaseMargin;

void report_sync_error(const std::shared_ptr<App>& app, const std::string& error) {
  if (app) tell_pages_of_sync_error(*app, error);
}

// The line of a failed first attempt, by the transition that made the write.
std::string failure_line(UpdateCause cause, const std::string& error) {
  switch (cause) {
    case UpdateCause::Pause:
      return "[notion] ERROR pausing (queued for retry): " + error;
    case UpdateCause::Resume:
      return "[notion] ERROR resuming (queued for retry): " + error;
    case UpdateCause::Archive:
      return "[notion] ERROR moving a second page of one entry to the trash (queued for retry): " + error;
    case UpdateCause::Stop:
    case UpdateCause::Repeat:
    case UpdateCause::Loaded:
      break;
  }
  return "[notion] ERROR stopping (queued for retry): " + error;
}

// Whether `write` is on its way or still to have its first attempt (caller holds the tracker
// lock): no replay sends it.
bool under_way(const Write& write) { return write.fresh || write.in_line || write.state == WriteState::InFlight; }

// Whether a replay sends `write` now (caller holds the tracker lock): not one under way, not one
// waiting for a time still ahead, and a refused one only when a retry of refused writes was
// asked for since its last attempt.
bool due_in_replay(const Write& write, WallTime now, std::uint64_t refused_round) {
  if (under_way(write)) return false;
  if (write.refused) return write.refused_round < refused_round;
  return !(write.state == WriteState::Waiting && write.not_before && now < *write.not_before);
}

// Marks `write` as being sent now (caller holds the tracker lock). A refusal that it meets holds
// until a retry of refused writes is asked for after this sending: the one that asked before
// is answered by it.
void take_for_sending(WriteTable& table, Write& write) {
  write.state = WriteState::InFlight;
  write.refused_round = table.replay.refused_round;
}

// ---- creations ----

// The window in which a page of `write`'s earlier attempts may have been created: from the
// minute of its first sending that may have made it (the start, or the newest such sending, for
// files that lack it) to the end of its newest one's limit. None when no attempt may have made
// a page.
struct CreatedWindow {
  WallTime from, until;
};
std::optional<CreatedWindow> created_window(const Write& write, std::chrono::milliseconds limit) {
  if (!write.creation->maybe_made || !write.sent_at) return std::nullopt;
  std::optional<WallTime> first = write.creation->first_sent_at;
  if (!first) {
    auto start = parse_rfc3339(write.creation->entry.start_time);
    if (start && *start <= *write.sent_at && is_sane_stored_time(*start, utc_now())) first = start;
  }
  return CreatedWindow{minute_of(first.value_or(*write.sent_at)), later_by(*write.sent_at, limit)};
}

// What one attempt at a creation came to.
struct CreationOutcome {
  std::vector<std::string> pages;  // made now, or found and held by no other run, oldest first
  bool found = false;              // by a look-up
  // Found by their start to the millisecond: copies beyond the oldest are the run's own too.
  bool copies_are_own = false;
  std::optional<NotionFailure> failure;  // neither made nor found
  // Looked up and not found while an earlier attempt may still arrive: tried again then.
  std::optional<WallTime> look_again_at;
  std::optional<WallTime> sent_at;  // when the failed attempt that may have made it went out
};

// Lets the file say that `write` may be sent from now for a while (caller holds the lock).
void lease(Write& write, WallTime now) {
  if (!write.creation->lease_from) write.creation->lease_from = now;
  write.creation->lease_until = later_by(now, kCreationLease);
}

// One attempt at creation `id`, which the caller set InFlight while holding the creation turn:
// looked up first when an earlier attempt may have made it, and not made again while that
// attempt may still arrive. Before it goes out, the file says that it may (with the creations
// in `lease_also` that are due, which the same replay sends next).
// The title property of each database, read once per replay: by database id.
using TitleNames = std::map<std::string, std::string, std::less<>>;

KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN
Task<CreationOutcome> attempt_creation(std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                                       WriteId id, std::span<const WriteId> lease_also, TitleNames* titles) {
  CreationOutcome outcome;
  PendingCreate entry;
  std::optional<CreatedWindow> window;
  {
    auto access = co_await tracker->lock();
    Write* write = access->writes->find(id);
    if (!write) co_return outcome;
    entry = write->creation->entry;
    window = created_window(*write, notion->request_limit());
  }
  if (window) {
    auto found = co_await notion->find_entry(entry, window->from, window->until);
    if (!found) {
      outcome.failure = std::move(found.error());
      co_return outcome;
    }
    {
      // A page that another run holds is that run's, whatever else it matches.
      auto access = co_await tracker->lock();
      for (std::string& page : *found) {
        if (!access->writes->holds_page(page)) outcome.pages.push_back(std::move(page));
      }
    }
    if (!outcome.pages.empty()) {
      outcome.found = true;
      auto start = parse_rfc3339(entry.start_time);
      outcome.copies_are_own = entry.start_time_prop && start && is_sane_stored_time(*start, utc_now());
      co_return outcome;
    }
    if (utc_now() < window->until) {
      outcome.look_again_at = window->until;
      co_return outcome;
    }
  }
  std::optional<std::string> title_name;
  if (titles) {
    auto known = titles->find(entry.database_id);
    if (known == titles->end()) {
      auto read = co_await notion->title_property_for_creation(entry.database_id);
      if (!read) {
        outcome.failure = std::move(read.error());
        co_return outcome;
      }
      known = titles->emplace(entry.database_id, std::move(*read)).first;
    }
    title_name = known->second;
  }
  auto body = co_await notion->creation_body(entry, std::move(title_name));
  if (!body) {
    outcome.failure = std::move(body.error());
    co_return outcome;
  }
  // The file says that this page may be made, and when, before the request can make it: the
  // program may end while it is under way, and the next start must look the page up first.
  while (true) {
    std::uint64_t change = 0;
    std::shared_ptr<WriteLog> log;
    {
      auto access = co_await tracker->lock();
      WriteTable& table = *access->writes;
      Write* write = table.find(id);
      if (!write) co_return outcome;
      const WallTime now = utc_now();
      if (write->creation->lease_until && later_by(now, kLeaseMargin) < *write->creation->lease_until) break;
      lease(*write, now);
      table.changed(id);
      for (WriteId other_id : lease_also) {
        Write* other = table.find(other_id);
        if (other && due_in_replay(*other, now, table.replay.refused_round)) {
          lease(*other, now);
          table.changed(other_id);
        }
      }
      change = table.change_count();
      log = table.log();
    }
    // The log's records of the leases, synced; without a log, a write of the whole file.
    if (!log || !log->sync()) co_await queue_file_covers(tracker, change);
  }
  const WallTime sent_at = utc_now();
  auto made = co_await notion->send_creation(*body);
  if (made) {
    outcome.pages.push_back(std::move(*made));
    co_return outcome;
  }
  if (made.error().maybe_done) outcome.sent_at = sent_at;
  outcome.failure = std::move(made.error());
  co_return outcome;
}
KELVADO_TASK_FRAME_PAIR_MATCHES_END

// What settling a creation leaves to do once the lock is released.
struct CreationSettled {
  std::optional<std::string> page;  // its page, when it has one now
  std::vector<std::string> lines_to_send;
};

// Adds an update of a creation's follow-up and notes its page's line if it must be started.
void follow_up(WriteTable& table, CreationSettled& settled, std::optional<std::uint64_t> run, UpdateCause cause,
               PendingUpdate update, bool report_failure) {
  const std::string page = update.page_id;
  if (add_transition_update(table, run, cause, std::move(update), report_failure)) settled.lines_to_send.push_back(page);
}

// Creation `id` came to `outcome` (caller holds the tracker lock and the creation turn). With a
// page, the row goes: its run keeps the page when it still goes on (and a pause made before the
// page existed is written), or the run's end is written; copies that are the run's own too go to
// Notion's trash. Without one, the row stays in the state of its last answer.
CreationSettled settle_creation(TimeTracker& tracker, WriteId id, const CreationOutcome& outcome) {
  CreationSettled settled;
  WriteTable& table = *tracker.writes;
  Write* write = table.find(id);
  if (!write) return settled;
  write->creation->lease_from.reset();
  write->creation->lease_until.reset();
  write->attempt_sent_at.reset();
  if (!outcome.pages.empty()) {
    const std::string page_id = outcome.pages.front();
    settled.page = page_id;
    table.hold_page(page_id);
    if (outcome.found && outcome.copies_are_own) {
      for (std::size_t i = 1; i < outcome.pages.size(); ++i) {
        PendingUpdate archive;
        archive.page_id = outcome.pages[i];
        archive.archive = true;
        print_line("[notion] Found a second page of one entry; moving it to the trash: " + outcome.pages[i]);
        follow_up(table, settled, write->run, UpdateCause::Archive, std::move(archive), false);
      }
    }
    TimeTracker::Clock& clock = *tracker.clock;
    if (write->run && clock.run_id == *write->run && clock.status != TimerStatus::Idle) {
      clock.notion_page_id = page_id;
      auto pause = std::exchange(write->creation->pause, std::nullopt);
      if (pause && clock.status == TimerStatus::Paused) {
        pause->page_id = page_id;
        follow_up(table, settled, write->run, UpdateCause::Pause, std::move(*pause), false);
      }
    } else if (write->creation->end) {
      PendingUpdate end = *write->creation->end;
      end.page_id = page_id;
      follow_up(table, settled, write->run, UpdateCause::Stop, std::move(end), write->creation->report_end_failure);
    }
    table.erase(id);
    table.changed();
    return settled;
  }
  write->fresh = false;
  write->not_before.reset();
  if (outcome.look_again_at) {
    write->state = WriteState::Waiting;
    write->not_before = outcome.look_again_at;
    table.set_refused(*write, std::nullopt);
  } else if (outcome.failure) {
    if (outcome.sent_at) {
      write->creation->maybe_made = true;
      write->sent_at = outcome.sent_at;
      if (!write->creation->first_sent_at) write->creation->first_sent_at = outcome.sent_at;
    }
    if (is_retryable_notion_failure(*outcome.failure)) {
      table.set_refused(*write, std::nullopt);
      write->state = write->creation->maybe_made ? WriteState::MayHaveBeenMade : WriteState::Queued;
    } else {
      table.set_refused(*write, outcome.failure->text);
    }
  } else {
    write->state = write->creation->maybe_made ? WriteState::MayHaveBeenMade : WriteState::Queued;
  }
  table.changed(id);
  return settled;
}

// Starts the senders of the lines that settling left to start.
void start_lines(const AppHandle& app, const std::shared_ptr<TrackerLock>& tracker,
                 const std::shared_ptr<NotionService>& notion, std::vector<std::string>& lines) {
  for (std::string& page : lines) app->spawn(send_page_line(tracker, notion, std::move(page)));
}

// ---- the replay ----

// One pass over the table: the creations, then the updates, oldest first. False when something
// that it sent failed again for a passing reason.
Task<bool> replay_pass(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker) {
  bool clean = true;
  std::vector<WriteId> creations, updates;
  std::shared_ptr<AsyncMutex> creation_turn;
  TitleNames titles;
  {
    auto access = co_await tracker->lock();
    creations = access->writes->ids(WriteKind::Creation);
    updates = access->writes->ids(WriteKind::Update);
    creation_turn = access->writes->creation_turn;
  }
  for (std::size_t i = 0; i < creations.size(); ++i) {
    const WriteId id = creations[i];
    auto turn = co_await creation_turn->lock();
    {
      auto access = co_await tracker->lock();
      WriteTable& table = *access->writes;
      Write* write = table.find(id);
      if (!write || !due_in_replay(*write, utc_now(), table.replay.refused_round)) continue;
      take_for_sending(table, *write);
    }
    const CreationOutcome outcome =
        co_await attempt_creation(notion, tracker, id, std::span<const WriteId>(creations).subspan(i + 1), &titles);
    CreationSettled settled;
    std::optional<std::string> refused;
    {
      auto access = co_await tracker->lock();
      settled = settle_creation(*access, id, outcome);
      if (const Write* write = access->writes->find(id)) refused = write->refused;
    }
    turn.unlock();
    if (!settled.page && outcome.failure) {
      if (refused) {
        print_line("[notion] ERROR retrying page creation (refused; kept for the next start): " + *refused);
        report_sync_error(app, *refused);
      } else {
        print_line("[notion] ERROR retrying page creation (queued again): " + outcome.failure->text);
        clean = false;
      }
    }
    start_lines(app, tracker, notion, settled.lines_to_send);
  }

  for (const WriteId id : updates) {
    auto [done_sender, done_receiver] = make_oneshot();
    auto outcome = std::make_shared<UpdateOutcome>();
    std::string page_id;
    bool repeat = false;
    bool start_line = false;
    {
      auto access = co_await tracker->lock();
      WriteTable& table = *access->writes;
      Write* write = table.find(id);
      if (!write || !due_in_replay(*write, utc_now(), table.replay.refused_round)) continue;
      page_id = write->update.page_id;
      repeat = write->cause == UpdateCause::Repeat;
      table.update_waiters.insert_or_assign(id, WriteTable::UpdateWaiter{std::move(done_sender), outcome});
      start_line = table.hand_to_line(*write);
    }
    if (start_line) app->spawn(send_page_line(tracker, notion, page_id));
    // The page's line sends it after the writes ahead of it; a sender that ended without an
    // outcome leaves it Failed with no status, which counts as a passing failure.
    (void)co_await done_receiver.wait();
    if (outcome->kind == UpdateOutcome::Kind::Failed) {
      if (is_retryable_notion_failure(outcome->failure)) {
        print_line("[notion] ERROR retrying update of page " + page_id + " (queued again): " + outcome->failure.text);
        clean = false;
      } else {
        print_line("[notion] ERROR retrying update of page " + page_id +
                   " (refused; kept for the next start): " + outcome->failure.text);
        report_sync_error(app, outcome->failure.text);
      }
    } else if (outcome->kind == UpdateOutcome::Kind::Superseded && !repeat) {
      print_line("[notion] Dropped queued update of page " + page_id + " (a later write already updated it)");
    }
  }
  co_return clean;
}

// The one replay task: passes while more are asked for, each serving every ask made before it
// began.
Task<void> run_replays(AppHandle app, std::shared_ptr<TrackerLock> tracker) {
  while (true) {
    std::shared_ptr<NotionService> notion;
    std::uint64_t covers = 0;
    {
      auto access = co_await tracker->lock();
      auto& replay = access->writes->replay;
      if (replay.done >= replay.wanted) {
        replay.running = false;
        co_return;
      }
      covers = replay.wanted;
      notion = replay.notion;
      replay.running_covers = covers;
      const auto& rows = access->writes->rows();
      replay.running_newest = rows.empty() ? 0 : rows.rbegin()->first;
    }
    const bool clean = co_await replay_pass(app, notion, tracker);
    auto access = co_await tracker->lock();
    auto& replay = access->writes->replay;
    replay.done = covers;
    auto served = std::partition(replay.waiters.begin(), replay.waiters.end(),
                                 [&](const WriteTable::Replay::Waiter& waiter) { return waiter.ticket > covers; });
    for (auto it = served; it != replay.waiters.end(); ++it) {
      *it->clean = clean;
      it->done.send();
    }
    replay.waiters.erase(served, replay.waiters.end());
  }
}

// Asks for a replay (caller holds the tracker lock) and starts the replay task unless it runs;
// the ticket that a wait for it needs.
std::uint64_t ask_for_replay(WriteTable& table, const AppHandle& app, const std::shared_ptr<TrackerLock>& tracker,
                             const std::shared_ptr<NotionService>& notion, Refused refused) {
  auto& replay = table.replay;
  // Each ask that retries refused writes has each of them sent once more after it.
  if (refused == Refused::Retried) ++replay.refused_round;
  replay.notion = notion;
  const std::uint64_t ticket = ++replay.wanted;
  if (!replay.running) {
    replay.running = true;
    app->spawn(run_replays(app, tracker));
  }
  return ticket;
}

// Whether anything in the table is to be sent now by the background loop, and the soonest time
// at which something held back falls due (caller holds the tracker lock).
struct Due {
  bool now = false;
  bool refused = false;  // something waits that only a start or a settings save retries
  std::optional<WallTime> next;
};
Due due_writes(const WriteTable& table, WallTime now) {
  Due due;
  for (const auto& [id, write] : table.rows()) {
    if (under_way(write)) continue;
    if (write.refused) {
      due.refused = true;
    } else if (write.state == WriteState::Waiting && write.not_before && now < *write.not_before) {
      if (!due.next || *write.not_before < *due.next) due.next = write.not_before;
    } else {
      due.now = true;
    }
  }
  return due;
}

bool table_busy(const WriteTable& table) {
  if (table.replay.running || table.replay.done < table.replay.wanted) return true;
  return std::ranges::any_of(table.rows(), [](const auto& row) { return under_way(row.second); });
}

WriteRow row_of(const Write& write) {
  WriteRow row;
  row.id = write.id;
  row.kind = write.kind;
  row.state = write.state;
  row.run = write.run;
  if (write.creation) {
    row.entry = write.creation->entry;
    row.end = write.creation->end;
    row.maybe_made = write.creation->maybe_made;
  }
  row.update = write.update;
  row.sent_at = write.sent_at;
  row.not_before = write.not_before;
  row.refused = write.refused;
  return row;
}

}  // namespace

bool is_retryable_notion_failure(const NotionFailure& failure) {
  if (!failure.status) return true;
  const int status = *failure.status;
  return status == 401 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

bool add_transition_update(WriteTable& table, std::optional<std::uint64_t> run, UpdateCause cause,
                           PendingUpdate update, bool report_failure) {
  Write& write = table.add_update(run, cause, std::move(update));
  write.fresh = true;
  write.report_failure = report_failure;
  const bool start = table.hand_to_line(write);
  table.changed(write.id);
  return start;
}

Task<void> send_page_line(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<NotionService> notion,
                          std::string page_id) {
  while (true) {
    WriteId id = 0;
    PendingUpdate update;
    UpdateCause cause = UpdateCause::Loaded;
    std::optional<std::uint64_t> run;
    bool fresh = false;
    bool report_failure = false;
    std::uint64_t order = 0;
    WallTime sent_at;
    std::shared_ptr<App> app;
    {
      auto access = co_await tracker->lock();
      WriteTable& table = *access->writes;
      PageLine& line = table.line(page_id);
      if (line.line.empty()) {
        line.draining = false;
        co_return;
      }
      id = line.line.front();
      line.line.pop_front();
      Write* write = table.find(id);
      if (!write) continue;
      write->in_line = false;
      if (!write->fresh && table.superseded(*write)) {
        // A later write to the page reached Notion: this one would undo it.
        table.erase(id);
        table.changed();
        if (auto waiter = table.update_waiters.extract(id); !waiter.empty()) {
          waiter.mapped().outcome->kind = UpdateOutcome::Kind::Superseded;
          waiter.mapped().done.send();
        }
        continue;
      }
      sent_at = utc_now();
      take_for_sending(table, *write);
      write->attempt_sent_at = sent_at;  // in the file while under way: it may arrive after an exit
      update = write->update;
      cause = write->cause;
      run = write->run;
      fresh = write->fresh;
      report_failure = write->report_failure;
      order = write->order;
      app = table.app();
      table.changed(id);
    }

    auto sent = co_await notion->update_page(update);
    const bool failed = !sent;
    const bool refused = failed && !is_retryable_notion_failure(sent.error());
    const bool may_arrive = failed && sent.error().maybe_done;
    if (failed && fresh) {
      print_line(failure_line(cause, sent.error().text));
      if (report_failure || refused) report_sync_error(app, sent.error().text);
    }

    auto access = co_await tracker->lock();
    WriteTable& table = *access->writes;
    PageLine& line = table.line(page_id);
    if (may_arrive) {
      const WallTime until = later_by(sent_at, notion->request_limit());
      line.unsettled_until = std::max(line.unsettled_until.value_or(until), until);
    }
    std::optional<WriteId> touched = id;
    if (sent) {
      table.written(page_id, order);
      table.erase(id);
      touched.reset();
      // An earlier write that got no answer may still land and undo this one: the page gets this
      // state once more when that write no longer can (unless a newer one follows).
      const bool newest = std::none_of(line.line.begin(), line.line.end(), [&](WriteId later) {
        const Write* next = table.find(later);
        return next && next->order > order;
      });
      if (newest && line.unsettled_until && utc_now() < *line.unsettled_until) {
        Write& repeat = table.add_update(run, UpdateCause::Repeat, update, order);
        repeat.state = WriteState::Waiting;
        repeat.not_before = line.unsettled_until;
        touched = repeat.id;
      }
    } else if (Write* write = table.find(id)) {
      write->fresh = false;
      write->attempt_sent_at.reset();
      write->not_before.reset();
      if (may_arrive) write->sent_at = sent_at;
      if (refused) {
        table.set_refused(*write, sent.error().text);
      } else {
        table.set_refused(*write, std::nullopt);
        write->state = may_arrive ? WriteState::MayHaveBeenMade : WriteState::Queued;
      }
    }
    if (touched) {
      table.changed(*touched);
    } else {
      table.changed();
    }
    if (auto waiter = table.update_waiters.extract(id); !waiter.empty()) {
      if (sent) {
        waiter.mapped().outcome->kind = UpdateOutcome::Kind::Sent;
      } else {
        waiter.mapped().outcome->kind = UpdateOutcome::Kind::Failed;
        waiter.mapped().outcome->failure = sent.error();
      }
      waiter.mapped().done.send();
    }
  }
}

namespace {

// Waits until the writes queued before clock run `run_id`'s creation have been sent once more
// (refused ones too): by the pass under way when it sends every one of them, else by a pass
// asked for now.
Task<void> replay_writes_before(AppHandle app, std::shared_ptr<NotionService> notion,
                                std::shared_ptr<TrackerLock> tracker, std::uint64_t run_id) {
  auto [done, receiver] = make_oneshot();
  auto clean = std::make_shared<bool>(true);
  {
    auto access = co_await tracker->lock();
    WriteTable& table = *access->writes;
    table.attach(app, tracker);
    auto& replay = table.replay;
    const Write* own = table.creation_of_run(run_id);
    const WriteId own_id = own ? own->id : std::numeric_limits<WriteId>::max();
    const auto& rows = table.rows();
    const auto after_pass = rows.upper_bound(replay.running_newest);
    const bool pass_under_way = replay.running && replay.running_covers > replay.done;
    const bool pass_covers = pass_under_way && (after_pass == rows.end() || after_pass->first >= own_id);
    std::uint64_t ticket = 0;
    if (pass_covers) {
      ticket = replay.running_covers;
      // Refused writes that the pass has gone by get their retry in the next pass; the
      // creation does not wait for it.
      const bool refused_waiting = std::ranges::any_of(rows, [](const auto& row) { return row.second.refused.has_value(); });
      if (refused_waiting) (void)ask_for_replay(table, app, tracker, notion, Refused::Retried);
    } else {
      ticket = ask_for_replay(table, app, tracker, notion, Refused::Retried);
    }
    replay.waiters.push_back({ticket, std::move(done), clean});
  }
  (void)co_await receiver.wait();
}

}  // namespace

Task<void> create_page_with_replay(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker, std::uint64_t run_id) {
  co_await replay_writes_before(app, notion, tracker, run_id);

  std::shared_ptr<AsyncMutex> creation_turn;
  {
    auto access = co_await tracker->lock();
    creation_turn = access->writes->creation_turn;
  }
  auto turn = co_await creation_turn->lock();
  WriteId id = 0;
  {
    auto access = co_await tracker->lock();
    Write* write = access->writes->creation_of_run(run_id);
    if (!write || !write->fresh) co_return;
    take_for_sending(*access->writes, *write);
    id = write->id;
  }
  const CreationOutcome outcome = co_await attempt_creation(notion, tracker, id, {}, nullptr);
  CreationSettled settled;
  {
    auto access = co_await tracker->lock();
    settled = settle_creation(*access, id, outcome);
  }
  turn.unlock();
  if (settled.page) {
    print_line("[notion] Created page: " + *settled.page);
  } else {
    // A start's own creation is never looked up, so without a page it failed.
    const std::string error = outcome.failure ? outcome.failure->text : std::string("No page ID in response");
    print_line("[notion] ERROR creating page (queued for retry): " + error);
    report_sync_error(app, error);
  }
  start_lines(app, tracker, notion, settled.lines_to_send);
}

Task<bool> TimeTracker::replay_queues(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker, Refused refused) {
  auto [done, receiver] = make_oneshot();
  auto clean = std::make_shared<bool>(true);
  {
    auto access = co_await tracker->lock();
    WriteTable& table = *access->writes;
    table.attach(app, tracker);
    const std::uint64_t ticket = ask_for_replay(table, app, tracker, notion, refused);
    table.replay.waiters.push_back({ticket, std::move(done), clean});
  }
  (void)co_await receiver.wait();
  co_return *clean;
}

void TimeTracker::retry_everything(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker) {
  app->spawn([](AppHandle app, std::shared_ptr<NotionService> notion,
                std::shared_ptr<TrackerLock> tracker) -> Task<void> {
    auto access = co_await tracker->lock();
    access->writes->attach(app, tracker);
    (void)ask_for_replay(*access->writes, app, tracker, notion, Refused::Retried);
  }(app, std::move(notion), std::move(tracker)));
}

Task<void> TimeTracker::retry_in_background(AppHandle app, std::shared_ptr<NotionService> notion,
                                            std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds first_delay,
                                            std::chrono::milliseconds longest_delay) {
  auto delay = first_delay;
  std::optional<WallTime> next_due;
  for (bool first_pass = true;; first_pass = false) {
    if (!first_pass) {
      auto wait = steady_clock::duration(delay);
      if (next_due) {
        // Wake when a write held back falls due, if that comes before the next round.
        const auto until_due = *next_due - utc_now();
        wait = std::clamp<steady_clock::duration>(until_due, std::chrono::milliseconds(1), wait);
      }
      co_await sleep_for(wait);
    }
    Due due;
    {
      auto access = co_await tracker->lock();
      due = due_writes(*access->writes, utc_now());
    }
    next_due = due.next;
    // The program's start retries what Notion refused before, as a clock start does.
    if (!due.now && !(first_pass && due.refused)) {
      delay = first_delay;
      continue;
    }
    const bool clean =
        co_await replay_queues(app, notion, tracker, first_pass ? Refused::Retried : Refused::Skipped);
    {
      auto access = co_await tracker->lock();
      next_due = due_writes(*access->writes, utc_now()).next;
    }
    delay = clean ? first_delay : std::min(delay * 2, longest_delay);
  }
}

Task<void> TimeTracker::finish_writes(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker, steady_clock::time_point deadline) {
  steady_clock::duration file_write{};
  {
    auto access = co_await tracker->lock();
    WriteTable& table = *access->writes;
    table.attach(app, tracker);
    file_write = table.file.last_write_took;
    (void)ask_for_replay(table, app, tracker, notion, Refused::Skipped);
  }
  // The file's own write belongs inside the deadline: a long table takes a while to write.
  const auto margin =
      std::clamp<steady_clock::duration>(file_write * 3, timings::kQuitFileWriteMarginLeast,
                                         timings::kQuitFileWriteMarginMost);
  const auto writes_until = deadline - margin;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(writes_until - steady_clock::now());
  (void)co_await wait_for_writes(tracker, std::max(left, std::chrono::milliseconds(0)));
  co_await write_queue_file_now(tracker, true);
}

Task<bool> TimeTracker::wait_for_writes(std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (true) {
    bool busy = false;
    {
      auto access = co_await tracker->lock();
      busy = table_busy(*access->writes);
    }
    if (!busy) co_return true;
    if (steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(timings::kWritesPollInterval);
  }
}

Task<std::vector<WriteRow>> TimeTracker::write_rows(std::shared_ptr<TrackerLock> tracker) {
  std::vector<WriteRow> rows;
  auto access = co_await tracker->lock();
  rows.reserve(access->writes->rows().size());
  for (const auto& [id, write] : access->writes->rows()) rows.push_back(row_of(write));
  co_return rows;
}

Task<WriteTableFigures> TimeTracker::write_figures(std::shared_ptr<TrackerLock> tracker) {
  auto access = co_await tracker->lock();
  const WriteTable& table = *access->writes;
  co_return WriteTableFigures{table.rows().size(), table_busy(table), table.file.writes};
}

}  // namespace kelvado
