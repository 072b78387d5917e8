// The tracker's background Notion writes: the page creation of each start, the replays of the
// retry queues (at each start, in the background, after a settings save and at the exit), and
// the line of updates of each page.
//
// A write that got no usable answer may still be carried out by Notion until the client's
// overall limit after its sending: a creation is then not made again before that limit has
// passed (its page may still appear), and a page whose earlier write may still arrive is given
// its latest state once more when that write no longer can.
#include "services/notion_writes.h"

#include <algorithm>
#include <utility>

#include "common/json_text.h"
#include "common/output.h"
#include "common/rfc3339.h"
#include "common/text.h"
#include "services/notion_service.h"
#include "services/write_notices.h"

namespace kelvado {
namespace {

using QueuedCreate = TimeTracker::QueuedCreate;
using QueuedUpdate = TimeTracker::QueuedUpdate;
using ReplayOutcome = TimeTracker::ReplayOutcome;
using Refused = TimeTracker::Refused;
using std::chrono::steady_clock;

void report_sync_error(const std::shared_ptr<App>& app, const std::string& error) {
  if (app) tell_pages_of_sync_error(*app, error);
}

// The line of a failed first attempt, by the transition that made the write.
std::string failure_line(TimeTracker::WriteKind kind, const std::string& error) {
  switch (kind) {
    case TimeTracker::WriteKind::Pause:
      return "[notion] ERROR pausing (queued for retry): " + error;
    case TimeTracker::WriteKind::Resume:
      return "[notion] ERROR resuming (queued for retry): " + error;
    case TimeTracker::WriteKind::Archive:
      return "[notion] ERROR moving a second page of one entry to the trash (queued for retry): " + error;
    case TimeTracker::WriteKind::Stop:
    case TimeTracker::WriteKind::Replay:
      break;
  }
  return "[notion] ERROR stopping (queued for retry): " + error;
}

// Whether a replay leaves `item` where it is without sending it: not due yet, or refused and
// refused items are not retried now.
template <typename Item>
bool held_back(const Item& item, Refused refused, WallTime now) {
  if (item.not_before && now < *item.not_before) return true;
  return item.refused && refused == Refused::Skipped;
}

// Puts a replayed creation back into its queue: ahead of whatever was queued since the replay
// began, behind the items put back before it.
void put_back(std::vector<QueuedCreate>& queue, std::size_t& put_back_count, QueuedCreate item) {
  const std::size_t place = std::min(put_back_count, queue.size());
  queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(place), std::move(item));
  ++put_back_count;
}

// Queues `update` as a write of kind `kind` on its page's line; the page id when the caller
// must start the line's sender once the lock is released.
std::optional<std::string> queue_write(TimeTracker& record, TimeTracker::WriteKind kind, PendingUpdate update,
                                       std::shared_ptr<NotionService> notion, const AppHandle& notify,
                                       bool report_failure) {
  TimeTracker::PageWrite write;
  write.sequence = record.next_write_sequence++;
  write.kind = kind;
  const std::string page_id = update.page_id;
  write.update = std::move(update);
  write.notion = std::move(notion);
  write.notify = notify;
  write.report_failure = report_failure;
  if (!queue_page_write(record, std::move(write))) return std::nullopt;
  return page_id;
}

// The pages of `item` exist now (made, or found from earlier attempts, oldest first). The first
// is the entry's: when its run still goes on, the run keeps the id and a pause made before the
// page existed is written; when the run has ended, its end is written. Any other is a second
// page of the same span and goes to Notion's trash, so that the time never counts twice. The
// pages whose line senders the caller must start once the lock is released.
std::vector<std::string> adopt_pages(TimeTracker& record, const QueuedCreate& item,
                                     const std::vector<std::string>& pages, const std::shared_ptr<NotionService>& notion,
                                     const AppHandle& app, bool report_end_failure) {
  std::vector<std::string> to_send;
  auto send = [&](std::optional<std::string> page) {
    if (page) to_send.push_back(std::move(*page));
  };
  const std::string& page_id = pages.front();
  for (std::size_t i = 1; i < pages.size(); ++i) {
    PendingUpdate archive;
    archive.page_id = pages[i];
    archive.archive = true;
    print_line("[notion] Found a second page of one entry; moving it to the trash: " + pages[i]);
    send(queue_write(record, TimeTracker::WriteKind::Archive, std::move(archive), notion, app, false));
  }
  if (record.run_id == item.run_id && record.status != TimerStatus::Idle) {
    record.notion_page_id = page_id;
    auto pause = std::exchange(record.unwritten_pause, std::nullopt);
    if (pause && record.status == TimerStatus::Paused) {
      pause->page_id = page_id;
      send(queue_write(record, TimeTracker::WriteKind::Pause, std::move(*pause), notion, app, false));
    }
  } else if (item.end) {
    PendingUpdate end = *item.end;
    end.page_id = page_id;
    send(queue_write(record, TimeTracker::WriteKind::Stop, std::move(end), notion, app, report_end_failure));
  }
  return to_send;
}

// What one attempt at a creation came to.
struct CreationOutcome {
  std::vector<std::string> pages;        // made now or found, oldest first
  std::optional<NotionFailure> failure;  // neither made nor found
  // Looked up and not found while an earlier attempt may still arrive: tried again then.
  std::optional<WallTime> look_again_at;
  std::optional<WallTime> sent_at;  // when the failed attempt that may have made it went out
};

// One attempt at the page of `item`, which stands in `creations_in_flight`: looked up first
// when an earlier attempt may have made it, and not made again while that attempt may still
// arrive.
Task<CreationOutcome> attempt_creation(std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                                       QueuedCreate item) {
  CreationOutcome outcome;
  if (item.maybe_made) {
    auto found = co_await notion->find_entry(item.entry);
    if (!found) {
      outcome.failure = std::move(found.error());
      co_return outcome;
    }
    if (!found->empty()) {
      outcome.pages = std::move(*found);
      co_return outcome;
    }
    if (item.sent_at) {
      const WallTime limit = *item.sent_at + notion->request_limit();
      if (utc_now() < limit) {
        outcome.look_again_at = limit;
        co_return outcome;
      }
    }
  }
  auto body = co_await notion->creation_body(item.entry);
  if (!body) {
    outcome.failure = std::move(body.error());
    co_return outcome;
  }
  const WallTime sent_at = utc_now();
  {
    auto access = co_await tracker->lock();
    auto in_flight = access->creations_in_flight.find(item.run_id);
    if (in_flight != access->creations_in_flight.end()) in_flight->second.sent_at = sent_at;
  }
  // The file says that this page may be made, and when, before the request can make it: the
  // program may end while it is under way, and the next start must look the page up first.
  co_await write_queue_file_now(tracker);
  auto made = co_await notion->send_creation(*body);
  if (made) {
    outcome.pages.push_back(std::move(*made));
    co_return outcome;
  }
  if (made.error().maybe_done) outcome.sent_at = sent_at;
  outcome.failure = std::move(made.error());
  co_return outcome;
}

// `taken`'s creation settled without a page (caller holds the tracker lock): the item as it
// goes back into its queue, with what the attempt taught (its run's end as a stop may have
// left it meanwhile).
QueuedCreate settled_without_page(TimeTracker& record, const QueuedCreate& taken, const CreationOutcome& outcome) {
  auto node = record.creations_in_flight.extract(taken.run_id);
  QueuedCreate item = taken;
  if (!node.empty()) item.end = std::move(node.mapped().end);
  item.not_before = outcome.look_again_at;
  if (outcome.failure) {
    const NotionFailure& failure = *outcome.failure;
    if (outcome.sent_at) {
      item.maybe_made = true;
      item.sent_at = outcome.sent_at;
    }
    item.refused = is_retryable_notion_failure(failure) ? std::nullopt : std::optional<std::string>(failure.text);
  }
  return item;
}

// Splits the taken updates that went back into the front of their queue, in their order (caller
// holds the tracker lock). They stayed among `updates_in_replay` until now, so no snapshot
// missed them.
void return_updates(TimeTracker& record, const std::vector<uint64_t>& sequences) {
  std::vector<QueuedUpdate> back;
  back.reserve(sequences.size());
  for (uint64_t sequence : sequences) {
    auto node = record.updates_in_replay.extract(sequence);
    if (!node.empty()) back.push_back(std::move(node.mapped()));
  }
  record.pending_updates.insert(record.pending_updates.begin(), std::make_move_iterator(back.begin()),
                                std::make_move_iterator(back.end()));
}

Task<bool> replay_counted(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                          Refused refused);

Task<void> replay_detached(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                           Refused refused) {
  (void)co_await replay_counted(std::move(app), std::move(notion), std::move(tracker), refused);
}

// Sends the creations taken for a replay; false when one went back after a failure.
Task<bool> replay_creations(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                            const std::vector<QueuedCreate>& creates, Refused refused) {
  bool clean = true;
  std::size_t put_back_count = 0;
  for (const QueuedCreate& taken : creates) {
    if (held_back(taken, refused, utc_now())) {
      // As it stands now: a stop of its run may have left its end with it meanwhile.
      auto access = co_await tracker->lock();
      auto node = access->creations_in_flight.extract(taken.run_id);
      put_back(access->pending_creates, put_back_count, node.empty() ? taken : std::move(node.mapped()));
      continue;
    }
    const CreationOutcome outcome = co_await attempt_creation(notion, tracker, taken);
    std::vector<std::string> pages_to_send;
    {
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      if (!outcome.pages.empty()) {
        auto node = record.creations_in_flight.extract(taken.run_id);
        const QueuedCreate item = node.empty() ? taken : std::move(node.mapped());
        pages_to_send = adopt_pages(record, item, outcome.pages, notion, app, false);
      } else {
        QueuedCreate item = settled_without_page(record, taken, outcome);
        if (item.refused) {
          print_line("[notion] ERROR retrying page creation (refused; kept for the next start): " + *item.refused);
          report_sync_error(app, *item.refused);
        } else if (outcome.failure) {
          print_line("[notion] ERROR retrying page creation (queued again): " + outcome.failure->text);
          clean = false;
        }
        put_back(record.pending_creates, put_back_count, std::move(item));
      }
      save_queues(record);
    }
    for (std::string& page : pages_to_send) app->spawn(TimeTracker::sync_page_writes(tracker, std::move(page)));
  }
  co_return clean;
}

// Sends the updates taken for a replay through their pages' lines, one after another; false
// when one went back after a failure.
Task<bool> replay_updates(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                          const std::vector<QueuedUpdate>& updates, Refused refused) {
  bool clean = true;
  std::vector<uint64_t> going_back;
  for (const QueuedUpdate& taken : updates) {
    if (held_back(taken, refused, utc_now())) {
      going_back.push_back(taken.sequence);
      continue;
    }
    auto [done_sender, done_receiver] = make_oneshot();
    auto outcome = std::make_shared<ReplayOutcome>();
    const std::string& page_id = taken.update.page_id;
    bool start_sender = false;
    {
      auto access = co_await tracker->lock();
      TimeTracker::PageWrite write;
      write.sequence = taken.sequence;
      write.kind = TimeTracker::WriteKind::Replay;
      write.update = taken.update;
      write.notion = notion;
      write.outcome = outcome;
      write.done.emplace(std::move(done_sender));
      start_sender = queue_page_write(*access, std::move(write));
    }
    if (start_sender) app->spawn(TimeTracker::sync_page_writes(tracker, page_id));
    // The page's line sends it after the writes ahead of it; a sender that ended without an
    // outcome leaves it Failed with no status, which counts as a passing failure.
    (void)co_await done_receiver.wait();
    const bool failed = outcome->kind == ReplayOutcome::Kind::Failed;
    const bool again = failed && is_retryable_notion_failure(outcome->failure);
    {
      // Settled under one lock: one that goes back stays among those being replayed until the
      // end, so that the file never misses it.
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      if (failed) {
        auto& item = record.updates_in_replay[taken.sequence];
        if (outcome->sent_at) item.sent_at = outcome->sent_at;
        item.refused = again ? std::nullopt : std::optional<std::string>(outcome->failure.text);
        going_back.push_back(taken.sequence);
      } else {
        record.updates_in_replay.erase(taken.sequence);
      }
      save_queues(record);
    }
    if (again) {
      print_line("[notion] ERROR retrying update of page " + page_id + " (queued again): " + outcome->failure.text);
      clean = false;
    } else if (failed) {
      print_line("[notion] ERROR retrying update of page " + page_id +
                 " (refused; kept for the next start): " + outcome->failure.text);
      report_sync_error(app, outcome->failure.text);
    } else if (outcome->kind == ReplayOutcome::Kind::Superseded && !taken.not_before) {
      print_line("[notion] Dropped queued update of page " + page_id + " (a later write already updated it)");
    }
  }
  auto access = co_await tracker->lock();
  return_updates(*access, going_back);
  save_queues(*access);
  co_return clean;
}

// The replay itself; the caller has counted it in `replays_under_way`, and it counts itself out.
Task<bool> replay_counted(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                          Refused refused) {
  std::vector<QueuedCreate> creates;
  std::vector<QueuedUpdate> updates;
  {
    auto access = co_await tracker->lock();
    TimeTracker& record = *access;
    creates = std::exchange(record.pending_creates, {});
    updates = std::exchange(record.pending_updates, {});
    // While it is sent, a creation stays where a stop of its run finds it, and every taken item
    // stays in the queue file until its outcome is known.
    for (const QueuedCreate& item : creates) record.creations_in_flight[item.run_id] = item;
    for (const QueuedUpdate& item : updates) record.updates_in_replay[item.sequence] = item;
  }
  bool clean = co_await replay_creations(app, notion, tracker, creates, refused);
  clean = co_await replay_updates(app, notion, tracker, updates, refused) && clean;
  auto access = co_await tracker->lock();
  --access->replays_under_way;
  co_return clean;
}

// Counts a replay in before it starts, so that a wait for the writes sees it, and starts it.
Task<void> start_replay(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                        Refused refused) {
  {
    auto access = co_await tracker->lock();
    ++access->replays_under_way;
  }
  app->spawn(replay_detached(app, std::move(notion), tracker, refused));
}

// Whether anything in the queues is to be sent now by the background loop, and the soonest time
// at which something held back falls due (caller holds the tracker lock).
struct Due {
  bool now = false;
  bool refused = false;  // something waits that only a start or a settings save retries
  std::optional<WallTime> next;
};
Due due_items(const TimeTracker& record, WallTime now) {
  Due due;
  auto look = [&](const auto& item) {
    if (item.refused) {
      due.refused = true;
      return;
    }
    if (!item.not_before || *item.not_before <= now) {
      due.now = true;
    } else if (!due.next || *item.not_before < *due.next) {
      due.next = item.not_before;
    }
  };
  for (const auto& item : record.pending_creates) look(item);
  for (const auto& item : record.pending_updates) look(item);
  return due;
}

}  // namespace

