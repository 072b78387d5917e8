#include "notion/notion_service.h"

#include <algorithm>
#include <functional>
#include <mutex>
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
namespace {

using nlohmann::json;

constexpr std::string_view kNotionVersion = "2022-06-28";
// The longest content of one rich-text item that Notion accepts, in UTF-16 units, and the most
// items of one rich-text array.
constexpr std::size_t kMaxTextItemLength = 2000;
constexpr std::size_t kMaxTextItems = 100;
// The most bytes of a request body that Notion takes ("500KB overall"), counted as the UTF-8
// JSON text that goes out: a character outside ASCII takes two to four bytes there, a control
// character six.
constexpr std::size_t kMostBodyBytes = 500'000;
// What one rich-text item adds around its content's JSON string: {"text":{"content":...}} and
// the comma before the next item.
constexpr std::size_t kTextItemFrame = std::string_view(R"({"text":{"content":}},)").size();

// How much of a reply a printed line shows.
constexpr std::size_t kPrintedReplyBytes = 4096;

// A reply as a printed line shows it: compact, and cut (between characters, marked) to a few
// KiB. The whole text is built once, compact: its size is the reply's own.
std::string reply_for_line(const json& reply) { return cut_text(json_to_compact(reply), kPrintedReplyBytes); }

// {"<kind>": {"name": value}} where kind is "select" only for exactly "select".
json status_value(const std::optional<std::string>& prop_type, const std::string& value) {
  json name = json::object();
  name["name"] = value;
  json property = json::object();
  property[prop_type == "select" ? "select" : "status"] = std::move(name);
  return property;
}

// {"date": {"start": instant}}, or {"date": {"start": instant, "end": end}} for a span.
json date_value(const std::string& instant, const std::optional<std::string>& end = std::nullopt) {
  json date = json::object();
  date["start"] = instant;
  if (end) date["end"] = *end;
  json property = json::object();
  property["date"] = std::move(date);
  return property;
}

// The PATCH body of `update`; an empty object when there is nothing to write.
json update_body(const PendingUpdate& update) {
  json body = json::object();
  if (update.archive) {
    // The 2022-06-28 API's name for moving a page to the trash.
    body["archived"] = true;
    return body;
  }
  json properties = json::object();
  if (update.end_time_prop) {
    if (update.range_start) {
      // One property holds the span: a date with only a start clears the end and keeps the start.
      properties[*update.end_time_prop] = date_value(*update.range_start, update.end_time);
    } else if (update.end_time) {
      properties[*update.end_time_prop] = date_value(*update.end_time);
    } else {
      json cleared = json::object();
      cleared["date"] = nullptr;
      properties[*update.end_time_prop] = std::move(cleared);
    }
  }
  if (update.status_prop && update.status_value && !update.status_value->empty()) {
    properties[*update.status_prop] = status_value(update.status_prop_type, *update.status_value);
  }
  if (!properties.empty()) body["properties"] = std::move(properties);
  return body;
}

// Whether a refused edit says that the page is in Notion's trash: Notion answers 400
// validation_error "Can't edit block that is archived. You must unarchive the block before
// editing." The status alone cannot tell it from a fault of the mapping.
bool says_page_in_trash(const HttpResponse& response) {
  if (response.status != 400) return false;
  auto reply = http_response_json(response);
  if (!reply) return false;
  const std::string* code = json_text_member(*reply, "code");
  const std::string* message = json_text_member(*reply, "message");
  return code && *code == "validation_error" && message && message->find("is archived") != std::string::npos;
}

// The user that owns the bot of a /users/me reply, when the reply names a user owner.
std::optional<std::string> owner_in(const json& reply) {
  const json* bot = json_member(reply, "bot");
  const json* owner = bot ? json_member(*bot, "owner") : nullptr;
  if (!owner || !owner->is_object()) return std::nullopt;
  const std::string* type = json_text_member(*owner, "type");
  const json* user = json_member(*owner, "user");
  if (!type || *type != "user" || !user) return std::nullopt;
  if (const std::string* id = json_text_member(*user, "id")) return *id;
  return std::nullopt;
}

// The first property of type "title" in key order, or "Name" when there is none.
std::string title_name_in(const json& database) {
  if (const json* properties = json_member(database, "properties"); properties && properties->is_object()) {
    for (const auto& [name, property] : properties->items()) {
      if (const std::string* type = json_text_member(property, "type"); type && *type == "title") return name;
    }
  }
  return "Name";
}

// The entry's start as it goes to Notion: the moment the clock started; only an entry that never
// got one (not made by the tracker) falls back to the time of this request.
std::string start_text_of(const PendingCreate& entry) {
  return entry.start_time.empty() ? format_rfc3339(utc_now()) : entry.start_time;
}

// The properties of the creation of `entry` that follow its title: start, task, person, status.
json creation_properties_but_title(const PendingCreate& entry, const std::optional<std::string>& person_id) {
  const EntryMapping& mapping = entry.mapping;
  json properties = json::object();
  if (mapping.start_time_prop) properties[*mapping.start_time_prop] = date_value(start_text_of(entry));
  if (mapping.task_prop && entry.task) {
    json related = json::object();
    related["id"] = entry.task->id;
    json relation = json::object();
    relation["relation"] = json::array({std::move(related)});
    properties[*mapping.task_prop] = std::move(relation);
  }
  if (mapping.person_prop && person_id) {
    json person = json::object();
    person["object"] = "user";
    person["id"] = *person_id;
    json people = json::object();
    people["people"] = json::array({std::move(person)});
    properties[*mapping.person_prop] = std::move(people);
  }
  if (mapping.status_prop && mapping.status_running && !mapping.status_running->empty()) {
    properties[*mapping.status_prop] = status_value(mapping.status_prop_type, *mapping.status_running);
  }
  return properties;
}

}  // namespace

