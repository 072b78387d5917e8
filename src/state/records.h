// The records that the core and the pages exchange, and their JSON forms.
//
// Each record has two writers: `serialize_*` gives the compact text with the fields in declared
// order (the form that travels to the pages), and `to_value` gives a JSON value with every field
// present (null for none), for callers that embed a record in a larger value. Note that a JSON
// value keeps its keys in byte order, so only the `serialize_*` text keeps the declared order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "common/written_json.h"

namespace kelvado {

// The tracker's status; Idle is the initial value.
enum class TimerStatus { Idle, Tracking, Paused };

// "Idle", "Tracking" or "Paused".
std::string_view timer_status_text(TimerStatus status);

// A reference to a task page.
struct NotionTask {
  std::string id;
  std::string title;
  bool operator==(const NotionTask&) const = default;
};

// The tracker's state as a command result.
struct TimerState {
  TimerStatus state = TimerStatus::Idle;
  double elapsed_seconds = 0.0;
  std::string formatted_time;
  std::optional<NotionTask> current_task;
  std::optional<std::string> current_description;
  std::optional<std::string> notion_page_id;
  bool operator==(const TimerState&) const = default;
};

// The clock's event, once a second while it runs and once more at its stop; each one carries
// the whole clock and supersedes the one before.
inline constexpr std::string_view kTimerTickEvent = "timer-tick";

// The payload of the event "timer-tick".
struct TimerTick {
  double elapsed_seconds = 0.0;
  std::string formatted_time;
  bool is_tracking = false;
  bool is_paused = false;
  bool operator==(const TimerTick&) const = default;
};

// A database that the integration can reach.
struct NotionDatabase {
  std::string id;
  std::string title;
  std::optional<std::string> icon;
  bool operator==(const NotionDatabase&) const = default;
};

// A property of a database; `id` holds the property's name, as `name` does.
struct NotionProperty {
  std::string id;
  std::string name;
  std::string type;
  std::vector<std::string> options;
  bool operator==(const NotionProperty&) const = default;
};

// A workspace user.
struct NotionUser {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  bool operator==(const NotionUser&) const = default;
};

// One past time entry.
struct HistoryEntry {
  std::string page_id;
  std::string task_title;
  std::string description;
  double duration = 0.0;
  std::string date;
  std::optional<NotionTask> task;
  bool is_paused = false;
  bool operator==(const HistoryEntry&) const = default;
};

// ---- JSON values (every field present, null for none; keys in byte order) ----

nlohmann::json to_value(TimerStatus status);
nlohmann::json to_value(const TimerState& state);
nlohmann::json to_value(const TimerTick& tick);
nlohmann::json to_value(const NotionTask& task);
nlohmann::json to_value(const NotionDatabase& database);
nlohmann::json to_value(const NotionProperty& property);
nlohmann::json to_value(const NotionUser& user);
nlohmann::json to_value(const HistoryEntry& entry);

// A JSON array of the records' values, in list order. The value's type is named through
// to_value, so that this header needs only the name of nlohmann::json and a caller the whole.
template <typename Record>
auto to_value_list(const std::vector<Record>& records) {
  using Value = decltype(to_value(std::declval<const Record&>()));
  Value list = Value::array();
  for (const Record& record : records) list.push_back(to_value(record));
  return list;
}

// ---- Compact text, fields in declared order ----

// The compact JSON text of a `TimerState` (a command result).
std::string serialize_timer_state(const TimerState& state);

// Appends the `state` field's value ("Idle", "Tracking" or "Paused" as a JSON string) to `out`.
void serialize_timer_status(TimerStatus status, std::string& out);

// The compact JSON text of a `TimerTick` (the payload of "timer-tick"), as written: the shell
// passes it on without reading it through again.
WrittenJson serialize_timer_tick(const TimerTick& tick);

// Each appends the record's compact JSON object to `out`.
void serialize_notion_task(const NotionTask& task, std::string& out);
void serialize_notion_database(const NotionDatabase& database, std::string& out);
void serialize_notion_property(const NotionProperty& property, std::string& out);
void serialize_notion_user(const NotionUser& user, std::string& out);
void serialize_history_entry(const HistoryEntry& entry, std::string& out);

// A list result: "[", the records' objects separated by ",", "]"; an empty list is [].
std::string serialize_record_list(const std::vector<NotionTask>& tasks);
std::string serialize_record_list(const std::vector<NotionDatabase>& databases);
std::string serialize_record_list(const std::vector<NotionProperty>& properties);
std::string serialize_record_list(const std::vector<NotionUser>& users);
std::string serialize_record_list(const std::vector<HistoryEntry>& entries);

// ---- Reading a NotionTask ----

// Object form: keys `id` and `title` (required texts), other keys ignored; errors as the
// reading errors of common/json_text.h, keys examined in byte order, then `id` before `title`.
Result<NotionTask> notion_task_from_object(const nlohmann::json& object);

// Array form: exactly [id, title], two texts.
Result<NotionTask> notion_task_from_array(const nlohmann::json& array);

// An object or an array as above; any other value fails expecting "struct NotionTask".
Result<NotionTask> notion_task_from_value(const nlohmann::json& value);

// As notion_task_from_value, but null gives none (the optional argument "task").
Result<std::optional<NotionTask>> optional_notion_task_from_value(const nlohmann::json& value);

}  // namespace kelvado
