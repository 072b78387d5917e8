/*
 * Runs an HTTP/1.1 server on the loopback address that answers like the Notion API out of pages,
 * databases and users held in memory, and misbehaves where a test tells it to. accept_loop starts
 * one serve coroutine per connection. serve reads a request, records it, asks the rate limit, then
 * choose for a scripted reply, and turns to standard_answer when the script leaves the work to the
 * server. The test thread and the four io threads share the stored data and the records, which are
 * read and written under one mutex.
 */
#include "support/fake_notion_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "common/rfc3339.h"

// Asio's coroutine frames trip a false alarm of GCC 12 about mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The server is built on Asio rather than an HTTP server library: a scripted fault must be able
// to hang a request without holding a thread, to drop a connection without any answer, and to
// end promptly when the test ends, and only a server of our own gives all three.

namespace kelvado::testing {

namespace {

using asio::ip::tcp;
using Json = nlohmann::json;

// The casts matter: std::tolower is undefined for a negative char other than EOF, and header bytes
// above 0x7F are negative where char is signed.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string lower(std::string_view text) {
  // Lowers byte by byte, so in the default "C" locale the bytes of letters outside ASCII stay as
  // they are and match only themselves.
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Turns each "%" with two hex digits after it into one byte, so "a%2Fb" gives "a/b". A "%" without
// two such digits, as in "100%" or "%zz", is copied as it stands, and "+" is not turned into a
// space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. The bound also keeps std::stoi below from meeting
    // anything but two hex digits, on which it would throw.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A page's creation and edit times as Notion keeps them: UTC, to the minute, "Z".
std::string notion_minute_now() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  // gmtime_r fills the caller's struct, where gmtime would share one static buffer between the io
  // threads and the test thread.
  gmtime_r(&seconds, &parts);
  char buffer[40];
  // The seconds are literal zeros in the format, so 10:30:59 comes out as 10:30:00.000Z.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:00.000Z", &parts);
  return buffer;
}

Json notion_error(int status, std::string code, std::string message) {
  return Json{{"object", "error"}, {"status", status}, {"code", std::move(code)}, {"message", std::move(message)}};
}

// The status goes both into the HTTP status line and into the body's "status", so the two agree.
FakeReply error_reply(int status, std::string code, std::string message) {
  return FakeReply::json(status, notion_error(status, std::move(code), std::move(message)));
}

// Wraps a whole result list without paging: "has_more" is false whatever its length. list_page is
// the one that cuts a list into pages.
Json notion_list(Json results, std::string type) {
  Json list{{"object", "list"}, {"results", std::move(results)}, {"next_cursor", nullptr},
            {"has_more", false}, {"type", type}};
  // The list also carries an empty object under a key named by its type, such as
  // "page_or_database": {}. That is why `type` is copied into the list above and not moved.
  list[type] = Json::object();
  return list;
}

// The plain text of a rich-text array: every piece's "plain_text" joined, as Notion matches it.
std::string plain_text(const Json& rich_text) {
  std::string text;
  if (!rich_text.is_array()) return text;
  for (const auto& piece : rich_text) {
    // A piece without a "plain_text" string adds nothing. Stored pages normally have it, since
    // complete_rich_text derives it from the text's content.
    if (piece.contains("plain_text") && piece["plain_text"].is_string()) {
      text += piece["plain_text"].get<std::string>();
    }
  }
  return text;
}

// Finds the title by its kind, not by its name, because a database may call its title property
// anything. A page without one gives an empty text, which a search with an empty query still
// finds.
std::string page_title(const Json& page) {
  if (!page.contains("properties") || !page["properties"].is_object()) return "";
  for (const auto& [name, property] : page["properties"].items()) {
    if (property.is_object() && property.contains("title")) return plain_text(property["title"]);
  }
  return "";
}

std::string database_title(const Json& database) {
  return database.contains("title") ? plain_text(database["title"]) : "";
}

// An instant as Notion writes a date-time back: UTC, milliseconds, "+00:00".
std::string notion_date_time(std::chrono::system_clock::time_point instant) {
  // Rounds down and not toward zero, so the rest is never negative. An instant 0.25 s before 1970
  // gives second -1 and 750 ms, where a plain cast would give second 0 and -250 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant - seconds).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char buffer[48];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  // Written over the terminating zero that strftime left at `length`, so "2024-05-01T09:30:00"
  // goes on as "2024-05-01T09:30:00.000+00:00".
  std::snprintf(buffer + length, sizeof buffer - length, ".%03d+00:00", static_cast<int>(millis));
  return buffer;
}

// A short property id, as Notion gives each property (the title property's is "title").
std::string property_id(const std::string& name, std::string_view type) {
  if (type == "title") return "title";
  char text[16];
  // A "%" and four hex digits from the name's hash. The same name gives the same id for the whole
  // run of the program, which lets a page and a database agree on an id without sharing it. Two
  // names can fall on the same id, as only 16 bits are kept.
  std::snprintf(text, sizeof text, "%%%04zx", std::hash<std::string>{}(name) & 0xffff);
  return text;
}

// A rich-text array as written by a client (or a test), completed as Notion answers it: each
// piece with its type, its text (or mention, or equation), its annotations, plain_text and href.
Json complete_rich_text(const Json& pieces) {
  // A value that is not an array, such as null, goes back unchanged, so callers need not check
  // first.
  if (!pieces.is_array()) return pieces;
  Json out = Json::array();
  for (Json piece : pieces) {
    if (!piece.is_object()) {
      out.push_back(std::move(piece));
      continue;
    }
    if (!piece.contains("type")) {
      // The order decides when several members are present: a mention that also has "plain_text"
      // must become a mention, not a text.
      if (piece.contains("mention")) piece["type"] = "mention";
      else if (piece.contains("equation")) piece["type"] = "equation";
      else if (piece.contains("text") || piece.contains("plain_text")) piece["type"] = "text";
    }
    if (piece.value("type", "") == "text") {
      // The two forms fill each other. A test's {"plain_text": "Hi"} gets text.content "Hi", and a
      // client's {"text": {"content": "Hi"}} gets plain_text "Hi" below.
      if (!piece.contains("text") && piece.contains("plain_text") && piece["plain_text"].is_string()) {
        piece["text"] = {{"content", piece["plain_text"]}};
      }
      if (piece.contains("text") && piece["text"].is_object()) {
        // Must come before the href is worked out, which reads "link" and expects it to be there.
        if (!piece["text"].contains("link")) piece["text"]["link"] = nullptr;
        if (!piece.contains("plain_text") && piece["text"].contains("content")) piece["plain_text"] = piece["text"]["content"];
        if (!piece.contains("href")) {
          const Json& link = piece["text"]["link"];
          // For a text the href is the address of its link, or null without one. A href that was
          // given is kept.
          piece["href"] = link.is_object() && link.contains("url") ? link["url"] : Json(nullptr);
        }
      }
    }
    if (!piece.contains("annotations")) {
      piece["annotations"] = {{"bold", false}, {"italic", false}, {"strikethrough", false},
                              {"underline", false}, {"code", false}, {"color", "default"}};
    }
    // Reached by mentions, equations and texts without a text object, for which no link was looked
    // up above.
    if (!piece.contains("href")) piece["href"] = nullptr;
    out.push_back(std::move(piece));
  }
  return out;
}

// A date text as Notion keeps it: a date-time to the minute (or exactly, when `exact`), written
// back in Notion's form; a date alone stays as it is.
Json kept_date_text(const Json& text, bool exact) {
  // Lets a null "end" through unchanged.
  if (!text.is_string()) return text;
  auto at = kelvado::parse_rfc3339(text.get<std::string>());
  // A text that does not parse as a date-time is left alone, in the same way as an exact one,
  // which keeps even its own offset.
  if (!at || exact) return text;
  // The instant is cut to the minute and written in UTC: "2024-05-01T12:30:45+02:00" becomes
  // "2024-05-01T10:30:00.000+00:00".
  return notion_date_time(std::chrono::floor<std::chrono::minutes>(*at));
}

// A property value as a client writes it, completed as Notion stores it: its type, its id (from
// the database's schema when given), rich text completed, date-times kept as Notion keeps them
// (`exact_dates`, else to the minute; `keep_dates` leaves them exactly as given).
Json complete_property(Json value, const std::string& name, const Json* schema, bool keep_dates, bool exact_dates) {
  // Works on its own copy and returns it. Here `schema` is the schema of this one property, not
  // that of the database, and may be null. Something other than an object is returned as it came.
  if (!value.is_object()) return value;
  static const char* kTypes[] = {"title",  "rich_text", "date",   "relation", "people", "status",
                                 "select", "number",    "checkbox", "multi_select", "url"};
  // The first kind of the list found in the value decides, and the break at the end makes it the
  // only one treated. A value of a kind not listed gets neither type nor id here.
  for (const char* type : kTypes) {
    if (!value.contains(type)) continue;
    value["type"] = type;
    if (!value.contains("id")) {
      // The schema's id comes first so that a page and its database name a property by the same
      // id. Without a schema the id is derived from the name, as complete_database does for a
      // property given without one.
      value["id"] = schema && schema->is_object() && (*schema).contains("id") ? (*schema)["id"] : Json(property_id(name, type));
    }
    if (std::string_view(type) == "title" || std::string_view(type) == "rich_text") {
      value[type] = complete_rich_text(value[type]);
    }
    // An option is answered with its id and colour, those of the database's option of that name.
    if ((std::string_view(type) == "status" || std::string_view(type) == "select") && value[type].is_object() &&
        value[type].contains("name") && value[type]["name"].is_string()) {
      Json& option = value[type];
      const Json* config = schema && schema->is_object() && schema->contains(type) ? &(*schema)[type] : nullptr;
      if (config && config->is_object() && config->contains("options") && (*config)["options"].is_array()) {
        for (const Json& known : (*config)["options"]) {
          // Names are compared exactly, case included. The loop runs on after a match, but the
          // checks for an existing id and colour let the first option of that name win.
          if (!known.is_object() || known.value("name", Json()) != option["name"]) continue;
          if (!option.contains("id") && known.contains("id")) option["id"] = known["id"];
          if (!option.contains("color") && known.contains("color")) option["color"] = known["color"];
        }
      }
      // An option the database does not list is accepted and gets an id from its name; it is not
      // added to the database's options. Passing "option" as the type keeps property_id from
      // returning its fixed id for titles.
      if (!option.contains("id")) option["id"] = property_id(option["name"].get<std::string>(), "option");
      if (!option.contains("color")) option["color"] = "default";
    }
    if (std::string_view(type) == "date" && value["date"].is_object()) {
      Json& date = value["date"];
      if (!date.contains("end")) date["end"] = nullptr;
      if (!date.contains("time_zone")) date["time_zone"] = nullptr;
      // add_page sets `keep_dates`, so a test can store a date in any form it likes. Dates written
      // through the API are subject to `exact_dates` instead.
      if (!keep_dates) {
        date["start"] = kept_date_text(date["start"], exact_dates);
        date["end"] = kept_date_text(date["end"], exact_dates);
      }
    }
    break;
  }
  return value;
}

// The value of a property the page was not given, as Notion lists every property of its
// database on each page; nothing for the kinds Notion computes.
std::optional<Json> empty_property(const std::string& name, const Json& schema) {
  // A schema that does not say its type gives nothing, and the page then simply lacks that
  // property.
  if (!schema.is_object() || !schema.contains("type") || !schema["type"].is_string()) return std::nullopt;
  const std::string type = schema["type"];
  Json value{{"id", schema.contains("id") ? schema["id"] : Json(property_id(name, type))}, {"type", type}};
  // Kinds that hold a list are empty as [], kinds that hold one value as null, and a checkbox as
  // false, since it has no empty state.
  if (type == "title" || type == "rich_text" || type == "people" || type == "relation" || type == "multi_select") {
    value[type] = Json::array();
  } else if (type == "date" || type == "select" || type == "status" || type == "number" || type == "url" ||
             type == "email" || type == "phone_number") {
    value[type] = nullptr;
  } else if (type == "checkbox") {
    value[type] = false;
  } else {
    return std::nullopt;
  }
  return value;
}

// A database as a test adds it, completed as Notion answers it: every member of a database
// object, and each property with its id, name, description and settings.
void complete_database(Json& database, const std::string& bot_id, const std::string& now) {
  // Only a missing key is filled. A key the test gave keeps its value, even null.
  const auto fill = [&](const char* key, Json value) {
    if (!database.contains(key)) database[key] = std::move(value);
  };
  // The page address carries the id without its dashes. The id must be a string here; add_database
  // has read it as one before calling.
  std::string compact_id = database["id"].get<std::string>();
  std::erase(compact_id, '-');
  fill("object", "database");
  fill("created_time", now);
  fill("last_edited_time", now);
  fill("created_by", {{"object", "user"}, {"id", bot_id}});
  fill("last_edited_by", {{"object", "user"}, {"id", bot_id}});
  fill("title", Json::array());
  fill("description", Json::array());
  fill("icon", nullptr);
  fill("cover", nullptr);
  fill("parent", {{"type", "workspace"}, {"workspace", true}});
  fill("url", "https://www.notion.so/" + compact_id);
  fill("public_url", nullptr);
  fill("archived", false);
  fill("in_trash", false);
  fill("is_inline", false);
  // Comes after the fills, so both arrays exist by now, and completes the pieces a test wrote in
  // short form.
  database["title"] = complete_rich_text(database["title"]);
  database["description"] = complete_rich_text(database["description"]);
  // A database without properties stays so, and check_properties then lets through every property
  // name.
  if (!database.contains("properties") || !database["properties"].is_object()) return;
  for (auto& [name, property] : database["properties"].items()) {
    if (!property.is_object() || !property.contains("type") || !property["type"].is_string()) continue;
    const std::string type = property["type"];
    if (!property.contains("id")) property["id"] = property_id(name, type);
    if (!property.contains("name")) property["name"] = name;
    if (!property.contains("description")) property["description"] = nullptr;
    // The settings stand under a key named by the type, so a "select" property has a "select"
    // member. Missing settings get the smallest form of their kind.
    if (!property.contains(type)) {
      if (type == "select" || type == "multi_select") property[type] = {{"options", Json::array()}};
      else if (type == "status") property[type] = {{"options", Json::array()}, {"groups", Json::array()}};
      else if (type == "relation") property[type] = {{"database_id", ""}, {"type", "single_property"}, {"single_property", Json::object()}};
      else property[type] = Json::object();
    }
    // Runs after the settings were filled in, so `config` exists. Both lists are treated alike for
    // id and colour; only options get a description.
    for (const char* list : {"options", "groups"}) {
      Json& config = property[type];
      if (!config.is_object() || !config.contains(list) || !config[list].is_array()) continue;
      for (Json& option : config[list]) {
        if (!option.is_object()) continue;
        if (!option.contains("id") && option.contains("name") && option["name"].is_string()) {
          // The same derivation as in complete_property, so a page's option and the database's
          // option of the same name end with the same id.
          option["id"] = property_id(option["name"].get<std::string>(), "option");
        }
        if (!option.contains("color")) option["color"] = "default";
        if (std::string_view(list) == "options" && !option.contains("description")) option["description"] = nullptr;
      }
    }
  }
}

// Length in UTF-16 units, as Notion measures a text item.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    // Only the first byte of each character counts. A character of four bytes (first byte 0xF0 or
    // more) lies above U+FFFF and takes two UTF-16 units, a shorter one takes one: "é" is 2 bytes
    // and 1 unit, an emoji of 4 bytes is 2 units.
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

Json validation_error(std::string message) {
  return Json{{"object", "error"}, {"status", 400}, {"code", "validation_error"},
              {"message", "body failed validation: " + std::move(message)}};
}

// Notion refuses a rich-text array of more than 100 items and a text item longer than 2000
// characters.
std::optional<FakeReply> check_text_lengths(const Json& properties) {
  // Runs on the properties as the client sent them, before they are completed, and reports the
  // first breach it meets. Exactly 100 items and exactly 2000 units pass.
  for (const auto& [name, value] : properties.items()) {
    for (const char* type : {"title", "rich_text"}) {
      if (!value.is_object() || !value.contains(type) || !value[type].is_array()) continue;
      if (value[type].size() > 100) {
        return FakeReply::json(400, validation_error("body.properties." + name + "." + type +
                                                     ".length should be ≤ `100`, instead was `" +
                                                     std::to_string(value[type].size()) + "`."));
      }
      for (std::size_t i = 0; i < value[type].size(); ++i) {
        const Json& item = value[type][i];
        // Only text items have a length to check; mentions and equations are passed over, though
        // they count toward the 100 items.
        if (!item.is_object() || !item.contains("text") || !item["text"].is_object()) continue;
        const std::size_t length = utf16_length(item["text"].value("content", ""));
        if (length > 2000) {
          // Names the place as a path into the body, such as
          // body.properties.Name.title[0].text.content.length.
          return FakeReply::json(400, validation_error("body.properties." + name + "." + type + "[" +
                                                       std::to_string(i) +
                                                       "].text.content.length should be ≤ `2000`, instead was `" +
                                                       std::to_string(length) + "`."));
        }
      }
    }
  }
  return std::nullopt;
}

// The value of `key` in a request target's query ("/v1/users?start_cursor=x"), decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Without a further "&", `amp` is npos and the pair is all that is left. The check below then
    // ends the loop before npos + 1 could wrap to 0.
    const std::string_view pair = rest.substr(0, amp);
    const auto equals = pair.find('=');
    // The key is decoded before it is compared, and the first match wins. A key without "=" gives
    // an empty text, which differs from a key that is absent.
    if (percent_decode(pair.substr(0, equals)) == key) {
      return equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// One page of a list reply: up to `page_size` items from the one whose id is `start_cursor`
// (the first when none), with the next one's id as the next cursor. Nothing when the cursor is
// not one this list gave.
std::optional<Json> list_page(const std::vector<Json>& items, const std::optional<std::string>& start_cursor,
                              std::size_t page_size, const std::string& type) {
  const auto id_of = [](const Json& item) {
    return item.is_object() && item.contains("id") && item["id"].is_string() ? item["id"].get<std::string>() : std::string();
  };
  std::size_t first = 0;
  // The cursor is the id of the first item still to send, not of the last one sent. If that item
  // has left the list between two calls, the cursor is no longer valid.
  if (start_cursor) {
    while (first < items.size() && id_of(items[first]) != *start_cursor) ++first;
    if (first == items.size()) return std::nullopt;
  }
  Json results = Json::array();
  std::size_t next = first;
  // With 250 items and a page size of 100, the first call sends places 0 to 99 and gives the id of
  // place 100 as cursor; the third call starts at 200, sends 50 and gives a null cursor.
  for (; next < items.size() && results.size() < page_size; ++next) results.push_back(items[next]);
  const bool more = next < items.size();
  Json list{{"object", "list"}, {"results", std::move(results)},
            {"next_cursor", more ? Json(id_of(items[next])) : Json(nullptr)},
            {"has_more", more}, {"type", type}};
  list[type] = Json::object();
  return list;
}

// A reply used once: choose removes it when a request matches its route.
struct Scripted {
  std::string method;
  std::string path;
  FakeReply reply;
};

// A handler that stays and answers each matching request until `on` replaces it or clear_replies
// removes it.
struct Sticky {
  std::string method;
  std::string path;
  std::function<FakeReply(const RecordedRequest&)> handler;
};

// The path is the whole request target with its query, so a script for "/v1/users" does not match
// "/v1/users?start_cursor=x". The "*" stands for a whole method or path, not for a part of one.
bool route_matches(std::string_view method, std::string_view path, const RecordedRequest& request) {
  return (method == "*" || method == request.method) && (path == "*" || path == request.path);
}

std::string status_line_phrase(int status) {
  if (status >= 200 && status < 300) return "OK";
  return "Fake Reply";
}

}  // namespace

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first header of that name wins; header_count tells whether a client sent it more than
  // once.
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& header) { return equals_ignoring_case(header.first, name); }));
}

