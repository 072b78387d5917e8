// Each page's line of updates: the writes to one page sent one at a time, in the order they were
// handed over. A write that got no usable answer may still be carried out by Notion until the
// client's overall limit after its sending: the page is given its latest state once more when that
// write no longer can.
#include "services/notion_writes_parts.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include "common/output.h"
#include "common/rfc3339.h"
#include "common/timings.h"
#include "services/notion_service.h"
#include "services/tracker_clock.h"
#include "services/write_log.h"
#include "services/write_notices.h"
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
      WriteTable& table = access.writes();
      PageLine& line = table.line(page_id);
      if (line.line.empty()) {
        line.draining = false;
        co_return;
      }
      id = line.line.front();
      line.line.pop_front();
      Write* write = table.find(id);
      if (!write) continue;
      WriteState taken = write->state();
      taken.in_line = false;
      table.move(*write, std::move(taken));
      if (!write->state().fresh && table.superseded(*write)) {
        // A later write to the page reached Notion: this one would undo it.
        table.erase(id);
        table.changed();
        table.tell_update_outcome(id, UpdateOutcome::Kind::Superseded);
        continue;
      }
      sent_at = utc_now();
      take_for_sending(table, *write);
      // In the file while under way (it may arrive after an exit), as sent at the end of a lease
      // that the attempts of the next seconds go out under too.
      if (!write->attempt_sent_at || *write->attempt_sent_at <= later_by(sent_at, timings::kLeaseMargin)) {
        const auto lease = std::min<std::chrono::milliseconds>(timings::kUpdateLease, notion->request_limit());
        write->attempt_sent_at = later_by(sent_at, lease);
      }
      update = write->update().change;
      cause = write->update().cause;
      run = write->run;
      fresh = write->state().fresh;
      report_failure = write->update().report_failure;
      order = write->update().order;
      app = table.app();
      table.changed(id);
    }

    auto sent = co_await notion->update_page(update);
    for (int rate_limited = 0; !sent && send_again_after_rate_limit(sent.error(), rate_limited); ++rate_limited) {
      sent = co_await notion->update_page(update);
    }
    const bool failed = !sent;
    const bool refused = failed && !is_retryable_notion_failure(sent.error());
    const bool may_arrive = failed && sent.error().maybe_done;
    // A page in Notion's trash is named by its entry's title: the user has to find it there.
    std::optional<std::string> entry_title;
    if (failed && sent.error().page_in_trash) entry_title = co_await notion->page_title(page_id);
    if (failed && fresh) {
      print_line(failure_line(cause, sent.error().text));
      if (report_failure || refused) report_sync_error(app, sent.error(), entry_title);
    }

    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    PageLine& line = table.line(page_id);
    if (may_arrive) {
      const WallTime until = later_by(sent_at, notion->request_limit());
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
        Write& repeat = table.add_update(run, UpdateCause::Repeat, update, order);
        table.move(repeat, WriteTable::with_phase(repeat, WritePhase::Waiting));
        repeat.not_before = line.unsettled_until;
        touched = repeat.id;
      }
    } else if (Write* write = table.find(id)) {
      write->not_before.reset();
      if (may_arrive) write->sent_at = sent_at;
      // The lease goes on only for a failure that made nothing and left nothing that may still
      // arrive; otherwise the file learns when it really went out, the window counted from then.
      if (may_arrive || refused) write->attempt_sent_at.reset();
      WriteState next = write->state();
      next.fresh = false;
      if (refused) {
        next.phase = WritePhase::Refused;
        next.refusal = sent.error().text;
        write->refusal_kind = failure_kind(sent.error());
        if (entry_title) write->update().entry_title = std::move(entry_title);
      } else {
        next.phase = may_arrive ? WritePhase::MayHaveBeenMade : WritePhase::Queued;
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
}

}  // namespace kelvado