bool NotionService::is_success(int status) { return status >= 200 && status <= 299; }

NotionFailure NotionService::no_answer(HttpFailure failure) {
  return NotionFailure{std::move(failure.text), std::nullopt, failure.request_sent};
}

std::vector<std::string> notion_text_items(std::string_view text, std::size_t most_json_bytes) {
  std::vector<std::string> items = split_text_pieces(text, kMaxTextItemLength);
  if (items.size() > kMaxTextItems) items.resize(kMaxTextItems);
  const auto cost = [](std::string_view item) { return kTextItemFrame + json_string_length(item); };
  std::size_t left = most_json_bytes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (cost(items[i]) <= left) {
      left -= cost(items[i]);
      continue;
    }
    // The longest beginning of this item that fits, cut between characters: its JSON length
    // grows with the bytes it keeps, so the cut is found by halving.
    std::size_t fits = 0, too_long = items[i].size();
    while (too_long - fits > 1) {
      const std::size_t middle = fits + (too_long - fits) / 2;
      (cost(utf8_prefix(items[i], middle)) <= left ? fits : too_long) = middle;
    }
    const std::string_view kept = utf8_prefix(items[i], fits);
    const bool keep = !kept.empty() && cost(kept) <= left;
    items[i].resize(kept.size());
    items.resize(keep ? i + 1 : i);
    break;
  }
  return items;
}


json creation_properties(const PendingCreate& entry, const std::string& title_name,
                         const std::optional<std::string>& person_id) {
  json properties = creation_properties_but_title(entry, person_id);
  // A later role that names the title property replaces the title.
  if (properties.contains(title_name)) return properties;
  json title = json::object();
  title["title"] = json::array();
  properties[title_name] = std::move(title);
  // The title takes what the rest of the body leaves of Notion's limit.
  json parent = json::object();
  parent["database_id"] = entry.mapping.database_id;
  json body = json::object();
  body["parent"] = std::move(parent);
  body["properties"] = properties;
  const std::size_t rest = json_to_compact(body).size();
  const std::size_t budget = rest < kMostBodyBytes ? kMostBodyBytes - rest : 0;
  json& items = properties[title_name]["title"];
  for (std::string& piece : notion_text_items(entry.title, budget)) {
    json text = json::object();
    text["content"] = std::move(piece);
    json rich_text = json::object();
    rich_text["text"] = std::move(text);
    items.push_back(std::move(rich_text));
  }
  return properties;
}

NotionService::NotionService(std::string base_url, HttpClientOptions client_options)
    : NotionService(std::move(base_url), client_options, default_notion_pace()) {}

NotionService::NotionService(std::string base_url, HttpClientOptions client_options, NotionPaceOptions pace)
    : base_url_(std::move(base_url)), client_(std::make_unique<HttpClient>(client_options)), pace_(pace) {}

Task<HttpResult<HttpResponse>> NotionService::send(HttpRequest request) {
  // A request that a 429 sent back goes, when sent again, before the turns asked after it.
  const std::size_t sent =
      std::hash<std::string>{}(request.method + ' ' + request.url + '\n' + request.body.value_or(std::string()));
  const auto asked = pace_.asked_at(sent, NotionPace::Clock::now());
  co_await pace_.wait_turn(asked);
  auto response = co_await client_->send(std::move(request));
  const bool rate_limited = response && response->status == 429;
  if (rate_limited) {
    const auto retry_after = http_response_header(*response, "Retry-After");
    pace_.hold(retry_after ? parse_retry_after(*retry_after) : std::nullopt);
  }
  pace_.answered(sent, asked, rate_limited);
  co_return response;
}

