// The tracker's background Notion writes: how a page write joins its page's line, and which
// failures are worth another attempt.
#pragma once

#include <string_view>

#include "services/time_tracker.h"
#include "shell/runtime.h"

namespace kelvado {

// Appends `write` to the line of its page in `record` (caller holds the tracker lock). True when
// no task is sending that page's writes: the page is then marked as being sent and the caller
// must start `TimeTracker::sync_page_writes` for it once the lock is released.
bool queue_page_write(TimeTracker& record, TimeTracker::PageWrite write);

// Whether a failed creation or update may succeed later: no answer at all (the HTTP client's
// own texts), 429, a 5xx status, or a refusal whose body is not Notion's JSON (a gateway's
// page). Notion's own refusals (4xx with its error object), an accepted reply without a page id
// and an accepted reply that is not JSON are final.
bool is_retryable_notion_failure(std::string_view error);

}  // namespace kelvado
