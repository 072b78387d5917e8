// The tracker's table of writes in the JSON form kept in the data folder, so that a write that
// has not reached Notion outlives the program: each creation and update, as one item of the
// file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/wall_time.h"
#include "services/notion_entries.h"

namespace kelvado {

// The file in the data folder that holds the table.
inline constexpr std::string_view kWriteQueueFileName = "pending_writes.json";

// A page creation as the file keeps it.
struct QueuedCreate {
  PendingCreate entry;
  // The run's end (`page_id` empty), once the run has stopped: written right after the page is
  // created, so a replayed entry gets its end as well as its start.
  std::optional<PendingUpdate> end;
  // An earlier attempt may have made the page (sent, no usable answer or a 5xx one): it is
  // looked up in the database before it is made again.
  bool maybe_made = false;
  // When the newest attempt that may have made it was sent (or the latest moment at which it
  // may be sent): Notion may carry it out until the client's overall limit after that.
  std::optional<WallTime> sent_at;
  // When the first attempt that may have made it was sent (or the earliest moment at which it
  // may have been): a page made earlier is not its own. Files of older versions lack it.
  std::optional<WallTime> first_sent_at;
  // Notion's error when its last attempt was refused with a status that a retry does not cure
  // by itself (a renamed property, lost access).
  std::optional<std::string> refused;
  bool operator==(const QueuedCreate&) const = default;
};

// A page update as the file keeps it.
struct QueuedUpdate {
  PendingUpdate update;
  // When its newest attempt that got no usable answer was sent: until the client's overall
  // limit after that, that attempt may still be carried out.
  std::optional<WallTime> sent_at;
  std::optional<std::string> refused;  // as QueuedCreate::refused
  // A repeat of its page's latest state, sent at this time: an earlier write to the page that
  // got no answer may arrive until then, and must not have the last word.
  std::optional<WallTime> not_before;
  bool operator==(const QueuedUpdate&) const = default;
};

// The file's whole text: an object with the array "pending_creates" and the array
// "pending_updates", each oldest first. Every member is written, null when unset, in the store's
// own layout (json_to_pretty's, keys in byte order), straight from the items: a JSON value of a
// long queue would take many times the text's memory.
std::string queue_file_text(const std::vector<QueuedCreate>& creates, const std::vector<QueuedUpdate>& updates);

// The items of the file's arrays, in order; an item that cannot be read is skipped, anything
// but an array gives none. A member that cannot be read is left unset: among them a time that no
// run of the program can have written (before 1970, or more than a year after now).
std::vector<QueuedCreate> queued_creates_from_json(const nlohmann::json& creates);
std::vector<QueuedUpdate> queued_updates_from_json(const nlohmann::json& updates);

}  // namespace kelvado