// ---- FakeReply ----

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
  // The body is turned into text here, so later changes to the JSON do not reach the reply.
  FakeReply reply = text(status, body.dump(), "application/json; charset=utf-8");
  return reply;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.kind_ = Kind::Answer;
  reply.status_ = status;
  reply.body_ = std::move(body);
  // Content-Type is an entry like any other. Adding one with header() does not replace it; both
  // would be sent.
  reply.headers_.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

// Carries no answer of its own. choose returns this when no script matches the request.
FakeReply FakeReply::standard() { return FakeReply(); }

// Keeps the connection open and sends nothing.
FakeReply FakeReply::hang() {
  FakeReply reply;
  reply.kind_ = Kind::Hang;
  return reply;
}

// Closes the connection without an answer and without doing the work, unlike lost().
FakeReply FakeReply::drop() {
  FakeReply reply;
  reply.kind_ = Kind::Drop;
  return reply;
}

// Sends a head and the beginning of a body, then closes the connection.
FakeReply FakeReply::cut(int status) {
  FakeReply reply;
  reply.kind_ = Kind::Cut;
  reply.status_ = status;
  return reply;
}

// Does the work, then closes the connection without an answer, so a client cannot tell it from
// drop() unless it looks at what is stored.
FakeReply FakeReply::lost() {
  FakeReply reply;
  reply.kind_ = Kind::Lost;
  return reply;
}

