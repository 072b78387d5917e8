/*
 * Turns parsed Notion replies into titles, task lists and entry times by stepping down the JSON
 * one checked member at a time. json_member is the step the others build on: a null pointer or an
 * empty optional at one level ends the lookup, so a reply of another shape falls through to a
 * default. Title text takes one path, from a page's properties through property_title_text to
 * rich_text_plain. No state is kept between calls.
 */
#include "notion/notion_readers.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/rfc3339.h"
#include "common/text.h"

namespace kelvado {
namespace {

using nlohmann::json;

// The instant of a property's "date"."start" (or `member`), when it is a full RFC 3339 date and
// time.
std::optional<std::chrono::system_clock::time_point> date_start(const json& properties,
                                                                const std::optional<std::string>& name,
                                                                std::string_view member = "start") {
  if (!name) return std::nullopt;
  const json* property = json_member(properties, *name);
  if (!property) return std::nullopt;
  const json* date = json_member(*property, "date");
  if (!date) return std::nullopt;
  // A cleared date arrives as "date": null; json_member finds no member in a null, so the lookup
  // ends here like an absent date.
  const json* start = json_member(*date, member);
  if (!start || !start->is_string()) return std::nullopt;
  return parse_rfc3339(start->get_ref<const std::string&>());
}

}  // namespace

// The pointer leads into `value` itself, so it holds only while that JSON lives unchanged. A
// member present as JSON null gives a pointer to that null, not a null pointer, which is why
// callers check the type too.
const json* json_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* json_text_member(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::vector<NotionTask> collect_result_pages(const json& results,
                                             const std::optional<std::string>& wanted_database_id) {
  std::vector<NotionTask> tasks;
  if (!results.is_array()) return tasks;
  for (const json& page : results) {
    if (wanted_database_id) {
      // Stays empty when the parent names no database, so such a page differs from any non-empty
      // wanted id and is left out.
      std::string parent_id;
      if (const json* parent = json_member(page, "parent")) {
        if (const json* id = json_member(*parent, "database_id"); id && id->is_string()) parent_id = id->get<std::string>();
      }
      if (parent_id != *wanted_database_id) continue;
    }
    const json* id = json_member(page, "id");
    if (!id || !id->is_string()) continue;
    const json* properties = json_member(page, "properties");
    if (!properties || !properties->is_object()) continue;
    tasks.push_back(NotionTask{id->get<std::string>(), extract_page_title(*properties)});
  }
  return tasks;
}

std::string extract_page_title(const json& properties) {
  static constexpr std::array<std::string_view, 6> kTitleNames = {"Name", "Title", "Task", "name", "title", "test"};
  for (std::string_view name : kTitleNames) {
    if (const json* property = json_member(properties, name)) {
      // A listed property that is blank or has no "title" array does not end the search: with
      // "Name" blank and "Title" holding "Plan", the result is "Plan".
      if (auto text = property_title_text(*property)) return *text;
    }
  }
  if (properties.is_object()) {
    for (const auto& [key, property] : properties.items()) {
      if (auto text = property_title_text(property)) return *text;
    }
  }
  // filter_untitled_tasks compares with this same text; change both together.
  return "Untitled";
}

std::optional<std::string> rich_text_plain(const json& rich_text) {
  if (!rich_text.is_array()) return std::nullopt;
  std::string joined;
  for (const json& piece : rich_text) {
    if (const std::string* plain = json_text_member(piece, "plain_text")) joined += *plain;
  }
  // Trimmed only after joining, so spaces at the piece borders survive: "Fix " and "bug " give
  // "Fix bug".
  std::string text = trim_unicode_whitespace(joined);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> property_title_text(const json& property) {
  const json* title = json_member(property, "title");
  return title ? rich_text_plain(*title) : std::nullopt;
}

PageTimes read_page_times(const json& properties, const std::optional<std::string>& start_prop,
                          const std::optional<std::string>& end_prop, std::chrono::system_clock::time_point now) {
  // Without a readable start the end is measured from `now`, so an end already past gives duration
  // 0.
  const auto start = date_start(properties, start_prop).value_or(now);
  double duration = 0.0;
  // One property for both holds the entry's span: its end is that date's own end.
  const bool one_property = end_prop && end_prop == start_prop;
  if (auto end = date_start(properties, end_prop, one_property ? "end" : "start")) {
    // Whole seconds, the fraction dropped toward zero; an end before the start counts as none.
    // Taken in 128 bits: two dates the clock holds may lie further apart than 64-bit
    // nanoseconds reach (about 292 years).
    const __int128 nanos = static_cast<__int128>(end->time_since_epoch().count()) - start.time_since_epoch().count();
    // Counts on clock ticks of one nanosecond. An end 1.9 s after the start gives 1,900,000,000 /
    // 1,000,000,000 = 1; one 0.5 s before it gives 0.
    const __int128 seconds = nanos / 1'000'000'000;
    if (seconds > 0) duration = static_cast<double>(seconds);
  }
  return PageTimes{format_rfc3339(start), duration};
}

PageTimes read_page_times(const json& properties, const std::optional<std::string>& start_prop,
                          const std::optional<std::string>& end_prop) {
  return read_page_times(properties, start_prop, end_prop, utc_now());
}

std::vector<NotionTask> filter_untitled_tasks(std::vector<NotionTask> tasks) {
  std::erase_if(tasks, [](const NotionTask& task) {
    // A page really named "Untitled" looks the same as one without a title and is dropped too.
    return task.title == "Untitled" || trim_unicode_whitespace(task.title).empty();
  });
  return tasks;
}

}  // namespace kelvado
