// The tracker's background Notion writes: the page creation of each start, the replays of the
// retry queues (at each start, in the background and at the exit), the line of updates of each
// page, and the file in which all of it outlives the program.
#include "services/notion_writes.h"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/output.h"
#include "common/text.h"
#include "services/notion_service.h"
#include "services/write_queue_file.h"

namespace kelvado {
namespace {

using QueuedCreate = TimeTracker::QueuedCreate;
using QueuedUpdate = TimeTracker::QueuedUpdate;
using ReplayOutcome = TimeTracker::ReplayOutcome;
using std::chrono::steady_clock;

// How much of a failure's text the pages are handed. Notion's error body may run to megabytes,
// and each page parses the event as a script; the popup only picks a notice by a few words near
// the start. The printed line keeps the text whole.
constexpr std::size_t kSyncErrorBytes = 4096;

// Tells the pages of a failed background write (notion-sync-error); a failed emission is ignored.
void tell_pages_of_failure(App& app, std::string_view error) {
  const std::string_view shown = utf8_prefix(error, kSyncErrorBytes);
  std::string payload;
  append_json_string(payload, shown.size() < error.size() ? std::string(shown) + "…" : std::string(shown));
  (void)app.emit_event("notion-sync-error", std::move(payload));
}

// The line of a failed first attempt, by the transition that made the write.
std::string failure_line(TimeTracker::WriteKind kind, const std::string& error) {
  switch (kind) {
    case TimeTracker::WriteKind::Pause:
      return "[notion] ERROR pausing (queued for retry): " + error;
    case TimeTracker::WriteKind::Resume:
      return "[notion] ERROR resuming (queued for retry): " + error;
    case TimeTracker::WriteKind::Stop:
    case TimeTracker::WriteKind::Replay:
      break;
  }
  return "[notion] ERROR stopping (queued for retry): " + error;
}

// Puts a replayed item that failed for a passing reason back into its queue: ahead of whatever
// was queued since the replay began, behind the items put back before it.
template <typename Item>
void put_back(std::vector<Item>& queue, std::size_t& put_back_count, Item item) {
  const std::size_t place = std::min(put_back_count, queue.size());
  queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(place), std::move(item));
  ++put_back_count;
}

// Queues `update` as a write of kind `kind` on its page's line; the page id when the caller
// must start the line's sender once the lock is released.
std::optional<std::string> queue_write(TimeTracker& record, TimeTracker::WriteKind kind, PendingUpdate update,
                                       std::shared_ptr<NotionService> notion, AppHandle notify) {
  TimeTracker::PageWrite write;
  write.sequence = record.next_write_sequence++;
  write.kind = kind;
  const std::string page_id = update.page_id;
  write.update = std::move(update);
  write.notion = std::move(notion);
  write.notify = std::move(notify);
  if (!queue_page_write(record, std::move(write))) return std::nullopt;
  return page_id;
}

// The page of `item` exists now (made, or found from an earlier attempt). When its run still
// goes on, the run keeps the id, and a pause made before the page existed is written; when the
// run has ended, its end is written. The page id when the caller must start its line's sender.
std::optional<std::string> adopt_page(TimeTracker& record, const QueuedCreate& item, const std::string& page_id,
                                      std::shared_ptr<NotionService> notion, AppHandle notify) {
  if (record.run_id == item.run_id && record.status != TimerStatus::Idle) {
    record.notion_page_id = page_id;
    auto pause = std::exchange(record.unwritten_pause, std::nullopt);
    if (!pause || record.status != TimerStatus::Paused) return std::nullopt;
    pause->page_id = page_id;
    return queue_write(record, TimeTracker::WriteKind::Pause, std::move(*pause), std::move(notion), nullptr);
  }
  if (!item.end) return std::nullopt;
  PendingUpdate end = *item.end;
  end.page_id = page_id;
  return queue_write(record, TimeTracker::WriteKind::Stop, std::move(end), std::move(notion), std::move(notify));
}

// One attempt at the page of `item`: looked up first when an earlier attempt may have made it.
Task<NotionResult<std::string>> make_page(NotionService& notion, const QueuedCreate& item) {
  if (item.maybe_made) {
    auto found = co_await notion.find_entry(item.entry);
    if (!found) {
      NotionFailure failure = std::move(found.error());
      failure.maybe_done = true;  // nothing is known yet of the earlier attempt
      co_return std::unexpected(std::move(failure));
    }
    if (*found) co_return std::move(**found);
  }
  co_return co_await notion.create_entry(item.entry);
}

Task<bool> replay_counted(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker);

Task<void> replay_detached(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker) {
  (void)co_await replay_counted(std::move(app), std::move(notion), std::move(tracker));
}

// The replay itself; the caller has counted it in `replays_under_way`, and it counts itself out.
Task<bool> replay_counted(AppHandle app, std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker) {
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
    // Before any of these creations is sent, the file says that it may be made: the program
    // can end while one is under way (a background replay after Quit's last save), and the
    // next start must look its page up rather than make it a second time.
    if (!creates.empty()) save_queues(record);
  }
  bool clean = true;

