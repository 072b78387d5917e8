// The tracker's table of writes in the JSON form kept in the data folder, so that a write that
// has not reached Notion outlives the program: each creation and update, as one item of the
// file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/wall_time.h"
#include "notion/notion_entries.h"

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
  // Its write id, which the log's records name; files of older versions lack it.
  std::optional<std::uint64_t> write_id;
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
  // Until then an earlier write to its page that got no answer may still be carried out (that
  // write itself may be gone from the file once a later one reached Notion): this update, when
  // it reaches Notion before then, is repeated then.
  std::optional<WallTime> unsettled_until;
  // Its write id, and its place among its page's writes (the order of the transitions); files
  // of older versions lack both and keep their updates in that order.
  std::optional<std::uint64_t> write_id;
  std::optional<std::uint64_t> order;
  bool operator==(const QueuedUpdate&) const = default;
};

// The file's whole text: an object with the array "pending_creates" and the array
// "pending_updates", each oldest first, and, when `log` is given, the member "log": the first
// log whose changes the file lacks (see write_log.h). Every member is written, null when unset, in the store's
// own layout (json_to_pretty's, keys in byte order), straight from the items: a JSON value of a
// long queue would take many times the text's memory.
std::string queue_file_text(const std::vector<QueuedCreate>& creates, const std::vector<QueuedUpdate>& updates,
                            std::optional<std::uint64_t> log = std::nullopt);

// ---- the log's records (compact JSON, one change of the table each) ----

// The row `item.write_id` as it stands now.
std::string create_record(const QueuedCreate& item);
std::string update_record(const QueuedUpdate& item);
// The row `write_id` is gone.
std::string gone_record(std::uint64_t write_id);
// A write to `page_id` of place `order` reached Notion: its updates of earlier places are
// superseded.
std::string written_record(std::string_view page_id, std::uint64_t order);

// The table as a snapshot and the log records after it leave it.
struct LoggedTable {
  std::map<std::uint64_t, QueuedCreate> creates;  // by write id
  std::map<std::uint64_t, QueuedUpdate> updates;
  std::map<std::string, std::uint64_t, std::less<>> written;  // the newest place written, by page
  // Takes in the items of a snapshot; one without a write id gets `next_id()`'s, an update without
  // a place `next_order()`'s.
  void take(std::vector<QueuedCreate> creates, std::vector<QueuedUpdate> updates,
            const std::function<std::uint64_t()>& next_id, const std::function<std::uint64_t()>& next_order);
  // Applies one record of the log; one that cannot be read changes nothing.
  void apply(std::string_view record);
  // The rows, creations by write id and updates by place (superseded ones left out); the
  // table lets go of each as it is handed on.
  void into(std::vector<QueuedCreate>& creates, std::vector<QueuedUpdate>& updates);
};

// Items in order, kept in chunks of a few thousand: a long list grows without moving what it
// holds (a vector's growth would hold its old and new blocks at once), and is handed on a chunk
// at a time.
template <typename Item>
struct ItemChunks {
  static constexpr std::size_t kChunk = 4096;
  std::vector<std::vector<Item>> chunks;
  void push_back(Item item) {
    if (chunks.empty() || chunks.back().size() == kChunk) chunks.emplace_back().reserve(kChunk);
    chunks.back().push_back(std::move(item));
  }
  std::size_t size() const {
    std::size_t count = 0;
    for (const auto& chunk : chunks) count += chunk.size();
    return count;
  }
};

// What the file's text holds: its arrays' items, in order, and its member "log".
struct QueueSnapshot {
  ItemChunks<QueuedCreate> creates;
  ItemChunks<QueuedUpdate> updates;
  std::optional<std::uint64_t> log;
};

// The snapshot in the file's `text` (a JSON object), its items read as queued_*_from_json reads
// them, one by one: each item's JSON value goes once its item is made, so no value of the whole
// text is ever held. A text that is no JSON object holds nothing.
QueueSnapshot read_queue_snapshot(std::string_view text);

// The items of the file's arrays, in order; an item that cannot be read is skipped, anything
// but an array gives none. A member that cannot be read is left unset: among them a time that no
// run of the program can have written (before 1970, or more than a year after now).
std::vector<QueuedCreate> queued_creates_from_json(const nlohmann::json& creates);
std::vector<QueuedUpdate> queued_updates_from_json(const nlohmann::json& updates);

}  // namespace kelvado
