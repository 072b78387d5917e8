// The insides of the tracker's table of writes: its rows keyed by write id (each a creation or an
// update, see Write), the line of writes of each page, the pages that runs hold, and the
// bookkeeping of its one replay and its one file writer. For the tracker's own files; everyone
// else goes through TimeTracker.
//
// The table is reached only through a TrackerAccess, so only while the tracker lock is held; the
// signals that end waits for it live apart (write_table_waits.h). Each change of a row ends with
// `changed(id)`, which appends the row as it now stands to the table's log (see write_log.h),
// marks the snapshot as due for a fold of the log and tells the pages when the newest refused
// write changed.
//
// A write's state (WriteState): its phase (WritePhase) and what goes with it. Every change of it
// is one call of WriteTable::move, which refuses any move not drawn here:
//
//                    added (`fresh` when the transition itself sends it first)
//                                     |
//                                     v
//         +----------------------> Queued ---------- a repeat, added so ----------+
//         |  failed, nothing made     |                                           |
//         |  (a passing failure)      |  sent: its first attempt, or a replay      v
//         |                           v                                        Waiting
//         +---------------------- InFlight <------ sent once not_before passed ---+
//                                /  |  |  \                                      ^
//     reached Notion: the row   /   |  |   \  a look-up found nothing while an    |
//     is removed  <------------+    |  |    +- earlier attempt may still arrive --+
//                                   |  |
//                                   |  +--- refused for good ---> Refused ------+
//      no usable answer, or a       |       (with Notion's error)                | retried at a
//      creation's 5xx               v                                            | start or a save
//                            MayHaveBeenMade                                     |
//                     (a creation is looked up before                            |
//                      it is made again)                                         |
//                                   |                                            |
//                                   +------ sent again ------> InFlight <--------+
//
// Taken in from the file, a write comes to the phase it had there: Queued, MayHaveBeenMade,
// Waiting or Refused.
//
// Every phase but InFlight goes to InFlight when the write is sent; InFlight goes to any phase
// but itself with the answer. What goes with a phase:
//   - `fresh` (its first attempt still to come from the transition itself): only Queued or
//     InFlight, set only when the write is added, cleared by the first answer;
//   - `in_line` (handed to its page's line, not yet taken from it): an update, never InFlight;
//   - `maybe_made` (an earlier attempt may have made the page): a creation; once set, it stays;
//   - `refusal` (Notion's error of a refusal): always in Refused, kept while it is sent again
//     (InFlight), and in no other phase.
//
// A superseded update (older than a write of its page that reached Notion) is removed without
// being sent. Every change of a row is one call of changed(id), which logs the row.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/wall_time.h"
#include "notion/notion_entries.h"
#include "notion/notion_failure.h"
#include "tracker/writes/write_notices.h"
#include "tracker/writes/write_rows.h"

namespace kelvado {

class App;
class AsyncMutex;
class DataFolder;
class NotionService;
class OneShotSender;
class Store;
class TrackerLock;
class WriteLog;
struct QueuedCreate;
struct QueuedUpdate;

// A write's state; see the drawing above. Changed only through WriteTable::move.
struct WriteState {
  WritePhase phase = WritePhase::Queued;
  // Its first attempt is still to come, from the transition itself rather than from a replay: a
  // start's creation, or an update handed to its page's line.
  bool fresh = false;
  bool in_line = false;     // handed to its page's line and not yet taken from it
  bool maybe_made = false;  // a creation that an earlier attempt may have made: looked up first
  std::optional<std::string> refusal;  // Notion's error while its last answer was a refusal

  bool operator==(const WriteState&) const = default;
};

// What made an update: the line its first failure prints, and whether it is repeated.
enum class UpdateCause { Pause, Resume, Stop, Archive, Repeat, Loaded };

// One write of the table: what it writes (a creation or an update) and how far it got.
struct Write {
  // A page to create, with what its run leaves for the page once it exists.
  struct Creation {
    PendingCreate entry;
    std::optional<PendingUpdate> end;  // its run's end, once the run stopped
    std::optional<WallTime> first_sent_at;  // the first attempt that may have made it
    // What the file says beyond that: the page may be sent from `lease_from` until `lease_until`,
    // for a sending that the file had to hear of before it went out.
    std::optional<WallTime> lease_from, lease_until;
    bool report_end_failure = false;  // a start's own creation: a failure of its end's write is told
    // A pause of its run while the run goes on and the page does not exist yet: written once it
    // does. The file keeps it as the run's end, since that is all a later start would know.
    std::optional<PendingUpdate> pause;
  };
  // A change of an existing page.
  struct Update {
    PendingUpdate change;
    // Its place among its page's writes (the order of the transitions): a write older than one
    // that reached Notion is superseded. A repeat shares the place of the write it repeats.
    std::uint64_t order = 0;
    UpdateCause cause = UpdateCause::Loaded;
    bool report_failure = false;  // any failure of its first attempt is told to the pages
    // Its entry's title, read from the page when a notice had to name it; not in the file.
    std::optional<std::string> entry_title;
  };

