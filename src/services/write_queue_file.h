// The tracker's retry queues in the JSON form kept in the data folder, so that a write that
// has not reached Notion outlives the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/time_tracker.h"

namespace kelvado {

// The file in the data folder that holds the queues.
inline constexpr std::string_view kWriteQueueFileName = "pending_writes.json";

// The file's whole text: an object with the array "pending_creates" and the array
// "pending_updates", each oldest first, with the time each write that may still arrive was sent
// and Notion's error for each refused one. The run ids and sequence numbers of one session, and
// when a creation is to be looked up again, are not kept: the order is. Every member is written,
// null when unset, in the store's own layout (json_to_pretty's, keys in byte order), straight
// from the items: a JSON value of a long queue would take many times the text's memory.
std::string queue_file_text(const std::vector<TimeTracker::QueuedCreate>& creates,
                            const std::vector<TimeTracker::QueuedUpdate>& updates);

// The items of the file's arrays, in order; an item that cannot be read is skipped, anything
// but an array gives none. Run ids and sequences are left at 0.
std::vector<TimeTracker::QueuedCreate> queued_creates_from_json(const nlohmann::json& creates);
std::vector<TimeTracker::QueuedUpdate> queued_updates_from_json(const nlohmann::json& updates);

}  // namespace kelvado