  std::size_t creates_put_back = 0;
  for (const QueuedCreate& taken : creates) {
    auto made = co_await make_page(*notion, taken);
    std::optional<std::string> page_to_send;
    {
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      auto node = record.creations_in_flight.extract(taken.run_id);
      QueuedCreate item = node.empty() ? taken : std::move(node.mapped());
      if (made) {
        page_to_send = adopt_page(record, item, *made, notion, nullptr);
      } else if (is_retryable_notion_failure(made.error())) {
        print_line("[notion] ERROR retrying page creation (queued again): " + made.error().text);
        item.maybe_made = item.maybe_made || made.error().maybe_done;
        put_back(record.pending_creates, creates_put_back, std::move(item));
        clean = false;
      } else {
        print_line("[notion] Dropped queued page creation (refused again): " + made.error().text);
      }
      save_queues(record);
    }
    if (page_to_send) app->spawn(TimeTracker::sync_page_writes(tracker, std::move(*page_to_send)));
  }

  std::size_t updates_put_back = 0;
  for (QueuedUpdate& item : updates) {
    auto [done_sender, done_receiver] = make_oneshot();
    auto outcome = std::make_shared<ReplayOutcome>();
    const std::string page_id = item.update.page_id;
    bool start_sender = false;
    {
      auto access = co_await tracker->lock();
      TimeTracker::PageWrite write;
      write.sequence = item.sequence;
      write.kind = TimeTracker::WriteKind::Replay;
      write.update = item.update;
      write.notion = notion;
      write.outcome = outcome;
      write.done.emplace(std::move(done_sender));
      start_sender = queue_page_write(*access, std::move(write));
    }
    if (start_sender) app->spawn(TimeTracker::sync_page_writes(tracker, page_id));
    // The page's line sends it after the writes ahead of it; a sender that ended without an
    // outcome leaves it Failed with no status, which counts as a passing failure.
    (void)co_await done_receiver.wait();
    const bool again = outcome->kind == ReplayOutcome::Kind::Failed && is_retryable_notion_failure(outcome->failure);
    {
      // Settled and, when it goes back, put back under one lock: the file never misses it.
      auto access = co_await tracker->lock();
      access->updates_in_replay.erase(item.sequence);
      if (again) put_back(access->pending_updates, updates_put_back, std::move(item));
      save_queues(*access);
    }
    if (again) {
      print_line("[notion] ERROR retrying update of page " + page_id + " (queued again): " + outcome->failure.text);
      clean = false;
    } else if (outcome->kind == ReplayOutcome::Kind::Superseded) {
      print_line("[notion] Dropped queued update of page " + page_id + " (a later write already updated it)");
    } else if (outcome->kind == ReplayOutcome::Kind::Failed) {
      print_line("[notion] Dropped queued update of page " + page_id + " (refused again): " + outcome->failure.text);
    }
  }

