// What the tracker tells the pages about its background writes. Every notice the user must see
// about a write goes through here, so the pages get each kind apart and need not guess from text.
//
// Events (payloads as JSON):
//   "notion-sync-error"       a background write failed: {"error": Notion's error text,
//                             "kind": what it says (see sync_notice_kind_name), "entry": the
//                             entry's title where the notice names it, else null}
//   "queue-file-failed"       {"error": text}: the queue file cannot be written
//   "queue-file-saved"        null: the queue file holds the table again after such a failure
//   "refused-writes-changed"  the newest refused write waiting, in the form of
//                             "notion-sync-error", or null
//
// The kind is taken from the failure's status (and, for the trash, Notion's refusal of the
// edit), so the pages pick their words without reading them into the error text.
// The queue file's failure and the refused write are conditions that last: the application
// keeps the one that holds now for the pages that ask later (queue_file_notice,
// refused_write_notice), since a page may be hidden or not yet listening when it is told.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notion/notion_failure.h"
#include "tracker/writes/write_rows.h"

namespace kelvado {

class App;

inline constexpr std::string_view kSyncErrorEvent = "notion-sync-error";
inline constexpr std::string_view kQueueFileFailedEvent = "queue-file-failed";
inline constexpr std::string_view kQueueFileSavedEvent = "queue-file-saved";
inline constexpr std::string_view kRefusedWritesEvent = "refused-writes-changed";

// What the pages are told of a failed write: Notion's error text, what kind of failure it is, and
// the entry's title where the notice names the entry (its page in Notion's trash).
struct SyncNotice {
  std::string error;
  FailureKind kind = FailureKind::Refused;
  std::optional<std::string> entry;
  bool operator==(const SyncNotice&) const = default;
};

// The name of `kind` in the pages' events: "no_answer", "unavailable", "retried", "no_access",
// "page_in_trash", "refused".
std::string_view sync_notice_kind_name(FailureKind kind);

// A background write to Notion failed ("notion-sync-error"; the error cut to a few KiB: a body
// may run to megabytes and each page parses the event). A failed emission is ignored. Any
// thread.
void tell_pages_of_sync_error(App& app, const SyncNotice& notice);

// The queue file cannot be written (or opened): whatever waits for Notion is kept only until
// Quit. Sent once each time saving starts to fail, with the cause cut as above; the cause is
// kept until tell_pages_queue_file_saved. Any thread.
void tell_pages_queue_file_failed(App& app, std::string_view error);

// The queue file was written after a failure that the pages were told of: "queue-file-saved".
// Nothing while no failure holds. Any thread.
void tell_pages_queue_file_saved(App& app);

// The cause while the queue file cannot be written, or none. Thread-safe.
std::optional<std::string> queue_file_failure(App& app);

// The JSON text of the queue file's failure that holds now: {"error": text}, or null.
// Thread-safe.
std::string queue_file_notice(App& app);

// What the program, on its way out, says on standard error of the writes in `rows` that are
// lost with it because the queue file cannot be written (`failure`: its cause): a line that says
// so, then one line for each write (its entry's title, start or end time, page). None when
// nothing waits. Pure.
std::vector<std::string> unkept_writes_lines(std::string_view failure, const std::vector<WriteRow>& rows);

// Which refused write waits for the user now: the notice of the newest one, or none once no
// refused write is left. Sent whenever that changes; the application keeps the latest for
// pages that ask later (refused_write_notice). Any thread.
void tell_pages_of_refused_writes(App& app, const std::optional<SyncNotice>& newest);
// The same for a refusal known by its error text alone (kind Refused, no entry).
void tell_pages_of_refused_writes(App& app, const std::optional<std::string>& newest_error);

// The JSON text that "refused-writes-changed" last carried for `app`: the notice's object, or
// null. Thread-safe.
std::string refused_write_notice(App& app);

}  // namespace kelvado
