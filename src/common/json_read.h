// Readers of single JSON values into plain C++ values, with the reading errors of
// common/json_text.h. Shared by the record readers and the command-argument readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace kelvado {

// A JSON string; anything else fails expecting "a string".
Result<std::string> read_string_value(const nlohmann::json& value);

// null gives none, a JSON string its text; anything else fails expecting "a string".
Result<std::optional<std::string>> read_optional_string_value(const nlohmann::json& value);

// true or false; anything else fails expecting "a boolean".
Result<bool> read_bool_value(const nlohmann::json& value);

// null gives none, true or false the value; anything else fails expecting "a boolean".
Result<std::optional<bool>> read_optional_bool_value(const nlohmann::json& value);

// A JSON integer within the 32-bit signed range; a float or another type fails as an invalid
// type, an integer out of range as an invalid value, both expecting "i32".
Result<std::int32_t> read_i32_value(const nlohmann::json& value);

// A JSON array of strings; a non-array fails expecting "a sequence", the first item that is
// not a string expecting "a string".
Result<std::vector<std::string>> read_string_list_value(const nlohmann::json& value);

}  // namespace kelvado
