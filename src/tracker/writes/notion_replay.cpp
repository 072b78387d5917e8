// The one replay of the tracker's table of writes: at each start, in the background, after a
// settings save and at the exit. Each pass sends the creations, then the updates, oldest first;
// an ask while a pass runs is served by the next one.
#include "tracker/writes/notion_writes_parts.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "common/output.h"
#include "common/rfc3339.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/tracker_clock.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_notices.h"
#include "shell/app.h"

namespace kelvado::background_writes {

using std::chrono::steady_clock;

namespace {

// The creations of a pass, in the table's order, each in the creations' turn. False when one
// failed and is queued again.
Task<bool> replay_creations(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                            std::vector<WriteId> creations, std::shared_ptr<AsyncMutex> creation_turn) {
  bool clean = true;
  TitleNames titles;
  for (std::size_t i = 0; i < creations.size(); ++i) {
    const WriteId id = creations[i];
    for (int rate_limited = 0;; ++rate_limited) {
      auto turn = co_await creation_turn->lock();
      {
        auto access = co_await tracker->lock();
        WriteTable& table = access.writes();
        Write* write = table.find(id);
        if (!write || !due_in_replay(*write, utc_now(), table.refused_round())) break;
        take_for_sending(table, *write);
      }
      const CreationOutcome outcome = co_await attempt_creation(
          notion, tracker, id, std::span<const WriteId>(creations).subspan(i + 1), &titles);
      CreationSettled settled;
      std::optional<std::string> refused;
      {
        auto access = co_await tracker->lock();
        settled = settle_creation(access, id, outcome);
        if (const Write* write = access.writes().find(id)) refused = write->state().refusal;
      }
      turn.unlock();
      if (!settled.page && outcome.failure) {
        if (refused) {
          print_line("[notion] ERROR retrying page creation (refused; kept for the next start): " + *refused);
          report_sync_error(app, *outcome.failure);
        } else if (send_again_after_rate_limit(*outcome.failure, rate_limited)) {
          continue;
        } else {
          print_line("[notion] ERROR retrying page creation (queued again): " + outcome.failure->text);
          clean = false;
        }
      }
      start_lines(app, tracker, notion, settled.lines_to_send);
      break;
    }
  }
  co_return clean;
}

// The updates of a pass, each sent by its page's line. False when one failed and is queued again.
Task<bool> replay_updates(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                          std::vector<WriteId> updates) {
  bool clean = true;
  for (const WriteId id : updates) {
    auto [done_sender, done_receiver] = make_oneshot();
    auto outcome = std::make_shared<UpdateOutcome>();
    std::string page_id;
    bool repeat = false;
    bool start_line = false;
    {
      auto access = co_await tracker->lock();
      WriteTable& table = access.writes();
      Write* write = table.find(id);
      if (!write || !due_in_replay(*write, utc_now(), table.refused_round())) continue;
      page_id = write->update().change.page_id;
      repeat = write->update().cause == UpdateCause::Repeat;
      table.wait_for_update(id, std::move(done_sender), outcome);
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
        std::optional<std::string> entry;
        {
          auto access = co_await tracker->lock();
          if (const Write* write = access.writes().find(id)) entry = write->update().entry_title;
        }
        report_sync_error(app, outcome->failure, std::move(entry));
      }
    } else if (outcome->kind == UpdateOutcome::Kind::Superseded && !repeat) {
      print_line("[notion] Dropped queued update of page " + page_id + " (a later write already updated it)");
    }
  }
  co_return clean;
}

}  // namespace

// One pass over the table: the creations, then the updates, oldest first. False when something
// that it sent failed again for a passing reason.
Task<bool> replay_pass(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker) {
  std::vector<WriteId> creations, updates;
  std::shared_ptr<AsyncMutex> creation_turn;
  {
    auto access = co_await tracker->lock();
    creations = access.writes().ids(WriteKind::Creation);
    updates = access.writes().ids(WriteKind::Update);
    creation_turn = access.writes().creation_turn();
  }
  const bool creations_clean = co_await replay_creations(app, notion, tracker, std::move(creations),
                                                         std::move(creation_turn));
  const bool updates_clean = co_await replay_updates(app, notion, tracker, std::move(updates));
  co_return creations_clean && updates_clean;
}

// The one replay task: passes while more are asked for, each serving every ask made before it
// began.
Task<void> run_replays(AppHandle app, std::shared_ptr<TrackerLock> tracker) {
  while (true) {
    std::optional<WriteTable::ReplayPass> pass;
    {
      auto access = co_await tracker->lock();
      pass = access.writes().begin_replay_pass();
      if (!pass) co_return;
    }
    const bool clean = co_await replay_pass(app, pass->notion, tracker);
    auto access = co_await tracker->lock();
    access.writes().end_replay_pass(pass->covers, clean);
  }
}

// Asks for a replay and starts the replay task unless it runs; the ticket that a wait for it
// needs.
std::uint64_t ask_for_replay(WriteTable& table, const AppHandle& app, const std::shared_ptr<TrackerLock>& tracker,
                             const std::shared_ptr<NotionService>& notion, Refused refused) {
  const auto ask = table.ask_for_replay(notion, refused == Refused::Retried);
  if (ask.start_replays) app->spawn(run_replays(app, tracker));
  return ask.ticket;
}

