// The tracker's background Notion writes: the page creation of each start with the replay of
// the retry queues before it, and the line of updates of each page.
#include "services/notion_writes.h"


#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/output.h"
#include "services/notion_service.h"

namespace kelvado {
namespace {

using QueuedCreate = TimeTracker::QueuedCreate;
using QueuedUpdate = TimeTracker::QueuedUpdate;
using ReplayOutcome = TimeTracker::ReplayOutcome;

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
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
                                                std::shared_ptr<TrackerLock> tracker, uint64_t run_id,
                                                PendingCreate entry) {
  std::vector<QueuedCreate> creates;
  std::vector<QueuedUpdate> updates;
  {
    auto access = co_await tracker->lock();
    creates = std::exchange(access->pending_creates, {});
    updates = std::exchange(access->pending_updates, {});
  }

  std::size_t creates_put_back = 0;
  for (QueuedCreate& item : creates) {
    auto created = co_await notion->create_entry(item.entry);
    if (created) {
      if (!item.end) continue;
      // The run ended long ago: its page gets the end the stop recorded.
      std::optional<std::string> page_to_send;
      {
        auto access = co_await tracker->lock();
        PageWrite write;
        write.sequence = access->next_write_sequence++;
        write.kind = WriteKind::Stop;
        write.update = std::move(*item.end);
        write.update.page_id = *created;
        write.notion = notion;
        if (queue_page_write(*access, std::move(write))) page_to_send = *created;
      }
      if (page_to_send) app->spawn(sync_page_writes(tracker, std::move(*page_to_send)));
    } else if (is_retryable_notion_failure(created.error())) {
      print_line("[notion] ERROR retrying page creation (queued again): " + created.error().text);
      auto access = co_await tracker->lock();
      put_back(access->pending_creates, creates_put_back, std::move(item));
    } else {
      print_line("[notion] Dropped queued page creation (refused again): " + created.error().text);
    }
  }

  std::size_t updates_put_back = 0;
  for (QueuedUpdate& item : updates) {
    auto [done_sender, done_receiver] = make_oneshot();
    auto outcome = std::make_shared<ReplayOutcome>();
    const std::string page_id = item.update.page_id;
    bool start_sender = false;
    {
      auto access = co_await tracker->lock();
      PageWrite write;
      write.sequence = item.sequence;
      write.kind = WriteKind::Replay;
      write.update = item.update;
      write.notion = notion;
      write.outcome = outcome;
      write.done.emplace(std::move(done_sender));
      start_sender = queue_page_write(*access, std::move(write));
    }
    if (start_sender) app->spawn(sync_page_writes(tracker, page_id));
    // The page's line sends it after the writes ahead of it; a sender that ended without an
    // outcome leaves it Failed with no text, which counts as a passing failure.
    (void)co_await done_receiver.wait();
    switch (outcome->kind) {
      case ReplayOutcome::Kind::Sent:
        break;
      case ReplayOutcome::Kind::Superseded:
        print_line("[notion] Dropped queued update of page " + page_id + " (a later write already updated it)");
        break;
      case ReplayOutcome::Kind::Failed:
        if (is_retryable_notion_failure(outcome->failure)) {
          print_line("[notion] ERROR retrying update of page " + page_id + " (queued again): " + outcome->failure.text);
          auto access = co_await tracker->lock();
          put_back(access->pending_updates, updates_put_back, std::move(item));
        } else {
          print_line("[notion] Dropped queued update of page " + page_id + " (refused again): " + outcome->failure.text);
        }
        break;
    }
  }

  auto created = co_await notion->create_entry(entry);
  if (created) {
    print_line("[notion] Created page: " + *created);
    std::optional<std::string> page_to_send;
    {
      auto access = co_await tracker->lock();
      TimeTracker& record = *access;
      if (record.run_id == run_id && record.status != TimerStatus::Idle) {
        record.notion_page_id = *created;
      } else if (auto end = record.unwritten_ends.extract(run_id)) {
        // The run stopped before its page existed: write the end it recorded.
        PageWrite write;
        write.sequence = record.next_write_sequence++;
        write.kind = WriteKind::Stop;
        write.update = std::move(end.mapped());
        write.update.page_id = *created;
        write.notion = notion;
        write.notify = app;
        if (queue_page_write(record, std::move(write))) page_to_send = *created;
      }
      --record.creations_under_way;
    }
    if (page_to_send) app->spawn(sync_page_writes(tracker, std::move(*page_to_send)));
    co_return;
  }

  print_line("[notion] ERROR creating page (queued for retry): " + created.error().text);
  (void)app->emit_event("notion-sync-error", json_string(created.error().text));
  auto access = co_await tracker->lock();
  TimeTracker& record = *access;
  QueuedCreate queued{run_id, std::move(entry), std::nullopt};
  if (auto end = record.unwritten_ends.extract(run_id)) queued.end = std::move(end.mapped());
  record.pending_creates.push_back(std::move(queued));
  --record.creations_under_way;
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
    }

    NotionResult<void> sent;
    if (!superseded) sent = co_await write.notion->update_page(write.update);

    if (!superseded && !sent && write.kind != WriteKind::Replay) {
      print_line(failure_line(write.kind, sent.error().text));
      if (write.notify) (void)write.notify->emit_event("notion-sync-error", json_string(sent.error().text));
    }
    if (!superseded) {
      auto access = co_await tracker->lock();
      if (sent) {
        auto& page = access->page_writes[page_id];
        page.written_sequence = std::max(page.written_sequence, write.sequence);
      } else if (write.kind != WriteKind::Replay) {
        access->pending_updates.push_back(QueuedUpdate{write.sequence, write.update});
      }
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