  auto access = co_await tracker->lock();
  --access->replays_under_way;
  co_return clean;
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

void save_queues(TimeTracker& record) {
  if (!record.queue_store) return;
  std::vector<QueuedCreate> creates = record.pending_creates;
  for (const auto& [run_id, item] : record.creations_in_flight) {
    // Under way: it may reach Notion before the program ends, so it is looked up before it is
    // made again.
    QueuedCreate kept = item;
    kept.maybe_made = true;
    creates.push_back(std::move(kept));
  }
  // By sequence: a replayed update may stand in its page's line and among those being replayed.
  std::map<uint64_t, QueuedUpdate> by_sequence;
  auto keep = [&](const QueuedUpdate& item) {
    // One that a later write to its page already superseded would undo that write after a
    // restart, when this session's order of writes is no longer known.
    auto line = record.page_writes.find(item.update.page_id);
    if (line == record.page_writes.end() || item.sequence >= line->second.written_sequence) {
      by_sequence.emplace(item.sequence, item);
    }
  };
  for (const QueuedUpdate& item : record.pending_updates) keep(item);
  for (const auto& [sequence, item] : record.updates_in_replay) keep(item);
  for (const auto& [page_id, line] : record.page_writes) {
    if (line.sending) keep(*line.sending);
    for (const auto& write : line.waiting) keep(QueuedUpdate{write.sequence, write.update});
  }
  std::vector<QueuedUpdate> updates;
  for (auto& [sequence, item] : by_sequence) updates.push_back(std::move(item));
  record.queue_store->set_batch(++record.queue_snapshots, {{"pending_creates", queued_creates_to_json(creates)},
                                                           {"pending_updates", queued_updates_to_json(updates)}});
}

Task<void> TimeTracker::create_page_with_replay(AppHandle app, std::shared_ptr<NotionService> notion,
                                                std::shared_ptr<TrackerLock> tracker, uint64_t run_id) {
  (void)co_await replay_queues(app, notion, tracker);

  QueuedCreate own;
  {
    auto access = co_await tracker->lock();
    auto found = access->creations_in_flight.find(run_id);
    if (found == access->creations_in_flight.end()) co_return;
    own = found->second;
  }
  auto created = co_await notion->create_entry(own.entry);
  if (created) {
    print_line("[notion] Created page: " + *created);
    std::optional<std::string> page_to_send;
    {
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      auto node = record.creations_in_flight.extract(run_id);
      const QueuedCreate item = node.empty() ? own : std::move(node.mapped());
      page_to_send = adopt_page(record, item, *created, notion, app);
      save_queues(record);
    }
    if (page_to_send) app->spawn(sync_page_writes(tracker, std::move(*page_to_send)));
    co_return;
  }

  print_line("[notion] ERROR creating page (queued for retry): " + created.error().text);
  tell_pages_of_failure(*app, created.error().text);
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  auto node = record.creations_in_flight.extract(run_id);
  QueuedCreate item = node.empty() ? own : std::move(node.mapped());
  item.maybe_made = item.maybe_made || created.error().maybe_done;
  record.pending_creates.push_back(std::move(item));
  save_queues(record);
}

Task<bool> TimeTracker::replay_queues(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker) {
  {
    auto access = co_await tracker->lock();
    ++access->replays_under_way;
  }
  co_return co_await replay_counted(std::move(app), std::move(notion), std::move(tracker));
}

Task<void> TimeTracker::retry_in_background(AppHandle app, std::shared_ptr<NotionService> notion,
                                            std::shared_ptr<TrackerLock> tracker, std::chrono::milliseconds first_delay,
                                            std::chrono::milliseconds longest_delay) {
  auto delay = first_delay;
  for (bool first_pass = true;; first_pass = false) {
    if (!first_pass) co_await sleep_for(delay);
    bool waiting = false;
    {
      auto access = co_await tracker->lock();
      waiting = !access->pending_creates.empty() || !access->pending_updates.empty();
    }
    if (!waiting) {
      delay = first_delay;
      continue;
    }
    const bool clean = co_await replay_queues(app, notion, tracker);
    delay = clean ? first_delay : std::min(delay * 2, longest_delay);
  }
}

Task<void> TimeTracker::finish_writes(AppHandle app, std::shared_ptr<NotionService> notion,
                                      std::shared_ptr<TrackerLock> tracker, steady_clock::time_point deadline) {
  {
    auto access = co_await tracker->lock();
    ++access->replays_under_way;  // counted before it starts, so the wait below sees it
  }
  app->spawn(replay_detached(app, notion, tracker));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  (void)co_await wait_for_writes(tracker, std::max(left, std::chrono::milliseconds(0)));
  std::shared_ptr<Store> store;
  {
    auto access = co_await tracker->lock();
    save_queues(*access);
    store = access->queue_store;
  }
  if (store) {
    if (auto saved = store->save(); !saved) print_error_line(saved.error());
  }
}

Task<void> TimeTracker::keep_queues_in(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<Store> store) {
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  // Each loaded creation gets a run id of this session that no clock run will have.
  for (QueuedCreate& item : queued_creates_from_json(store->get("pending_creates").value_or(nullptr))) {
    item.run_id = record.display->runs_started.fetch_add(1) + 1;
    record.pending_creates.push_back(std::move(item));
  }
  for (QueuedUpdate& item : queued_updates_from_json(store->get("pending_updates").value_or(nullptr))) {
    item.sequence = record.next_write_sequence++;
    record.pending_updates.push_back(std::move(item));
  }
  record.queue_store = std::move(store);
  save_queues(record);
}

Task<void> TimeTracker::sync_page_writes(std::shared_ptr<TrackerLock> tracker, std::string page_id) {
  while (true) {
    PageWrite write;
    bool superseded = false;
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
      if (!superseded) page.sending = QueuedUpdate{write.sequence, write.update};
    }

    NotionResult<void> sent;
    if (!superseded) sent = co_await write.notion->update_page(write.update);

    if (!superseded && !sent && write.kind != WriteKind::Replay) {
      print_line(failure_line(write.kind, sent.error().text));
      if (auto notify = write.notify.lock()) tell_pages_of_failure(*notify, sent.error().text);
    }
    {
      auto access = co_await tracker->lock();
      auto& page = access->page_writes[page_id];
      page.sending.reset();
      if (!superseded && sent) {
        page.written_sequence = std::max(page.written_sequence, write.sequence);
      } else if (!superseded && write.kind != WriteKind::Replay) {
        access->pending_updates.push_back(QueuedUpdate{write.sequence, write.update});
      }
      save_queues(*access);
    }
    if (write.outcome) {
      if (superseded) {
        write.outcome->kind = ReplayOutcome::Kind::Superseded;
      } else if (sent) {
        write.outcome->kind = ReplayOutcome::Kind::Sent;
      } else {
        write.outcome->kind = ReplayOutcome::Kind::Failed;
        write.outcome->failure = sent.error();
      }
    }
    if (write.done) write.done->send();
  }
}

}  // namespace kelvado
