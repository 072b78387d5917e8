// The retry queues in the data folder: taken in at start, written back a few times a second
// at most while they change (one snapshot for all changes since the last), written at once
// before a creation goes out and at the exit, and every failure to write them reported.
#include <malloc.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/json_text.h"
#include "common/output.h"
#include "services/notion_service.h"
#include "services/notion_writes.h"
#include "services/write_notices.h"
#include "services/write_queue_file.h"

namespace kelvado {
namespace {

using QueuedCreate = TimeTracker::QueuedCreate;
using QueuedUpdate = TimeTracker::QueuedUpdate;

// From this many queued writes on, the memory a write of the file used is handed back at once.
constexpr std::size_t kLargeSnapshot = 1000;

// The file's contents: every creation and update that has not reached Notion, those under way
// included. Copied under the tracker lock; turned into the file's text outside it.
struct QueueSnapshot {
  std::vector<QueuedCreate> creates;
  std::vector<QueuedUpdate> updates;
};

QueueSnapshot queue_snapshot(const TimeTracker& record) {
  QueueSnapshot snapshot;
  snapshot.creates = record.pending_creates;
  for (const auto& [run_id, item] : record.creations_in_flight) {
    // Under way: it may reach Notion before the program ends, so it is looked up before it is
    // made again.
    QueuedCreate kept = item;
    kept.maybe_made = true;
    snapshot.creates.push_back(std::move(kept));
  }
  // By sequence: a replayed update may stand in its page's line and among those being replayed.
  // The map points into the record; the snapshot copies each update once.
  struct Kept {
    const QueuedUpdate* item;
    std::optional<WallTime> sent_at;
  };
  std::map<uint64_t, Kept> by_sequence;
  auto keep = [&](const QueuedUpdate& item) {
    // One that a later write to its page already superseded would undo that write after a
    // restart, when this session's order of writes is no longer known.
    auto line = record.page_writes.find(item.update.page_id);
    if (line == record.page_writes.end() || item.sequence >= line->second.written_sequence) {
      // The newest time it went out counts: after a restart that attempt may still arrive.
      auto [place, added] = by_sequence.emplace(item.sequence, Kept{&item, item.sent_at});
      auto& sent_at = place->second.sent_at;
      if (!added && item.sent_at && (!sent_at || *item.sent_at > *sent_at)) sent_at = item.sent_at;
    }
  };
  for (const QueuedUpdate& item : record.pending_updates) keep(item);
  for (const auto& [sequence, item] : record.updates_in_replay) keep(item);
  // A waiting write is not a queued update yet: it is made one here, and kept until the copy.
  std::vector<QueuedUpdate> waiting;
  for (const auto& [page_id, line] : record.page_writes) {
    if (line.sending) keep(*line.sending);
    for (const auto& write : line.waiting) {
      QueuedUpdate& item = waiting.emplace_back();
      item.sequence = write.sequence;
      item.update = write.update;
    }
  }
  for (const QueuedUpdate& item : waiting) keep(item);
  snapshot.updates.reserve(by_sequence.size());
  for (const auto& [sequence, kept] : by_sequence) {
    snapshot.updates.push_back(*kept.item);
    snapshot.updates.back().sent_at = kept.sent_at;
  }
  return snapshot;
}

// Takes in what an earlier session left in `store` (caller holds the tracker lock). A page with
// a write that may still arrive gets its latest state again once that write no longer can.
void take_in(TimeTracker& record, Store& store, std::chrono::milliseconds request_limit) {
  // The store lets go of each array once read: until the next write the queues are held once,
  // by the tracker, and the file alone keeps them as they were. The queues get room for all
  // that is read at once, rather than twice that by doubling.
  auto creates = queued_creates_from_json(store.take("pending_creates").value_or(nullptr));
  record.pending_creates.reserve(record.pending_creates.size() + creates.size());
  for (QueuedCreate& item : creates) {
    // Each loaded creation gets a run id of this session that no clock run will have.
    item.run_id = record.display->runs_started.fetch_add(1) + 1;
    record.pending_creates.push_back(std::move(item));
  }
  auto updates = queued_updates_from_json(store.take("pending_updates").value_or(nullptr));
  record.pending_updates.reserve(record.pending_updates.size() + updates.size());
  for (QueuedUpdate& item : updates) {
    item.sequence = record.next_write_sequence++;
    std::optional<WallTime> unsettled;
    if (item.sent_at) unsettled = *item.sent_at + request_limit;
    if (item.not_before) unsettled = std::max(unsettled.value_or(*item.not_before), *item.not_before);
    if (unsettled) {
      auto& until = record.page_writes[item.update.page_id].unsettled_until;
      until = std::max(until.value_or(*unsettled), *unsettled);
    }
    record.pending_updates.push_back(std::move(item));
  }
}

Task<void> write_queue_file_later(std::shared_ptr<TrackerLock> tracker);

// The write itself; `scheduled` when it is the delayed write that save_queues started.
Task<void> write_queue_file(std::shared_ptr<TrackerLock> tracker, bool scheduled) {
  std::shared_ptr<Store> store;
  std::shared_ptr<App> app;
  Status saved;
  QueueSnapshot snapshot;
  uint64_t sequence = 0;
  const auto began = std::chrono::steady_clock::now();
  {
    auto access = co_await tracker->lock();
    TimeTracker& record = *access;
    auto& file = record.queue_file;
    if (scheduled) file.save_scheduled = false;  // a change from now on needs a write of its own
    if (!file.kept) co_return;
    app = file.app.lock();
    if (!file.store && app) {
      // The file could not be opened before (a folder or a FIFO in its place, no access):
      // perhaps it can now.
      auto opened = app->store_open(kWriteQueueFileName);
      if (opened) {
        file.store = *opened;
        take_in(record, *file.store, file.request_limit);
      } else {
        saved = Error(opened.error());
      }
    }
    if (file.store) {
      snapshot = queue_snapshot(record);
      sequence = ++file.snapshots;
    }
    store = file.store;
  }
  // Outside the lock: the tracker's tasks go on while the snapshot is turned into the file's
  // text and the file is written. A snapshot taken later may reach the store first; the store
  // keeps it.
  if (store) {
    const bool large = snapshot.creates.size() + snapshot.updates.size() >= kLargeSnapshot;
    std::string text = queue_file_text(snapshot.creates, snapshot.updates);
    snapshot = {};
    (void)store->set_text(sequence, std::move(text));
    saved = store->save();
    // Each write copies the queues and builds their text on whichever pool thread runs it, so
    // with a long queue every thread's malloc arena ends up holding a freed copy: hand them back
    // to the system.
    if (large) malloc_trim(0);
  }
  bool report = false;
  {
    auto access = co_await tracker->lock();
    auto& file = access->queue_file;
    file.last_write_took = std::chrono::steady_clock::now() - began;
    if (saved) {
      file.failure_reported = false;
    } else if (!file.failure_reported) {
      file.failure_reported = true;
      report = true;
    }
  }
  if (!report) co_return;
  // Without its file, whatever waits in the queues is lost when the program ends: the user
  // must hear of it, once for each time saving starts to fail.
  print_error_line(saved.error());
  if (app) tell_pages_queue_file_failed(*app, saved.error());
}

Task<void> write_queue_file_later(std::shared_ptr<TrackerLock> tracker) {
  co_await sleep_for(kQueueSaveInterval);
  co_await write_queue_file(std::move(tracker), true);
}

}  // namespace

void save_queues(TimeTracker& record) {
  auto& file = record.queue_file;
  if (!file.kept || file.save_scheduled) return;
  auto app = file.app.lock();
  auto tracker = file.tracker.lock();
  if (!app || !tracker) return;
  file.save_scheduled = true;
  app->spawn(write_queue_file_later(std::move(tracker)));
}

Task<void> write_queue_file_now(std::shared_ptr<TrackerLock> tracker) {
  co_await write_queue_file(std::move(tracker), false);
}

Task<void> TimeTracker::keep_queues_in(AppHandle app, std::shared_ptr<NotionService> notion,
                                       std::shared_ptr<TrackerLock> tracker) {
  const auto began = std::chrono::steady_clock::now();
  auto opened = app->store_open(kWriteQueueFileName);
  {
    auto access = co_await tracker->lock();
    TimeTracker& record = *access;
    auto& file = record.queue_file;
    file.kept = true;
    file.app = app;
    file.tracker = tracker;
    file.request_limit = notion->request_limit();
    // A file that cannot be opened is opened again at the first write, which the first change
    // of the queues brings, and reported if that fails too: until then nothing can be lost.
    if (opened) {
      file.store = *opened;
      take_in(record, *file.store, file.request_limit);
    }
    // Reading the file costs about what writing it will: the first estimate for Quit's grace.
    file.last_write_took = std::chrono::steady_clock::now() - began;
  }
}

}  // namespace kelvado
