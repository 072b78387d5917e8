// What the tracker's background writes share between their parts: the creations and their
// look-ups (notion_creations.cpp), the replay (notion_replay.cpp) and each page's line of updates
// (notion_page_lines.cpp). For those files only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tracker/writes/notion_writes.h"
#include "tracker/writes/write_notices.h"

namespace kelvado::background_writes {

using Refused = TimeTracker::Refused;

inline void report_sync_error(const std::shared_ptr<App>& app, const NotionFailure& failure,
                              std::optional<std::string> entry = std::nullopt) {
  if (app) tell_pages_of_sync_error(*app, SyncNotice{failure.text, failure_kind(failure), std::move(entry)});
}

// Whether `write` is on its way or still to have its first attempt: no replay sends it.
inline bool under_way(const Write& write) {
  const WriteState& state = write.state();
  return state.fresh || state.in_line || state.phase == WritePhase::InFlight;
}

// Whether a replay sends `write` now: not one under way, not one waiting for a time still
// ahead, and a refused one only when a retry of refused writes was asked for since its last
// attempt.
inline bool due_in_replay(const Write& write, WallTime now, std::uint64_t refused_round) {
  if (under_way(write)) return false;
  if (write.state().refusal) return write.refused_round < refused_round;
  return !(write.state().phase == WritePhase::Waiting && write.not_before && now < *write.not_before);
}

// Marks `write` as being sent now. A refusal that it meets holds
// until a retry of refused writes is asked for after this sending: the one that asked before
// is answered by it.
inline void take_for_sending(WriteTable& table, Write& write) {
  table.move(write, WriteTable::with_phase(write, WritePhase::InFlight));
  write.refused_round = table.refused_round();
}

// How many times in a row one write is sent again after Notion's rate limit (429) refused it;
// each time waits out the hold that the 429 set (the service's pace). A 429 is Notion's word to
// slow down, not a failure of the write; beyond these, Notion is taken as busy for a while and
// the write fails as for any passing reason.
inline constexpr int kMostRateLimitedTries = 5;

// Whether a write that `failure` refused, after `rate_limited_so_far` such refusals in a row, is
// sent again at once (in its turn after the hold).
inline bool send_again_after_rate_limit(const NotionFailure& failure, int rate_limited_so_far) {
  return failure.status == 429 && rate_limited_so_far + 1 < kMostRateLimitedTries;
}

// ---- creations ----

// What one attempt at a creation came to.
struct CreationOutcome {
  std::vector<std::string> pages;  // made now, or found and held by no other run, oldest first
  bool found = false;              // by a look-up
  // Found by their start to the millisecond: copies beyond the oldest are the run's own too.
  bool copies_are_own = false;
  std::optional<NotionFailure> failure;  // neither made nor found
  // Looked up and not found while an earlier attempt may still arrive: tried again then.
  std::optional<WallTime> look_again_at;
  std::optional<WallTime> sent_at;  // when the failed attempt that may have made it went out
};

// What settling a creation leaves to do once the lock is released.
struct CreationSettled {
  std::optional<std::string> page;  // its page, when it has one now
  std::vector<std::string> lines_to_send;
};

// The title property of each database, read once per replay: by database id.
using TitleNames = std::map<std::string, std::string, std::less<>>;

Task<CreationOutcome> attempt_creation(std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker,
                                       WriteId id, std::span<const WriteId> lease_also, TitleNames* titles);

// Creation `id` came to `outcome` (the caller holds the creation turn). With a
// page, the row goes: its run keeps the page when it still goes on (and a pause made before the
// page existed is written), or the run's end is written; copies that are the run's own too go to
// Notion's trash. Without one, the row stays in the state of its last answer.
CreationSettled settle_creation(const TrackerAccess& tracker, WriteId id, const CreationOutcome& outcome);

// Starts the senders of the lines that settling left to start.
void start_lines(const AppHandle& app, const std::shared_ptr<TrackerLock>& tracker,
                 const std::shared_ptr<NotionService>& notion, std::vector<std::string>& lines);

// ---- the replay ----

// Waits until the writes queued before clock run `run_id`'s creation have been sent once more
// (refused ones too): by the pass under way when it sends every one of them, else by a pass
// asked for now.
Task<void> replay_writes_before(AppHandle app, std::shared_ptr<NotionService> notion,
                                std::shared_ptr<TrackerLock> tracker, std::uint64_t run_id);

}  // namespace kelvado::background_writes
