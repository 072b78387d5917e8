// The write table's rows as the tracker shows them: a copy of each write, and the table's
// figures. For whoever reads the table without sending anything (the pages' notices, the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/wall_time.h"
#include "notion/notion_entries.h"

namespace kelvado {

using WriteId = std::uint64_t;

enum class WriteKind { Creation, Update };

// What a write's last answer (or the lack of one) left it as.
enum class WritePhase {
  Queued,           // to be sent: its first attempt, or again after a failure that made nothing
  InFlight,         // being sent (or, a creation, looked up) now
  MayHaveBeenMade,  // its last attempt got no usable answer (a creation: or a 5xx one)
  Refused,          // Notion refused its last attempt for good: retried only at a start or a save
  Waiting,          // not before `not_before`: an earlier attempt may still be carried out until then
};

// One write of the table, as it stands. A copy: the table goes on meanwhile.
struct WriteRow {
  WriteId id = 0;
  WriteKind kind = WriteKind::Update;
  WritePhase state = WritePhase::Queued;
  std::optional<std::uint64_t> run;  // the clock run it belongs to; none for one loaded from the file
  PendingCreate entry;               // a creation's page
  std::optional<PendingUpdate> end;  // a creation's run end, written once the page exists
  PendingUpdate update;              // an update, with its page
  bool maybe_made = false;           // a creation that an earlier attempt may have made
  std::optional<WallTime> sent_at;   // its newest attempt that may still be carried out
  std::optional<WallTime> not_before;
  std::optional<std::string> refused;  // Notion's error, while its last answer was a refusal
};

// What the table holds and has done, for the tests and the benchmarks.
struct WriteTableFigures {
  std::size_t rows = 0;
  bool busy = false;             // a write is being sent, or a replay runs or is asked for
  std::uint64_t file_writes = 0;  // how often its file was written
  std::uint64_t log_records = 0;  // the records appended to its logs
};

}  // namespace kelvado
