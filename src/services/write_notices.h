// What the tracker tells the pages about its background writes. Every notice the user must see
// about a write goes through here, so the pages get each kind apart and need not guess from text.
//
// Events (payloads as JSON):
//   "notion-sync-error"       Notion's error text: a background write failed
//   "queue-file-failed"       {"error": text}: the queue file cannot be written
//   "refused-writes-changed"  {"error": text} of the newest refused write waiting, or null
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace kelvado {

inline constexpr std::string_view kSyncErrorEvent = "notion-sync-error";
inline constexpr std::string_view kQueueFileFailedEvent = "queue-file-failed";
inline constexpr std::string_view kRefusedWritesEvent = "refused-writes-changed";

// A background write to Notion failed ("notion-sync-error" with Notion's error text, cut to a
// few KiB: a body may run to megabytes and each page parses the event). A failed emission is
// ignored. Any thread.
void tell_pages_of_sync_error(App& app, std::string_view error);

// The queue file cannot be written: whatever waits for Notion is kept only until Quit. Sent
// once each time saving starts to fail, with the cause cut as above. Any thread.
void tell_pages_queue_file_failed(App& app, std::string_view error);

// Which refused write waits for the user now: Notion's error of the newest one, or none once
// no refused write is left. Sent whenever that changes; the application keeps the latest for
// pages that ask later (refused_write_notice). Any thread.
void tell_pages_of_refused_writes(App& app, const std::optional<std::string>& newest_error);

// The JSON text that "refused-writes-changed" last carried for `app`: {"error": text}, or
// null. Thread-safe.
std::string refused_write_notice(App& app);

}  // namespace kelvado
