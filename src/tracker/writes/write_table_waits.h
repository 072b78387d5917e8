// Who waits for the write table's file, for a replay pass or for an update, with the signals
// that end their waits. For the files that send or wait for them (the table's own, the queue
// file's writer); everyone else asks the table (write_table.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "shell/oneshot.h"
#include "tracker/writes/write_table.h"

namespace kelvado {

struct WriteTable::Waits {
  // The queue file's writer: its wait for the next write ends early with `file_wake`; the
  // creations waiting for the file to hold their change wait in `file_waiters`.
  std::optional<OneShotSender> file_wake;
  struct FileWaiter {
    std::uint64_t change;
    OneShotSender done;
  };
  std::vector<FileWaiter> file_waiters;

  // The waits for a replay pass, by the ticket of their ask.
  struct PassWaiter {
    std::uint64_t ticket;
    OneShotSender done;
    std::shared_ptr<bool> clean;
  };
  std::vector<PassWaiter> pass_waiters;

  // The replays waiting for an update's outcome, by write id.
  struct UpdateWaiter {
    OneShotSender done;
    std::shared_ptr<UpdateOutcome> outcome;
  };
  std::map<WriteId, UpdateWaiter> update_waiters;
};

}  // namespace kelvado
