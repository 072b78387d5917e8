#include "common/json_parse.h"

#include <string>

namespace kelvado {

Result<nlohmann::json> parse_json_text(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // The parser itself keeps its nesting on the heap; the bound is for what comes after it.
  // `depth` counts the containers already open around the one that starts.
  bool too_deep = false;
  const auto bound = [&too_deep](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kJsonNestingLimit) {
      too_deep = true;
      return false;  // dropped: nothing below it is kept while the rest is read
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, bound, /*allow_exceptions=*/false);
  if (too_deep) return Error("nested deeper than " + std::to_string(kJsonNestingLimit) + " levels");
  if (value.is_discarded()) return Error("not valid JSON");
  return value;
}

}  // namespace kelvado