void NotionService::set_token(std::string_view token) {
  std::string trimmed = trim_unicode_whitespace(token);
  std::unique_lock lock(token_mutex_);
  // Another token may belong to another integration, with a bot user of its own.
  if (trimmed != token_) bot_user_.reset();
  token_ = std::move(trimmed);
}

void NotionService::remember_bot_user(const std::string& token, BotUser bot) {
  std::unique_lock lock(token_mutex_);
  if (token == token_) bot_user_ = std::move(bot);
}

std::string NotionService::token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

HttpRequest NotionService::request(std::string_view method, std::string url) const {
  const std::string current_token = token();
  HttpRequest built = http_request(method, std::move(url));
  http_header(built, "Authorization", "Bearer " + current_token);
  http_header(built, "Content-Type", "application/json");
  http_header(built, "Notion-Version", std::string(kNotionVersion));
  return built;
}

Task<Result<json>> NotionService::send_for_json(HttpRequest request, WhenUnavailable when_unavailable) {
  auto response = co_await send(std::move(request));
  if (!response) co_return Error(std::move(response.error().text));
  if (when_unavailable == WhenUnavailable::Fail && notion_unavailable_status(response->status)) {
    co_return Error("Notion API error: " + http_response_text(*response));
  }
  co_return http_response_json(*response);
}

Task<NotionResult<std::string>> NotionService::create_entry(const PendingCreate& entry) {
  auto body = co_await creation_body(entry);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await send_creation(*body);
}

Task<NotionResult<json>> NotionService::creation_body(const PendingCreate& entry, std::optional<std::string> known_title) {
  NotionResult<std::string> title_name = std::move(known_title).value_or(std::string());
  if (title_name->empty()) {
    title_name = co_await title_property_for_creation(entry.mapping.database_id);
    if (!title_name) co_return std::unexpected(std::move(title_name.error()));
  }
  std::optional<std::string> person_id;
  if (entry.mapping.person_prop) {
    if (entry.mapping.person_id && !entry.mapping.person_id->empty()) {
      person_id = entry.mapping.person_id;
    } else {
      person_id = co_await resolve_bot_owner();
    }
  }
  json parent = json::object();
  parent["database_id"] = entry.mapping.database_id;
  json body = json::object();
  body["parent"] = std::move(parent);
  body["properties"] = creation_properties(entry, *title_name, person_id);
  print_line("[notion] Creating entry with body: " + json_to_pretty(body));
  co_return body;
}

Task<NotionResult<std::string>> NotionService::send_creation(const json& body) {
  HttpRequest create = request("POST", base_url_ + "/pages");
  create.fresh_connection = true;  // a silent resend could create the entry twice
  http_json_body(create, body);
  auto response = co_await send(std::move(create));
  if (!response) co_return std::unexpected(no_answer(std::move(response.error())));
  if (!is_success(response->status)) {
    // A gateway or an overloaded Notion may answer so after the page was made; the other
    // statuses (409 and 429 included) come before any work is done.
    const int status = response->status;
    const bool maybe_made = status == 500 || status == 502 || status == 503 || status == 504;
    co_return std::unexpected(NotionFailure{"Notion API error: " + http_response_text(*response), status, maybe_made});
  }
  // Notion accepted the creation, so the page may well exist even when the reply cannot be read.
  auto reply = http_response_json(*response);
  if (!reply) co_return std::unexpected(NotionFailure{std::move(reply.error()), std::nullopt, true});
  if (const std::string* id = json_text_member(*reply, "id")) co_return *id;
  co_return std::unexpected(NotionFailure{"No page ID in response", std::nullopt, true});
}

