// The tracker's retry queues in the JSON form kept in the data folder, so that a write that
// has not reached Notion outlives the program.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/time_tracker.h"

namespace kelvado {

// The file in the data folder that holds the queues.
inline constexpr std::string_view kWriteQueueFileName = "pending_writes.json";

// The queues as the file holds them: an array of creations and one of updates, each oldest
// first, with the time each write that may still arrive was sent and Notion's error for each
// refused one. The run ids and sequence numbers of one session, and when a creation is to be
// looked up again, are not kept: the order is.
nlohmann::json queued_creates_to_json(const std::vector<TimeTracker::QueuedCreate>& creates);
nlohmann::json queued_updates_to_json(const std::vector<TimeTracker::QueuedUpdate>& updates);

// The items of an array written by the functions above, in order; an item that cannot be read
// is skipped, anything but an array gives none. Run ids and sequences are left at 0.
std::vector<TimeTracker::QueuedCreate> queued_creates_from_json(const nlohmann::json& creates);
std::vector<TimeTracker::QueuedUpdate> queued_updates_from_json(const nlohmann::json& updates);

}  // namespace kelvado
