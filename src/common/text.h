// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace kelvado {

// `text` without leading and trailing white space in the Unicode sense (blanks, tabs, line
// ends, no-break and the other Unicode White_Space characters). Invalid UTF-8 is kept as is.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace kelvado
