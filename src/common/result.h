// Results as values: a value or an error text, never an exception across modules.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelvado {

// A value of T, or the text of what went wrong.
template <typename T>
using Result = std::expected<T, std::string>;

// Success without a value, or an error text.
using Status = std::expected<void, std::string>;

// Builds the error side of a Result or Status.
inline std::unexpected<std::string> Error(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace kelvado
