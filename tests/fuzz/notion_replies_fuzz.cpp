// The shared readers of Notion replies: a reply body (any JSON) read as a query's results, as
// a page's properties and as a page's times, as the Notion commands read them.
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/rfc3339.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "notion/notion_readers.h"

using nlohmann::json;

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  // Static, because the caller receives a reference that has to stay valid after the call.
  static const std::vector<const char*> words = {
      "\"results\":", "\"properties\":", "\"id\":", "\"parent\":", "\"database_id\":", "\"title\":",
      "\"plain_text\":", "\"Name\":", "\"Start\":", "\"End\":", "\"date\":", "\"start\":", "\"2024-05-01T08:00:00Z\"",
      "\"1677-09-21T00:12:43.145224192Z\"", "\"2262-04-11T23:47:16.854775807Z\"", "\"Untitled\"", "\" \\u00a0 \"",
      "null", "[]", "{}"};
  return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Malformed bytes give a discarded value instead of an exception, so only well-formed JSON, of
  // whatever type, goes on to the readers.
  const json reply = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return 0;
  const json* results = kelvado::json_member(reply, "results");
  // A reply without "results" is itself read as the list, so an input reaches the page reader even
  // when the key is missing; "properties" below falls back the same way.
  const json& list = results ? *results : reply;
  for (const auto& wanted : {std::optional<std::string>(), std::optional<std::string>("db1")}) {
    for (const auto& task : kelvado::filter_untitled_tasks(kelvado::collect_result_pages(list, wanted))) {
      FUZZ_CHECK(!task.title.empty());
      FUZZ_CHECK(task.title != "Untitled");
    }
  }
  const json* properties = kelvado::json_member(reply, "properties");
  const json& page = properties ? *properties : reply;
  FUZZ_CHECK(!kelvado::extract_page_title(page).empty());
  if (page.is_object()) {
    for (const auto& [name, property] : page.items()) {
      if (auto text = kelvado::property_title_text(property)) FUZZ_CHECK(!text->empty());
    }
  }
  // A fixed clock keeps runs repeatable: the same bytes meet the same "now" whenever they are
  // replayed.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000));
  const auto times = kelvado::read_page_times(page, "Start", "End", now);
  // Must hold for whatever dates the input carries, an End before its Start included.
  FUZZ_CHECK(times.duration >= 0);
  FUZZ_CHECK(kelvado::parse_rfc3339(times.date).has_value());
  return 0;
}