bool queue_page_write(TimeTracker& record, TimeTracker::PageWrite write) {
  auto& page = record.page_writes[write.update.page_id];
  page.waiting.push_back(std::move(write));
  if (page.draining) return false;
  page.draining = true;
  return true;
}

bool is_retryable_notion_failure(const NotionFailure& failure) {
  if (!failure.status) return true;
  const int status = *failure.status;
  return status == 401 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

Task<void> TimeTracker::create_page_with_replay(AppHandle app, std::shared_ptr<NotionService> notion,
                                                std::shared_ptr<TrackerLock> tracker, uint64_t run_id) {
  (void)co_await replay_queues(app, notion, tracker, Refused::Retried);

  QueuedCreate own;
  {
    auto access = co_await tracker->lock();
    auto found = access->creations_in_flight.find(run_id);
    if (found == access->creations_in_flight.end()) co_return;
    own = found->second;
  }
  const CreationOutcome outcome = co_await attempt_creation(notion, tracker, own);
  if (!outcome.pages.empty()) {
    print_line("[notion] Created page: " + outcome.pages.front());
    std::vector<std::string> pages_to_send;
    {
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      auto node = record.creations_in_flight.extract(run_id);
      const QueuedCreate item = node.empty() ? own : std::move(node.mapped());
      pages_to_send = adopt_pages(record, item, outcome.pages, notion, app, true);
      save_queues(record);
    }
    for (std::string& page : pages_to_send) app->spawn(sync_page_writes(tracker, std::move(page)));
    co_return;
  }

  // A start's own creation is never looked up, so without a page it failed.
  const std::string error = outcome.failure ? outcome.failure->text : std::string("No page ID in response");
  print_line("[notion] ERROR creating page (queued for retry): " + error);
  report_sync_error(app, error);
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  record.pending_creates.push_back(settled_without_page(record, own, outcome));
  save_queues(record);
}

Task<bool> TimeTracker::replay_queues(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker, Refused refused) {
  {
    auto access = co_await tracker->lock();
    ++access->replays_under_way;
  }
  co_return co_await replay_counted(std::move(app), std::move(notion), std::move(tracker), refused);
}

void TimeTracker::retry_everything(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker) {
  app->spawn(start_replay(app, std::move(notion), std::move(tracker), Refused::Retried));
}

Task<void> TimeTracker::retry_in_background(AppHandle app, std::shared_ptr<NotionService> notion,
                                            std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds first_delay,
                                            std::chrono::milliseconds longest_delay) {
  auto delay = first_delay;
  std::optional<WallTime> next_due;
  for (bool first_pass = true;; first_pass = false) {
    if (!first_pass) {
      auto wait = std::chrono::steady_clock::duration(delay);
      if (next_due) {
        // Wake when an item held back falls due, if that comes before the next round.
        wait = std::clamp<std::chrono::steady_clock::duration>(*next_due - utc_now(), std::chrono::milliseconds(1),
                                                               wait);
      }
      co_await sleep_for(wait);
    }
    Due due;
    {
      auto access = co_await tracker->lock();
      due = due_items(*access, utc_now());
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
      next_due = due_items(*access, utc_now()).next;
    }
    delay = clean ? first_delay : std::min(delay * 2, longest_delay);
  }
}

Task<void> TimeTracker::finish_writes(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker, steady_clock::time_point deadline) {
  steady_clock::duration file_write{};
  {
    auto access = co_await tracker->lock();
    file_write = access->queue_file.last_write_took;
  }
  co_await start_replay(app, notion, tracker, Refused::Skipped);
  // The file's own write belongs inside the deadline: a long queue takes a while to write.
  const auto margin = std::clamp<steady_clock::duration>(file_write * 3, std::chrono::milliseconds(100), std::chrono::seconds(1));
  const auto writes_until = deadline - margin;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(writes_until - steady_clock::now());
  (void)co_await wait_for_writes(tracker, std::max(left, std::chrono::milliseconds(0)));
  co_await write_queue_file_now(tracker);
}

Task<void> TimeTracker::sync_page_writes(std::shared_ptr<TrackerLock> tracker, std::string page_id) {
  while (true) {
    PageWrite write;
    bool superseded = false;
    WallTime sent_at;
    {
      auto access = co_await tracker->lock();
      auto& page = access->page_writes[page_id];
      if (page.waiting.empty()) {
        page.draining = false;
        co_return;
      }
      write = std::move(page.waiting.front());
      page.waiting.pop_front();
      superseded = write.kind == WriteKind::Replay && write.sequence < page.written_sequence;
      if (!superseded) {
        sent_at = utc_now();
        QueuedUpdate sending;
        sending.sequence = write.sequence;
        sending.update = write.update;
        sending.sent_at = sent_at;  // in the file while under way: it may arrive after an exit
        page.sending = std::move(sending);
      }
    }

    NotionResult<void> sent;
    if (!superseded) sent = co_await write.notion->update_page(write.update);
    const bool failed = !superseded && !sent;
    const bool refused = failed && !is_retryable_notion_failure(sent.error());
    const bool may_arrive = failed && sent.error().maybe_done;

    if (failed && write.kind != WriteKind::Replay) {
      print_line(failure_line(write.kind, sent.error().text));
      if (write.report_failure || refused) report_sync_error(write.notify.lock(), sent.error().text);
    }
    {
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      auto& page = record.page_writes[page_id];
      page.sending.reset();
      if (may_arrive) {
        const WallTime until = sent_at + write.notion->request_limit();
        page.unsettled_until = std::max(page.unsettled_until.value_or(until), until);
      }
      if (!superseded && sent) {
        page.written_sequence = std::max(page.written_sequence, write.sequence);
        // An earlier write that got no answer may still land and undo this one: the page gets
        // this state once more when that write no longer can (unless a newer one follows).
        const bool newest = std::none_of(page.waiting.begin(), page.waiting.end(),
                                         [&](const PageWrite& later) { return later.sequence > write.sequence; });
        if (newest && page.unsettled_until && utc_now() < *page.unsettled_until) {
          QueuedUpdate repeat;
          repeat.sequence = write.sequence;
          repeat.update = write.update;
          repeat.not_before = page.unsettled_until;
          record.pending_updates.push_back(std::move(repeat));
        }
      } else if (failed && write.kind != WriteKind::Replay) {
        QueuedUpdate queued;
        queued.sequence = write.sequence;
        queued.update = write.update;
        if (may_arrive) queued.sent_at = sent_at;
        if (refused) queued.refused = sent.error().text;
        record.pending_updates.push_back(std::move(queued));
      }
      save_queues(record);
    }
    if (write.outcome) {
      if (superseded) {
        write.outcome->kind = ReplayOutcome::Kind::Superseded;
      } else if (sent) {
        write.outcome->kind = ReplayOutcome::Kind::Sent;
      } else {
        write.outcome->kind = ReplayOutcome::Kind::Failed;
        write.outcome->failure = sent.error();
        if (may_arrive) write.outcome->sent_at = sent_at;
      }
    }
    if (write.done) write.done->send();
  }
}

}  // namespace kelvado
