/*
 * Writes the records as JSON in two forms and reads a task back from JSON. The text writers append
 * field by field to one string, so the order of their calls is the order in the output, while the
 * to_value overloads build JSON objects from the same fields. A field added to a record therefore
 * has to be added to both. The list overloads share one template, and the task readers pick a form
 * by the value's JSON kind and hand the first failure back as an Error.
 */
#include "state/records.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_text.h"

namespace kelvado {
namespace {

// Only an absent text becomes null; a present but empty one stays "". Both branches are spelled as
// nlohmann::json because the conditional operator needs one common type.
nlohmann::json optional_text_value(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A float as a JSON value; not-finite values become null as they do in the text form.
nlohmann::json float_value(double number) {
  // A JSON number can itself hold NaN or infinity, so without this test a caller inspecting the
  // value would find a number where the text form has null.
  return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
}

// Appends a bare value, so the caller has to open the member first, as the callers here do by
// passing object.member(...) as `out`.
void serialize_optional_task(const std::optional<NotionTask>& task, std::string& out) {
  if (task) {
    serialize_notion_task(*task, out);
  } else {
    out.append("null");
  }
}

// Each record is written straight into the one result string, without a temporary per record. The
// comma goes before every record but the first, so two records give [a,b] and none gives [].
template <typename Record, typename Writer>
std::string serialize_list(const std::vector<Record>& records, Writer write) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    write(records[i], out);
  }
  out.push_back(']');
  return out;
}

constexpr std::string_view task_struct = "struct NotionTask";

}  // namespace