  WriteId id = 0;
  std::optional<std::uint64_t> run;  // the clock run; none for a write loaded from the file
  const WriteState& state() const { return state_; }
  WriteKind kind() const { return std::holds_alternative<Update>(payload_) ? WriteKind::Update : WriteKind::Creation; }
  // What it writes; asking a write for the other kind's payload is a fault (std::bad_variant_access).
  Creation& creation() { return *std::get<std::unique_ptr<Creation>>(payload_); }
  const Creation& creation() const { return *std::get<std::unique_ptr<Creation>>(payload_); }
  Update& update() { return std::get<Update>(payload_); }
  const Update& update() const { return std::get<Update>(payload_); }

  std::optional<WallTime> sent_at;          // its newest attempt that may still be carried out
  // An update's lease: the file holds that an attempt may have gone out until then (one in
  // flight now, or one it covered that failed before it reached Notion).
  std::optional<WallTime> attempt_sent_at;
  std::optional<WallTime> not_before;       // Waiting: until then
  std::uint64_t refused_round = 0;          // the retry round in which it was last sent while refused
  // What its refusal says to the user, set with the refusal by its sender; a refusal taken in
  // from the file counts as Refused until its next answer.
  FailureKind refusal_kind = FailureKind::Refused;
  // The last record of this row in the table's log, as write_log_record_mark gives it: a
  // change that leaves the row's record as it was needs no record.
  std::uint64_t logged_mark = 0;

 private:
  friend class WriteTable;
  // A creation is kept on the heap: a long table of updates carries no creation's room.
  std::variant<std::unique_ptr<Creation>, Update> payload_;
  WriteState state_;
};

// The writes of one page, sent one at a time in the order they were handed over.
struct PageLine {
  std::deque<WriteId> line;
  bool draining = false;           // a task is sending this page's writes
  std::uint64_t written_order = 0;  // the newest write that reached Notion
  // Until then a write to this page that got no answer may still be carried out: a write that
  // reaches Notion before that is repeated then.
  std::optional<WallTime> unsettled_until;
};

// How a replayed update came out, for the replay that waits for it.
struct UpdateOutcome {
  enum class Kind { Sent, Superseded, Failed } kind = Kind::Failed;
  NotionFailure failure;  // no status: a sender that ended without an outcome counts as no answer
};

// The table of writes. Reached only through a TrackerAccess (TrackerAccess::writes): whoever
// has a WriteTable holds the tracker lock.
class WriteTable {
 public:
  WriteTable();
  ~WriteTable();
  WriteTable(const WriteTable&) = delete;
  WriteTable& operator=(const WriteTable&) = delete;

  // ---- rows ----

  // Adds a creation (state Queued) and returns it, with the next write id or `id` (one taken in
  // from the file); the reference holds until the next change of the rows.
  Write& add_creation(std::optional<std::uint64_t> run, PendingCreate entry, std::optional<WriteId> id = std::nullopt);
  // Adds an update of `cause` (state Queued) in the next place among its page's writes, or in
  // `order` when given (a repeat, or one taken in); its page counts as held from now on.
  Write& add_update(std::optional<std::uint64_t> run, UpdateCause cause, PendingUpdate update,
                    std::optional<std::uint64_t> order = std::nullopt, std::optional<WriteId> id = std::nullopt);
  // The next write id and the next place among a page's writes. Ids and places are unique across
  // the sessions that share a queue file: each session counts from `session` << 32.
  WriteId next_id() { return next_id_++; }
  std::uint64_t next_order() { return next_order_++; }
  void begin_session(std::uint64_t session);
  Write* find(WriteId id);
  const Write* find_row(WriteId id) const;
  // The creation of clock run `run`, or null.
  Write* creation_of_run(std::uint64_t run);
  // Removes row `id`; its log says so.
  void erase(WriteId id);
  // Moves `write` to state `next`: the one way a write's state changes. A move that the drawing
  // above does not allow is a fault of the program: it is reported and the program ends, since
  // the table could no longer be trusted to send each write once.
  void move(Write& write, WriteState next);
  // `write`'s state with its phase set to `phase` (for a move).
  static WriteState with_phase(const Write& write, WritePhase phase);
  // The ids of one kind's rows: creations oldest first, updates in the order of their
  // transitions (a repeat in the place of the write it repeats).
  std::vector<WriteId> ids(WriteKind kind) const;
  const std::map<WriteId, Write>& rows() const { return rows_; }

