/*
 * Turns the table of waiting writes into JSON text and back, as one indented snapshot of the whole
 * table or as compact records of single changes. Writers go straight from the structs to text, and
 * the readers look for the same member names, so a name has to change on both sides together.
 * Reading is lenient: an item without its required texts is skipped, while an unreadable optional
 * text, number or time is left unset. LoggedTable joins both forms: take loads a snapshot's items,
 * apply then replays records over them in the order they were written, and into hands out the
 * surviving rows and empties the two row maps.
 */
#include "tracker/writes/write_queue_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/rfc3339.h"

namespace kelvado {
namespace {

using nlohmann::json;

// A missing member, a null and a value of another type all give none, so the null that the writers
// put for an unset text reads back as unset. An empty string is still a value.
std::optional<std::string> read_optional_text(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The caller passes `now` so that all items of one load are judged against the same moment.
std::optional<WallTime> read_optional_time(const json& object, const char* key, WallTime now) {
  auto text = read_optional_text(object, key);
  if (!text) return std::nullopt;
  auto instant = parse_rfc3339(*text);
  // A time no run of the program wrote (a broken file, or one edited by hand) is a broken
  // member: every sum that the tracker makes with a time it read stays in range.
  if (!instant || !is_sane_stored_time(*instant, now)) return std::nullopt;
  return instant;
}

// For members an item cannot do without: false means the caller gives the item up. `out` is
// changed only on success.
bool read_text(const json& object, const char* key, std::string& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// Only `page_id` is required, and only as a text: an empty one passes, which the end of a creation
// relies on, since its page has no id yet.
std::optional<PendingUpdate> update_from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  PendingUpdate update;
  if (!read_text(object, "page_id", update.page_id)) return std::nullopt;
  update.end_time = read_optional_text(object, "end_time");
  update.end_time_prop = read_optional_text(object, "end_time_prop");
  update.status_prop = read_optional_text(object, "status_prop");
  update.status_prop_type = read_optional_text(object, "status_prop_type");
  update.status_value = read_optional_text(object, "status_value");
  update.range_start = read_optional_text(object, "range_start");
  // When the member is absent or no boolean, the struct's own default stands.
  if (auto archive = object.find("archive"); archive != object.end() && archive->is_boolean()) {
    update.archive = archive->get<bool>();
  }
  return update;
}

// The file keeps the entry and its property mapping flat in one object; this splits them again
// into `entry` and `entry.mapping`. Without a title, a database or a start time there is no page
// to create, so the entry is refused.
std::optional<PendingCreate> entry_from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  PendingCreate entry;
  if (!read_text(object, "title", entry.title) || !read_text(object, "database_id", entry.mapping.database_id) ||
      !read_text(object, "start_time", entry.start_time)) {
    return std::nullopt;
  }
  entry.description = read_optional_text(object, "description");
  // The task is read into a local first and kept only with both its id and its title, so an entry
  // never carries half a task.
  if (auto task = object.find("task"); task != object.end() && task->is_object()) {
    NotionTask read;
    if (read_text(*task, "id", read.id) && read_text(*task, "title", read.title)) entry.task = std::move(read);
  }
  entry.mapping.start_time_prop = read_optional_text(object, "start_time_prop");
  entry.mapping.task_prop = read_optional_text(object, "task_prop");
  entry.mapping.person_prop = read_optional_text(object, "person_prop");
  entry.mapping.person_id = read_optional_text(object, "person_id");
  entry.mapping.status_prop = read_optional_text(object, "status_prop");
  entry.mapping.status_prop_type = read_optional_text(object, "status_prop_type");
  entry.mapping.status_running = read_optional_text(object, "status_running");
  return entry;
}

// The members are written in byte order of their names, as the store writes a JSON value. A
// negative depth writes compact text (the log's records).

int inner(int depth) { return depth < 0 ? -1 : depth + 1; }

// An unset number leaves the member out altogether, where an unset time is written as null; the
// readers treat both as unset. The digits are appended bare, without quotes, as
// read_optional_number takes no text.
void optional_number(JsonObjectWriter& object, std::string_view name, const std::optional<std::uint64_t>& number) {
  if (number) object.member(name) += std::to_string(*number);
}

// Negative numbers, fractions and quoted digits give none. So does an integer past 64 bits, such
// as 18446744073709551616, which the parser turns into a floating-point value.
std::optional<std::uint64_t> read_optional_number(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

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
  // The queue's members are woven in here, not added at the end, to keep the names in byte order:
  // "not_before" and "order" sort between "end_time_prop" and "page_id". `queued` is null for the
  // end of a creation, which has none of them.
  if (queued) {
    optional_time(object, "not_before", queued->not_before);
    optional_number(object, "order", queued->order);
  }
  object.text("page_id", update.page_id);
  // Only for a span in one property: the files of older versions lack it.
  if (update.range_start) object.text("range_start", *update.range_start);
  if (queued) {
    object.optional_text("refused", queued->refused);
    optional_time(object, "sent_at", queued->sent_at);
  }
  object.optional_text("status_prop", update.status_prop);
  object.optional_text("status_prop_type", update.status_prop_type);
  object.optional_text("status_value", update.status_value);
  if (queued) {
    // Only while a page's window is open: the files of older versions lack it.
    if (queued->unsettled_until) object.text("unsettled_until", format_rfc3339(*queued->unsettled_until));
    optional_number(object, "write_id", queued->write_id);
  }
}

// The update and its queue state share one flat object, which is why queued_update_from_json hands
// the same object to update_from_json.
void write_queued_update(std::string& out, int depth, const QueuedUpdate& item) {
  JsonObjectWriter object(out, {depth});
  write_update(object, item.update, &item);
  object.finish();
}

// Counterpart of entry_from_json. A new member has to be placed by the byte order of its name, not
// by its field's place in the struct.
void write_entry(std::string& out, int depth, const PendingCreate& entry) {
  JsonObjectWriter object(out, {depth});
  object.text("database_id", entry.mapping.database_id);
  object.optional_text("description", entry.description);
  object.optional_text("person_id", entry.mapping.person_id);
  object.optional_text("person_prop", entry.mapping.person_prop);
  object.text("start_time", entry.start_time);
  object.optional_text("start_time_prop", entry.mapping.start_time_prop);
  object.optional_text("status_prop", entry.mapping.status_prop);
  object.optional_text("status_prop_type", entry.mapping.status_prop_type);
  object.optional_text("status_running", entry.mapping.status_running);
  if (entry.task) {
    // The nested writer adds to the text that `object` is writing, so it has to be finished before
    // the outer object's next member begins.
    JsonObjectWriter task(object.member("task"), {inner(depth)});
    task.text("id", entry.task->id);
    task.text("title", entry.task->title);
    task.finish();
  } else {
    object.null("task");
  }
  object.optional_text("task_prop", entry.mapping.task_prop);
  object.text("title", entry.title);
  object.finish();
}

void write_queued_create(std::string& out, int depth, const QueuedCreate& item) {
  JsonObjectWriter object(out, {depth});
  // A run that has not stopped is written as a null end, which update_from_json rejects and so
  // reads back as no end.
  if (item.end) {
    JsonObjectWriter end(object.member("end"), {inner(depth)});
    write_update(end, *item.end, nullptr);
    end.finish();
  } else {
    object.null("end");
  }
  write_entry(object.member("entry"), inner(depth), item.entry);
  optional_time(object, "first_sent_at", item.first_sent_at);
  object.boolean("maybe_made", item.maybe_made);
  object.optional_text("refused", item.refused);
  optional_time(object, "sent_at", item.sent_at);
  optional_number(object, "write_id", item.write_id);
  object.finish();
}

// An array of `items` at nesting `depth`, laid out as json_to_pretty lays out one.
template <typename Item>
void append_items(std::string& out, int depth, const std::vector<Item>& items,
                  void (*write_item)(std::string&, int, const Item&)) {
  // Two items at depth 1 give a bracket, a break to depth 2, the first item, a comma, another
  // break to depth 2, the second item, then a break to depth 1 and the closing bracket. No items
  // give a plain [] without a break.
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

std::string queue_file_text(const std::vector<QueuedCreate>& creates, const std::vector<QueuedUpdate>& updates,
                            std::optional<std::uint64_t> log) {
  std::string out;
  // About what an update takes, so that the text seldom grows by copying itself.
  out.reserve(64 + (creates.size() + updates.size()) * 400);
  // The nesting depths follow from here: the file's object is at 0, its arrays at 1, their items
  // at 2, an item's entry at 3 and that entry's task at 4.
  JsonObjectWriter file(out, {0});
  optional_number(file, "log", log);
  append_items(file.member("pending_creates"), 1, creates, write_queued_create);
  append_items(file.member("pending_updates"), 1, updates, write_queued_update);
  file.finish();
  return out;
}

namespace {

// The check for "entry" has to come before the lookup by name, because operator[] on a const JSON
// value must not be given a name that is absent.
std::optional<QueuedCreate> queued_create_from_json(const json& object, WallTime now) {
  if (!object.is_object() || !object.contains("entry")) return std::nullopt;
  auto entry = entry_from_json(object["entry"]);
  if (!entry) return std::nullopt;
  QueuedCreate item;
  item.entry = std::move(*entry);
  if (object.contains("end")) item.end = update_from_json(object["end"]);
  // A flag that cannot be read errs on the side of looking the page up first.
  auto maybe_made = object.find("maybe_made");
  // Only an explicit false gives false; an absent member, a null or a text gives true.
  item.maybe_made = maybe_made == object.end() || !maybe_made->is_boolean() || maybe_made->get<bool>();
  item.sent_at = read_optional_time(object, "sent_at", now);
  item.first_sent_at = read_optional_time(object, "first_sent_at", now);
  item.refused = read_optional_text(object, "refused");
  item.write_id = read_optional_number(object, "write_id");
  return item;
}

// Needs no more than update_from_json does. A missing write id or place stays unset here, and
// LoggedTable::take fills it in for a snapshot's items.
std::optional<QueuedUpdate> queued_update_from_json(const json& object, WallTime now) {
  auto update = update_from_json(object);
  if (!update) return std::nullopt;
  QueuedUpdate item;
  item.update = std::move(*update);
  item.sent_at = read_optional_time(object, "sent_at", now);
  item.refused = read_optional_text(object, "refused");
  item.not_before = read_optional_time(object, "not_before", now);
  item.unsettled_until = read_optional_time(object, "unsettled_until", now);
  item.write_id = read_optional_number(object, "write_id");
  item.order = read_optional_number(object, "order");
  return item;
}

// The clock is read once for the whole array. The reader is passed as a function, so creations and
// updates share the skipping of unreadable items.
template <typename Item>
std::vector<Item> items_from_json(const json& array, std::optional<Item> (*read)(const json&, WallTime)) {
  const WallTime now = utc_now();
  std::vector<Item> items;
  if (!array.is_array()) return items;
  items.reserve(array.size());
  for (const json& object : array) {
    if (auto item = read(object, now)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

std::vector<QueuedCreate> queued_creates_from_json(const json& creates) {
  return items_from_json(creates, queued_create_from_json);
}

std::vector<QueuedUpdate> queued_updates_from_json(const json& updates) {
  return items_from_json(updates, queued_update_from_json);
}

// The parser's callback sees values as they are completed, which lets the arrays' items be taken
// out while the rest of the text is still being parsed. What stays in `root` is the small
// remainder, with "log" in it.
QueueSnapshot read_queue_snapshot(std::string_view text) {
  const WallTime now = utc_now();
  QueueSnapshot snapshot;
  // Which of the file's arrays the parser is in: the items sit one level below them.
  enum class In { Other, Creates, Updates };
  In member = In::Other;  // the member whose value comes next, by its name
  In array = In::Other;   // the array being read
  // Called only while one of the two arrays is being read, so anything but Creates means Updates.
  auto take = [&](const json& value) {
    if (array == In::Creates) {
      if (auto item = queued_create_from_json(value, now)) snapshot.creates.push_back(std::move(*item));
    } else if (auto item = queued_update_from_json(value, now)) {
      snapshot.updates.push_back(std::move(*item));
    }
  };
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    // The root object opens at depth 0, its names and their values are reported at 1, and the
    // elements of an array under a name at 2. A plain value such as the number of "log" matches no
    // branch here and is kept in the root.
    if (depth == 1) {
      if (event == Event::key) {
        member = parsed == "pending_creates" ? In::Creates : parsed == "pending_updates" ? In::Updates : In::Other;
        // A member named twice has its last value, as in a JSON value of the text.
        if (member == In::Creates) snapshot.creates = {};
        if (member == In::Updates) snapshot.updates = {};
      } else if (event == Event::array_start) {
        array = member;
      } else if (event == Event::object_start) {
        // An object's members are reported at depth 2 too, so item reading must be off for an
        // object found where an array belongs; otherwise its values would be taken for items.
        array = In::Other;
      } else if (event == Event::array_end) {
        array = In::Other;
      }
      return true;
    }
    // An item of one of the arrays, whole: made into its item and let go at once.
    if (depth == 2 && array != In::Other &&
        (event == Event::object_end || event == Event::array_end || event == Event::value)) {
      take(parsed);
      // False makes the parser discard the value, so the array in `root` stays empty however long
      // the queue is.
      return false;
    }
    // The start of an item and its inner values must be kept: refusing them would leave the item
    // without its content by the time its end is reported.
    return true;
  };
  const json root = json::parse(text, callback, /*allow_exceptions=*/false);
  // A syntax error also ends here, as a discarded value. The items taken before the error are
  // dropped with it, so a text cut off halfway gives an empty snapshot rather than part of one.
  if (!root.is_object()) return {};
  snapshot.log = read_optional_number(root, "log");
  return snapshot;
}

// The single member's name tells apply what changed, and its value is the whole row. The item
// needs its write id by now, since apply ignores a creation without one.
std::string create_record(const QueuedCreate& item) {
  std::string out;
  JsonObjectWriter record(out);
  write_queued_create(record.member("create"), -1, item);
  record.finish();
  return out;
}

// The item needs both its write id and its place: apply ignores an update that lacks either.
std::string update_record(const QueuedUpdate& item) {
  std::string out;
  JsonObjectWriter record(out);
  write_queued_update(record.member("update"), -1, item);
  record.finish();
  return out;
}

// For write id 7 the record is {"gone":7}. It does not say whether the row was a creation or an
// update.
std::string gone_record(std::uint64_t write_id) {
  std::string out;
  JsonObjectWriter record(out);
  record.member("gone") += std::to_string(write_id);
  record.finish();
  return out;
}

std::string written_record(std::string_view page_id, std::uint64_t order) {
  std::string out;
  JsonObjectWriter record(out);
  record.member("order") += std::to_string(order);
  record.text("written", page_id);
  record.finish();
  return out;
}

// Belongs before the first apply: records find their rows by write id, and a snapshot item whose
// id is already in the map would be given a new one and stand beside the newer row.
void LoggedTable::take(std::vector<QueuedCreate> items_created, std::vector<QueuedUpdate> items_updated,
                       const std::function<std::uint64_t()>& next_id, const std::function<std::uint64_t()>& next_order) {
  for (QueuedCreate& item : items_created) {
    // An id already taken is replaced too, as the second row would otherwise overwrite the first:
    // of two creations with id 3, the first keeps 3 and the second gets a new one. `next_id` must
    // therefore return ids not yet in the map.
    if (!item.write_id || creates.contains(*item.write_id)) item.write_id = next_id();
    const std::uint64_t id = *item.write_id;
    creates.insert_or_assign(id, std::move(item));
  }
  for (QueuedUpdate& item : items_updated) {
    if (!item.write_id || updates.contains(*item.write_id)) item.write_id = next_id();
    // Places are given out in the file's order, so as long as `next_order` rises, updates without
    // a place keep their order among themselves.
    if (!item.order) item.order = next_order();
    const std::uint64_t id = *item.write_id;
    updates.insert_or_assign(id, std::move(item));
  }
}

// A create or update record replaces the row whole, with no merging, so records must come in the
// order they were written or an older state would win. Text that does not parse, such as a record
// cut short, yields no object and is ignored.
void LoggedTable::apply(std::string_view text) {
  const json record = json::parse(text, nullptr, false);
  if (!record.is_object()) return;
  if (auto found = record.find("create"); found != record.end()) {
    // Wrapped in an array of one, so the record's item goes through the same reading as a
    // snapshot's; an unreadable item leaves the list empty.
    auto items = queued_creates_from_json(json::array({*found}));
    if (items.size() == 1 && items[0].write_id) {
      const std::uint64_t id = *items[0].write_id;
      creates.insert_or_assign(id, std::move(items[0]));
    }
  } else if (auto found = record.find("update"); found != record.end()) {
    auto items = queued_updates_from_json(json::array({*found}));
    // An update without a place would count as place 0 in `into` and be dropped as superseded once
    // any later write to its page is known.
    if (items.size() == 1 && items[0].write_id && items[0].order) {
      const std::uint64_t id = *items[0].write_id;
      updates.insert_or_assign(id, std::move(items[0]));
    }
  } else if (auto gone = read_optional_number(record, "gone")) {
    // The id is removed from both maps because the record does not name the kind; removing an
    // absent id does nothing.
    creates.erase(*gone);
    updates.erase(*gone);
  } else if (auto page = read_optional_text(record, "written"); page) {
    if (auto order = read_optional_number(record, "order")) {
      // A page seen for the first time starts at 0. Taking the larger value means that places 7
      // and then 5 leave 7, so the mark never moves back.
      auto& newest = written[*page];
      newest = std::max(newest, *order);
    }
  }
}

// Each row is moved out and its map node erased before the next, so the table is never held twice
// in full. Creations come out by write id because the map is ordered by it.
void LoggedTable::into(std::vector<QueuedCreate>& out_creates, std::vector<QueuedUpdate>& out_updates) {
  out_creates.clear();
  out_updates.clear();
  out_creates.reserve(creates.size());
  for (auto it = creates.begin(); it != creates.end(); it = creates.erase(it)) out_creates.push_back(std::move(it->second));
  out_updates.reserve(updates.size());
  for (auto it = updates.begin(); it != updates.end(); it = updates.erase(it)) {
    QueuedUpdate& item = it->second;
    // A write older than one that reached Notion would undo it.
    auto newest = written.find(item.update.page_id);
    // Strictly older only: with place 5 written, an update of place 3 is dropped, while those of 5
    // and 6 stay.
    if (newest != written.end() && item.order.value_or(0) < newest->second) continue;
    out_updates.push_back(std::move(item));
  }
  // The map gave the updates by write id, but they have to be sent in the order of their places;
  // the id only decides between equal places.
  std::stable_sort(out_updates.begin(), out_updates.end(), [](const QueuedUpdate& a, const QueuedUpdate& b) {
    return std::pair(a.order.value_or(0), a.write_id.value_or(0)) < std::pair(b.order.value_or(0), b.write_id.value_or(0));
  });
}

}  // namespace kelvado
