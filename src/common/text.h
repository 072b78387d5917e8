// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvado {

// `text` without leading and trailing white space in the Unicode sense (blanks, tabs, line
// ends, no-break and the other Unicode White_Space characters). Invalid UTF-8 is kept as is.
std::string trim_unicode_whitespace(std::string_view text);

// `text` cut into consecutive pieces of at most `max_units` UTF-16 code units each (the unit in
// which Notion measures a text item), never inside a character; joined, the pieces are `text`.
// The empty text is one empty piece. A byte that does not start valid UTF-8 counts as one unit.
std::vector<std::string> split_text_pieces(std::string_view text, std::size_t max_units);

// The longest beginning of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// character: `text` itself when it fits. Invalid UTF-8 before the cut is kept as is.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Whether `a` and `b` are the same text when ASCII letter case is ignored (header names, which
// HTTP compares without case).
bool equals_ignoring_case(std::string_view a, std::string_view b);

// `text` cut to its utf8_prefix of `max_bytes`, marked with "…" when anything was cut.
std::string cut_text(std::string_view text, std::size_t max_bytes);

}  // namespace kelvado