  // ---- pages ----

  PageLine& line(const std::string& page_id);
  const PageLine* find_line(std::string_view page_id) const;
  // Hands `write` to its page's line; true when no task sends that page's writes: the caller
  // must then start one once the lock is released.
  bool hand_to_line(Write& write);
  // Whether a run holds the page: one of the table's writes, or a page of this session's runs.
  bool holds_page(std::string_view page_id) const { return held_.contains(page_id); }
  void hold_page(const std::string& page_id) { held_.insert(page_id); }
  // Whether `write` is older than a write of its page that reached Notion.
  bool superseded(const Write& write) const;

  // ---- changes ----

  // After every change of the rows: the file is due for a fold of its log (once it is kept), and
  // the pages hear when the error of the newest refused write changed.
  void changed();
  // After a change of row `id` (or its removal): the row as it now stands goes to the log, then
  // as changed().
  void changed(WriteId id);
  // A write to `page_id` of place `order` reached Notion: the log says so, since its page's
  // older updates are superseded now.
  void written(const std::string& page_id, std::uint64_t order);
  // The log that holds the changes made so far, for the caller to sync once the lock is
  // released; none while the table is not kept in a file or its log cannot be written.
  std::shared_ptr<WriteLog> log() const { return file_.log; }
  // The log `log` could not be written or synced: unless a later log took its place already, the
  // table gives it up, and its changes are kept by a fold into the snapshot (file_failed).
  void log_failed(const std::shared_ptr<WriteLog>& log, const std::string& error);
  // Writing the file or its log failed: the pages hear at once (once for each time writing
  // starts to fail) that the writes are kept only until Quit, and the file's writer tries again
  // on its own, a few seconds apart, until a write holds the table again.
  void file_failed(const std::string& error);
  std::uint64_t change_count() const { return change_count_; }
  // Where notices go and which tracker the file's writer serves; set by each transition.
  void attach(const std::shared_ptr<App>& app, const std::shared_ptr<TrackerLock>& tracker);
  std::shared_ptr<App> app() const { return app_.lock(); }

  // ---- the queue file ----

  // The table written out at `now` (see queue_file_text): every row but superseded updates, a
  // creation under a lease as one that may be made until the lease ends. A lease that ended
  // while its creation was not being sent promised nothing: no sending can begin under it.
  void snapshot(WallTime now, std::vector<QueuedCreate>& creates, std::vector<QueuedUpdate>& updates) const;
  // Takes in what an earlier session left in the file and its logs, with their write ids and
  // places; a write may still be carried out until the file's `request_limit` after its sending.
  void take_in(std::vector<QueuedCreate> creates, std::vector<QueuedUpdate> updates);
  // Whether a change of the table is held neither by its log nor by a snapshot on disk since:
  // its rows are kept only in memory, and an exit now loses them. Never while the table is not
  // kept in a file at all.
  bool kept_only_in_memory() const { return file_.kept && file_.unlogged_change > file_.snapshot_change; }
  // How often the file was written, and how long its last write took.
  std::uint64_t file_writes() const { return file_.writes; }
  std::uint64_t log_records() const { return file_.log_records; }
  std::chrono::steady_clock::duration last_file_write_took() const { return file_.last_write_took; }

  // ---- the replay ----

  // The round of retries of refused writes: raised by each ask that retries them.
  std::uint64_t refused_round() const { return replay_.refused_round; }
  // Asks for a replay pass, one that retries refused writes when `retry_refused`, sending with
  // `notion`: its ticket for wait_for_replay, and whether the caller must start the replay task
  // (none runs).
  struct ReplayAsk {
    std::uint64_t ticket = 0;
    bool start_replays = false;
  };
  ReplayAsk ask_for_replay(std::shared_ptr<NotionService> notion, bool retry_refused);
  // For the replay task: the pass to run now (the newest ask it serves, and the service of that
  // ask), taking the table's writes of this moment as the ones it sends; none when every ask is
  // served, and the replay task ends.
  struct ReplayPass {
    std::uint64_t covers = 0;
    std::shared_ptr<NotionService> notion;
  };
  std::optional<ReplayPass> begin_replay_pass();
  // The pass that served the asks up to `covers` ended (`clean`: nothing that it sent failed
  // again): their waits end.
  void end_replay_pass(std::uint64_t covers, bool clean);
  // The ticket of the pass under way when it sends every write with an id below `id` (the
  // writes of the table when it began); none when no pass runs or it began before one of them.
  std::optional<std::uint64_t> pass_sending_writes_before(WriteId id) const;
  // Ends `done` once the pass of `ticket` has ended, having set `*clean` from it.
  void wait_for_replay(std::uint64_t ticket, OneShotSender done, std::shared_ptr<bool> clean);
  // Whether a replay runs or is asked for.
  bool replay_busy() const { return replay_.running || replay_.done < replay_.wanted; }
  // Ends `done` once update `id` came out, having set `*outcome` to how.
  void wait_for_update(WriteId id, OneShotSender done, std::shared_ptr<UpdateOutcome> outcome);
  // Update `id` came out as `kind` (Failed: with `failure`); ends the wait for it, if any.
  void tell_update_outcome(WriteId id, UpdateOutcome::Kind kind, const NotionFailure* failure = nullptr);
  // One creation attempt (look-up and sending) at a time, in the order they ask.
  const std::shared_ptr<AsyncMutex>& creation_turn() const { return creation_turn_; }

