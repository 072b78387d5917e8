// The inputs of a time-entry page creation and of a page update. The tracker keeps them in its
// retry queues when a write fails, so a replay sends exactly what the first attempt sent.
#pragma once

#include <optional>
#include <string>

#include "state/entry_mapping.h"
#include "state/records.h"

namespace kelvado {

// A time-entry page to create.
struct PendingCreate {
  std::string title;
  std::optional<std::string> description;
  std::optional<NotionTask> task;
  // As creation_mapping gives it: no end property, no stopped value.
  EntryMapping mapping;
  // The entry's start as RFC 3339 text, taken when the clock started (not when the request is
  // sent), so a replayed creation keeps the time of its first attempt.
  std::string start_time;
  bool operator==(const PendingCreate&) const = default;
};

// A change of a time-entry page's end date and status.
struct PendingUpdate {
  std::string page_id;
  std::optional<std::string> end_time;  // none clears the end date
  std::optional<std::string> end_time_prop;
  std::optional<std::string> status_prop;
  std::optional<std::string> status_prop_type;
  std::optional<std::string> status_value;
  // Moves the page to Notion's trash instead (the fields above are not sent): a second page of
  // one entry, so that its time does not count twice. The user can take it back from the trash.
  bool archive = false;
  // The run's start, when the end-date property is its start-date property too: that one date
  // then holds the whole span, so each write of the end keeps the start in it (a cleared end
  // leaves the start alone). None for a separate end-date property.
  std::optional<std::string> range_start{};
  bool operator==(const PendingUpdate&) const = default;
};

}  // namespace kelvado
