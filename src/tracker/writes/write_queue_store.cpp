// The table of writes in the data folder: taken in at start, written out by one writer task
// whenever the table changed (a few times a second at most, sooner while a creation waits for
// it, never two writes at once), and every failure to write it reported.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "common/output.h"
#include "common/rfc3339.h"
#include "notion/notion_service.h"
#include "shell/runtime.h"
#include "tracker/writes/notion_writes.h"
#include "tracker/writes/write_notices.h"
#include "common/timings.h"
#include "tracker/writes/write_log.h"
#include "tracker/writes/write_queue_file.h"
#include "tracker/writes/write_table_waits.h"
#include "shell/data_folder.h"
#include "shell/app.h"
#include "shell/store.h"

namespace kelvado {

// The queue file's writer: the part of the program that keeps the table's file bookkeeping and
// the waits for the file.
class QueueFileWriter {
 public:
  static WriteTable::QueueFile& file(WriteTable& table) { return table.file_; }
  static WriteTable::Waits& waits(WriteTable& table) { return *table.waits_; }
};

namespace {

using std::chrono::steady_clock;

// From this many queued writes on, the memory a write of the file used is handed back at once:
// the writer wakes on whichever pool thread is free, and each thread's malloc arena would keep a
// freed copy of a long table.
constexpr std::size_t kLargeSnapshot = 1000;
// A log shorter than this is folded only once the table is quiet: a short table's snapshot is
// cheaper to write than to read back from many records.
constexpr std::uint64_t kLogFoldMinimum = 64 * 1024;
constexpr std::uint64_t kQuietFoldLimit = 1024 * 1024;
constexpr std::uint64_t kLogFoldRatio = 4;
// About what one row takes in the snapshot.
constexpr std::uint64_t kRowBytes = 400;
// Far below the size past which a data file is not read at start.
constexpr std::uint64_t kLogFoldMost = std::uint64_t{64} << 20;

// The snapshot that `store` holds, read item by item; the store lets go of it (until the next
// write the table is held once, and the file alone keeps it as it was).
QueueSnapshot take_snapshot(Store& store) {
  QueueSnapshot snapshot = read_queue_snapshot(*store.take_text());
  // The text and each item's JSON value are gone: the memory they took is handed back before
  // the table grows by the rows.
  if (snapshot.creates.size() + snapshot.updates.size() >= kLargeSnapshot) malloc_trim(0);
  return snapshot;
}

// The items of an older file got their write ids and places at this start: the snapshot that
// holds them goes to disk before any log record names them, or a later start would read the same
// items again under new ids beside the records of these (each write twice). When it cannot be
// written, nothing is logged from here on: the snapshot alone keeps the table, and the writer
// says why.
void save_given_identities(WriteTable& table) {
  auto& file = QueueFileWriter::file(table);
  if (!file.store) return;
  std::vector<QueuedCreate> creates;
  std::vector<QueuedUpdate> updates;
  table.snapshot(utc_now(), creates, updates);
  // Every log before this session's is in the table now; this session's, applied again on top
  // of it, gives the same rows.
  std::string text = queue_file_text(creates, updates, file.older_logs_until);
  const std::uint64_t bytes = text.size();
  (void)file.store->set_text(table.change_count(), std::move(text));
  if (Status saved = file.store->save(); !saved) {
    table.log_failed(file.log, saved.error());
    return;
  }
  file.snapshot_bytes = bytes;
  file.snapshot_change = std::max(file.snapshot_change, table.change_count());
}

// Reads what earlier sessions left, the snapshot of `store` and the logs beside it, into the
// table: the snapshot, then every log from the first one it lacks up to this session's own, in
// order.
void take_in(WriteTable& table, QueueSnapshot snapshot) {
  auto& file = QueueFileWriter::file(table);
  const std::uint64_t first_log = snapshot.log.value_or(0);
  // The records of the logs the snapshot lacks, oldest first. A session that changed nothing
  // left an empty log: nothing needs it.
  std::vector<std::string> records;
  if (file.folder) {
    for (std::uint64_t generation : write_log_generations(*file.folder)) {
      if (generation < first_log || generation >= file.older_logs_until) continue;
      auto read = take_in_write_log(*file.folder, generation);
      std::move(read.records.begin(), read.records.end(), std::back_inserter(records));
      if (read.left_in_place) file.unread_logs.insert(generation);
      if (auto app = table.app(); app && read.set_aside) app->add_set_aside_file(std::move(*read.set_aside));
    }
  }
  file.older_logs_waiting = false;
  auto& creates = snapshot.creates.chunks;
  auto& updates = snapshot.updates.chunks;
  const bool large = snapshot.creates.size() + snapshot.updates.size() >= kLargeSnapshot;
  bool given = false;  // an item got its write id or place here
  if (!records.empty()) {
    LoggedTable logged;
    const auto next_id = [&] {
      given = true;
      return table.next_id();
    };
    const auto next_order = [&] {
      given = true;
      return table.next_order();
    };
    // Creations before updates, each in the file's order, as ids and places are handed out.
    for (auto& chunk : creates) logged.take(std::exchange(chunk, {}), {}, next_id, next_order);
    for (auto& chunk : updates) logged.take({}, std::exchange(chunk, {}), next_id, next_order);
    for (const std::string& record : records) logged.apply(record);
    records = {};
    creates.assign(1, {});
    updates.assign(1, {});
    logged.into(creates[0], updates[0]);
  }
  // A file of an older version names no write ids and no places: they follow its order. An id
  // named twice (a file edited by hand) gets a new one the second time.
  bool any = false;
  std::unordered_set<std::uint64_t> seen;
  for (auto& chunk : creates) {
    for (QueuedCreate& item : chunk) {
      if (!item.write_id || !seen.insert(*item.write_id).second) {
        item.write_id = table.next_id();
        given = true;
      }
      any = true;
    }
  }
  for (auto& chunk : updates) {
    for (QueuedUpdate& item : chunk) {
      if (!item.write_id || !seen.insert(*item.write_id).second) {
        item.write_id = table.next_id();
        given = true;
      }
      if (!item.order) {
        item.order = table.next_order();
        given = true;
      }
      any = true;
    }
  }
  if (!any) return;
  seen = {};
  // A chunk at a time, each let go once its rows are made: the items and the rows they become
  // are not all held at once.
  for (auto& chunk : creates) table.take_in(std::exchange(chunk, {}), {});
  for (auto& chunk : updates) table.take_in({}, std::exchange(chunk, {}));
  if (given) save_given_identities(table);
  if (large) malloc_trim(0);
  // The pages hear of a refused write that waits; the files hold all of it already.
  const bool dirty = file.dirty;
  table.changed();
  file.dirty = dirty;
}

// A write of the file was tried, holding the table up to change `change`: it covers those
// changes whether it held them or not, and the waits of the creations whose change it covers
// end. A write that failed was reported; waiting on would not save them (and a Quit would wait
// for ever), the next write tries again.
void release_waiters(WriteTable& table, std::uint64_t change) {
  auto& file = QueueFileWriter::file(table);
  auto& waiters = QueueFileWriter::waits(table).file_waiters;
  file.written_change = std::max(file.written_change, change);
  auto covered = std::partition(waiters.begin(), waiters.end(), [&](const auto& waiter) {
    return waiter.change > file.written_change;
  });
  for (auto it = covered; it != waiters.end(); ++it) it->done.send();
  waiters.erase(covered, waiters.end());
}

// Whether the log is due for a fold into a fresh snapshot: when a creation waits for the file,
// when there is no log to keep the changes, when the log has grown to a few times the
// snapshot's size (so that folding costs a share of what the changes did, and a busy replay of
// a long queue does not rewrite it again and again), or once the table has been quiet since the
// writer's last look and its snapshot is short.
bool fold_due(WriteTable& table) {
  auto& file = QueueFileWriter::file(table);
  if (!QueueFileWriter::waits(table).file_waiters.empty() || !file.log || !file.store) return true;
  const std::uint64_t grown = std::min(file.snapshot_bytes * kLogFoldRatio, kLogFoldMost);
  if (file.log->bytes() >= std::max(grown, kLogFoldMinimum)) return true;
  const bool quiet = table.change_count() == file.change_at_last_look;
  file.change_at_last_look = table.change_count();
  // A long table is not written out again for a few records: its log waits to grow, or for Quit;
  // but a snapshot that holds far more than the table is written again, much shorter.
  const std::uint64_t table_bytes = table.rows().size() * kRowBytes;
  return quiet && (file.snapshot_bytes < kQuietFoldLimit || table_bytes < file.snapshot_bytes / 2);
}

// The wait before the next try after one more failed write (or log that could not be made).
std::chrono::milliseconds longer_retry_delay(std::chrono::milliseconds delay) {
  if (delay.count() == 0) return timings::kQueueRetryFirstDelay;
  return std::min(delay * 2, timings::kQueueRetryLongestDelay);
}

// A fold whose snapshot could not be written leaves the log it opened for the changes after it:
// one that nothing went into is removed again (a full disk would otherwise gather an empty log
// at each try), and the log before it, if still usable, takes the changes again. A log that
// records went into stays: the next start applies it after the older snapshot, which holds less.
Task<void> forget_unused_log(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<WriteLog> unused,
                             std::shared_ptr<WriteLog> previous, const DataFolder& folder) {
  auto access = co_await tracker->lock();
  auto& file = QueueFileWriter::file(access.writes());
  if (unused->bytes() != 0) co_return;
  if (file.log == unused) file.log = previous && previous->usable() ? previous : nullptr;
  (void)folder.remove(unused->path().filename().string());
}

// What one round of the writer found at its first look at the table, and what the write did.
struct WriterRound {
  std::optional<OneShotReceiver> nap;
  steady_clock::time_point nap_until;
  std::shared_ptr<Store> store;
  std::shared_ptr<App> app;
  Status saved;
  std::uint64_t change = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const DataFolder> folder;
  std::set<std::uint64_t> unread_logs;
  bool fold = false;
  bool retried = false;
};

// What the writer does after its first look.
enum class WriterStep {
  kEnd,             // every change is in the file and its log: the writer ends
  kNap,             // too soon after the last write: it waits until round.nap_until
  kNothingToWrite,  // the log holds the changes: it looks again
  kWrite,           // it writes (round.fold: a fresh snapshot)
};

// The writer's first look at the table, under the tracker's lock, at `began`: whether it ends,
// waits, or writes and what.
WriterStep look_at_table(WriteTable& table, steady_clock::time_point began, WriterRound& round) {
  auto& file = QueueFileWriter::file(table);
  auto& waits = QueueFileWriter::waits(table);
  // While writing fails (or no log could be made) the writer goes on by itself: space that
  // comes back is used without waiting for a change of the table.
  const bool retrying = file.retry_delay.count() > 0 && table.app();
  if (!file.dirty && waits.file_waiters.empty() && !retrying) {
    file.writer_running = false;
    waits.file_wake.reset();
    return WriterStep::kEnd;
  }
  // A few looks a second at most, a few seconds apart while writing fails; a write that
  // waits for the file (a creation, a command) gets the next sooner.
  const auto spacing = !waits.file_waiters.empty() ? steady_clock::duration(timings::kQueueUrgentInterval)
                       : retrying                  ? steady_clock::duration(file.retry_delay)
                                                   : steady_clock::duration(timings::kQueueSaveInterval);
  const auto due = file.last_write_end + spacing;
  if (began < due) {
    auto [wake, woken] = make_oneshot();
    waits.file_wake.emplace(std::move(wake));
    round.nap.emplace(std::move(woken));
    round.nap_until = due;
    return WriterStep::kNap;
  }
  waits.file_wake.reset();
  round.app = table.app();
  if (!file.store && round.app) {
    // The file could not be opened before (a folder or a FIFO in its place, no access):
    // perhaps it can now. What it holds joins the table.
    auto opened = round.app->store_open(kWriteQueueFileName);
    if (opened) {
      file.store = *opened;
      take_in(table, take_snapshot(*file.store));
    } else {
      round.saved = Error(opened.error());
    }
  }
  round.retried = retrying;
  round.fold = file.store && (retrying || fold_due(table));
  if (round.fold) {
    round.generation = file.next_generation++;
    round.folder = file.folder;
    round.unread_logs = file.unread_logs;
  } else if (round.saved) {
    // The log holds the changes: nothing to write yet.
    file.last_write_end = steady_clock::now();
    return WriterStep::kNothingToWrite;
  } else {
    // A write that cannot be made (no file to write): it tried to hold the table as it is.
    round.change = table.change_count();
  }
  round.store = file.store;
  return WriterStep::kWrite;
}

// The fold: a fresh log for the changes from now on, and the table's snapshot written to the
// file. Sets round.change to the change the snapshot holds, and round.saved to its failure.
Task<void> write_snapshot(std::shared_ptr<TrackerLock> tracker, WriterRound& round) {
  std::vector<QueuedCreate> creates;
  std::vector<QueuedUpdate> updates;
  std::shared_ptr<WriteLog> next_log;
  std::shared_ptr<WriteLog> previous_log;
  // The next log, opened outside the lock: the changes from the snapshot on go there.
  if (round.folder) {
    if (auto created = WriteLog::create(*round.folder, round.generation)) next_log = *created;
  }
  std::uint64_t first_log = round.generation;
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    auto& file = QueueFileWriter::file(table);
    if (next_log) {
      previous_log = std::exchange(file.log, next_log);
    } else if (file.log) {
      // The current log goes on: the snapshot lacks what it holds after the snapshot's
      // moment too, and applying it again whole gives the same rows.
      first_log = file.log->generation();
    }
    table.snapshot(utc_now(), creates, updates);
    round.change = table.change_count();
    file.change_at_last_look = round.change;
    file.dirty = false;
    ++file.writes;
  }
  // Outside the lock: the tracker's tasks go on while the snapshot is turned into the file's
  // text and the file is written. Only this task writes it, so each write holds a newer
  // table than the one before.
  const bool large = creates.size() + updates.size() >= kLargeSnapshot;
  std::string text = queue_file_text(creates, updates, first_log);
  creates = {};
  updates = {};
  const std::uint64_t bytes = text.size();
  (void)round.store->set_text(round.change, std::move(text));
  Status snapshot_saved = round.store->save();
  if (large) malloc_trim(0);
  if (snapshot_saved) {
    if (round.folder) remove_write_logs_before(*round.folder, first_log, round.unread_logs);
    auto access = co_await tracker->lock();
    auto& file = QueueFileWriter::file(access.writes());
    file.snapshot_bytes = bytes;
    file.snapshot_change = std::max(file.snapshot_change, round.change);
  } else {
    if (round.saved) round.saved = std::move(snapshot_saved);
    if (next_log) co_await forget_unused_log(tracker, next_log, previous_log, *round.folder);
  }
}

// The end of a round that wrote (or tried to), under the tracker's lock: the failure reported
// or its report withdrawn, the next retry's wait, and the waiters the write covered let go.
void finish_write(WriteTable& table, const WriterRound& round, steady_clock::time_point began) {
  auto& file = QueueFileWriter::file(table);
  file.last_write_end = steady_clock::now();
  if (round.fold) file.last_write_took = file.last_write_end - began;
  // Told before the waiters go on: a Quit waiting for this write finds the condition as
  // this write left it.
  if (round.saved) {
    if (round.fold && std::exchange(file.failure_reported, false) && round.app) {
      tell_pages_queue_file_saved(*round.app);
    }
    // The snapshot holds the table; without a log to take the next changes, the writer
    // goes on trying to make one.
    if (round.fold) {
      file.retry_delay = file.log || !file.folder ? std::chrono::milliseconds(0) : longer_retry_delay(file.retry_delay);
    }
  } else {
    const auto delay = round.retried ? longer_retry_delay(file.retry_delay) : timings::kQueueRetryFirstDelay;
    table.file_failed(round.saved.error());
    file.retry_delay = delay;
  }
  release_waiters(table, round.change);
}

// The writer: one at a time per table (WriteTable::QueueFile::writer_running), ending once the
// file and its log hold every change.
Task<void> write_queue_file_when_changed(std::shared_ptr<TrackerLock> tracker) {
  while (true) {
    WriterRound round;
    const auto began = steady_clock::now();
    WriterStep step;
    {
      auto access = co_await tracker->lock();
      step = look_at_table(access.writes(), began, round);
    }
    if (step == WriterStep::kEnd) co_return;
    if (step == WriterStep::kNothingToWrite) continue;
    if (step == WriterStep::kNap) {
      (void)co_await round.nap->wait_until(round.nap_until);
      continue;
    }
    if (round.fold) co_await write_snapshot(tracker, round);
    {
      auto access = co_await tracker->lock();
      finish_write(access.writes(), round, began);
    }
  }
}

}  // namespace