 private:
  // The queue file's writer (write_queue_store.cpp) keeps the file's bookkeeping.
  friend class QueueFileWriter;

  // Row `write` as the file keeps it (creation or update).
  QueuedCreate file_create(const Write& write, WallTime now) const;
  QueuedUpdate file_update(const Write& write) const;
  void append_to_log(const std::string& record);

  struct QueueFile {
    bool kept = false;  // keep_queues_in was called; before that the table lives in memory only
    std::shared_ptr<Store> store;  // none while the file cannot be opened
    // The data folder the logs are in, as it was opened at keep_queues_in; none when it could
    // not be (the table then has no log).
    std::shared_ptr<const DataFolder> folder;
    std::chrono::milliseconds request_limit{0};
    // The log that this session appends to; none while it cannot be written (the snapshot alone
    // then keeps the table, as often as it is folded).
    std::shared_ptr<WriteLog> log;
    std::uint64_t next_generation = 1;  // the number of the next log to open
    std::uint64_t snapshot_bytes = 0;   // the size of the last snapshot written (or read)
    // The logs of earlier sessions wait to be taken in with the snapshot, which could not be
    // opened yet: none of them is removed until then.
    bool older_logs_waiting = false;
    std::uint64_t older_logs_until = 0;  // the first log of this session
    // While writing fails: the wait before the writer tries again, longer after each failure.
    std::chrono::milliseconds retry_delay{0};
    std::uint64_t unlogged_change = 0;  // the newest change of a row that no log holds
    std::uint64_t snapshot_change = 0;  // the newest change that a snapshot on disk holds
    // Logs of earlier sessions that could not be read whole nor moved aside: never removed.
    std::set<std::uint64_t> unread_logs;
    std::uint64_t change_at_last_look = 0;  // the writer folds a log that saw no change since
    bool dirty = false;
    bool writer_running = false;
    std::uint64_t written_change = 0;  // the change that the last write (tried) holds
    std::uint64_t writes = 0;
    std::uint64_t log_records = 0;  // appended to the logs of this session
    std::chrono::steady_clock::time_point last_write_end{};
    std::chrono::steady_clock::duration last_write_took{};
    bool failure_reported = false;  // the pages heard of the current failure to write
  };

  struct Replay {
    std::uint64_t wanted = 0;  // the newest pass asked for
    std::uint64_t done = 0;    // the newest pass finished
    bool running = false;
    std::uint64_t refused_round = 0;  // raised by each ask that retries refused writes
    // The pass under way: the newest ask it serves, and the newest write it sends (every write
    // of the table with an id up to it, when the pass began).
    std::uint64_t running_covers = 0;
    WriteId running_newest = 0;
    std::shared_ptr<NotionService> notion;  // the service of the newest ask
  };

  // Who waits for the file, a pass or an update, with the signals that end their waits
  // (write_table_waits.h: the few files that send or wait for them).
  struct Waits;

  std::map<WriteId, Write> rows_;
  std::map<std::uint64_t, WriteId> creation_by_run_;
  std::set<WriteId> refused_;  // index of the rows whose state holds a refusal; kept by move()
  std::map<std::string, PageLine, std::less<>> lines_;
  std::set<std::string, std::less<>> held_;
  WriteId next_id_ = 1;
  std::uint64_t next_order_ = 1;
  std::uint64_t change_count_ = 0;
  std::optional<SyncNotice> told_refused_;
  std::weak_ptr<App> app_;
  std::weak_ptr<TrackerLock> tracker_;
  QueueFile file_;
  Replay replay_;
  const std::unique_ptr<Waits> waits_;
  const std::shared_ptr<AsyncMutex> creation_turn_;
};

// Starts the queue file's writer for `tracker` unless it runs:
// it writes the table when it changed, a few times a second at most, sooner for a creation that
// waits for the file. Defined with the writer.
void start_queue_file_writer(WriteTable& table, const std::shared_ptr<App>& app,
                             const std::shared_ptr<TrackerLock>& tracker);

}  // namespace kelvado
