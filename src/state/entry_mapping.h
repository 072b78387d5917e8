// The property mapping of time entries: which properties of the user's database take an entry's
// start, end, task and person, and the status property with its running and stopped values. One
// record, held as it is by the settings' readers, a start, the page creation it queues, and the
// clock of the run.
#pragma once

#include <optional>
#include <string>

namespace kelvado {

// The property names and status values of the entries of one database.
struct EntryMapping {
  std::string database_id;
  std::optional<std::string> start_time_prop;
  std::optional<std::string> end_time_prop;
  std::optional<std::string> task_prop;
  std::optional<std::string> person_prop;
  std::optional<std::string> person_id;
  std::optional<std::string> status_prop;
  std::optional<std::string> status_prop_type;
  std::optional<std::string> status_running;
  std::optional<std::string> status_stopped;
  bool operator==(const EntryMapping&) const = default;
};

// The part of `mapping` that a page creation sends: all but the end property and the stopped
// value, which only the run's later updates write.
inline EntryMapping creation_mapping(EntryMapping mapping) {
  mapping.end_time_prop.reset();
  mapping.status_stopped.reset();
  return mapping;
}

}  // namespace kelvado
