// The write table's waits: those for a replay pass and for an update's outcome. The waits for
// the file are kept by its writer (write_queue_store.cpp).
#include "tracker/writes/write_table_waits.h"

#include <algorithm>
#include <utility>

#include "shell/async_mutex.h"

namespace kelvado {

// Hands out tickets for replay passes and wakes those who wait for a pass or for an update's
// outcome. Each ask raises `wanted`; begin_replay_pass covers all tickets up to it, and
// end_replay_pass records them as done and signals their waiters. The runner calls the two in turn
// until begin_replay_pass returns nothing. Update outcomes go separately, by write id.
WriteTable::WriteTable() : waits_(std::make_unique<Waits>()), creation_turn_(std::make_shared<AsyncMutex>()) {}

WriteTable::~WriteTable() = default;

WriteTable::ReplayAsk WriteTable::ask_for_replay(std::shared_ptr<NotionService> notion, bool retry_refused) {
  // Each ask that retries refused writes has each of them sent once more after it.
  if (retry_refused) ++replay_.refused_round;
  replay_.notion = std::move(notion);
  ReplayAsk ask;
  ask.ticket = ++replay_.wanted;
  // Read before `running` is set: an ask that finds a runner at work just leaves its ticket for
  // the next pass.
  ask.start_replays = !replay_.running;
  replay_.running = true;
  return ask;
}

std::optional<WriteTable::ReplayPass> WriteTable::begin_replay_pass() {
  // An ask during a pass leads to another: with pass 3 done and ticket 4 wanted, 3 >= 4 fails.
  if (replay_.done >= replay_.wanted) {
    replay_.running = false;
    return std::nullopt;
  }
  replay_.running_covers = replay_.wanted;
  replay_.running_newest = rows_.empty() ? 0 : rows_.rbegin()->first;
  return ReplayPass{replay_.wanted, replay_.notion};
}

void WriteTable::end_replay_pass(std::uint64_t covers, bool clean) {
  replay_.done = covers;
  auto& waiters = waits_->pass_waiters;
  // Waiters with later tickets move to the front and stay; the flag is set before the signal, so a
  // woken waiter can read it.
  auto served = std::partition(waiters.begin(), waiters.end(),
                               [&](const Waits::PassWaiter& waiter) { return waiter.ticket > covers; });
  for (auto it = served; it != waiters.end(); ++it) {
    *it->clean = clean;
    it->done.send();
  }
  waiters.erase(served, waiters.end());
}

std::optional<std::uint64_t> WriteTable::pass_sending_writes_before(WriteId id) const {
  const bool under_way = replay_.running && replay_.running_covers > replay_.done;
  if (!under_way) return std::nullopt;
  // With newest 7 at the pass's start and a row 9 added since, id 12 gets nothing, since 9
  // precedes it, but id 9 gets the ticket.
  const auto after_pass = rows_.upper_bound(replay_.running_newest);
  if (after_pass != rows_.end() && after_pass->first < id) return std::nullopt;
  return replay_.running_covers;
}

void WriteTable::wait_for_replay(std::uint64_t ticket, OneShotSender done, std::shared_ptr<bool> clean) {
  waits_->pass_waiters.push_back({ticket, std::move(done), std::move(clean)});
}

void WriteTable::wait_for_update(WriteId id, OneShotSender done, std::shared_ptr<UpdateOutcome> outcome) {
  waits_->update_waiters.insert_or_assign(id, Waits::UpdateWaiter{std::move(done), std::move(outcome)});
}

void WriteTable::tell_update_outcome(WriteId id, UpdateOutcome::Kind kind, const NotionFailure* failure) {
  // Taking the waiter out means a second outcome for the same id finds nobody and does nothing.
  auto waiter = waits_->update_waiters.extract(id);
  if (waiter.empty()) return;
  waiter.mapped().outcome->kind = kind;
  if (failure) waiter.mapped().outcome->failure = *failure;
  waiter.mapped().done.send();
}

}  // namespace kelvado
