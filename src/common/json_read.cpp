#include "common/json_read.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace kelvado {

Result<std::string> read_string_value(const nlohmann::json& value) {
  if (!value.is_string()) return Error(describe_json_mismatch(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string_value(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string_value(value);
  if (!text) return Error(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<bool> read_bool_value(const nlohmann::json& value) {
  if (!value.is_boolean()) return Error(describe_json_mismatch(value, "a boolean"));
  return value.get<bool>();
}

Result<std::optional<bool>> read_optional_bool_value(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<bool>();
  auto flag = read_bool_value(value);
  if (!flag) return Error(std::move(flag.error()));
  return std::optional<bool>(*flag);
}

Result<std::int32_t> read_i32_value(const nlohmann::json& value) {
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(high)) return Error(describe_invalid_value(value, "i32"));
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) return Error(describe_invalid_value(value, "i32"));
    return static_cast<std::int32_t>(number);
  }
  return Error(describe_json_mismatch(value, "i32"));
}

Result<std::vector<std::string>> read_string_list_value(const nlohmann::json& value) {
  if (!value.is_array()) return Error(describe_json_mismatch(value, "a sequence"));
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& item : value) {
    auto text = read_string_value(item);
    if (!text) return Error(std::move(text.error()));
    list.push_back(std::move(*text));
  }
  return list;
}

}  // namespace kelvado
