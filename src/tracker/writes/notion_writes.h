// The tracker's background Notion writes: the sending of the table's writes (each page's line of
// updates, the page creations with their look-ups), the one replay, and the queue file's writer
// as the sendings wait for it. For the tracker's own files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/timings.h"
#include "notion/notion_failure.h"
#include "shell/task.h"
#include "tracker/time_tracker.h"
#include "tracker/writes/write_table.h"

namespace kelvado {

// Whether a failed creation or update may succeed later, by its HTTP status alone: no usable
// answer, 401 (a token fixed later must still save the entry), 409 and 429 (Notion asks for a
// retry) and every 5xx. Every other refusal holds until something changes on the user's side.
bool is_retryable_notion_failure(const NotionFailure& failure);

// Adds an update of `cause` from a transition and hands it to its page's line for its first
// attempt. True when the caller must start send_page_line for
// that page once the lock is released.
bool add_transition_update(WriteTable& table, std::optional<std::uint64_t> run, UpdateCause cause,
                           PendingUpdate update, bool report_failure);

// Sends the writes handed to the line of `page_id`, oldest first, until none is left.
Task<void> send_page_line(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<NotionService> notion,
                          std::string page_id);

// The start of clock run `run_id`: has the table replayed (refused writes too), then sends the
// run's own creation, keeping the page id for that run only and writing a pause made meanwhile
// (or the run's end when it has already stopped).
Task<void> create_page_with_replay(AppHandle app, std::shared_ptr<NotionService> notion,
                                   std::shared_ptr<TrackerLock> tracker, std::uint64_t run_id);

// Waits until a write of the queue file holds change `change` of the table (or was tried and
// failed); at once while the table is not kept in a file.
Task<void> queue_file_covers(std::shared_ptr<TrackerLock> tracker, std::uint64_t change);

// Makes change `change` of the table durable before the caller goes on: `log`, which holds it,
// synced; without a log, or when its sync fails (told at once, see WriteTable::log_failed), a
// write of the whole file that holds it, or that was tried, failed and was told.
Task<void> make_durable(std::shared_ptr<TrackerLock> tracker, std::shared_ptr<WriteLog> log, std::uint64_t change);

// Writes the table to its file now, its leases revoked first when `revoke_leases` (the exit: no
// creation that has not gone out yet may go out under them, and an update that is not under way
// is kept with the time it may really have been sent), and waits for the write; a failure is
// reported once (see keep_queues_in).
Task<void> write_queue_file_now(std::shared_ptr<TrackerLock> tracker, bool revoke_leases = false);

using timings::kQueueSaveInterval;
using timings::kQueueUrgentInterval;

}  // namespace kelvado
