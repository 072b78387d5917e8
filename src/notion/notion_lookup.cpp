// The look-up of a page creation that may have been made: the database's pages that hold what
// the creation sent, for the tracker to tell whether one of them is its run's own.
#include "notion/notion_service.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/output.h"
#include "common/rfc3339.h"
#include "common/text.h"
#include "notion/notion_readers.h"
#include "shell/runtime.h"

namespace kelvado {

using nlohmann::json;

namespace {

// The ids of the objects of a "people" or "relation" array, in a form that compares as one.
std::multiset<std::string> ids_in(const json* objects) {
  std::multiset<std::string> ids;
  if (!objects || !objects->is_array()) return ids;
  for (const json& object : *objects) {
    const std::string* id = json_text_member(object, "id");
    ids.insert(id ? notion_plain_id(*id) : std::string());
  }
  return ids;
}

// A date property's value ("date"), or null when it holds none.
const json* date_of(const json* property) {
  const json* date = property ? json_member(*property, "date") : nullptr;
  return date && date->is_object() ? date : nullptr;
}

// The instant a date text stands for; nothing when it is not a full date and time.
std::optional<WallTime> instant_in(const std::string* text) {
  return text ? parse_rfc3339(*text) : std::nullopt;
}

// Whether a page's start `held` can be the start `sent` as a store kept it: exactly, or to the
// millisecond, the second or the minute (as Notion keeps a date-time). A start kept more finely
// than the minute and unlike the one sent is another run's (a colleague's of the same minute).
bool same_start(WallTime held, WallTime sent) {
  using std::chrono::floor;
  return held == sent || floor<std::chrono::milliseconds>(sent) == held || floor<std::chrono::seconds>(sent) == held ||
         minute_of(sent) == held;
}

// Whether the page's `properties` hold what a creation sent as `sent`: the same title, each date
// at the same minute with no end, exactly the same people and related pages, the same status or
// select option; and no date, person or related page that it did not send. Notion keeps a
// date-time to the minute, so a start is compared at the minute unless the page holds it more
// finely (see same_start); a start that cannot be read is not compared, and `unchecked` (a
// property whose sent value is unknown) is not looked at.
bool holds_what_was_sent(const json& properties, const json& sent, const std::optional<std::string>& unchecked) {
  for (const auto& [name, value] : sent.items()) {
    const json* held = json_member(properties, name);
    if (const json* title = json_member(value, "title")) {
      std::string sent_text;
      for (const json& item : *title) {
        if (const json* text = json_member(item, "text")) {
          if (const std::string* content = json_text_member(*text, "content")) sent_text += *content;
        }
      }
      const json* held_title = held ? json_member(*held, "title") : nullptr;
      const auto held_text = held_title ? rich_text_plain(*held_title) : std::nullopt;
      if (held_text.value_or("") != trim_unicode_whitespace(sent_text)) return false;
    } else if (const json* date = json_member(value, "date")) {
      const json* held_date = date_of(held);
      if (!held_date) return false;
      if (const json* end = json_member(*held_date, "end"); end && !end->is_null()) return false;
      const auto sent_start = instant_in(json_text_member(*date, "start"));
      const auto held_start = instant_in(json_text_member(*held_date, "start"));
      if (sent_start && (!held_start || !same_start(*held_start, *sent_start))) return false;
    } else if (const json* people = json_member(value, "people")) {
      if (!held || ids_in(json_member(*held, "people")) != ids_in(people)) return false;
    } else if (const json* relation = json_member(value, "relation")) {
      if (!held || ids_in(json_member(*held, "relation")) != ids_in(relation)) return false;
    } else {
      for (const char* kind : {"status", "select"}) {
        const json* option = json_member(value, kind);
        if (!option) continue;
        const json* held_option = held ? json_member(*held, kind) : nullptr;
        const std::string* held_name = held_option ? json_text_member(*held_option, "name") : nullptr;
        if (!held_name || *held_name != *json_text_member(*option, "name")) return false;
      }
    }
  }
  // The kinds a creation writes hold nothing that it did not send: another run's end, a
  // colleague's person, another task.
  for (const auto& [name, property] : properties.items()) {
    if (sent.contains(name) || name == unchecked) continue;
    if (date_of(&property)) return false;
    for (const char* kind : {"people", "relation"}) {
      const json* objects = json_member(property, kind);
      if (objects && objects->is_array() && !objects->empty()) return false;
    }
  }
  return true;
}

// Whether the page's start `property` is `start` as a store that keeps date-times to the
// millisecond (or more finely) keeps it, not at a whole second (where a start kept to the second
// or the minute could be another run's of the same second or minute).
bool start_kept_to_the_millisecond(const json& properties, const std::string& property, WallTime start) {
  using std::chrono::floor;
  const json* held_date = date_of(json_member(properties, property));
  const auto held = held_date ? instant_in(json_text_member(*held_date, "start")) : std::nullopt;
  return held && (*held == start || *held == floor<std::chrono::milliseconds>(start)) &&
         floor<std::chrono::seconds>(*held) != *held;
}

// The filter of a look-up: with a start that can be read, the pages whose start lies in its
// minute, which holds whether Notion keeps the start exactly or to the minute and whether its
// filter compares instants or minutes (or whole days); else the pages of its title.
json look_up_filter(const PendingCreate& entry, std::optional<WallTime> start_minute, const std::string& title_name,
                    const json& sent) {
  if (entry.mapping.start_time_prop && start_minute) {
    const auto bound = [&](const char* relation, WallTime at) {
      json date = json::object();
      date[relation] = format_rfc3339(at);
      json filter = json::object();
      filter["property"] = *entry.mapping.start_time_prop;
      filter["date"] = std::move(date);
      return filter;
    };
    json filter = json::object();
    filter["and"] = json::array({bound("on_or_after", *start_minute),
                                 bound("on_or_before", *start_minute + std::chrono::seconds(59) +
                                                           std::chrono::milliseconds(999))});
    return filter;
  }
  std::string title;
  for (const json& item : sent[title_name]["title"]) title += item["text"]["content"].get<std::string>();
  json equals = json::object();
  equals["equals"] = std::move(title);
  json filter = json::object();
  filter["property"] = title_name;
  filter["title"] = std::move(equals);
  return filter;
}

// The most result pages of one look-up: a title used every day may have many pages, newest
// first, and those older than the look-up's window end it early.
constexpr int kMostLookUpPages = 10;

}  // namespace

KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN
Task<NotionResult<std::vector<NotionService::FoundPage>>> NotionService::find_entry(const PendingCreate& entry,
                                                                                    WallTime created_from,
                                                                                    WallTime created_until) {
  // Only a page that the integration made can be one of its attempts.
  auto bot = co_await bot_user();
  if (!bot) co_return std::unexpected(NotionFailure{"The integration's own user is unknown: " + bot.error(), std::nullopt, false});
  // A start that cannot be read, or one no clock can have taken, is looked up like an entry
  // without a start property.
  std::optional<WallTime> start, start_minute;
  if (auto read = parse_rfc3339(entry.start_time); read && is_sane_stored_time(*read, utc_now())) {
    start = read;
    start_minute = minute_of(*read);
  }
  auto title_name = co_await title_property_for_creation(entry.mapping.database_id);
  if (!title_name) co_return std::unexpected(std::move(title_name.error()));
  // What the creation sent: its person is the one named, else the integration's owner.
  std::optional<std::string> person_id;
  const EntryMapping& mapping = entry.mapping;
  if (mapping.person_prop) person_id = mapping.person_id && !mapping.person_id->empty() ? mapping.person_id : bot->owner_id;
  json sent = creation_properties(entry, *title_name, person_id);
  // A start that cannot be read says nothing of what the page holds there.
  std::optional<std::string> unchecked;
  if (entry.mapping.start_time_prop && !start_minute) {
    sent.erase(*entry.mapping.start_time_prop);
    unchecked = entry.mapping.start_time_prop;
  }
  const json filter = look_up_filter(entry, start_minute, *title_name, sent);
  const std::string database = notion_plain_id(entry.mapping.database_id);

  // Newest first, so that the pages of the window come before the older ones of the same title.
  std::vector<FoundPage> found;
  std::optional<std::string> cursor;
  for (int page_number = 0; page_number < kMostLookUpPages; ++page_number) {
    json sort = json::object();
    sort["timestamp"] = "created_time";
    sort["direction"] = "descending";
    json body = json::object();
    body["filter"] = filter;
    body["sorts"] = json::array({std::move(sort)});
    body["page_size"] = 100;
    if (cursor) body["start_cursor"] = *cursor;

    HttpRequest query =
        request("POST", base_url_ + "/databases/" + percent_encode_path_segment(entry.mapping.database_id) + "/query");
    http_json_body(query, body);
    auto response = co_await send(std::move(query));
    if (!response) co_return std::unexpected(no_answer(std::move(response.error())));
    if (!is_success(response->status)) {
      co_return std::unexpected(NotionFailure{"Notion API error: " + http_response_text(*response), response->status});
    }
    auto reply = http_response_json(*response);
    if (!reply) co_return std::unexpected(NotionFailure{std::move(reply.error()), std::nullopt, false});

    const json* results = json_member(*reply, "results");
    if (!results || !results->is_array()) break;
    bool older_than_window = false;
    // Notion's own matching is checked here again: its filter may compare whole days, and a
    // page must hold what the creation sent to be one of its attempts.
    for (const json& page : *results) {
      const std::string* id = json_text_member(page, "id");
      const json* properties = json_member(page, "properties");
      if (!id || !properties || !properties->is_object()) continue;
      const std::string* created = json_text_member(page, "created_time");
      const auto created_at = created ? parse_rfc3339(*created) : std::nullopt;
      if (!created_at) continue;
      if (*created_at < created_from) {
        older_than_window = true;
        continue;
      }
      if (*created_at > created_until) continue;
      const json* parent = json_member(page, "parent");
      const std::string* parent_database = parent ? json_text_member(*parent, "database_id") : nullptr;
      if (!parent_database || notion_plain_id(*parent_database) != database) continue;
      const json* maker = json_member(page, "created_by");
      const std::string* maker_id = maker ? json_text_member(*maker, "id") : nullptr;
      if (!maker_id || *maker_id != bot->id) continue;
      if (!holds_what_was_sent(*properties, sent, unchecked)) continue;
      found.push_back({*id, entry.mapping.start_time_prop && start &&
                                start_kept_to_the_millisecond(*properties, *entry.mapping.start_time_prop, *start)});
    }
    const json* more = json_member(*reply, "has_more");
    const std::string* next = json_text_member(*reply, "next_cursor");
    if (older_than_window || !more || !more->is_boolean() || !more->get<bool>() || !next || *next == cursor) break;
    cursor = *next;
  }
  std::reverse(found.begin(), found.end());  // oldest first
  co_return found;
}
KELVADO_TASK_FRAME_PAIR_MATCHES_END

}  // namespace kelvado