// Does the work at once and sends its answer after `wait`. With standard().delay(wait) the work
// itself comes after the wait.
FakeReply FakeReply::late(std::chrono::milliseconds wait) {
  FakeReply reply;
  reply.kind_ = Kind::Late;
  reply.wait_ = wait;
  return reply;
}

// Does the work only after `wait`, when the client should have given up, and sends no answer.
FakeReply FakeReply::done_after_give_up(std::chrono::milliseconds wait) {
  FakeReply reply;
  reply.kind_ = Kind::DoneAfterGiveUp;
  reply.wait_ = wait;
  return reply;
}

// Does the work but answers with `status` as if it had failed.
FakeReply FakeReply::done_then_status(int status) {
  FakeReply reply;
  reply.kind_ = Kind::DoneThenStatus;
  reply.status_ = status;
  return reply;
}

// Here the wait is the pause before each byte of the body, not before the reply.
FakeReply FakeReply::drip(int status, std::string body, std::chrono::milliseconds interval) {
  FakeReply reply = text(status, std::move(body));
  reply.kind_ = Kind::Drip;
  reply.wait_ = interval;
  return reply;
}

// Returns a changed copy and leaves this reply alone, as header() does. There is one wait for each
// reply, so this overwrites the one given to late() or drip().
FakeReply FakeReply::delay(std::chrono::milliseconds wait) const {
  FakeReply reply = *this;
  reply.wait_ = wait;
  return reply;
}

FakeReply FakeReply::header(std::string name, std::string value) const {
  FakeReply reply = *this;
  reply.headers_.emplace_back(std::move(name), std::move(value));
  return reply;
}

namespace {

// Notion takes a request body of at most 500 KB ("1000 block elements and 500KB overall") and
// answers a larger one with its 400 validation_error.
constexpr std::size_t kMostBodyBytes = 500'000;

std::optional<FakeReply> refuse_oversized_body(const RecordedRequest& request) {
  // Exactly 500,000 bytes pass. standard_answer asks this before it looks at the JSON, so a body
  // that is too large gets this answer even when it does not parse.
  if (request.body.size() <= kMostBodyBytes) return std::nullopt;
  return FakeReply::json(400, validation_error("the request body is " + std::to_string(request.body.size()) +
                                               " bytes, more than the limit of 500KB."));
}

// Notion refuses to edit a page in its trash, but for taking it out of the trash.
std::optional<FakeReply> refuse_edit_in_trash(const Json& page, const Json& body) {
  if (page.value("archived", Json(false)) != Json(true)) return std::nullopt;
  // Taking a page out of the trash and editing its properties may come in the same body, since
  // this looks only at "archived".
  if (body.contains("archived") && body["archived"] == Json(false)) return std::nullopt;
  return error_reply(400, "validation_error",
                     "Can't edit block that is archived. You must unarchive the block before editing.");
}

}  // namespace

