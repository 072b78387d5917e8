// Readers that turn Notion's JSON (pages, query and search results) into the program's values.
// Plain computations on values the caller owns; none of them fails: whatever does not match is
// skipped or replaced by a default. Objects are walked in key order (byte order).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "state/records.h"

namespace kelvado {

// The member `key` of `value` when `value` is an object that has it; otherwise null. A reply
// member that is missing counts as absent, whatever the reply's shape.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// The member `key` when it is a JSON string; otherwise null (missing or of another type).
const std::string* json_text_member(const nlohmann::json& value, std::string_view key);

// The tasks of a "results" array, in array order: each element with a text "id" and an object
// "properties", titled by extract_page_title; with `wanted_database_id`, only elements whose
// parent "database_id" equals it byte for byte. A non-array gives the empty list.
std::vector<NotionTask> collect_result_pages(const nlohmann::json& results,
                                             const std::optional<std::string>& wanted_database_id);

// A page's title: the first text of the properties "Name", "Title", "Task", "name", "title",
// "test", else of any property in key order, else "Untitled".
std::string extract_page_title(const nlohmann::json& properties);

// The whole text of a rich-text array as Notion holds a title (in pieces wherever its formatting
// changes: bold, a link, a mention): every piece's "plain_text" joined, white space removed at
// both ends; nothing when `rich_text` is not an array or no text remains. Every reader of a
// title (pages, tasks, time entries, databases) reads it through this one function.
std::optional<std::string> rich_text_plain(const nlohmann::json& rich_text);

// The rich_text_plain of the property's "title" array; nothing when it has none.
std::optional<std::string> property_title_text(const nlohmann::json& property);

// A time entry's start (RFC 3339, UTC) and duration in whole seconds (never negative).
struct PageTimes {
  std::string date;
  double duration = 0.0;
  bool operator==(const PageTimes&) const = default;
};

// Reads the "date"."start" of the start and end properties (of one property named for both: its
// "start" and "end"); an unreadable or absent start is `now`, an unreadable or absent end gives
// duration 0.
PageTimes read_page_times(const nlohmann::json& properties, const std::optional<std::string>& start_prop,
                          const std::optional<std::string>& end_prop, std::chrono::system_clock::time_point now);

// As above with the current UTC time as `now`.
PageTimes read_page_times(const nlohmann::json& properties, const std::optional<std::string>& start_prop,
                          const std::optional<std::string>& end_prop);

// The tasks, in order, without those whose title is blank after trimming or exactly "Untitled".
std::vector<NotionTask> filter_untitled_tasks(std::vector<NotionTask> tasks);

}  // namespace kelvado