std::string notion_plain_id(std::string_view id) {
  std::string plain;
  plain.reserve(id.size());
  for (char c : id) {
    if (c == '-') continue;
    plain.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return plain;
}


Task<Result<NotionService::BotUser>> NotionService::bot_user() {
  std::string token_now;
  {
    std::shared_lock lock(token_mutex_);
    if (bot_user_) co_return *bot_user_;
    token_now = token_;
  }
  auto response = co_await send(request("GET", base_url_ + "/users/me"));
  if (!response) co_return Error(std::move(response.error().text));
  if (!is_success(response->status)) co_return Error("Notion API error: " + http_response_text(*response));
  auto reply = http_response_json(*response);
  if (!reply) co_return Error(reply.error());
  const std::string* id = json_text_member(*reply, "id");
  if (!id || id->empty()) co_return Error("No user ID in the /users/me response");
  BotUser bot{*id, owner_in(*reply)};
  remember_bot_user(token_now, bot);
  co_return bot;
}

Task<std::optional<std::string>> NotionService::resolve_bot_owner() {
  auto reply = co_await send_for_json(request("GET", base_url_ + "/users/me"));
  if (!reply) co_return std::nullopt;
  // Compact and cut: a reply nested deep, printed indented in full, would take far more memory
  // than the reply itself.
  print_line("[notion] /users/me response: " + reply_for_line(*reply));

  if (auto owner = owner_in(*reply)) {
    print_line("[notion] Resolved bot owner user ID: " + *owner);
    co_return *owner;
  }
  const std::string* bot_id = json_text_member(*reply, "id");
  print_line("[notion] WARNING: Could not resolve bot owner, bot id=" + (bot_id ? *bot_id : std::string("?")));
  co_return std::nullopt;
}

Task<NotionResult<void>> NotionService::update_page(const PendingUpdate& update) {
  json body = update_body(update);
  if (body.empty()) co_return NotionResult<void>{};
  HttpRequest patch = request("PATCH", base_url_ + "/pages/" + percent_encode_path_segment(update.page_id));
  http_json_body(patch, body);
  auto response = co_await send(std::move(patch));
  if (!response) co_return std::unexpected(no_answer(std::move(response.error())));
  // A page that Notion no longer has is as good as trashed: the extra page of a run that the
  // user deleted meanwhile must not come back as a refusal at every start.
  if (update.archive && response->status == 404) co_return NotionResult<void>{};
  if (!is_success(response->status)) {
    NotionFailure failure{"Update failed: " + http_response_text(*response), response->status};
    failure.page_in_trash = says_page_in_trash(*response);
    // A second page that is in the trash already is where it was to go.
    if (update.archive && failure.page_in_trash) co_return NotionResult<void>{};
    co_return std::unexpected(std::move(failure));
  }
  co_return NotionResult<void>{};
}

Task<std::optional<json>> NotionService::read_page(std::string page_id) {
  auto response = co_await client_->send(request("GET", base_url_ + "/pages/" + percent_encode_path_segment(page_id)));
  if (!response || !is_success(response->status)) co_return std::nullopt;
  auto reply = http_response_json(*response);
  if (!reply || !reply->is_object()) co_return std::nullopt;
  co_return std::move(*reply);
}

Task<std::optional<std::string>> NotionService::page_title(std::string page_id) {
  auto page = co_await read_page(std::move(page_id));
  const json* properties = page ? json_member(*page, "properties") : nullptr;
  if (!properties || !properties->is_object()) co_return std::nullopt;
  co_return extract_page_title(*properties);
}

std::optional<std::string> page_database_id(const json& page) {
  const json* parent = json_member(page, "parent");
  const std::string* database = parent ? json_text_member(*parent, "database_id") : nullptr;
  if (!database) return std::nullopt;
  return *database;
}

Task<std::string> NotionService::title_property_name(std::string database_id) {
  auto reply = co_await send_for_json(
      request("GET", base_url_ + "/databases/" + percent_encode_path_segment(database_id)));
  co_return reply ? title_name_in(*reply) : std::string("Name");
}

Task<Result<std::string>> NotionService::title_property_name(std::string database_id, WhenUnavailable when_unavailable) {
  auto reply = co_await send_for_json(
      request("GET", base_url_ + "/databases/" + percent_encode_path_segment(database_id)), when_unavailable);
  if (!reply) co_return Error(reply.error());
  co_return title_name_in(*reply);
}

Task<NotionResult<std::string>> NotionService::title_property_for_creation(std::string database_id) {
  auto response = co_await send(
      request("GET", base_url_ + "/databases/" + percent_encode_path_segment(database_id)));
  // Nothing that creates a page has been sent yet, whatever happened to this read.
  if (!response) co_return std::unexpected(NotionFailure{std::move(response.error().text), std::nullopt, false});
  const int status = response->status;
  if (notion_unavailable_status(status)) {
    co_return std::unexpected(NotionFailure{"Notion API error: " + http_response_text(*response), status, false});
  }
  if (response->body_error) co_return std::unexpected(NotionFailure{*response->body_error, std::nullopt, false});
  // Any other answer says what the database is, or that it has no title property to find.
  auto reply = http_response_json(*response);
  co_return reply ? title_name_in(*reply) : std::string("Name");
}

Task<Result<std::vector<NotionTask>>> NotionService::query_recent_pages(std::string database_id,
                                                                       WhenUnavailable when_unavailable) {
  json sort = json::object();
  sort["timestamp"] = "created_time";
  sort["direction"] = "descending";
  json body = json::object();
  body["sorts"] = json::array({std::move(sort)});
  body["page_size"] = 20;

  HttpRequest query =
      request("POST", base_url_ + "/databases/" + percent_encode_path_segment(database_id) + "/query");
  http_json_body(query, body);
  auto reply = co_await send_for_json(std::move(query), when_unavailable);
  if (!reply) co_return Error(reply.error());
  const json* results = json_member(*reply, "results");
  if (!results) co_return std::vector<NotionTask>{};
  co_return collect_result_pages(*results, database_id);
}

}  // namespace kelvado