// ---- the server ----

struct FakeNotionServer::Impl {
  // Declared before the acceptor, which is built from it, and so destroyed after it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  // Guards the data and records below. It is not recursive: standard_answer holds it for its whole
  // run and may not call a public method that takes it again.
  mutable std::mutex mutex;
  // Signalled by serve each time `received` grows; wait_for_requests sleeps on it.
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> received;
  // Searched from the front, so replies for the same route are used in the order they were added.
  std::deque<Scripted> one_shots;
  // Searched from the back, so the handler registered last wins where two routes match.
  std::vector<Sticky> stickies;
  std::optional<std::string> token;
  std::map<std::string, Json> databases;
  // In order of adding, which queries and searches use as the order in time. Pages are never
  // removed, only marked as archived, so the places kept in page_places stay right.
  std::vector<Json> page_list;
  std::unordered_map<std::string, std::size_t> page_places;  // id -> place in page_list
  Json users = Json::array();
  // When set, a search returns this as it is, whatever its query.
  std::optional<Json> search_results;
  std::optional<std::string> bot_owner;
  std::string bot_id = "bot-0000";
  bool exact_dates = false;     // else date-times are kept to the minute, as Notion keeps them
  bool filter_minutes = false;  // the date filter compares minutes, not instants
  std::vector<RecordedReply> replies;
  // Used by new_id, which runs under the mutex.
  std::mt19937_64 random{std::random_device{}()};
  FakeRateLimit rate_limit;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t connection);
  // Touched only by accept_loop, a single coroutine, so it needs no lock.
  std::uint64_t connections = 0;
  FakeReply choose(const RecordedRequest& request);
  // The 429 of the rate limit for a request arriving now, or nothing when it passes.
  std::optional<FakeReply> rate_limited_reply();
  FakeReply standard_answer(const RecordedRequest& request);
  std::string new_id();
  Json* find_page(std::string_view id);
  std::optional<FakeReply> check_properties(const std::string& database_id, const Json& properties);
  // The "properties" of a database the test added, or null.
  const Json* database_schema(const std::string& database_id) const;
  bool matches_filter(const Json& filter, const Json& page) const;
  bool matches_date(const Json& condition, const Json& value) const;
  // One page of `items` as the body (or query) asks: "start_cursor", "page_size" (at most 100).
  FakeReply paged_reply(const std::vector<Json>& items, const Json& ask, const std::string& type) const;
};

// Gives a pointer into `object`, good only as long as that object lives unchanged, or null when
// the key is missing or `object` is not an object. A member that is present but null gives a
// pointer to a null value, so callers still check the kind. Unlike operator[] on a const object,
// it may be asked for a missing key.
const Json* json_member_of(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Callers hold the mutex and use the pointer only while they do. Null means no schema is known:
// ids then come from property_id, and a new page gets no empty properties.
const Json* FakeNotionServer::Impl::database_schema(const std::string& database_id) const {
  const auto found = databases.find(database_id);
  if (found == databases.end()) return nullptr;
  const Json* properties = json_member_of(found->second, "properties");
  return properties && properties->is_object() ? properties : nullptr;
}

FakeReply FakeNotionServer::Impl::paged_reply(const std::vector<Json>& items, const Json& ask,
                                              const std::string& type) const {
  std::size_t size = 100;
  // A size of 0 becomes 1 and 250 becomes 100. A missing, negative or non-integer size leaves the
  // 100.
  if (const Json* asked = json_member_of(ask, "page_size"); asked && asked->is_number_unsigned()) {
    size = std::clamp<std::size_t>(asked->get<std::size_t>(), 1, 100);
  }
  std::optional<std::string> cursor;
  if (const Json* asked = json_member_of(ask, "start_cursor"); asked && asked->is_string()) cursor = asked->get<std::string>();
  auto page = list_page(items, cursor, size, type);
  // list_page fails only when a cursor was given, so the message always has one to show.
  if (!page) return FakeReply::json(400, validation_error("start_cursor provided is invalid: " + cursor.value_or("")));
  return FakeReply::json(200, *page);
}

// A date condition ("equals", "before", "after", "on_or_before", "on_or_after", "is_empty",
// "is_not_empty") on a date property's value. Notion compares instants, or (switched) minutes.
bool FakeNotionServer::Impl::matches_date(const Json& condition, const Json& value) const {
  const Json* date = json_member_of(value, "date");
  const Json* start = date && date->is_object() ? json_member_of(*date, "start") : nullptr;
  const bool empty = !start || !start->is_string();
  // The presence of "is_empty" or "is_not_empty" is enough; the value it has is not looked at.
  // Both are settled before the date is parsed, since an empty one has nothing to parse.
  if (condition.contains("is_empty")) return empty;
  if (condition.contains("is_not_empty")) return !empty;
  if (empty) return false;
  auto held = kelvado::parse_rfc3339(start->get<std::string>());
  // A stored date that does not parse as a date-time meets no comparison.
  if (!held) return false;
  // All relations in the condition must hold, so "on_or_after" together with "before" selects a
  // span. An unknown relation, or a bound that does not parse, makes the condition fail.
  for (const auto& [relation, wanted_text] : condition.items()) {
    if (!wanted_text.is_string()) return false;
    auto wanted = kelvado::parse_rfc3339(wanted_text.get<std::string>());
    if (!wanted) return false;
    auto a = *held, b = *wanted;
    // With a stored 10:30:00 and a wanted 10:30:45, "before" holds between instants. Between
    // minutes both are 10:30, so "before" fails and "equals" holds.
    if (filter_minutes) {
      a = std::chrono::floor<std::chrono::minutes>(a);
      b = std::chrono::floor<std::chrono::minutes>(b);
    }
    const bool holds = relation == "equals"         ? a == b
                       : relation == "before"       ? a < b
                       : relation == "after"        ? a > b
                       : relation == "on_or_before" ? a <= b
                       : relation == "on_or_after"  ? a >= b
                                                    : false;
    if (!holds) return false;
  }
  return true;
}

// Notion's filters of a database query: "and" and "or" of property filters on titles and
// texts ("equals", "contains"), dates, people ("contains"), status and select ("equals"), and
// the page's created_time.
bool FakeNotionServer::Impl::matches_filter(const Json& filter, const Json& page) const {
  // Calls itself for the parts of a compound, to any depth.
  if (!filter.is_object()) return false;
  for (const char* compound : {"and", "or"}) {
    const Json* parts = json_member_of(filter, compound);
    if (!parts) continue;
    if (!parts->is_array()) return false;
    const auto each = [&](const Json& part) { return matches_filter(part, page); };
    // An empty "and" matches each page and an empty "or" matches none, as all_of and any_of do on
    // an empty range. Other members beside the compound are ignored.
    return std::string_view(compound) == "and" ? std::ranges::all_of(*parts, each) : std::ranges::any_of(*parts, each);
  }
  if (filter.value("timestamp", "") == "created_time") {
    const Json* condition = json_member_of(filter, "created_time");
    // Wraps the page's creation time as a date property's value, so that matches_date serves both.
    return condition && matches_date(*condition, Json{{"date", {{"start", page.value("created_time", "")}}}});
  }
  const std::string property = filter.value("property", "");
  const Json* properties = json_member_of(page, "properties");
  const Json* found = properties ? json_member_of(*properties, property) : nullptr;
  // A property the page lacks becomes null. The lookups below then find nothing in it, so it
  // counts as an empty text or an empty date.
  const Json value = found ? *found : Json();
  for (const char* kind : {"title", "rich_text"}) {
    const Json* condition = json_member_of(filter, kind);
    if (!condition || !condition->is_object()) continue;
    const Json* items = json_member_of(value, kind);
    // A title filter also works on a text property and the other way round, so the kind named in
    // the filter need not be that of the property.
    if (!items) items = json_member_of(value, std::string_view(kind) == "title" ? "rich_text" : "title");
    const std::string text = items ? plain_text(*items) : "";
    // "equals" minds upper and lower case, "contains" does not.
    if (condition->contains("equals")) return text == condition->value("equals", "");
    if (condition->contains("contains")) return lower(text).find(lower(condition->value("contains", ""))) != std::string::npos;
    return false;
  }
  if (const Json* condition = json_member_of(filter, "date")) return condition->is_object() && matches_date(*condition, value);
  if (const Json* condition = json_member_of(filter, "people"); condition && condition->is_object()) {
    const std::string wanted = condition->value("contains", "");
    const Json* people = json_member_of(value, "people");
    if (!people || !people->is_array()) return false;
    return std::ranges::any_of(*people, [&](const Json& person) { return person.is_object() && person.value("id", "") == wanted; });
  }
  for (const char* kind : {"status", "select"}) {
    const Json* condition = json_member_of(filter, kind);
    if (!condition || !condition->is_object()) continue;
    const Json* option = json_member_of(value, kind);
    // A page whose option is null or missing does not match.
    return option && option->is_object() && option->value("name", "") == condition->value("equals", "");
  }
  // A filter on a kind not treated above, such as a number, lets the page through.
  return true;
}

// Builds an id in the form of a random UUID (version 4): 32 and 16 bits from `high`, a fixed 4, 12
// more bits from `high`, then 14 and 48 bits from `low`. The caller holds the mutex, which guards
// the generator.
std::string FakeNotionServer::Impl::new_id() {
  const std::uint64_t high = random(), low = random();
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0x0fff),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

Json* FakeNotionServer::Impl::find_page(std::string_view id) {
  // By an index: a test may hold ten thousand pages and update each of them.
  auto found = page_places.find(std::string(id));
  // The pointer is good while the mutex is held and no page is added, since a growing page_list
  // may move its pages.
  return found == page_places.end() ? nullptr : &page_list[found->second];
}

// Notion refuses property names that the database does not have; a database the test did not
// add is taken to have every property.
std::optional<FakeReply> FakeNotionServer::Impl::check_properties(const std::string& database_id,
                                                                  const Json& properties) {
  const auto found = databases.find(database_id);
  if (found == databases.end() || !found->second.contains("properties")) return std::nullopt;
  const Json& schema = found->second["properties"];
  for (const auto& [name, value] : properties.items()) {
    // Names are compared exactly, case included. The callers ask this before they store any
    // property, so a single unknown name keeps the whole set out.
    if (!schema.contains(name)) {
      return error_reply(400, "validation_error", name + " is not a property that exists.");
    }
  }
  return std::nullopt;
}

// Picks the scripted reply: the oldest matching one-shot, else the newest matching handler, else
// the standard answer.
FakeReply FakeNotionServer::Impl::choose(const RecordedRequest& request) {
  std::function<FakeReply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mutex);
    for (auto it = one_shots.begin(); it != one_shots.end(); ++it) {
      if (route_matches(it->method, it->path, request)) {
        // Moved out first, because the erase destroys the entry and ends the iterator.
        FakeReply reply = std::move(it->reply);
        one_shots.erase(it);
        return reply;
      }
    }
    for (auto it = stickies.rbegin(); it != stickies.rend(); ++it) {
      if (route_matches(it->method, it->path, request)) {
        // Copied, to be called once the lock is released. A handler may then use the server's own
        // methods, such as page() or reply(), which take the mutex and would otherwise wait on
        // themselves.
        handler = it->handler;
        break;
      }
    }
  }
  if (handler) return handler(request);
  return FakeReply::standard();
}

