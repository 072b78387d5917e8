#include "services/write_queue_file.h"

#include <optional>
#include <string>
#include <utility>

#include "common/rfc3339.h"

namespace kelvado {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::optional<std::string> read_optional_text(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

json optional_time(const std::optional<WallTime>& time) {
  return time ? json(format_rfc3339(*time)) : json(nullptr);
}

std::optional<WallTime> read_optional_time(const json& object, const char* key) {
  auto text = read_optional_text(object, key);
  if (!text) return std::nullopt;
  return parse_rfc3339(*text);
}

bool read_text(const json& object, const char* key, std::string& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

json update_to_json(const PendingUpdate& update) {
  return json{{"page_id", update.page_id},
              {"end_time", optional_text(update.end_time)},
              {"end_time_prop", optional_text(update.end_time_prop)},
              {"status_prop", optional_text(update.status_prop)},
              {"status_prop_type", optional_text(update.status_prop_type)},
              {"status_value", optional_text(update.status_value)},
              {"archive", update.archive}};
}

std::optional<PendingUpdate> update_from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  PendingUpdate update;
  if (!read_text(object, "page_id", update.page_id)) return std::nullopt;
  update.end_time = read_optional_text(object, "end_time");
  update.end_time_prop = read_optional_text(object, "end_time_prop");
  update.status_prop = read_optional_text(object, "status_prop");
  update.status_prop_type = read_optional_text(object, "status_prop_type");
  update.status_value = read_optional_text(object, "status_value");
  if (auto archive = object.find("archive"); archive != object.end() && archive->is_boolean()) {
    update.archive = archive->get<bool>();
  }
  return update;
}

json entry_to_json(const PendingCreate& entry) {
  return json{{"title", entry.title},
              {"database_id", entry.database_id},
              {"description", optional_text(entry.description)},
              {"task", entry.task ? json{{"id", entry.task->id}, {"title", entry.task->title}} : json(nullptr)},
              {"start_time_prop", optional_text(entry.start_time_prop)},
              {"task_prop", optional_text(entry.task_prop)},
              {"person_prop", optional_text(entry.person_prop)},
              {"person_id", optional_text(entry.person_id)},
              {"status_prop", optional_text(entry.status_prop)},
              {"status_prop_type", optional_text(entry.status_prop_type)},
              {"status_running", optional_text(entry.status_running)},
              {"start_time", entry.start_time}};
}

std::optional<PendingCreate> entry_from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  PendingCreate entry;
  if (!read_text(object, "title", entry.title) || !read_text(object, "database_id", entry.database_id) ||
      !read_text(object, "start_time", entry.start_time)) {
    return std::nullopt;
  }
  entry.description = read_optional_text(object, "description");
  if (auto task = object.find("task"); task != object.end() && task->is_object()) {
    NotionTask read;
    if (read_text(*task, "id", read.id) && read_text(*task, "title", read.title)) entry.task = std::move(read);
  }
  entry.start_time_prop = read_optional_text(object, "start_time_prop");
  entry.task_prop = read_optional_text(object, "task_prop");
  entry.person_prop = read_optional_text(object, "person_prop");
  entry.person_id = read_optional_text(object, "person_id");
  entry.status_prop = read_optional_text(object, "status_prop");
  entry.status_prop_type = read_optional_text(object, "status_prop_type");
  entry.status_running = read_optional_text(object, "status_running");
  return entry;
}

}  // namespace

json queued_creates_to_json(const std::vector<TimeTracker::QueuedCreate>& creates) {
  json items = json::array();
  for (const auto& item : creates) {
    items.push_back(json{{"entry", entry_to_json(item.entry)},
                         {"end", item.end ? update_to_json(*item.end) : json(nullptr)},
                         {"maybe_made", item.maybe_made},
                         {"sent_at", optional_time(item.sent_at)},
                         {"refused", optional_text(item.refused)}});
  }
  return items;
}

json queued_updates_to_json(const std::vector<TimeTracker::QueuedUpdate>& updates) {
  json items = json::array();
  for (const auto& item : updates) {
    json object = update_to_json(item.update);
    object["sent_at"] = optional_time(item.sent_at);
    object["refused"] = optional_text(item.refused);
    object["not_before"] = optional_time(item.not_before);
    items.push_back(std::move(object));
  }
  return items;
}

std::vector<TimeTracker::QueuedCreate> queued_creates_from_json(const json& creates) {
  std::vector<TimeTracker::QueuedCreate> items;
  if (!creates.is_array()) return items;
  for (const json& object : creates) {
    if (!object.is_object() || !object.contains("entry")) continue;
    auto entry = entry_from_json(object["entry"]);
    if (!entry) continue;
    TimeTracker::QueuedCreate item;
    item.entry = std::move(*entry);
    if (object.contains("end")) item.end = update_from_json(object["end"]);
    // A flag that cannot be read errs on the side of looking the page up first.
    auto maybe_made = object.find("maybe_made");
    item.maybe_made = maybe_made == object.end() || !maybe_made->is_boolean() || maybe_made->get<bool>();
    item.sent_at = read_optional_time(object, "sent_at");
    item.refused = read_optional_text(object, "refused");
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<TimeTracker::QueuedUpdate> queued_updates_from_json(const json& updates) {
  std::vector<TimeTracker::QueuedUpdate> items;
  if (!updates.is_array()) return items;
  for (const json& object : updates) {
    auto update = update_from_json(object);
    if (!update) continue;
    TimeTracker::QueuedUpdate item;
    item.update = std::move(*update);
    item.sent_at = read_optional_time(object, "sent_at");
    item.refused = read_optional_text(object, "refused");
    item.not_before = read_optional_time(object, "not_before");
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kelvado
