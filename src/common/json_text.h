// JSON text as this program writes it: compact or pretty, keys in byte order, floats in their
// shortest exact form, and the wording of reading errors shared by every JSON reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvado {

// Compact JSON text of `value`: no blanks, object keys in byte order, floats in their shortest
// exact form (5.0, 12.25, 1e+16, 1.5e-7), NaN and infinities as null. Never fails, however deep
// the value nests; thread-safe.
std::string json_to_compact(const nlohmann::json& value);

// The same text rules, pretty: one member or element a line, two blanks of indentation a level,
// "key": value, and [] / {} for empty containers. Never fails; thread-safe.
std::string json_to_pretty(const nlohmann::json& value);

// Appends `text` as a JSON string literal (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view text);

// The length in bytes of what append_json_string appends for `text`.
std::size_t json_string_length(std::string_view text);

// Appends a 64-bit float as JSON to `out` (null when not finite).
void append_json_float(std::string& out, double number);

// Appends the compact text of `value` to `out`.
void append_json_compact(std::string& out, const nlohmann::json& value);

// Writes one JSON object member by member, in the order the caller gives them (a JSON value
// would put its keys in byte order): compact, or pretty as json_to_pretty lays out an object
// nested `depth` levels deep (0 for the outermost). Appends to the caller's text; not
// thread-safe.
class JsonObjectWriter {
 public:
  // Appends "{" to `out`, which must outlive the writer.
  explicit JsonObjectWriter(std::string& out);
  struct Pretty {
    int depth = 0;
  };
  JsonObjectWriter(std::string& out, Pretty pretty);

  // Appends the separator and `"name":` (pretty: a line break, the indentation and `"name": `),
  // and returns the text for the caller to append the value.
  std::string& member(std::string_view name);

  void text(std::string_view name, std::string_view value);
  void optional_text(std::string_view name, const std::optional<std::string>& value);
  void boolean(std::string_view name, bool value);
  void float64(std::string_view name, double value);
  void text_list(std::string_view name, const std::vector<std::string>& values);
  void null(std::string_view name);

  // Appends "}"; call once, after the last member.
  void finish();

 private:
  std::string& out_;
  int depth_ = -1;  // compact when negative
  bool first_ = true;
};

// Appends a line break and the indentation of json_to_pretty's level `depth`.
void append_json_pretty_break(std::string& out, int depth);

// The debug form of a text: the text in double quotes, with \" \\ \n \r \t \0 and \u{..}
// for other characters that do not print.
std::string debug_text(std::string_view text);

// The debug form of an optional text: None, or Some("...") with the text in its debug form.
std::string debug_optional_text(const std::optional<std::string>& text);

// How a JSON value is named in reading errors: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const nlohmann::json& found);

// "invalid type: <found>, expected <expected>".
std::string describe_json_mismatch(const nlohmann::json& found, std::string_view expected);

// "invalid value: <found>, expected <expected>" (right type, value out of its range).
std::string describe_invalid_value(const nlohmann::json& found, std::string_view expected);

// "missing field `<name>`".
std::string describe_missing_field(std::string_view name);

// "invalid length <length>, expected <expected>".
std::string describe_invalid_length(std::size_t length, std::string_view expected);

}  // namespace kelvado
