// Each page's line of updates: the writes to one page sent one at a time, in the order they were
// handed over. A write that got no usable answer may still be carried out by Notion until the
// client's overall limit after its sending: the page is given its latest state once more when that
// write no longer can.
#include "tracker/writes/notion_writes_parts.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "common/output.h"
#include "common/rfc3339.h"
#include "common/timings.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/tracker_clock.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_notices.h"
#include "shell/app.h"

namespace kelvado {

using namespace background_writes;

namespace {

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

}  // namespace

bool is_retryable_notion_failure(const NotionFailure& failure) {
  if (!failure.status) return true;
  const int status = *failure.status;
  return status == 401 || status == 409 || notion_unavailable_status(status);
}

bool add_transition_update(WriteTable& table, std::optional<std::uint64_t> run, UpdateCause cause,
                           PendingUpdate update, bool report_failure) {
  Write& write = table.add_update(run, cause, std::move(update));
  WriteState first;
  first.fresh = true;
  table.move(write, std::move(first));
  write.update().report_failure = report_failure;
  const bool start = table.hand_to_line(write);
  table.changed(write.id);
  return start;
}

namespace {

// The write at the head of a page's line, taken for sending: what its sending and its settling
// need once the lock is let go.
struct LineAttempt {
  WriteId id = 0;
  PendingUpdate update;
  UpdateCause cause = UpdateCause::Loaded;
  std::optional<std::uint64_t> run;
  bool fresh = false;
  bool report_failure = false;
  std::uint64_t order = 0;
  WallTime sent_at;
  std::shared_ptr<App> app;
};

// What taking the head of a page's line came to.
enum class LineHead {
  Ended,    // the line is empty: it drains no more
  Dropped,  // the head is gone, or would undo a later write that reached Notion
  Taken,    // the head is under way
};

// Takes the head of `page_id`'s line out of it, and marks it as being sent into `attempt`.
LineHead take_line_head(WriteTable& table, const std::string& page_id, LineAttempt& attempt,
                        std::chrono::milliseconds request_limit) {
  PageLine& line = table.line(page_id);
  if (line.line.empty()) {
    line.draining = false;
    return LineHead::Ended;
  }
  const WriteId id = line.line.front();
  line.line.pop_front();
  Write* write = table.find(id);
  if (!write) return LineHead::Dropped;
  WriteState taken = write->state();
  taken.in_line = false;
  table.move(*write, std::move(taken));
  if (!write->state().fresh && table.superseded(*write)) {
    // A later write to the page reached Notion: this one would undo it.
    table.erase(id);
    table.changed();
    table.tell_update_outcome(id, UpdateOutcome::Kind::Superseded);
    return LineHead::Dropped;
  }
  attempt.id = id;
  attempt.sent_at = utc_now();
  take_for_sending(table, *write);
  // In the file while under way (it may arrive after an exit), as sent at the end of a lease
  // that the attempts of the next seconds go out under too.
  if (!write->attempt_sent_at || *write->attempt_sent_at <= later_by(attempt.sent_at, timings::kLeaseMargin)) {
    const auto lease = std::min<std::chrono::milliseconds>(timings::kUpdateLease, request_limit);
    write->attempt_sent_at = later_by(attempt.sent_at, lease);
  }
  attempt.update = write->update().change;
  attempt.cause = write->update().cause;
  attempt.run = write->run;
  attempt.fresh = write->state().fresh;
  attempt.report_failure = write->update().report_failure;
  attempt.order = write->update().order;
  attempt.app = table.app();
  table.changed(id);
  return LineHead::Taken;
}

// What sending one write of a line came to.
struct LineSent {
  NotionResult<void> sent;
  bool refused = false;     // Notion turned it down for good
  bool may_arrive = false;  // no usable answer: Notion may still carry it out
  std::optional<std::string> entry_title;  // for a page in Notion's trash
};

// Sends `attempt`'s update, again after each rate limit up to kMostRateLimitedTries in all, and
// tells of the failure of a first attempt.
Task<LineSent> send_line_head(NotionService& notion, const std::string& page_id, const LineAttempt& attempt) {
  auto sent = co_await notion.update_page(attempt.update);
  for (int rate_limited = 0; !sent && send_again_after_rate_limit(sent.error(), rate_limited); ++rate_limited) {
    sent = co_await notion.update_page(attempt.update);
  }
  const bool failed = !sent;
  const bool refused = failed && !is_retryable_notion_failure(sent.error());
  const bool may_arrive = failed && sent.error().maybe_done;
  // A page in Notion's trash is named by its entry's title: the user has to find it there.
  std::optional<std::string> entry_title;
  if (failed && sent.error().page_in_trash) entry_title = co_await notion.page_title(page_id);
  if (failed && attempt.fresh) {
    print_line(failure_line(attempt.cause, sent.error().text));
    if (attempt.report_failure || refused) report_sync_error(attempt.app, sent.error(), entry_title);
  }
  co_return LineSent{std::move(sent), refused, may_arrive, std::move(entry_title)};
}

// Settles `attempt` in the table by what its sending came to: written, refused, queued again, or
// kept as one that may have been made; `request_limit` is the client's overall limit.
void settle_line_head(WriteTable& table, const std::string& page_id, const LineAttempt& attempt, LineSent& outcome,
                      std::chrono::milliseconds request_limit) {
  const auto& sent = outcome.sent;
  const WriteId id = attempt.id;
  const std::uint64_t order = attempt.order;
  PageLine& line = table.line(page_id);
  if (outcome.may_arrive) {
    const WallTime until = later_by(attempt.sent_at, request_limit);
    line.unsettled_until = std::max(line.unsettled_until.value_or(until), until);
    // The writes that follow in the line keep the window in the file: this one goes once a
    // later one is written, and a restart must still repeat the page's last state.
    for (WriteId later : line.line) table.changed(later);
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
      return next && next->update().order > order;
    });
    if (newest && line.unsettled_until && utc_now() < *line.unsettled_until) {
      Write& repeat = table.add_update(attempt.run, UpdateCause::Repeat, attempt.update, order);
      table.move(repeat, WriteTable::with_phase(repeat, WritePhase::Waiting));
      repeat.not_before = line.unsettled_until;
      touched = repeat.id;
    }
  } else if (Write* write = table.find(id)) {
    write->not_before.reset();
    if (outcome.may_arrive) write->sent_at = attempt.sent_at;
    // The lease goes on only for a failure that made nothing and left nothing that may still
    // arrive; otherwise the file learns when it really went out, the window counted from then.
    if (outcome.may_arrive || outcome.refused) write->attempt_sent_at.reset();
    WriteState next = write->state();
    next.fresh = false;
    if (outcome.refused) {
      next.phase = WritePhase::Refused;
      next.refusal = sent.error().text;
      write->refusal_kind = failure_kind(sent.error());
      if (outcome.entry_title) write->update().entry_title = std::move(outcome.entry_title);
    } else {
      next.phase = outcome.may_arrive ? WritePhase::MayHaveBeenMade : WritePhase::Queued;
      next.refusal.reset();
    }
    table.move(*write, std::move(next));
  }
  if (touched) {
    table.changed(*touched);
  } else {
    table.changed();
  }
  if (sent) {
    table.tell_update_outcome(id, UpdateOutcome::Kind::Sent);
  } else {
    table.tell_update_outcome(id, UpdateOutcome::Kind::Failed, &sent.error());
  }
}

}  // namespace

Task<void> send_page_line(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<NotionService> notion,
                          std::string page_id) {
  while (true) {
    LineAttempt attempt;
    {
      auto access = co_await tracker->lock();
      const LineHead head = take_line_head(access.writes(), page_id, attempt, notion->request_limit());
      if (head == LineHead::Ended) co_return;
      if (head == LineHead::Dropped) continue;
    }
    LineSent outcome = co_await send_line_head(*notion, page_id, attempt);
    auto access = co_await tracker->lock();
    settle_line_head(access.writes(), page_id, attempt, outcome, notion->request_limit());
  }
}

}  // namespace kelvado
