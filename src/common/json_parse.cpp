#include "common/json_parse.h"

#include <string>

#include <nlohmann/json.hpp>

namespace kelvado {
namespace {

// True when the brackets outside strings nest deeper than the limit. In a well-formed text those
// brackets are exactly its arrays and objects; a malformed one the parser refuses anyway. (The
// parser's own depth callback would do, but it costs time quadratic in a container's size.)
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote perhaps
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonNestingLimit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::unexpected<std::string> too_deep() { return Error("nested deeper than " + std::to_string(kJsonNestingLimit) + " levels"); }

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
  // The parser itself keeps its nesting on the heap; the bound is for what comes after it.
  if (nests_too_deep(text)) return too_deep();
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error("not valid JSON");
  return value;
}

Result<bool> check_json_text(std::string_view text) {
  if (nests_too_deep(text)) return too_deep();
  if (!nlohmann::json::accept(text)) return Error("not valid JSON");
  // A valid text's value is an object exactly when its first mark past the blanks opens one.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const auto first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace kelvado
