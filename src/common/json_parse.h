// JSON text read into a value, for the data files and the Notion replies the program reads. A
// value nested deeper than any of them needs counts as broken, so that nothing read can exhaust
// a thread's stack when it is later copied, compared or walked, nor grow without bound when it
// is printed pretty (the indentation grows with the depth).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace kelvado {

// The deepest nesting of arrays and objects that a text may hold (the outermost container is
// level 1). This program's own files need four, Notion's replies about ten.
inline constexpr int kJsonNestingLimit = 128;

// The one JSON value of `text` (a UTF-8 byte order mark and surrounding blanks allowed); fails
// with "not valid JSON" or "nested deeper than 128 levels". Never throws; thread-safe.
Result<nlohmann::json> parse_json_text(std::string_view text);

// Checks `text` as parse_json_text reads it, with the same failures, but builds no value of it
// (a long data file's value takes many times the text's memory): whether its one value is an
// object. Never throws; thread-safe.
Result<bool> check_json_text(std::string_view text);

}  // namespace kelvado