void start_queue_file_writer(WriteTable& table, const std::shared_ptr<App>& app,
                             const std::shared_ptr<TrackerLock>& tracker) {
  auto& file = QueueFileWriter::file(table);
  if (file.writer_running) return;
  file.writer_running = true;
  app->spawn(write_queue_file_when_changed(tracker));
}

Task<void> queue_file_covers(std::shared_ptr<TrackerLock> tracker, std::uint64_t change) {
  std::optional<OneShotReceiver> written;
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    auto& file = QueueFileWriter::file(table);
    auto& waits = QueueFileWriter::waits(table);
    if (!file.kept || file.written_change >= change) co_return;
    auto app = table.app();
    if (!app && !file.writer_running) co_return;  // the program is going: no writer will come
    auto [done, receiver] = make_oneshot();
    waits.file_waiters.push_back({change, std::move(done)});
    written.emplace(std::move(receiver));
    if (waits.file_wake) {
      waits.file_wake->send();
      waits.file_wake.reset();
    } else if (app) {
      start_queue_file_writer(table, app, tracker);
    }
  }
  // A writer that ends without writing (the runtime going down) drops the signal: that ends the
  // wait too.
  (void)co_await written->wait();
}

Task<void> make_durable(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<WriteLog> log, std::uint64_t change) {
  if (log) {
    auto synced = log->sync();
    if (synced) co_return;
    auto access = co_await tracker->lock();
    access.writes().log_failed(log, synced.error());
  }
  co_await queue_file_covers(tracker, change);
}