// Whether anything in the table is to be sent now by the background loop, and the soonest time
// at which something held back falls due.
struct Due {
  bool now = false;
  bool refused = false;  // something waits that only a start or a settings save retries
  std::optional<WallTime> next;
};
Due due_writes(const WriteTable& table, WallTime now) {
  Due due;
  for (const auto& [id, write] : table.rows()) {
    if (under_way(write)) continue;
    if (write.state().refusal) {
      due.refused = true;
    } else if (write.state().phase == WritePhase::Waiting && write.not_before && now < *write.not_before) {
      if (!due.next || *write.not_before < *due.next) due.next = write.not_before;
    } else {
      due.now = true;
    }
  }
  return due;
}

bool table_busy(const WriteTable& table) {
  if (table.replay_busy()) return true;
  return std::ranges::any_of(table.rows(), [](const auto& row) { return under_way(row.second); });
}

WriteRow row_of(const Write& write) {
  WriteRow row;
  row.id = write.id;
  row.kind = write.kind();
  row.state = write.state().phase;
  row.run = write.run;
  if (write.kind() == WriteKind::Creation) {
    row.entry = write.creation().entry;
    row.end = write.creation().end;
    row.maybe_made = write.state().maybe_made;
  } else {
    row.update = write.update().change;
  }
  row.sent_at = write.sent_at;
  row.not_before = write.not_before;
  row.refused = write.state().refusal;
  return row;
}

// Waits until the writes queued before clock run `run_id`'s creation have been sent once more
// (refused ones too): by the pass under way when it sends every one of them, else by a pass
// asked for now.
Task<void> replay_writes_before(AppHandle app, std::shared_ptr<NotionService> notion,
                                std::shared_ptr<TrackerLock> tracker, std::uint64_t run_id) {
  auto [done, receiver] = make_oneshot();
  auto clean = std::make_shared<bool>(true);
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    table.attach(app, tracker);
    const Write* own = table.creation_of_run(run_id);
    const WriteId own_id = own ? own->id : std::numeric_limits<WriteId>::max();
    std::uint64_t ticket = 0;
    if (auto under_way = table.pass_sending_writes_before(own_id)) {
      ticket = *under_way;
      // Refused writes that the pass has gone by get their retry in the next pass; the
      // creation does not wait for it.
      const bool refused_waiting =
          std::ranges::any_of(table.rows(), [](const auto& row) { return row.second.state().refusal.has_value(); });
      if (refused_waiting) (void)ask_for_replay(table, app, tracker, notion, Refused::Retried);
    } else {
      ticket = ask_for_replay(table, app, tracker, notion, Refused::Retried);
    }
    table.wait_for_replay(ticket, std::move(done), clean);
  }
  (void)co_await receiver.wait();
}

}  // namespace kelvado::background_writes

namespace kelvado {

using namespace background_writes;
using std::chrono::steady_clock;

Task<bool> TimeTracker::replay_queues(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker, Refused refused) {
  auto [done, receiver] = make_oneshot();
  auto clean = std::make_shared<bool>(true);
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    table.attach(app, tracker);
    const std::uint64_t ticket = ask_for_replay(table, app, tracker, notion, refused);
    table.wait_for_replay(ticket, std::move(done), clean);
  }
  (void)co_await receiver.wait();
  co_return *clean;
}

void TimeTracker::retry_everything(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker) {
  app->spawn([](AppHandle app, std::shared_ptr<NotionService> notion,
                std::shared_ptr<TrackerLock> tracker) -> Task<void> {
    auto access = co_await tracker->lock();
    access.writes().attach(app, tracker);
    (void)ask_for_replay(access.writes(), app, tracker, notion, Refused::Retried);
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
      due = due_writes(access.writes(), utc_now());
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
      next_due = due_writes(access.writes(), utc_now()).next;
    }
    delay = clean ? first_delay : std::min(delay * 2, longest_delay);
  }
}

Task<void> TimeTracker::finish_writes(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker, steady_clock::time_point deadline) {
  steady_clock::duration file_write{};
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    table.attach(app, tracker);
    file_write = table.last_file_write_took();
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
      busy = table_busy(access.writes());
    }
    if (!busy) co_return true;
    if (steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(timings::kWritesPollInterval);
  }
}

Task<std::vector<WriteRow>> TimeTracker::write_rows(std::shared_ptr<TrackerLock> tracker) {
  std::vector<WriteRow> rows;
  auto access = co_await tracker->lock();
  rows.reserve(access.writes().rows().size());
  for (const auto& [id, write] : access.writes().rows()) rows.push_back(row_of(write));
  co_return rows;
}

Task<std::vector<WriteRow>> TimeTracker::unkept_write_rows(std::shared_ptr<TrackerLock> tracker) {
  std::vector<WriteRow> rows;
  auto access = co_await tracker->lock();
  if (!access.writes().kept_only_in_memory()) co_return rows;
  for (const auto& [id, write] : access.writes().rows()) rows.push_back(row_of(write));
  co_return rows;
}

Task<WriteTableFigures> TimeTracker::write_figures(std::shared_ptr<TrackerLock> tracker) {
  auto access = co_await tracker->lock();
  const WriteTable& table = access.writes();
  co_return WriteTableFigures{table.rows().size(), table_busy(table), table.file_writes(), table.log_records()};
}

}  // namespace kelvado
