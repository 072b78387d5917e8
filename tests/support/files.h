// The tests' readers of whole files: what a data file holds as text, or as JSON.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/file_read.h"

namespace kelvado::testing {

// The whole text of the file at `path`, read as the program reads its data files: empty when no
// regular file is there (a FIFO or a folder does not hold the test up), so that the test fails on
// what it expected to find.
inline std::string file_text(const std::filesystem::path& path) {
  constexpr std::uintmax_t kLargest = std::uintmax_t{1} << 30;
  auto read = read_regular_file(path, kLargest);
  if (!read) return {};
  if (auto* text = std::get_if<std::string>(&*read)) return std::move(*text);
  return {};
}

// The JSON of the file at `path`; a discarded value when it is missing or not JSON.
inline nlohmann::json read_json_file(const std::filesystem::path& path) {
  return nlohmann::json::parse(file_text(path), nullptr, false);
}

}  // namespace kelvado::testing