Task<void> write_queue_file_now(std::shared_ptr<TrackerLock> tracker, bool revoke_leases) {
  std::uint64_t change = 0;
  {
    auto access = co_await tracker->lock();
    WriteTable& table = access.writes();
    if (revoke_leases) {
      // A creation that is not being sent now goes out under no lease given before: its next
      // sending writes the file again first.
      for (WriteId id : table.ids(WriteKind::Creation)) {
        Write* write = table.find(id);
        if (write && write->state().phase != WritePhase::InFlight) {
          write->creation().lease_from.reset();
          write->creation().lease_until.reset();
        }
      }
      // So does an update: the file then holds when it was last sent, if it may have arrived;
      // one under way went out before now.
      const WallTime now = utc_now();
      for (WriteId id : table.ids(WriteKind::Update)) {
        Write* write = table.find(id);
        if (!write || !write->attempt_sent_at) continue;
        if (write->state().phase != WritePhase::InFlight) {
          write->attempt_sent_at.reset();
        } else {
          write->attempt_sent_at = std::min(*write->attempt_sent_at, now);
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
  // Read before the lock is taken: a long file takes a while.
  QueueSnapshot snapshot;
  if (opened) snapshot = take_snapshot(**opened);
  // The logs live in the data folder as it was opened: none when it could not be (the store's
  // error says why), and then the snapshot alone keeps the table.
  const std::shared_ptr<const DataFolder> folder = app->data_folder();
  // This session's number: above every log and snapshot of the earlier ones, so that its write
  // ids, its places and its logs are its own.
  std::uint64_t session = 1;
  if (folder) {
    if (auto logs = write_log_generations(*folder); !logs.empty()) session = logs.back() + 1;
  }
  if (snapshot.log) session = std::max(session, *snapshot.log + 1);
  Result<std::shared_ptr<WriteLog>> log =
      folder ? WriteLog::create(*folder, session)
             : Result<std::shared_ptr<WriteLog>>(Error("[queue] no write log: " +
                                                       (opened ? std::string("the data folder cannot be opened")
                                                               : opened.error())));
  auto access = co_await tracker->lock();
  WriteTable& table = access.writes();
  table.attach(app, tracker);
  auto& file = QueueFileWriter::file(table);
  file.kept = true;
  file.folder = folder;
  file.request_limit = notion->request_limit();
  file.next_generation = session + 1;
  file.older_logs_until = session;
  file.older_logs_waiting = true;
  table.begin_session(session);
  if (log) file.log = *log;
  // A file that cannot be opened is said at once and opened again by the writer's own tries
  // (and at each write a change of the table brings). The logs of earlier sessions wait for it.
  if (opened) {
    file.store = *opened;
    file.snapshot_bytes = 0;
    struct stat info {};
    const std::string name(kWriteQueueFileName);
    if (folder && ::fstatat(folder->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      file.snapshot_bytes = static_cast<std::uint64_t>(info.st_size);
    }
    take_in(table, std::move(snapshot));
  } else {
    // A folder, a FIFO or a file without access in its place: nothing of an earlier session
    // could be read, and nothing of this one can be kept. Said now, as a file set aside is.
    table.file_failed(opened.error());
  }
  // Without a log the snapshot alone keeps the table, and each command waits for it: said now,
  // and tried again until a log can be made.
  if (!log && opened) table.file_failed(log.error());
  // Reading the file costs about what writing it will: the first estimate for Quit's grace.
  file.last_write_took = steady_clock::now() - began;
}

}  // namespace kelvado
