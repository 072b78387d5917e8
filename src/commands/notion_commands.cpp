// The Notion commands: the connection test and token, and the listings of users, databases,
// properties, tasks and time entries for the pages. Only the connection test looks at the HTTP
// status as such; every listing reads whatever JSON comes back, so a Notion error object gives an
// empty list. A missing reply or a body that is not JSON fails a command, and so does Notion
// rate-limited or out of service (429, 5xx) for every listing, which its page keeps while it
// cannot be read anew.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_entry.h"
#include "common/json_text.h"
#include "common/output.h"
#include "common/text.h"
#include "commands/command_args.h"
#include "notion/http_client.h"
#include "notion/notion_readers.h"
#include "notion/notion_service.h"
#include "app/app_state.h"
#include "shell/runtime.h"

namespace kelvado {
namespace {

using nlohmann::json;

// At most this many pages of a list (databases, users) are read: a server that kept answering
// "has_more" with fresh cursors would otherwise keep the command going for ever.
constexpr int kMaxListPages = 100;

// Follows a list reply to its next page: the reply's "next_cursor" while "has_more" is true and
// the cursor was not followed before (a cursor that comes back would only repeat pages).
std::optional<std::string> next_page_cursor(const json& reply, std::set<std::string>& followed) {
  const json* has_more = json_member(reply, "has_more");
  const std::string* next_cursor = json_text_member(reply, "next_cursor");
  if (!has_more || !has_more->is_boolean() || !has_more->get<bool>() || !next_cursor) return std::nullopt;
  if (!followed.insert(*next_cursor).second) return std::nullopt;
  return *next_cursor;
}

// The reply's "results" array, or an empty array when it has none.
const json& results_of(const json& reply) {
  static const json kEmpty = json::array();
  const json* results = json_member(reply, "results");
  return results && results->is_array() ? *results : kEmpty;
}

std::string database_path(const NotionService& notion, const std::string& database_id) {
  return notion.base_url() + "/databases/" + percent_encode_path_segment(database_id);
}

// {"property": "object", "value": <value>}: Notion's search filter on the kind of object.
json object_filter(std::string_view value) {
  json filter = json::object();
  filter["property"] = "object";
  filter["value"] = value;
  return filter;
}

// A POST of `body` to `url`, read as JSON.
Task<Result<json>> post_for_json(NotionService& notion, std::string url, const json& body,
                                 NotionService::WhenUnavailable when_unavailable = NotionService::WhenUnavailable::ReadReply) {
  HttpRequest request = notion.request("POST", std::move(url));
  http_json_body(request, body);
  co_return co_await notion.send_for_json(std::move(request), when_unavailable);
}

// The listings are kept by their pages while they cannot be read anew: Notion out of service or
// rate-limited says nothing of what they hold, and an empty list would read as a workspace
// without databases, users or tasks, or a database without properties or entries, so such a
// reply fails them.
constexpr auto kKeptWhileUnavailable = NotionService::WhenUnavailable::Fail;

// ---- connection, token, users ----

Task<CommandResult> notion_test_connection(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  NotionService& notion = *(*state)->notion_service;

  if (notion.token().empty()) co_return Error("No API token provided");
  json body = json::object();
  body["page_size"] = 1;
  HttpRequest request = notion.request("POST", notion.base_url() + "/search");
  http_json_body(request, body);
  auto response = co_await notion.send(std::move(request));
  if (!response) co_return Error(std::move(response.error().text));
  if (response->status < 200 || response->status > 299) co_return Error("HTTP " + http_status_text(response->status));
  co_return std::string("true");
}

Task<CommandResult> notion_update_token(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto token = arg_string(invocation, "token");
  if (!token) co_return Error(token.error());
  (*state)->notion_service->set_token(*token);
  co_return std::string("null");
}

Task<CommandResult> notion_fetch_users(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  NotionService& notion = *(*state)->notion_service;

  // Notion lists at most 100 users a page: a larger workspace comes page after page, each asked
  // for with the cursor of the one before (a GET carries it in the query).
  std::vector<NotionUser> users;
  std::optional<std::string> cursor;
  std::set<std::string> followed;
  for (int page = 0; page < kMaxListPages; ++page) {
    std::string url = notion.base_url() + "/users";
    if (cursor) url += "?start_cursor=" + percent_encode_path_segment(*cursor);
    auto reply = co_await notion.send_for_json(notion.request("GET", std::move(url)), kKeptWhileUnavailable);
    if (!reply) co_return Error(reply.error());
    for (const json& element : results_of(*reply)) {
      const std::string* type = json_text_member(element, "type");
      if (!type || *type != "person") continue;
      const std::string* id = json_text_member(element, "id");
      if (!id) continue;
      const std::string* name = json_text_member(element, "name");
      std::optional<std::string> email;
      if (const json* person = json_member(element, "person")) {
        if (const std::string* text = json_text_member(*person, "email")) email = *text;
      }
      users.push_back(NotionUser{*id, name ? *name : std::string("Unknown"), std::move(email)});
    }
    cursor = next_page_cursor(*reply, followed);
    if (!cursor) break;
  }
  co_return serialize_record_list(users);
}

// ---- databases and properties ----

// The first key, in byte order, of a property whose "type" is "title".
std::optional<std::string> first_title_property(const json& database) {
  const json* properties = json_member(database, "properties");
  if (!properties || !properties->is_object()) return std::nullopt;
  for (const auto& [name, property] : properties->items()) {
    if (const std::string* type = json_text_member(property, "type"); type && *type == "title") return name;
  }
  return std::nullopt;
}

std::string database_title(const json& database) {
  std::string title = "Untitled Database";
  if (const json* runs = json_member(database, "title")) {
    if (auto text = rich_text_plain(*runs)) title = std::move(*text);
  }
  if (title == "Untitled Database") {
    if (auto property = first_title_property(database)) title = std::move(*property);
  }
  return title;
}

Task<CommandResult> notion_fetch_databases(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  NotionService& notion = *(*state)->notion_service;

  std::vector<NotionDatabase> databases;
  std::optional<std::string> cursor;
  std::set<std::string> followed;
  for (int page = 0; page < kMaxListPages; ++page) {
    json body = json::object();
    body["filter"] = object_filter("database");
    body["page_size"] = 100;
    if (cursor) body["start_cursor"] = *cursor;
    auto reply = co_await post_for_json(notion, notion.base_url() + "/search", body, kKeptWhileUnavailable);
    if (!reply) co_return Error(reply.error());

    for (const json& element : results_of(*reply)) {
      const std::string* id = json_text_member(element, "id");
      if (!id) continue;
      std::optional<std::string> icon;
      if (const json* icon_object = json_member(element, "icon")) {
        if (const std::string* emoji = json_text_member(*icon_object, "emoji")) icon = *emoji;
      }
      databases.push_back(NotionDatabase{*id, database_title(element), std::move(icon)});
    }

    cursor = next_page_cursor(*reply, followed);
    if (!cursor) break;
  }
  co_return serialize_record_list(databases);
}

// Appends the "name" of each entry of `entries` (when an array) that is a text.
void append_option_names(const json* entries, std::vector<std::string>& options) {
  if (!entries || !entries->is_array()) return;
  for (const json& entry : *entries) {
    if (const std::string* name = json_text_member(entry, "name")) options.push_back(*name);
  }
}

std::vector<std::string> property_options(const std::string& type, const json& property) {
  std::vector<std::string> options;
  if (type == "select") {
    if (const json* select = json_member(property, "select")) append_option_names(json_member(*select, "options"), options);
  } else if (type == "status") {
    const json* status = json_member(property, "status");
    if (!status) return options;
    append_option_names(json_member(*status, "options"), options);
    const json* groups = json_member(*status, "groups");
    if (!groups || !groups->is_array()) return options;
    for (const json& group : *groups) {
      if (const json* ids = json_member(group, "option_ids"); ids && ids->is_array()) continue;
      const std::string* name = json_text_member(group, "name");
      if (name && std::find(options.begin(), options.end(), *name) == options.end()) options.push_back(*name);
    }
  }
  return options;
}

Task<CommandResult> notion_fetch_properties(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto database_id = arg_string(invocation, "databaseId");
  if (!database_id) co_return Error(database_id.error());
  NotionService& notion = *(*state)->notion_service;

  // An empty list would read as every mapped property gone, and the popup's check would refuse
  // a start that the write queue could take.
  auto reply = co_await notion.send_for_json(notion.request("GET", database_path(notion, *database_id)), kKeptWhileUnavailable);
  if (!reply) co_return Error(reply.error());
  std::vector<NotionProperty> listed;
  const json* properties = json_member(*reply, "properties");
  if (properties && properties->is_object()) {
    for (const auto& [name, property] : properties->items()) {
      const std::string* type = json_text_member(property, "type");
      if (!type) continue;
      listed.push_back(NotionProperty{name, name, *type, property_options(*type, property)});
    }
  }
  co_return serialize_record_list(listed);
}

Task<CommandResult> notion_fetch_related_database_id(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto database_id = arg_string(invocation, "databaseId");
  if (!database_id) co_return Error(database_id.error());
  auto relation_name = arg_string(invocation, "relationPropertyName");
  if (!relation_name) co_return Error(relation_name.error());
  NotionService& notion = *(*state)->notion_service;

  auto reply = co_await notion.send_for_json(notion.request("GET", database_path(notion, *database_id)));
  if (!reply) co_return std::string("null");
  const json* properties = json_member(*reply, "properties");
  const json* property = properties ? json_member(*properties, *relation_name) : nullptr;
  const json* relation = property ? json_member(*property, "relation") : nullptr;
  const std::string* related = relation ? json_text_member(*relation, "database_id") : nullptr;
  if (!related) co_return std::string("null");
  std::string text;
  append_json_string(text, *related);
  co_return text;
}

// ---- tasks ----

Task<CommandResult> notion_fetch_recent_tasks(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto optional_task_db = arg_optional_string(invocation, "optionalTaskDbId");
  if (!optional_task_db) co_return Error(optional_task_db.error());
  auto task_db = arg_optional_string(invocation, "taskDbId");
  if (!task_db) co_return Error(task_db.error());
  NotionService& notion = *(*state)->notion_service;

  const std::optional<std::string> database_id = *optional_task_db ? *optional_task_db : *task_db;
  if (database_id) {
    auto tasks = co_await notion.query_recent_pages(*database_id, kKeptWhileUnavailable);
    if (!tasks) co_return Error(tasks.error());
    co_return serialize_record_list(*tasks);
  }

  json sort = json::object();
  sort["direction"] = "descending";
  sort["timestamp"] = "last_edited_time";
  json body = json::object();
  body["filter"] = object_filter("page");
  body["page_size"] = 20;
  body["sort"] = std::move(sort);
  auto reply = co_await post_for_json(notion, notion.base_url() + "/search", body, kKeptWhileUnavailable);
  if (!reply) co_return Error(reply.error());
  co_return serialize_record_list(filter_untitled_tasks(collect_result_pages(results_of(*reply), std::nullopt)));
}

Task<CommandResult> notion_search_tasks(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto query = arg_string(invocation, "query");
  if (!query) co_return Error(query.error());
  auto filter_database = arg_optional_string(invocation, "filterDatabaseId");
  if (!filter_database) co_return Error(filter_database.error());
  NotionService& notion = *(*state)->notion_service;

  Result<json> reply;
  if (*filter_database) {
    auto title_name = co_await notion.title_property_name(**filter_database, kKeptWhileUnavailable);
    if (!title_name) co_return Error(title_name.error());
    json contains = json::object();
    contains["contains"] = *query;
    json filter = json::object();
    filter["property"] = *title_name;
    filter["title"] = std::move(contains);
    json body = json::object();
    body["filter"] = std::move(filter);
    body["page_size"] = 20;
    reply = co_await post_for_json(notion, database_path(notion, **filter_database) + "/query", body,
                                   kKeptWhileUnavailable);
  } else {
    json body = json::object();
    body["filter"] = object_filter("page");
    body["query"] = *query;
    reply = co_await post_for_json(notion, notion.base_url() + "/search", body, kKeptWhileUnavailable);
  }
  if (!reply) co_return Error(reply.error());
  co_return serialize_record_list(collect_result_pages(results_of(*reply), std::nullopt));
}

// ---- history ----

Task<CommandResult> notion_fetch_history(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto database_id = arg_string(invocation, "databaseId");
  if (!database_id) co_return Error(database_id.error());
  auto start_prop = arg_optional_string(invocation, "startTimeProp");
  if (!start_prop) co_return Error(start_prop.error());
  auto end_prop = arg_optional_string(invocation, "endTimeProp");
  if (!end_prop) co_return Error(end_prop.error());
  auto person_prop = arg_optional_string(invocation, "personProp");
  if (!person_prop) co_return Error(person_prop.error());
  auto person_id = arg_optional_string(invocation, "filterPersonId");
  if (!person_id) co_return Error(person_id.error());
  NotionService& notion = *(*state)->notion_service;

  const std::string persons = "person_prop=" + debug_optional_text(*person_prop) +
                              ", filter_person_id=" + debug_optional_text(*person_id);
  print_line("[cmd] fetch_history: " + persons);
  json sort = json::object();
  sort["direction"] = "descending";
  sort["timestamp"] = "created_time";
  json body = json::object();
  body["page_size"] = 20;
  body["sorts"] = json::array({std::move(sort)});
  print_line("[history] " + persons);
  if (*person_prop && *person_id) {
    json people = json::object();
    people["contains"] = **person_id;
    json filter = json::object();
    filter["people"] = std::move(people);
    filter["property"] = **person_prop;
    body["filter"] = std::move(filter);
    print_line("[history] Filtering by person: prop=" + **person_prop + ", user_id=" + **person_id);
  } else {
    print_line("[history] No person filter applied");
  }
  print_line("[history] Query body: " + json_to_pretty(body));

  // The popup keeps the entries it lists while they cannot be read; an empty list would take
  // them away and say that no entry was ever made.
  auto reply = co_await post_for_json(notion, database_path(notion, *database_id) + "/query", body, kKeptWhileUnavailable);
  if (!reply) co_return Error(reply.error());
  std::vector<HistoryEntry> entries;
  for (const json& page : results_of(*reply)) {
    const std::string* id = json_text_member(page, "id");
    const json* properties = json_member(page, "properties");
    if (!id || !properties || !properties->is_object()) continue;
    PageTimes times = read_page_times(*properties, *start_prop, *end_prop);
    entries.push_back(HistoryEntry{*id, extract_page_title(*properties), "", times.duration, std::move(times.date),
                                   std::nullopt, false});
  }
  co_return serialize_record_list(entries);
}

constexpr CommandEntry kEntries[] = {
    {"notion_test_connection", &notion_test_connection},
    {"notion_update_token", &notion_update_token},
    {"notion_fetch_users", &notion_fetch_users},
    {"notion_fetch_databases", &notion_fetch_databases},
    {"notion_fetch_properties", &notion_fetch_properties},
    {"notion_fetch_related_database_id", &notion_fetch_related_database_id},
    {"notion_fetch_recent_tasks", &notion_fetch_recent_tasks},
    {"notion_search_tasks", &notion_search_tasks},
    {"notion_fetch_history", &notion_fetch_history},
};

}  // namespace

std::span<const CommandEntry> notion_command_entries() { return kEntries; }

}  // namespace kelvado
