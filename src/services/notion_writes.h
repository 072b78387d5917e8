// The tracker's background Notion writes: how a page write joins its page's line, and which
// failures are worth another attempt.
#pragma once

#include <string_view>

#include "services/notion_failure.h"
#include "services/time_tracker.h"
#include "shell/runtime.h"

namespace kelvado {

// Appends `write` to the line of its page in `record` (caller holds the tracker lock). True when
// no task is sending that page's writes: the page is then marked as being sent and the caller
// must start `TimeTracker::sync_page_writes` for it once the lock is released.
bool queue_page_write(TimeTracker& record, TimeTracker::PageWrite write);

// Writes the queues, with every creation and page write still under way, to the tracker's
// queue store, which writes its file shortly after (caller holds the tracker lock). Nothing
// happens without a store.
void save_queues(TimeTracker& record);

// Whether a failed creation or update may succeed later, by its HTTP status alone: no usable
// answer, 401 (a token fixed later must still save the entry), 409 and 429 (Notion asks for a
// retry) and every 5xx. Every other refusal is final.
bool is_retryable_notion_failure(const NotionFailure& failure);

}  // namespace kelvado
