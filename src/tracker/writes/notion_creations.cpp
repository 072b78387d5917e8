// The tracker's page creations: each start's own creation, and a queued one's attempt in a
// replay. A creation that got no usable answer may still be carried out by Notion until the
// client's overall limit after its sending: it is then looked up before it is made again, and
// not made again before that limit has passed (its page may still appear). A found page is a
// run's own only when it passes every rule of NotionService::find_entry and no other run holds it;
// without a person mapped, only when it is the one such page once no attempt can still land.
#include "tracker/writes/notion_writes_parts.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/output.h"
#include "common/rfc3339.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/tracker_clock.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_notices.h"
#include "shell/app.h"

namespace kelvado::background_writes {

using timings::kCreationLease;
using timings::kLeaseMargin;

// The window in which a page of `write`'s earlier attempts may have been created: from the
// minute of its first sending that may have made it (the start, or the newest such sending, for
// files that lack it) to the end of its newest one's limit. None when no attempt may have made
// a page.
struct CreatedWindow {
  WallTime from, until;
};
std::optional<CreatedWindow> created_window(const Write& write, std::chrono::milliseconds limit) {
  if (!write.state().maybe_made || !write.sent_at) return std::nullopt;
  std::optional<WallTime> first = write.creation().first_sent_at;
  if (!first) {
    auto start = parse_rfc3339(write.creation().entry.start_time);
    if (start && *start <= *write.sent_at && is_sane_stored_time(*start, utc_now())) first = start;
  }
  return CreatedWindow{minute_of(first.value_or(*write.sent_at)), later_by(*write.sent_at, limit)};
}


// Lets the file say that `write` may be sent from now for a while.
void lease(Write& write, WallTime now) {
  if (!write.creation().lease_from) write.creation().lease_from = now;
  write.creation().lease_until = later_by(now, kCreationLease);
}

// One attempt at creation `id`, which the caller set InFlight while holding the creation turn:
// looked up first when an earlier attempt may have made it, and not made again while that
// attempt may still arrive. Before it goes out, the file says that it may (with the creations
// in `lease_also` that are due, which the same replay sends next).

KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN
Task<CreationOutcome> attempt_creation(std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                                       WriteId id, std::span<const WriteId> lease_also, TitleNames* titles) {
  CreationOutcome outcome;
  PendingCreate entry;
  std::optional<CreatedWindow> window;
  {
    auto access = co_await tracker->lock();
    Write* write = access.writes().find(id);
    if (!write) co_return outcome;
    entry = write->creation().entry;
    window = created_window(*write, notion->request_limit());
  }
  if (window) {
    auto found = co_await notion->find_entry(entry, window->from, window->until);
    if (!found) {
      outcome.failure = std::move(found.error());
      co_return outcome;
    }
    // Where Notion kept a start to the millisecond, it keeps every start so: a page whose start
    // matched only at the minute or second is then another run's.
    const bool to_the_millisecond = std::any_of(found->begin(), found->end(), [](const auto& page) {
      return page.start_to_the_millisecond;
    });
    {
      // A page that another run holds is that run's, whatever else it matches.
      auto access = co_await tracker->lock();
      for (NotionService::FoundPage& page : *found) {
        if (access.writes().holds_page(page.id) || page.start_to_the_millisecond != to_the_millisecond) continue;
        outcome.pages.push_back(std::move(page.id));
      }
    }
    // Without a person, a page matched by its title or start minute alone may be a colleague's
    // run of the same title through the same integration: whether it is the only one can be
    // told only once no attempt of this run can still land.
    const bool own_for_sure = entry.mapping.person_prop || to_the_millisecond;
    if (!own_for_sure && utc_now() < window->until) {
      outcome.pages.clear();
      outcome.look_again_at = window->until;
      co_return outcome;
    }
    if (!own_for_sure && outcome.pages.size() > 1) {
      // None is written or trashed, and the run gets a page of its own (a second one, perhaps:
      // the lesser harm).
      outcome.pages.clear();
    }
    if (!outcome.pages.empty()) {
      outcome.found = true;
      auto start = parse_rfc3339(entry.start_time);
      outcome.copies_are_own =
          own_for_sure && entry.mapping.start_time_prop && start && is_sane_stored_time(*start, utc_now());
      co_return outcome;
    }
    if (utc_now() < window->until) {
      outcome.look_again_at = window->until;
      co_return outcome;
    }
  }
  std::optional<std::string> title_name;
  if (titles) {
    auto known = titles->find(entry.mapping.database_id);
    if (known == titles->end()) {
      auto read = co_await notion->title_property_for_creation(entry.mapping.database_id);
      if (!read) {
        outcome.failure = std::move(read.error());
        co_return outcome;
      }
      known = titles->emplace(entry.mapping.database_id, std::move(*read)).first;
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
      WriteTable& table = access.writes();
      Write* write = table.find(id);
      if (!write) co_return outcome;
      const WallTime now = utc_now();
      if (write->creation().lease_until && later_by(now, kLeaseMargin) < *write->creation().lease_until) break;
      lease(*write, now);
      table.changed(id);
      for (WriteId other_id : lease_also) {
        Write* other = table.find(other_id);
        if (other && due_in_replay(*other, now, table.refused_round())) {
          lease(*other, now);
          table.changed(other_id);
        }
      }
      change = table.change_count();
      log = table.log();
    }
    // The log's records of the leases, synced; without a log, a write of the whole file.
    co_await make_durable(tracker, std::move(log), change);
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


// Adds an update of a creation's follow-up and notes its page's line if it must be started.
void follow_up(WriteTable& table, CreationSettled& settled, std::optional<std::uint64_t> run, UpdateCause cause,
               PendingUpdate update, bool report_failure) {
  const std::string page = update.page_id;
  if (add_transition_update(table, run, cause, std::move(update), report_failure)) settled.lines_to_send.push_back(page);
}

// Creation `id` came to `outcome` (the caller holds the creation turn). With a
// page, the row goes: its run keeps the page when it still goes on (and a pause made before the
// page existed is written), or the run's end is written; copies that are the run's own too go to
// Notion's trash. Without one, the row stays in the state of its last answer.
CreationSettled settle_creation(const TrackerAccess& tracker, WriteId id, const CreationOutcome& outcome) {
  CreationSettled settled;
  WriteTable& table = tracker.writes();
  Write* write = table.find(id);
  if (!write) return settled;
  write->creation().lease_from.reset();
  write->creation().lease_until.reset();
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
    TimeTracker::Clock& clock = tracker.clock();
    if (write->run && clock.run_id == *write->run && clock.status != TimerStatus::Idle) {
      clock.notion_page_id = page_id;
      auto pause = std::exchange(write->creation().pause, std::nullopt);
      if (pause && clock.status == TimerStatus::Paused) {
        pause->page_id = page_id;
        follow_up(table, settled, write->run, UpdateCause::Pause, std::move(*pause), false);
      }
    } else if (write->creation().end) {
      PendingUpdate end = *write->creation().end;
      end.page_id = page_id;
      follow_up(table, settled, write->run, UpdateCause::Stop, std::move(end), write->creation().report_end_failure);
    }
    table.erase(id);
    table.changed();
    return settled;
  }
  WriteState next = write->state();
  next.fresh = false;
  write->not_before.reset();
  if (outcome.look_again_at) {
    next.phase = WritePhase::Waiting;
    next.refusal.reset();
    write->not_before = outcome.look_again_at;
  } else if (outcome.failure && !is_retryable_notion_failure(*outcome.failure)) {
    next.phase = WritePhase::Refused;
    next.refusal = outcome.failure->text;
    write->refusal_kind = failure_kind(*outcome.failure);
  } else {
    // A passing failure, or a row that went while it was being sent.
    next.refusal.reset();
  }
  if (outcome.failure && outcome.sent_at) {
    next.maybe_made = true;
    write->sent_at = outcome.sent_at;
    if (!write->creation().first_sent_at) write->creation().first_sent_at = outcome.sent_at;
  }
  if (!next.refusal && !outcome.look_again_at) {
    next.phase = next.maybe_made ? WritePhase::MayHaveBeenMade : WritePhase::Queued;
  }
  table.move(*write, std::move(next));
  table.changed(id);
  return settled;
}

// Starts the senders of the lines that settling left to start.
void start_lines(const AppHandle& app, const std::shared_ptr<TrackerLock>& tracker,
                 const std::shared_ptr<NotionService>& notion, std::vector<std::string>& lines) {
  for (std::string& page : lines) app->spawn(send_page_line(tracker, notion, std::move(page)));
}

}  // namespace kelvado::background_writes

namespace kelvado {

using namespace background_writes;

Task<void> create_page_with_replay(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker, std::uint64_t run_id) {
  co_await replay_writes_before(app, notion, tracker, run_id);

  std::shared_ptr<AsyncMutex> creation_turn;
  {
    auto access = co_await tracker->lock();
    creation_turn = access.writes().creation_turn();
  }
  auto turn = co_await creation_turn->lock();
  WriteId id = 0;
  {
    auto access = co_await tracker->lock();
    Write* write = access.writes().creation_of_run(run_id);
    if (!write || !write->state().fresh) co_return;
    take_for_sending(access.writes(), *write);
    id = write->id;
  }
  const CreationOutcome outcome = co_await attempt_creation(notion, tracker, id, {}, nullptr);
  CreationSettled settled;
  {
    auto access = co_await tracker->lock();
    settled = settle_creation(access, id, outcome);
  }
  turn.unlock();
  if (settled.page) {
    print_line("[notion] Created page: " + *settled.page);
  } else {
    // A start's own creation is never looked up, so without a page it failed.
    const NotionFailure failure = outcome.failure.value_or(NotionFailure{"No page ID in response", std::nullopt, true});
    print_line("[notion] ERROR creating page (queued for retry): " + failure.text);
    report_sync_error(app, failure);
  }
  start_lines(app, tracker, notion, settled.lines_to_send);
}

}  // namespace kelvado
