// The tracker's background Notion writes: how a page write joins its page's line, which
// failures are worth another attempt, and how the queues reach their file.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "services/notion_failure.h"
#include "services/time_tracker.h"
#include "shell/runtime.h"

namespace kelvado {

// Appends `write` to the line of its page in `record` (caller holds the tracker lock). True when
// no task is sending that page's writes: the page is then marked as being sent and the caller
// must start `TimeTracker::sync_page_writes` for it once the lock is released.
bool queue_page_write(TimeTracker& record, TimeTracker::PageWrite write);

// Whether a failed creation or update may succeed later, by its HTTP status alone: no usable
// answer, 401 (a token fixed later must still save the entry), 409 and 429 (Notion asks for a
// retry) and every 5xx. Every other refusal holds until something changes on the user's side.
bool is_retryable_notion_failure(const NotionFailure& failure);

// Notes that the queues changed (caller holds the tracker lock): the queue file is written with
// them shortly, in one snapshot for every change made meanwhile, a few times a second at most.
// Nothing happens before `TimeTracker::keep_queues_in`.
void save_queues(TimeTracker& record);

// Writes the queues, with every creation and page write still under way, to their file now;
// a failure is reported once (see keep_queues_in). Takes the tracker lock for the snapshot only.
Task<void> write_queue_file_now(std::shared_ptr<TrackerLock> tracker);

// The longest wait between a change of the queues and their file's write.
inline constexpr std::chrono::milliseconds kQueueSaveInterval{500};

}  // namespace kelvado