// Asked before choose, so a request refused here does not use up a one-shot reply.
std::optional<FakeReply> FakeNotionServer::Impl::rate_limited_reply() {
  const auto retry_after = rate_limit.admit();
  if (!retry_after) return std::nullopt;
  return error_reply(429, "rate_limited", "This request exceeds the number of requests allowed. Slow down and try again.")
      .header("Retry-After", std::to_string(*retry_after));
}

FakeReply FakeNotionServer::Impl::standard_answer(const RecordedRequest& request) {
  // Held to the end, so requests served on different threads change the data one after the other,
  // and the pointers into pages and schemas below stay good.
  std::lock_guard lock(mutex);
  // The refusals come in a fixed order: version, token, path, size of the body, its JSON, then the
  // endpoint's own checks. A request with several faults gets the first.
  if (!request.header("Notion-Version")) {
    return error_reply(400, "missing_version",
                       "Notion-Version header failed validation: Notion-Version header should be defined.");
  }
  // A missing header is an empty optional, which equals no text, so it is refused too. Without a
  // required token the header is not looked at.
  if (token && request.header("Authorization") != "Bearer " + *token) {
    return error_reply(401, "unauthorized", "API token is invalid.");
  }
  std::string_view target = request.path;
  // Without a "?" the position is npos and the whole target is kept.
  target = target.substr(0, target.find('?'));
  if (!target.starts_with("/v1/")) return error_reply(404, "invalid_request_url", "Invalid request URL.");
  std::vector<std::string> segments;
  std::string_view rest = target.substr(4);
  while (true) {
    const auto slash = rest.find('/');
    // Split first, decoded after, so an encoded "%2F" stays inside its segment. "pages/abc" gives
    // "pages" and "abc".
    segments.push_back(percent_decode(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string& method = request.method;
  if (auto refused = refuse_oversized_body(request)) return *refused;
  const bool wants_body = method == "POST" || method == "PATCH";
  if (wants_body && !request.json) return error_reply(400, "invalid_json", "Error parsing JSON body.");
  const Json body = request.json.value_or(Json::object());
  if (wants_body && !body.is_object()) {
    return error_reply(400, "validation_error", "body failed validation: body should be an object.");
  }


  if (method == "POST" && segments.size() == 1 && segments[0] == "pages") {
    if (!body.contains("parent") || !body["parent"].is_object() || !body["parent"].contains("database_id") ||
        !body["parent"]["database_id"].is_string()) {
      return error_reply(400, "validation_error", "body failed validation: body.parent.database_id should be defined.");
    }
    const std::string database_id = body["parent"]["database_id"];
    // A copy, which is completed below and then moved into the page.
    Json properties = body.contains("properties") && body["properties"].is_object() ? body["properties"] : Json::object();
    // Both checks run before an id is made or anything is stored, so a refused creation leaves no
    // trace.
    if (auto refused = check_properties(database_id, properties)) return *refused;
    if (auto refused = check_text_lengths(properties)) return *refused;
    const Json* schema = database_schema(database_id);
    for (auto& [name, value] : properties.items()) {
      value = complete_property(value, name, schema ? json_member_of(*schema, name) : nullptr, false, exact_dates);
    }
    // Notion lists every property of the database on the page, those not given empty.
    if (schema) {
      // After the given properties are completed, so only those still missing are filled. Kinds
      // for which empty_property returns nothing are left out of the page.
      for (const auto& [name, property] : schema->items()) {
        if (properties.contains(name)) continue;
        if (auto empty = empty_property(name, property)) properties[name] = std::move(*empty);
      }
    }
    const std::string id = new_id();
    std::string compact_id = id;
    std::erase(compact_id, '-');
    // Made by the integration's bot user, at a time Notion keeps to the minute.
    Json page{{"object", "page"},
              {"id", id},
              {"created_time", notion_minute_now()},
              {"created_by", {{"object", "user"}, {"id", bot_id}}},
              {"last_edited_time", notion_minute_now()},
              {"last_edited_by", {{"object", "user"}, {"id", bot_id}}},
              {"cover", nullptr},
              {"icon", nullptr},
              {"archived", false},
              {"in_trash", false},
              {"parent", {{"type", "database_id"}, {"database_id", database_id}}},
              {"properties", std::move(properties)},
              {"url", "https://www.notion.so/" + compact_id},
              {"public_url", nullptr}};
    // The size before the push is the place the new page is about to take.
    page_places[id] = page_list.size();
    page_list.push_back(page);
    return FakeReply::json(200, page);
  }
  if (method == "PATCH" && segments.size() == 2 && segments[0] == "pages") {
    Json* page = find_page(segments[1]);
    if (!page) {
      return error_reply(404, "object_not_found", "Could not find page with ID: " + segments[1] + ".");
    }
    if (auto refused = refuse_edit_in_trash(*page, body)) return *refused;
    if (body.contains("archived") && body["archived"].is_boolean()) {
      (*page)["archived"] = body["archived"];
      (*page)["in_trash"] = body["archived"];
    }
    // Only the properties named in the body are replaced; the page keeps its others.
    if (body.contains("properties") && body["properties"].is_object()) {
      const std::string database_id = (*page)["parent"].value("database_id", "");
      if (auto refused = check_properties(database_id, body["properties"])) return *refused;
      if (auto refused = check_text_lengths(body["properties"])) return *refused;
      const Json* schema = database_schema(database_id);
      for (const auto& [name, value] : body["properties"].items()) {
        Json kept = complete_property(value, name, schema ? json_member_of(*schema, name) : nullptr, false, exact_dates);
        // A property given as {"date": null} (cleared) keeps its id and type, as Notion answers.
        if (kept.is_object() && !kept.contains("id") && (*page)["properties"].contains(name) &&
            (*page)["properties"][name].is_object()) {
          const Json& before = (*page)["properties"][name];
          // complete_property has already set an id for the kinds it knows, so this copy serves
          // the others: an email sent without an id keeps the one stored before.
          if (before.contains("id")) kept["id"] = before["id"];
        }
        (*page)["properties"][name] = std::move(kept);
      }
    }
    (*page)["last_edited_time"] = notion_minute_now();
    return FakeReply::json(200, *page);
  }
  if (method == "GET" && segments.size() == 2 && segments[0] == "pages") {
    // A page in the trash is still answered, marked so.
    const Json* page = find_page(segments[1]);
    if (!page) return error_reply(404, "object_not_found", "Could not find page with ID: " + segments[1] + ".");
    return FakeReply::json(200, *page);
  }
  if (segments.size() >= 2 && segments[0] == "databases") {
    const auto found = databases.find(segments[1]);
    // Answered before the method is looked at. A known database with an unknown method or path
    // falls through to the 404 at the end.
    if (found == databases.end()) {
      return error_reply(404, "object_not_found",
                         "Could not find database with ID: " + segments[1] +
                             ". Make sure the relevant pages and databases are shared with your integration.");
    }
    if (method == "GET" && segments.size() == 2) return FakeReply::json(200, found->second);
    if (method == "POST" && segments.size() == 3 && segments[2] == "query") {
      // Pointers, so that sorting out and filtering copy no pages. They stay good because the lock
      // keeps page_list from growing.
      std::vector<const Json*> matches;
      for (const auto& page : page_list) {
        if (page["parent"].value("database_id", "") == segments[1] && page.value("archived", Json(false)) != Json(true)) {
          matches.push_back(&page);
        }
      }
      bool oldest_first = false;
      if (body.contains("sorts") && body["sorts"].is_array() && !body["sorts"].empty() &&
          body["sorts"][0].is_object()) {
        // Of the sorts only the first one's direction counts. The property or timestamp it names
        // is not read, as the order is that in which the pages were added.
        oldest_first = body["sorts"][0].value("direction", "") == "ascending";
      }
      // page_list runs from the oldest to the newest, so newest first, the order without any sort,
      // needs the reversal.
      if (!oldest_first) std::ranges::reverse(matches);
      if (body.contains("filter") && body["filter"].is_object()) {
        std::erase_if(matches, [&](const Json* page) { return !matches_filter(body["filter"], *page); });
      }
      std::vector<Json> items;
      for (const Json* page : matches) items.push_back(*page);
      return paged_reply(items, body, "page_or_database");
    }
  }
  if (method == "POST" && segments.size() == 1 && segments[0] == "search") {
    // Not paged and not filtered: the test decides exactly what comes back.
    if (search_results) return FakeReply::json(200, notion_list(*search_results, "page_or_database"));
    std::string kind;
    if (body.contains("filter") && body["filter"].is_object()) kind = body["filter"].value("value", "");
    const std::string query = body.contains("query") && body["query"].is_string() ? lower(body["query"].get<std::string>()) : "";
    std::vector<Json> items;
    const auto take = [&](const Json& item, const std::string& title) {
      // An empty query is found at place 0 of any title, so it takes everything.
      if (lower(title).find(query) != std::string::npos) items.push_back(item);
    };
    if (kind.empty() || kind == "page") {
      // The pages come first, newest first; the databases follow in the order of their ids, the
      // order of the map.
      for (auto it = page_list.rbegin(); it != page_list.rend(); ++it) {
        if (it->value("archived", Json(false)) != Json(true)) take(*it, page_title(*it));
      }
    }
    if (kind.empty() || kind == "database") {
      for (const auto& [id, database] : databases) take(database, database_title(database));
    }
    return paged_reply(items, body, "page_or_database");
  }
  if (method == "GET" && segments.size() == 1 && segments[0] == "users") {
    // Notion answers at most 100 users a page, with a cursor for the next.
    Json query = Json::object();
    // Reads request.path, since the query was cut from `target`. The values are put into an object
    // of the form a POST body has, so paged_reply can serve both.
    if (auto cursor = query_value(request.path, "start_cursor")) query["start_cursor"] = *cursor;
    if (auto size = query_value(request.path, "page_size")) {
      std::size_t parsed = 0;
      // A size of 0 is refused here, while in the body of a query it is raised to 1.
      if (std::from_chars(size->data(), size->data() + size->size(), parsed).ec != std::errc() || parsed == 0) {
        return FakeReply::json(400, validation_error("page_size should be a number."));
      }
      query["page_size"] = parsed;
    }
    std::vector<Json> items(users.begin(), users.end());
    return paged_reply(items, query, "user");
  }
  if (method == "GET" && segments.size() == 2 && segments[0] == "users" && segments[1] == "me") {
    // Without an owner set the integration belongs to the workspace; with one it belongs to that
    // person.
    Json owner = bot_owner ? Json{{"type", "user"},
                                  {"user", {{"object", "user"}, {"id", *bot_owner}, {"type", "person"}}}}
                           : Json{{"type", "workspace"}, {"workspace", true}};
    return FakeReply::json(200, Json{{"object", "user"},
                                     {"id", bot_id},
                                     {"name", "kelvado test integration"},
                                     {"avatar_url", nullptr},
                                     {"type", "bot"},
                                     {"bot", {{"owner", std::move(owner)}, {"workspace_name", "Test workspace"}}}});
  }
  return error_reply(404, "invalid_request_url", "Invalid request URL.");
}

asio::awaitable<void> FakeNotionServer::Impl::accept_loop() {
  for (;;) {
    // as_tuple hands over the error as a value, so a failed accept is dealt with in the loop and
    // not by an exception that would end it.
    auto [error, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
      // A cancelled accept or a closed acceptor ends the loop. Other errors concern one connection
      // attempt, and the loop goes on to the next.
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Each connection gets its own coroutine, so one that hangs does not hold up the others.
    // Numbers start at 1 and are not used again, which lets a test see whether a client reused a
    // connection.
    asio::co_spawn(io, serve(std::move(socket), ++connections), asio::detached);
  }
}

// Serves the requests of one connection one after another, until the client leaves, a fault ends
// it or the connection is to be closed. Returning destroys the socket, which closes it.
asio::awaitable<void> FakeNotionServer::Impl::serve(tcp::socket socket, std::uint64_t connection) {
  // Outlives a single request, because a read may bring in bytes of the body or of the next
  // request as well.
  std::string buffer;
  for (;;) {
    // Reads at least up to the blank line; `head_length` counts to its end. The buffer may grow to
    // 1 MiB (1 << 20 bytes), and a longer head ends the connection with an error.
    auto [read_error, head_length] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, 1 << 20), "\r\n\r\n", asio::experimental::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    const std::string head = buffer.substr(0, head_length);
    buffer.erase(0, head_length);

    RecordedRequest request;
    request.connection = connection;
    std::size_t line_end = head.find("\r\n");
    {
      const std::string line = head.substr(0, line_end);
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      // A first line without two spaces is not a request line, and the connection ends without an
      // answer.
      if (first == std::string::npos || second == std::string::npos) co_return;
      request.method = line.substr(0, first);
      // For "GET /v1/users HTTP/1.1" the method is "GET" and the path "/v1/users". The query stays
      // part of the path.
      request.path = line.substr(first + 1, second - first - 1);
    }
    bool close_after = false;
    bool chunked = false;
    std::size_t content_length = 0;
    for (std::size_t start = line_end + 2; start < head.size();) {
      const std::size_t end = head.find("\r\n", start);
      // A line end right at `start` is the blank line that closes the head.
      if (end == start || end == std::string::npos) break;
      const std::string line = head.substr(start, end - start);
      start = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::size_t value_start = colon + 1;
      while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) ++value_start;
      std::string value = line.substr(value_start);
      if (equals_ignoring_case(name, "Content-Length")) {
        const auto parsed = std::from_chars(value.data(), value.data() + value.size(), content_length);
        // Without a length it is unknown where the next request begins, so the connection cannot
        // go on.
        if (parsed.ec != std::errc()) co_return;
      }
      if (equals_ignoring_case(name, "Connection") && equals_ignoring_case(value, "close")) close_after = true;
      if (equals_ignoring_case(name, "Transfer-Encoding")) chunked = true;
      // Comes last because it moves the name and value that the checks above read.
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Part of the body may have come with the head: with a length of 10 and 4 bytes in the buffer,
    // 6 more are read. A request without Content-Length has length 0 and skips this.
    if (buffer.size() < content_length) {
      auto [body_error, ignored] = co_await asio::async_read(
          socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(content_length - buffer.size()),
          asio::experimental::as_tuple(asio::use_awaitable));
      if (body_error) co_return;
    }
    request.body = buffer.substr(0, content_length);
    // What remains belongs to the next request on this connection.
    buffer.erase(0, content_length);
    // Parsed without exceptions. An empty or broken body leaves `json` unset, which
    // standard_answer turns into a 400 for a POST or PATCH.
    Json parsed = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) request.json = std::move(parsed);
    request.at = std::chrono::steady_clock::now();

    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is chosen, so requests that are limited, dropped or left hanging
      // are counted too.
      received.push_back(request);
    }
    // After the lock is released, so a woken wait_for_requests can take the mutex at once.
    arrived.notify_all();

    std::optional<FakeReply> limited = rate_limited_reply();
    FakeReply reply = limited ? std::move(*limited) : choose(request);
    if (reply.kind() == FakeReply::Kind::Lost) {
      (void)standard_answer(request);
      asio::error_code ignored;
      // The forms with an error code do not throw when the client has already closed its end.
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    if (reply.kind() == FakeReply::Kind::DoneAfterGiveUp) {
      // The coroutine is suspended on the timer and holds no thread while it waits.
      asio::steady_timer timer(socket.get_executor(), reply.wait());
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)standard_answer(request);
      // Nothing is ever answered; the client has long gone, or goes now.
      char ignored_byte;
      // Keeps the connection open until the client closes it or sends something, so that the
      // client sees silence and not a closed connection.
      co_await socket.async_read_some(asio::buffer(&ignored_byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (reply.kind() == FakeReply::Kind::DoneThenStatus) {
      (void)standard_answer(request);
      const int status = reply.status();
      // The new reply is an ordinary answer and goes down the usual path below. 502 and 504 get an
      // HTML body, the kind a gateway sends, so a client cannot count on JSON in an error.
      reply = status == 502 || status == 504
                  ? FakeReply::text(status, "<html><body>Bad gateway</body></html>", "text/html")
                  : error_reply(status, status == 503 ? "service_unavailable" : "internal_server_error",
                                "Notion failed after the work was done.");
    }
    if (reply.kind() == FakeReply::Kind::Late) {
      // Read first, since the next line replaces the reply that holds it. The stored data changes
      // before the wait, so a test can see the work done while the client still waits.
      const auto wait = reply.wait();
      reply = standard_answer(request);
      asio::steady_timer timer(socket.get_executor(), wait);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (reply.kind() == FakeReply::Kind::Drip) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status()) + " " + status_line_phrase(reply.status()) + "\r\n";
      // Announces the whole length at the start, so the client keeps reading while the bytes
      // trickle in. The reply's own headers are not sent.
      head += "Content-Length: " + std::to_string(reply.body().size()) + "\r\nConnection: close\r\n\r\n";
      auto [head_error, head_written] =
          co_await asio::async_write(socket, asio::buffer(head), asio::experimental::as_tuple(asio::use_awaitable));
      // A body of 20 bytes at 100 ms takes about two seconds. Each single read succeeds quickly,
      // so only a limit on the whole request ends it sooner.
      for (std::size_t i = 0; !head_error && i < reply.body().size(); ++i) {
        asio::steady_timer timer(socket.get_executor(), reply.wait());
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(reply.body().data() + i, 1),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
        if (error) break;
      }
      co_return;
    }
    // The delay of the kinds still left here. A standard reply is worked out only after this wait,
    // further down, so it shows the data as they are by then.
    if (reply.wait().count() > 0 && reply.kind() != FakeReply::Kind::Late) {
      asio::steady_timer timer(socket.get_executor(), reply.wait());
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (reply.kind() == FakeReply::Kind::Hang) {
      // A timer that does not run out during a test. It keeps the coroutine, and with it the open
      // socket, suspended until the io_context goes.
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (reply.kind() == FakeReply::Kind::Drop) {
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    if (reply.kind() == FakeReply::Kind::Cut) {
      // A server that answers with success has done the work before it answers.
      if (reply.status() >= 200 && reply.status() <= 299) (void)standard_answer(request);
      // Promises 100 bytes and sends 10, so the client meets the end of the connection in the
      // middle of the body.
      const std::string partial = "HTTP/1.1 " + std::to_string(reply.status()) + " " +
                                  status_line_phrase(reply.status()) +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"object\":";
      co_await asio::async_write(socket, asio::buffer(partial), asio::experimental::as_tuple(asio::use_awaitable));
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    // The body of such a request has not been read, and its bytes would be taken for the next
    // request. Hence the 501 and the close.
    if (chunked) {
      reply = FakeReply::text(501, "chunked request bodies are not spoken here");
      close_after = true;
    } else if (reply.kind() == FakeReply::Kind::Standard) {
      // Only now is the standard work done, after any delay has passed.
      reply = standard_answer(request);
    }

    std::string response = "HTTP/1.1 " + std::to_string(reply.status()) + " " + status_line_phrase(reply.status()) + "\r\n";
    for (const auto& [name, value] : reply.headers()) response += name + ": " + value + "\r\n";
    // Counted from the body, so a script need not give it. On a connection that stays open the
    // client finds the end of the answer by it.
    response += "Content-Length: " + std::to_string(reply.body().size()) + "\r\n";
    response += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    response += reply.body();
    {
      std::lock_guard lock(mutex);
      // Recorded before it is written, so a test whose client has its answer finds it in
      // replies(). Replies that are dropped, lost, cut, dripped or hanging do not get here and are
      // not recorded.
      replies.push_back(RecordedReply{request.method, request.path, reply.status(), reply.body()});
    }
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(response), asio::experimental::as_tuple(asio::use_awaitable));
    if (write_error || close_after) co_return;
  }
}

FakeNotionServer::FakeNotionServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, so several servers and test runs can live side by
  // side.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Known only after the bind; the endpoint above still says 0.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must be given to the io_context before the threads start, because run() returns as soon as
  // there is no work. The accept waiting in the loop keeps it busy from then on.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < 4; ++i) {
    // Holds the plain pointer, which stays good because the destructor joins the threads before it
    // frees the Impl. A scripted handler that blocks takes up one of these four threads.
    impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

FakeNotionServer::~FakeNotionServer() {
  // Does not wait for suspended connections, so a hanging request or a long timer does not hold up
  // the end of a test. Only handlers running at this moment finish.
  impl_->io.stop();
  // The threads use the Impl, so they must be gone before it is destroyed.
  for (auto& thread : impl_->threads) thread.join();
}

std::string FakeNotionServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
// The "/v1" is the prefix standard_answer requires, so paths are added to this without it.
std::string FakeNotionServer::base_url() const { return origin() + "/v1"; }
std::uint16_t FakeNotionServer::port() const { return impl_->port; }

// Calls for the same route queue up: after a 429 and then a 500, the first matching request gets
// the 429, the second the 500 and the third what the handlers or the standard give.
void FakeNotionServer::reply(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->one_shots.push_back({std::move(method), std::move(path), std::move(reply)});
}

void FakeNotionServer::reply_always(std::string method, std::string path, FakeReply reply) {
  // The handler keeps its own copy of the reply and returns a fresh one each time.
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeNotionServer::on(std::string method, std::string path,
                          std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  // The strings are compared as they are, so "*" replaces only another "*". As the new handler
  // goes to the end, registering a route again also makes it the newest and puts it before the
  // others.
  std::erase_if(impl_->stickies, [&](const Sticky& sticky) { return sticky.method == method && sticky.path == path; });
  impl_->stickies.push_back({std::move(method), std::move(path), std::move(handler)});
}

// Back to the standard answers. The stored data, the token and the rate limit stay.
void FakeNotionServer::clear_replies() {
  std::lock_guard lock(impl_->mutex);
  impl_->one_shots.clear();
  impl_->stickies.clear();
}

void FakeNotionServer::require_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(token);
}

void FakeNotionServer::add_database(nlohmann::json database) {
  std::lock_guard lock(impl_->mutex);
  // at() throws when the id is missing, before anything is stored. The id becomes the key as
  // written, so requests must spell it the same way, dashes included.
  const std::string id = database.at("id").get<std::string>();
  complete_database(database, impl_->bot_id, notion_minute_now());
  // A database of the same id is replaced.
  impl_->databases[id] = std::move(database);
}

void FakeNotionServer::add_page(nlohmann::json page) {
  std::lock_guard lock(impl_->mutex);
  if (!page.contains("object")) page["object"] = "page";
  const std::string now = notion_minute_now();
  if (!page.contains("created_time")) page["created_time"] = now;
  if (!page.contains("last_edited_time")) page["last_edited_time"] = now;
  // Throws when the page has no id, before it is stored.
  const std::string id = page.at("id").get<std::string>();
  // Its properties completed as Notion answers them; its dates stay as the test gives them.
  if (page.contains("properties") && page["properties"].is_object()) {
    const Json* parent = json_member_of(page, "parent");
    // The ids of properties and options come from the schema only if the database was added before
    // the page.
    const Json* schema = parent ? impl_->database_schema(parent->value("database_id", "")) : nullptr;
    for (auto& [name, value] : page["properties"].items()) {
      value = complete_property(value, name, schema ? json_member_of(*schema, name) : nullptr, true, true);
    }
  }
  if (Json* existing = impl_->find_page(id)) {
    *existing = std::move(page);
  } else {
    // A page of a known id is replaced where it stands and keeps its place in the order; a new one
    // goes to the end and counts as the newest.
    impl_->page_places[id] = impl_->page_list.size();
    impl_->page_list.push_back(std::move(page));
  }
}

// Replaces the whole list. Only "object" and "avatar_url" are filled in; ids are left to the test,
// and paging needs them as cursors.
void FakeNotionServer::set_users(nlohmann::json users) {
  std::lock_guard lock(impl_->mutex);
  if (users.is_array()) {
    for (Json& user : users) {
      if (!user.is_object()) continue;
      if (!user.contains("object")) user["object"] = "user";
      if (!user.contains("avatar_url")) user["avatar_url"] = nullptr;
    }
  }
  impl_->users = std::move(users);
}

void FakeNotionServer::set_date_keeping(DateKeeping keeping) {
  std::lock_guard lock(impl_->mutex);
  // Applies to dates written through the API from now on. Those already stored are not changed.
  impl_->exact_dates = keeping == DateKeeping::Exact;
}

void FakeNotionServer::set_date_filter(DateFilter filter) {
  std::lock_guard lock(impl_->mutex);
  impl_->filter_minutes = filter == DateFilter::Minutes;
}

std::vector<RecordedReply> FakeNotionServer::replies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->replies;
}

void FakeNotionServer::set_search_results(std::optional<nlohmann::json> results) {
  // Passing nothing brings back the search over the stored pages and databases.
  std::lock_guard lock(impl_->mutex);
  impl_->search_results = std::move(results);
}

void FakeNotionServer::set_bot_owner(std::optional<std::string> user_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->bot_owner = std::move(user_id);
}

void FakeNotionServer::set_bot_id(std::string id) {
  // Pages and databases made earlier keep the old id in "created_by".
  std::lock_guard lock(impl_->mutex);
  impl_->bot_id = std::move(id);
}

// Goes straight to the limiter that rate_limited_reply asks for each request.
void FakeNotionServer::limit_rate(std::optional<RateLimit> limit) { impl_->rate_limit.set(limit); }

RateFigures FakeNotionServer::rate_figures() const { return impl_->rate_limit.figures(); }

// Changes the schema and the stored pages together, as a rename in Notion does. The id moves along
// with the value, so a client that knows a property by its id still finds it. After "Due" becomes
// "Deadline", a write that names "Due" is refused by check_properties.
void FakeNotionServer::rename_property(const std::string& database_id, const std::string& from, const std::string& to) {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->databases.find(database_id);
  if (found != impl_->databases.end() && found->second["properties"].contains(from)) {
    Json& properties = found->second["properties"];
    properties[to] = std::move(properties[from]);
    properties.erase(from);
    if (properties[to].is_object() && properties[to].contains("name")) properties[to]["name"] = to;
  }
  // Runs also for a database that was not added, whose pages are known only by their parent.
  for (Json& page : impl_->page_list) {
    if (page["parent"].value("database_id", "") != database_id || !page["properties"].contains(from)) continue;
    page["properties"][to] = std::move(page["properties"][from]);
    page["properties"].erase(from);
  }
}

void FakeNotionServer::trash_page(std::string_view id, bool in_trash) {
  std::lock_guard lock(impl_->mutex);
  // An unknown id is ignored. This skips the rule against editing a page in the trash, so it can
  // also take a page out again, and it leaves "last_edited_time" as it was.
  if (Json* page = impl_->find_page(id)) {
    (*page)["archived"] = in_trash;
    (*page)["in_trash"] = in_trash;
  }
}

std::optional<nlohmann::json> FakeNotionServer::page(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  // A copy, which later requests do not change. Pages in the trash are found as well.
  if (const Json* page = impl_->find_page(id)) return *page;
  return std::nullopt;
}

// In order of adding, with those in the trash.
std::vector<nlohmann::json> FakeNotionServer::pages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->page_list;
}

std::vector<RecordedRequest> FakeNotionServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<RecordedRequest> FakeNotionServer::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : impl_->received) {
    // Exact comparison, unlike the scripted routes: "*" has no meaning here, and a path with a
    // query must be given with it.
    if (request.method == method && request.path == path) out.push_back(request);
  }
  return out;
}

bool FakeNotionServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // `count` is the total since the start or the last clear_requests, not the number still to come,
  // so it returns at once when enough have arrived. False means the time ran out first.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

void FakeNotionServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
  // Cleared together, so both records begin again at the same point. Pages, databases and scripts
  // stay.
  impl_->replies.clear();
}

}  // namespace kelvado::testing
