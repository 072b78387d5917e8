/*
 * Turns queued page creations and updates into the queue file's JSON text and back into items. The
 * writing side appends straight to one string through nested object writers, so members come out
 * in the order of the calls and a nested object has to be finished before its parent goes on. The
 * reading side works on parsed JSON and is lenient: a missing required member drops the item that
 * holds it, while an unreadable optional one is just left unset. Both sides spell the member names
 * out separately, so a renamed or added member has to be changed in both. Nothing is shared
 * between calls, and locking and disk access are left to the caller.
 */
#include "services/write_queue_file.h"

#include <optional>
#include <string>
#include <utility>

#include "common/json_text.h"
#include "common/rfc3339.h"

namespace kelvado {
namespace {

using nlohmann::json;

// Absent, null and a value of another type all come back as unset, so the null written for an
// unset member reads back as it was. An empty string is a string and stays set.
std::optional<std::string> read_optional_text(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// `now` comes from the caller, so that the times of one load are judged against the same moment.
std::optional<WallTime> read_optional_time(const json& object, const char* key, WallTime now) {
  auto text = read_optional_text(object, key);
  if (!text) return std::nullopt;
  auto instant = parse_rfc3339(*text);
  // A time no run of the program wrote (a broken file, or one edited by hand) is a broken
  // member: every sum that the tracker makes with a time it read stays in range.
  if (!instant || !is_sane_stored_time(*instant, now)) return std::nullopt;
  return instant;
}

// For members an item cannot do without: false tells the caller to give the item up, and `out` is
// then left as it was. An empty string passes.
bool read_text(const json& object, const char* key, std::string& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// Only `page_id` is required, and it may be empty, as it is in the end of a creation whose page
// does not exist yet. Members it does not know are ignored, which lets a queued update be read
// from the same object as its sending times.
std::optional<PendingUpdate> update_from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  PendingUpdate update;
  if (!read_text(object, "page_id", update.page_id)) return std::nullopt;
  update.end_time = read_optional_text(object, "end_time");
  update.end_time_prop = read_optional_text(object, "end_time_prop");
  update.status_prop = read_optional_text(object, "status_prop");
  update.status_prop_type = read_optional_text(object, "status_prop_type");
  update.status_value = read_optional_text(object, "status_value");
  // Anything but a boolean leaves the default of PendingUpdate in place.
  if (auto archive = object.find("archive"); archive != object.end() && archive->is_boolean()) {
    update.archive = archive->get<bool>();
  }
  return update;
}

// Without a title, a database or a start time there is no page to create, so the entry is given
// up; the remaining members may be missing.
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
    // Read into a local first: a task with an id but no title is dropped whole instead of leaving
    // half of it in the entry.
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

// The members are written in byte order of their names, as the store writes a JSON value.

void optional_time(JsonObjectWriter& object, std::string_view name, const std::optional<WallTime>& time) {
  if (time) {
    object.text(name, format_rfc3339(*time));
  } else {
    object.null(name);
  }
}

// The members of an update's own, and those a queued one adds, in one object.
void write_update(JsonObjectWriter& object, const PendingUpdate& update, const QueuedUpdate* queued) {
  object.boolean("archive", update.archive);
  object.optional_text("end_time", update.end_time);
  object.optional_text("end_time_prop", update.end_time_prop);
  // The queued members are woven in between the update's own, not added at the end, because
  // "not_before" sorts after "end_time_prop" and before "page_id".
  if (queued) optional_time(object, "not_before", queued->not_before);
  object.text("page_id", update.page_id);
  if (queued) {
    object.optional_text("refused", queued->refused);
    optional_time(object, "sent_at", queued->sent_at);
  }
  object.optional_text("status_prop", update.status_prop);
  object.optional_text("status_prop_type", update.status_prop_type);
  object.optional_text("status_value", update.status_value);
}

// The update's members and the queue's own lie flat in one object, with no nested "update";
// queued_updates_from_json counts on that.
void write_queued_update(std::string& out, int depth, const QueuedUpdate& item) {
  JsonObjectWriter object(out, {depth});
  write_update(object, item.update, &item);
  object.finish();
}

void write_entry(std::string& out, int depth, const PendingCreate& entry) {
  JsonObjectWriter object(out, {depth});
  object.text("database_id", entry.database_id);
  object.optional_text("description", entry.description);
  object.optional_text("person_id", entry.person_id);
  object.optional_text("person_prop", entry.person_prop);
  object.text("start_time", entry.start_time);
  object.optional_text("start_time_prop", entry.start_time_prop);
  object.optional_text("status_prop", entry.status_prop);
  object.optional_text("status_prop_type", entry.status_prop_type);
  object.optional_text("status_running", entry.status_running);
  if (entry.task) {
    // This writer appends inside the outer object's text, one level deeper, and must finish before
    // "task_prop" is written.
    JsonObjectWriter task(object.member("task"), {depth + 1});
    task.text("id", entry.task->id);
    task.text("title", entry.task->title);
    task.finish();
  } else {
    object.null("task");
  }
  object.optional_text("task_prop", entry.task_prop);
  object.text("title", entry.title);
  object.finish();
}

void write_queued_create(std::string& out, int depth, const QueuedCreate& item) {
  JsonObjectWriter object(out, {depth});
  if (item.end) {
    JsonObjectWriter end(object.member("end"), {depth + 1});
    // The end of a run has no sending times or refusal of its own, those belong to the creation,
    // hence no queued item here.
    write_update(end, *item.end, nullptr);
    end.finish();
  } else {
    object.null("end");
  }
  write_entry(object.member("entry"), depth + 1, item.entry);
  optional_time(object, "first_sent_at", item.first_sent_at);
  object.boolean("maybe_made", item.maybe_made);
  object.optional_text("refused", item.refused);
  optional_time(object, "sent_at", item.sent_at);
  object.finish();
}

// An array of `items` at nesting `depth`, laid out as json_to_pretty lays out one.
template <typename Item>
void append_items(std::string& out, int depth, const std::vector<Item>& items,
                  void (*write_item)(std::string&, int, const Item&)) {
  // Two items at depth 1 give "[", a break to depth 2, the first item, ",", another such break,
  // the second item, a break back to depth 1 and "]". An empty list gives "[]" with no break.
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_pretty_break(out, depth + 1);
    write_item(out, depth + 1, items[i]);
  }
  if (!items.empty()) append_json_pretty_break(out, depth);
  out.push_back(']');
}

}  // namespace

// The two arrays follow the same byte order as the members within them. Ten items in all reserve
// 64 + 10 * 400 = 4064 bytes; a longer text still fits, at the price of a reallocation.
std::string queue_file_text(const std::vector<QueuedCreate>& creates,
                            const std::vector<QueuedUpdate>& updates) {
  std::string out;
  // About what an update takes, so that the text seldom grows by copying itself.
  out.reserve(64 + (creates.size() + updates.size()) * 400);
  JsonObjectWriter file(out, {0});
  append_items(file.member("pending_creates"), 1, creates, write_queued_create);
  append_items(file.member("pending_updates"), 1, updates, write_queued_update);
  file.finish();
  return out;
}

std::vector<QueuedCreate> queued_creates_from_json(const json& creates) {
  const WallTime now = utc_now();
  std::vector<QueuedCreate> items;
  if (!creates.is_array()) return items;
  items.reserve(creates.size());
  for (const json& object : creates) {
    // The check for "entry" has to come first: operator[] on a const JSON object must not be given
    // a key that is absent.
    if (!object.is_object() || !object.contains("entry")) continue;
    auto entry = entry_from_json(object["entry"]);
    if (!entry) continue;
    QueuedCreate item;
    item.entry = std::move(*entry);
    // A null or unreadable end leaves the creation queued without one; the item itself is kept.
    if (object.contains("end")) item.end = update_from_json(object["end"]);
    // A flag that cannot be read errs on the side of looking the page up first.
    auto maybe_made = object.find("maybe_made");
    // Only a literal false clears the flag: absent, null or 0 all give true. The tests run in this
    // order so that get<bool> meets nothing but a boolean, as it would throw on another type.
    item.maybe_made = maybe_made == object.end() || !maybe_made->is_boolean() || maybe_made->get<bool>();
    item.sent_at = read_optional_time(object, "sent_at", now);
    item.first_sent_at = read_optional_time(object, "first_sent_at", now);
    item.refused = read_optional_text(object, "refused");
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<QueuedUpdate> queued_updates_from_json(const json& updates) {
  const WallTime now = utc_now();
  std::vector<QueuedUpdate> items;
  if (!updates.is_array()) return items;
  items.reserve(updates.size());
  for (const json& object : updates) {
    // Reads the update from the item's own object, where a non-object or a missing "page_id" skips
    // the item.
    auto update = update_from_json(object);
    if (!update) continue;
    QueuedUpdate item;
    item.update = std::move(*update);
    item.sent_at = read_optional_time(object, "sent_at", now);
    item.refused = read_optional_text(object, "refused");
    item.not_before = read_optional_time(object, "not_before", now);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kelvado
