// The table of writes in the data folder: taken in at start, written out by one writer task
// whenever the table changed (a few times a second at most, sooner while a creation waits for
// it, never two writes at once), and every failure to write it reported.
#include <malloc.h>

#include <algorithm>
#include <utility>

#include "common/output.h"
#include "common/rfc3339.h"
#include "services/notion_service.h"
#include "services/notion_writes.h"
#include "services/write_notices.h"
#include "services/write_queue_file.h"
#include "services/write_table.h"

namespace kelvado {
namespace {

using std::chrono::steady_clock;

// From this many queued writes on, the memory a write of the file used is handed back at once:
// the writer wakes on whichever pool thread is free, and each thread's malloc arena would keep a
// freed copy of a long table.
constexpr std::size_t kLargeSnapshot = 1000;

// Reads what an earlier session left in `store` into the table (caller holds the tracker lock).
void take_in(WriteTable& table, Store& store) {
  // The store lets go of each array once read: until the next write the table is held once,
  // and the file alone keeps it as it was.
  auto creates = queued_creates_from_json(store.take("pending_creates").value_or(nullptr));
  auto updates = queued_updates_from_json(store.take("pending_updates").value_or(nullptr));
  if (creates.empty() && updates.empty()) return;
  table.take_in(std::move(creates), std::move(updates));
  table.changed();
}

// Ends the waits of the creations whose change the last write holds (caller holds the lock).
void release_waiters(WriteTable::QueueFile& file) {
  auto covered = std::partition(file.waiters.begin(), file.waiters.end(),
                                [&](const WriteTable::QueueFile::Waiter& waiter) { return waiter.change > file.written_change; });
  for (auto it = covered; it != file.waiters.end(); ++it) it->done.send();
  file.waiters.erase(covered, file.waiters.end());
}

// The writer: one at a time per table (WriteTable::QueueFile::writer_running), ending once the
// file holds every change.
Task<void> write_queue_file_when_changed(std::shared_ptr<TrackerLock> tracker) {
  while (true) {
    std::optional<OneShotReceiver> nap;
    steady_clock::time_point nap_until;
    std::shared_ptr<Store> store;
    std::shared_ptr<App> app;
    Status saved;
    std::vector<QueuedCreate> creates;
    std::vector<QueuedUpdate> updates;
    std::uint64_t change = 0;
    const auto began = steady_clock::now();
    {
      auto access = co_await tracker->lock();
      WriteTable& table = *access->writes;
      auto& file = table.file;
      if (!file.dirty && file.waiters.empty()) {
        file.writer_running = false;
        file.wake.reset();
        co_return;
      }
      // A few writes a second at most; a creation waiting for the file gets the next sooner.
      const auto spacing = file.waiters.empty() ? steady_clock::duration(kQueueSaveInterval)
                                                : steady_clock::duration(kQueueUrgentInterval);
      const auto due = file.last_write_end + spacing;
      if (began < due) {
        auto [wake, woken] = make_oneshot();
        file.wake.emplace(std::move(wake));
        nap.emplace(std::move(woken));
        nap_until = due;
      } else {
        file.wake.reset();
        app = table.app();
        if (!file.store && app) {
          // The file could not be opened before (a folder or a FIFO in its place, no access):
          // perhaps it can now. What it holds joins the table with write ids of its own.
          auto opened = app->store_open(kWriteQueueFileName);
          if (opened) {
            file.store = *opened;
            take_in(table, *file.store);
          } else {
            saved = Error(opened.error());
          }
        }
        if (file.store) table.snapshot(utc_now(), creates, updates);
        change = table.change_count();
        file.dirty = false;
        ++file.writes;
        store = file.store;
      }
    }
    if (nap) {
      (void)co_await nap->wait_until(nap_until);
      continue;
    }
    // Outside the lock: the tracker's tasks go on while the snapshot is turned into the file's
    // text and the file is written. Only this task writes it, so each write holds a newer
    // table than the one before.
    if (store) {
      const bool large = creates.size() + updates.size() >= kLargeSnapshot;
      std::string text = queue_file_text(creates, updates);
      creates = {};
      updates = {};
      (void)store->set_text(change, std::move(text));
      saved = store->save();
      if (large) malloc_trim(0);
    }
    {
      auto access = co_await tracker->lock();
      auto& file = access->writes->file;
      file.last_write_end = steady_clock::now();
      file.last_write_took = file.last_write_end - began;
      file.written_change = std::max(file.written_change, change);
      // Told before the waiters go on: a Quit waiting for this write finds the condition as
      // this write left it.
      if (saved) {
        if (std::exchange(file.failure_reported, false) && app) tell_pages_queue_file_saved(*app);
      } else if (!file.failure_reported) {
        // Without its file, whatever waits in the table is lost when the program ends: the
        // user must hear of it, once for each time saving starts to fail.
        file.failure_reported = true;
        print_error_line(saved.error());
        if (app) tell_pages_queue_file_failed(*app, saved.error());
      }
      release_waiters(file);
    }
  }
}

}  // namespace

void start_queue_file_writer(WriteTable& table, const std::shared_ptr<App>& app,
                             const std::shared_ptr<TrackerLock>& tracker) {
  if (table.file.writer_running) return;
  table.file.writer_running = true;
  app->spawn(write_queue_file_when_changed(tracker));
}

Task<void> queue_file_covers(std::shared_ptr<TrackerLock> tracker, std::uint64_t change) {
  std::optional<OneShotReceiver> written;
  {
    auto access = co_await tracker->lock();
    WriteTable& table = *access->writes;
    auto& file = table.file;
    if (!file.kept || file.written_change >= change) co_return;
    auto app = table.app();
    if (!app && !file.writer_running) co_return;  // the program is going: no writer will come
    auto [done, receiver] = make_oneshot();
    file.waiters.push_back({change, std::move(done)});
    written.emplace(std::move(receiver));
    if (file.wake) {
      file.wake->send();
      file.wake.reset();
    } else if (app) {
      start_queue_file_writer(table, app, tracker);
    }
  }
  // A writer that ends without writing (the runtime going down) drops the signal: that ends the
  // wait too.
  (void)co_await written->wait();
}

Task<void> write_queue_file_now(std::shared_ptr<TrackerLock> tracker, bool revoke_leases) {
  std::uint64_t change = 0;
  {
    auto access = co_await tracker->lock();
    WriteTable& table = *access->writes;
    if (revoke_leases) {
      // A creation that is not being sent now goes out under no lease given before: its next
      // sending writes the file again first.
      for (WriteId id : table.ids(WriteKind::Creation)) {
        Write* write = table.find(id);
        if (write && write->state != WriteState::InFlight) {
          write->creation->lease_from.reset();
          write->creation->lease_until.reset();
        }
      }
    }
    table.changed();
    change = table.change_count();
  }
  co_await queue_file_covers(tracker, change);
}

Task<void> TimeTracker::keep_queues_in(AppHandle app, std::shared_ptr<NotionService> notion,
                                       std::shared_ptr<TrackerLock> tracker) {
  const auto began = steady_clock::now();
  auto opened = app->store_open(kWriteQueueFileName);
  auto access = co_await tracker->lock();
  WriteTable& table = *access->writes;
  table.attach(app, tracker);
  auto& file = table.file;
  file.kept = true;
  file.request_limit = notion->request_limit();
  // A file that cannot be opened is opened again at the first write, which the first change of
  // the table brings, and reported if that fails too: until then nothing can be lost.
  if (opened) {
    file.store = *opened;
    take_in(table, *file.store);
  } else {
    // A folder, a FIFO or a file without access in its place: nothing of an earlier session
    // could be read, and nothing of this one can be kept. Said now, as a file set aside is.
    file.failure_reported = true;
    print_error_line(opened.error());
    tell_pages_queue_file_failed(*app, opened.error());
  }
  // Reading the file costs about what writing it will: the first estimate for Quit's grace.
  file.last_write_took = steady_clock::now() - began;
}

}  // namespace kelvado