// Both JSON forms take their status text from here, so they cannot drift apart. The switch has no
// default, which lets a compiler warn when a new status is not handled.
std::string_view timer_status_text(TimerStatus status) {
  switch (status) {
    case TimerStatus::Idle: return "Idle";
    case TimerStatus::Tracking: return "Tracking";
    case TimerStatus::Paused: return "Paused";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Idle";
}

// ---- JSON values ----

nlohmann::json to_value(TimerStatus status) { return std::string(timer_status_text(status)); }

// nlohmann::json turns a braced list into an object only when every element is a pair that starts
// with a string; otherwise the result is an array. The overloads below rely on the same rule.
nlohmann::json to_value(const NotionTask& task) {
  return {{"id", task.id}, {"title", task.title}};
}

nlohmann::json to_value(const TimerState& state) {
  return {
      {"state", to_value(state.state)},
      {"elapsed_seconds", float_value(state.elapsed_seconds)},
      {"formatted_time", state.formatted_time},
      {"current_task", state.current_task ? to_value(*state.current_task) : nlohmann::json(nullptr)},
      {"current_description", optional_text_value(state.current_description)},
      {"notion_page_id", optional_text_value(state.notion_page_id)},
  };
}

nlohmann::json to_value(const TimerTick& tick) {
  return {
      {"elapsed_seconds", float_value(tick.elapsed_seconds)},
      {"formatted_time", tick.formatted_time},
      {"is_tracking", tick.is_tracking},
      {"is_paused", tick.is_paused},
  };
}

nlohmann::json to_value(const NotionDatabase& database) {
  return {{"id", database.id}, {"title", database.title}, {"icon", optional_text_value(database.icon)}};
}

// An empty `options` list becomes [], not null, so readers always find an array.
nlohmann::json to_value(const NotionProperty& property) {
  return {
      {"id", property.id},
      {"name", property.name},
      {"type", property.type},
      {"options", nlohmann::json(property.options)},
  };
}

nlohmann::json to_value(const NotionUser& user) {
  return {{"id", user.id}, {"name", user.name}, {"email", optional_text_value(user.email)}};
}

nlohmann::json to_value(const HistoryEntry& entry) {
  return {
      {"page_id", entry.page_id},
      {"task_title", entry.task_title},
      {"description", entry.description},
      {"duration", float_value(entry.duration)},
      {"date", entry.date},
      {"task", entry.task ? to_value(*entry.task) : nlohmann::json(nullptr)},
      {"is_paused", entry.is_paused},
  };
}

// ---- Compact text in declared order ----

void serialize_timer_status(TimerStatus status, std::string& out) {
  append_json_string(out, timer_status_text(status));
}

// The nested status and task are appended to the same string the object writer holds, so each must
// be written in full before the next field is started.
std::string serialize_timer_state(const TimerState& state) {
  std::string out;
  JsonObjectWriter object(out);
  serialize_timer_status(state.state, object.member("state"));
  object.float64("elapsed_seconds", state.elapsed_seconds);
  object.text("formatted_time", state.formatted_time);
  serialize_optional_task(state.current_task, object.member("current_task"));
  object.optional_text("current_description", state.current_description);
  object.optional_text("notion_page_id", state.notion_page_id);
  object.finish();
  return out;
}

WrittenJson serialize_timer_tick(const TimerTick& tick) {
  WrittenJson out;
  // Sent every second: room for the whole payload (about 100 bytes) at once.
  out.text.reserve(128);
  JsonObjectWriter object(out.text);
  object.float64("elapsed_seconds", tick.elapsed_seconds);
  object.text("formatted_time", tick.formatted_time);
  object.boolean("is_tracking", tick.is_tracking);
  object.boolean("is_paused", tick.is_paused);
  object.finish();
  return out;
}

// Serves both as a list element and as the nested task of a timer state or history entry, so a
// change here shows in all three.
void serialize_notion_task(const NotionTask& task, std::string& out) {
  JsonObjectWriter object(out);
  object.text("id", task.id);
  object.text("title", task.title);
  object.finish();
}

void serialize_notion_database(const NotionDatabase& database, std::string& out) {
  JsonObjectWriter object(out);
  object.text("id", database.id);
  object.text("title", database.title);
  object.optional_text("icon", database.icon);
  object.finish();
}

void serialize_notion_property(const NotionProperty& property, std::string& out) {
  JsonObjectWriter object(out);
  object.text("id", property.id);
  object.text("name", property.name);
  object.text("type", property.type);
  object.text_list("options", property.options);
  object.finish();
}

void serialize_notion_user(const NotionUser& user, std::string& out) {
  JsonObjectWriter object(out);
  object.text("id", user.id);
  object.text("name", user.name);
  object.optional_text("email", user.email);
  object.finish();
}

void serialize_history_entry(const HistoryEntry& entry, std::string& out) {
  JsonObjectWriter object(out);
  object.text("page_id", entry.page_id);
  object.text("task_title", entry.task_title);
  object.text("description", entry.description);
  object.float64("duration", entry.duration);
  object.text("date", entry.date);
  serialize_optional_task(entry.task, object.member("task"));
  object.boolean("is_paused", entry.is_paused);
  object.finish();
}

std::string serialize_record_list(const std::vector<NotionTask>& tasks) {
  return serialize_list(tasks, serialize_notion_task);
}
std::string serialize_record_list(const std::vector<NotionDatabase>& databases) {
  return serialize_list(databases, serialize_notion_database);
}
std::string serialize_record_list(const std::vector<NotionProperty>& properties) {
  return serialize_list(properties, serialize_notion_property);
}
std::string serialize_record_list(const std::vector<NotionUser>& users) {
  return serialize_list(users, serialize_notion_user);
}
std::string serialize_record_list(const std::vector<HistoryEntry>& entries) {
  return serialize_list(entries, serialize_history_entry);
}

// ---- Reading a NotionTask ----

Result<NotionTask> notion_task_from_object(const nlohmann::json& object) {
  // items() also walks an array, giving the indexes as keys, so without this test an array would
  // be reported as a missing `id` rather than as the wrong kind.
  if (!object.is_object()) return Error(describe_json_mismatch(object, task_struct));
  std::optional<std::string> id;
  std::optional<std::string> title;
  // The object keeps its keys in byte order, so the first bad value met is that of the key
  // that sorts first, whatever order the page wrote them in.
  for (const auto& [key, value] : object.items()) {
    // An unknown key is skipped before its value is looked at, so its value may be of any kind.
    std::optional<std::string>* field = key == "id" ? &id : key == "title" ? &title : nullptr;
    if (field == nullptr) continue;
    auto text = read_string_value(value);
    if (!text) return Error(std::move(text.error()));
    *field = std::move(*text);
  }
  // Absence is checked only after all keys are read, so {"title": 5} fails on the bad title and
  // not on the missing id. The optionals tell an absent key from an empty text, which is accepted.
  if (!id) return Error(describe_missing_field("id"));
  if (!title) return Error(describe_missing_field("title"));
  return NotionTask{std::move(*id), std::move(*title)};
}

Result<NotionTask> notion_task_from_array(const nlohmann::json& array) {
  if (!array.is_array()) return Error(describe_json_mismatch(array, task_struct));
  constexpr std::string_view expected_length = "struct NotionTask with 2 elements";
  NotionTask task;
  std::string* fields[] = {&task.id, &task.title};
  for (std::size_t i = 0; i < 2; ++i) {
    // Must come before array[i], since indexing a const JSON array past its end is undefined. The
    // index equals the number of elements present: ["a"] fails at i = 1 and reports length 1.
    if (i >= array.size()) return Error(describe_invalid_length(i, expected_length));
    auto text = read_string_value(array[i]);
    if (!text) return Error(std::move(text.error()));
    *fields[i] = std::move(*text);
  }
  // Surplus elements are noticed last, so a bad text among the first two is reported ahead of the
  // length.
  if (array.size() > 2) return Error(describe_invalid_length(array.size(), "fewer elements in array"));
  return task;
}

Result<NotionTask> notion_task_from_value(const nlohmann::json& value) {
  if (value.is_object()) return notion_task_from_object(value);
  if (value.is_array()) return notion_task_from_array(value);
  return Error(describe_json_mismatch(value, task_struct));
}

// Null counts as success with no task, while an object that lacks a field is still an error and
// never turns into none.
Result<std::optional<NotionTask>> optional_notion_task_from_value(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<NotionTask>();
  auto task = notion_task_from_value(value);
  if (!task) return Error(std::move(task.error()));
  return std::optional<NotionTask>(std::move(*task));
}

}  // namespace kelvado
