#include "tracker/writes/write_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/output.h"
#include "common/rfc3339.h"
#include "common/timings.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_queue_file.h"
#include "tracker/writes/write_notices.h"

namespace kelvado {

void WriteTable::begin_session(std::uint64_t session) {
  next_id_ = std::max(next_id_, (session << 32) + 1);
  next_order_ = std::max(next_order_, (session << 32) + 1);
}

Write& WriteTable::add_creation(std::optional<std::uint64_t> run, PendingCreate entry, std::optional<WriteId> given) {
  const WriteId id = given.value_or(next_id_);
  if (!given) ++next_id_;
  Write& write = rows_[id];
  write.id = id;
  write.run = run;
  auto creation = std::make_unique<Write::Creation>();
  creation->entry = std::move(entry);
  write.payload_ = std::move(creation);
  if (run) creation_by_run_[*run] = id;
  return write;
}

Write& WriteTable::add_update(std::optional<std::uint64_t> run, UpdateCause cause, PendingUpdate update,
                              std::optional<std::uint64_t> order, std::optional<WriteId> given) {
  const WriteId id = given.value_or(next_id_);
  if (!given) ++next_id_;
  Write& write = rows_[id];
  write.id = id;
  write.run = run;
  held_.insert(update.page_id);
  Write::Update& payload = write.payload_.emplace<Write::Update>();
  payload.change = std::move(update);
  payload.order = order ? *order : next_order_++;
  payload.cause = cause;
  return write;
}

Write* WriteTable::find(WriteId id) {
  auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : &found->second;
}

const Write* WriteTable::find_row(WriteId id) const {
  auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : &found->second;
}

Write* WriteTable::creation_of_run(std::uint64_t run) {
  auto found = creation_by_run_.find(run);
  return found == creation_by_run_.end() ? nullptr : find(found->second);
}

void WriteTable::erase(WriteId id) {
  auto found = rows_.find(id);
  if (found == rows_.end()) return;
  if (found->second.run && found->second.kind() == WriteKind::Creation) creation_by_run_.erase(*found->second.run);
  refused_.erase(id);
  rows_.erase(found);
  append_to_log(gone_record(id));
}

namespace {

// Whether the drawing in write_table.h allows `write` to move from state `from` to `to`.
bool allowed_move(const Write& write, const WriteState& from, const WriteState& to) {
  using P = WritePhase;
  const bool creation = write.kind() == WriteKind::Creation;
  // What goes with the phase it comes to.
  if ((to.phase == P::Refused) && !to.refusal) return false;
  if (to.refusal && to.phase != P::Refused && to.phase != P::InFlight) return false;
  if (to.fresh && to.phase != P::Queued && to.phase != P::InFlight) return false;
  if (to.in_line && (creation || to.phase == P::InFlight)) return false;
  if (to.maybe_made && !creation) return false;
  if (creation && to.phase == P::MayHaveBeenMade && !to.maybe_made) return false;
  if (from.maybe_made && !to.maybe_made) return false;
  // Only a write just added is fresh from now on, and only one that waits is handed to a line.
  if (to.fresh && !from.fresh && from != WriteState{}) return false;
  if (to.in_line && !from.in_line && to.phase != from.phase) return false;
  if (from.phase == to.phase) return from.phase != P::InFlight || from.refusal == to.refusal;
  switch (from.phase) {
    case P::Queued:
      // A repeat is added Waiting; a row taken in from the file comes to the state it was in.
      return to.phase == P::InFlight || to.phase == P::Waiting || from == WriteState{};
    case P::InFlight:
      return !to.fresh && !to.in_line;
    case P::MayHaveBeenMade:
    case P::Refused:
    case P::Waiting:
      return to.phase == P::InFlight && to.refusal == from.refusal;
  }
  return false;
}

const char* phase_name(WritePhase phase) {
  switch (phase) {
    case WritePhase::Queued: return "Queued";
    case WritePhase::InFlight: return "InFlight";
    case WritePhase::MayHaveBeenMade: return "MayHaveBeenMade";
    case WritePhase::Refused: return "Refused";
    case WritePhase::Waiting: return "Waiting";
  }
  return "?";
}

std::string state_text(const WriteState& state) {
  std::string text = phase_name(state.phase);
  if (state.fresh) text += " fresh";
  if (state.in_line) text += " in_line";
  if (state.maybe_made) text += " maybe_made";
  if (state.refusal) text += " refused";
  return text;
}

}  // namespace

void WriteTable::move(Write& write, WriteState next) {
  if (!allowed_move(write, write.state_, next)) {
    std::fprintf(stderr, "kelvado: write %llu cannot move from %s to %s\n",
                 static_cast<unsigned long long>(write.id), state_text(write.state_).c_str(),
                 state_text(next).c_str());
    std::abort();
  }
  if (next.refusal) {
    refused_.insert(write.id);
  } else {
    refused_.erase(write.id);
  }
  write.state_ = std::move(next);
}

WriteState WriteTable::with_phase(const Write& write, WritePhase phase) {
  WriteState next = write.state_;
  next.phase = phase;
  return next;
}

std::vector<WriteId> WriteTable::ids(WriteKind kind) const {
  std::vector<WriteId> found;
  for (const auto& [id, write] : rows_) {
    if (write.kind() == kind) found.push_back(id);
  }
  if (kind == WriteKind::Update) {
    // A repeat is added when the write it repeats got through, perhaps after a later
    // transition's write: it goes in that write's place, before the later one.
    std::stable_sort(found.begin(), found.end(),
                     [&](WriteId a, WriteId b) { return rows_.at(a).update().order < rows_.at(b).update().order; });
  }
  return found;
}

PageLine& WriteTable::line(const std::string& page_id) { return lines_[page_id]; }

const PageLine* WriteTable::find_line(std::string_view page_id) const {
  auto found = lines_.find(page_id);
  return found == lines_.end() ? nullptr : &found->second;
}

bool WriteTable::hand_to_line(Write& write) {
  PageLine& page = lines_[write.update().change.page_id];
  page.line.push_back(write.id);
  WriteState next = write.state_;
  next.in_line = true;
  move(write, std::move(next));
  if (page.draining) return false;
  page.draining = true;
  return true;
}

bool WriteTable::superseded(const Write& write) const {
  if (write.kind() != WriteKind::Update) return false;
  const PageLine* page = find_line(write.update().change.page_id);
  return page && write.update().order < page->written_order;
}

void WriteTable::attach(const std::shared_ptr<App>& app, const std::shared_ptr<TrackerLock>& tracker) {
  if (app) app_ = app;
  if (tracker) tracker_ = tracker;
}

void WriteTable::append_to_log(const std::string& record) {
  if (!file_.log) return;
  ++file_.log_records;
  if (auto appended = file_.log->append(record); !appended) {
    // The change this record is for counts once the caller is done with it: only the next
    // snapshot can hold it now.
    file_.unlogged_change = std::max(file_.unlogged_change, change_count_ + 1);
    log_failed(file_.log, appended.error());
  }
}

void WriteTable::log_failed(const std::shared_ptr<WriteLog>& log, const std::string& error) {
  // A fold that began meanwhile put a newer log in its place, and a snapshot that holds the
  // failed log's changes is on its way.
  if (log && log != file_.log) return;
  // From here on the snapshot alone keeps the table: the writer folds at once. What the log
  // took before its sync failed may be lost with it.
  file_.log.reset();
  file_.unlogged_change = std::max(file_.unlogged_change, change_count_);
  file_failed(error);
}

void WriteTable::file_failed(const std::string& error) {
  file_.dirty = true;
  if (file_.retry_delay == std::chrono::milliseconds(0)) file_.retry_delay = timings::kQueueRetryFirstDelay;
  if (!file_.failure_reported) {
    // Without its file, whatever waits in the table is lost when the program ends: the user
    // must hear of it, once for each time saving starts to fail.
    file_.failure_reported = true;
    print_error_line(error);
    if (auto app = app_.lock()) tell_pages_queue_file_failed(*app, error);
  }
  if (file_.kept && !file_.writer_running) {
    auto app = app_.lock();
    auto tracker = tracker_.lock();
    if (app && tracker) start_queue_file_writer(*this, app, tracker);
  }
}

void WriteTable::changed(WriteId id) {
  if (file_.log) {
    Write* write = find(id);
    if (!write || superseded(*write)) {
      append_to_log(gone_record(id));
    } else {
      // A change that the file does not see (a failed attempt under the lease of the one before)
      // leaves the row's record as the log holds it already.
      std::string record = write->kind() == WriteKind::Creation ? create_record(file_create(*write, utc_now()))
                                                                 : update_record(file_update(*write));
      const std::uint64_t mark = write_log_record_mark(file_.log->generation(), record);
      if (mark != write->logged_mark) {
        append_to_log(record);
        if (file_.log) write->logged_mark = mark;
      }
    }
  } else {
    // Only the next snapshot can hold this change.
    file_.unlogged_change = change_count_ + 1;
  }
  changed();
}

void WriteTable::written(const std::string& page_id, std::uint64_t order) {
  PageLine& page = line(page_id);
  if (order <= page.written_order) return;
  page.written_order = order;
  append_to_log(written_record(page_id, order));
}

void WriteTable::changed() {
  ++change_count_;
  file_.dirty = true;
  auto app = app_.lock();
  // The newest refused write is the one the user must hear of: a notice whenever that changes.
  std::optional<SyncNotice> newest;
  if (!refused_.empty()) {
    const Write& write = rows_.at(*refused_.rbegin());
    newest = SyncNotice{*write.state_.refusal, write.refusal_kind,
                        write.kind() == WriteKind::Creation ? std::optional<std::string>(write.creation().entry.title)
                                                            : write.update().entry_title};
  }
  if (newest != told_refused_) {
    told_refused_ = newest;
    if (app) tell_pages_of_refused_writes(*app, newest);
  }
  if (file_.kept && !file_.writer_running) {
    auto tracker = tracker_.lock();
    if (app && tracker) start_queue_file_writer(*this, app, tracker);
  }
}

QueuedCreate WriteTable::file_create(const Write& write, WallTime now) const {
  QueuedCreate item;
  item.entry = write.creation().entry;
  // A pause of a run that goes on is its end as far as a later start can know.
  item.end = write.creation().end ? write.creation().end : write.creation().pause;
  item.maybe_made = write.state_.maybe_made;
  item.sent_at = write.sent_at;
  item.first_sent_at = write.creation().first_sent_at;
  item.refused = write.state_.refusal;
  item.write_id = write.id;
  if (write.creation().lease_until && (write.state_.phase == WritePhase::InFlight || now < *write.creation().lease_until)) {
    // It may go out before the next write of the file: the next start must look it up, and
    // not make it again before the limit of its latest possible sending.
    item.maybe_made = true;
    item.sent_at = std::max(item.sent_at.value_or(*write.creation().lease_until), *write.creation().lease_until);
    if (write.creation().lease_from) {
      item.first_sent_at = std::min(item.first_sent_at.value_or(*write.creation().lease_from), *write.creation().lease_from);
    }
  }
  return item;
}

QueuedUpdate WriteTable::file_update(const Write& write) const {
  QueuedUpdate item;
  item.update = write.update().change;
  item.refused = write.state_.refusal;
  item.not_before = write.state_.phase == WritePhase::Waiting ? write.not_before : std::nullopt;
  item.sent_at = write.sent_at;
  // Under way, or within the lease of an attempt under way before: after a restart an attempt
  // may still arrive.
  const bool leased =
      write.attempt_sent_at && (write.state_.phase == WritePhase::InFlight || utc_now() < *write.attempt_sent_at);
  if (leased && (!item.sent_at || *write.attempt_sent_at > *item.sent_at)) item.sent_at = write.attempt_sent_at;
  // The page's window outlives the write that opened it, which goes once a later one is written.
  if (const PageLine* page = find_line(item.update.page_id); page && page->unsettled_until && utc_now() < *page->unsettled_until) {
    item.unsettled_until = page->unsettled_until;
  }
  item.write_id = write.id;
  item.order = write.update().order;
  return item;
}

void WriteTable::snapshot(WallTime now, std::vector<QueuedCreate>& creates, std::vector<QueuedUpdate>& updates) const {
  creates.clear();
  updates.clear();
  for (const auto& [id, write] : rows_) {
    if (write.kind() == WriteKind::Creation) creates.push_back(file_create(write, now));
  }
  for (WriteId id : ids(WriteKind::Update)) {
    const Write& write = rows_.at(id);
    // One that a later write to its page already superseded would undo that write after a
    // restart, when this session's order of writes is no longer known.
    if (superseded(write)) continue;
    updates.push_back(file_update(write));
  }
}

void WriteTable::take_in(std::vector<QueuedCreate> creates, std::vector<QueuedUpdate> updates) {
  for (QueuedCreate& item : creates) {
    Write& write = add_creation(std::nullopt, std::move(item.entry), item.write_id);
    write.creation().end = std::move(item.end);
    // Without the time of a sending there is no window in which its page could have been made:
    // an attempt that was never sent made nothing.
    WriteState state;
    state.maybe_made = item.maybe_made && item.sent_at.has_value();
    state.phase = state.maybe_made ? WritePhase::MayHaveBeenMade : WritePhase::Queued;
    if (item.refused) state.phase = WritePhase::Refused;
    state.refusal = std::move(item.refused);
    write.sent_at = item.sent_at;
    write.creation().first_sent_at = item.first_sent_at;
    move(write, std::move(state));
  }
  for (QueuedUpdate& item : updates) {
    const std::string page_id = item.update.page_id;
    Write& write = add_update(std::nullopt, UpdateCause::Loaded, std::move(item.update), item.order, item.write_id);
    write.sent_at = item.sent_at;
    std::optional<WallTime> unsettled;
    if (item.sent_at) unsettled = later_by(*item.sent_at, file_.request_limit);
    WriteState state;
    if (item.not_before) {
      write.not_before = item.not_before;
      state.phase = WritePhase::Waiting;
      unsettled = std::max(unsettled.value_or(*item.not_before), *item.not_before);
    } else if (item.sent_at) {
      state.phase = WritePhase::MayHaveBeenMade;
    }
    if (item.refused) state.phase = WritePhase::Refused;
    state.refusal = std::move(item.refused);
    move(write, std::move(state));
    if (item.unsettled_until) unsettled = std::max(unsettled.value_or(*item.unsettled_until), *item.unsettled_until);
    if (unsettled) {
      auto& until = line(page_id).unsettled_until;
      until = std::max(until.value_or(*unsettled), *unsettled);
    }
  }
}

}  // namespace kelvado
