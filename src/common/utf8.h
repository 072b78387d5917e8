// Reading UTF-8 one character at a time, for the writers that must turn text from outside into
// text they can vouch for (JSON, escaped names).
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvado {

// One decoded character: its code point and how many bytes it took. Malformed input (a byte
// that starts no well-formed sequence: overlong forms, surrogates, values past U+10FFFF, a cut
// sequence) decodes as one byte of U+FFFD with `valid` false, so a writer never fails on text
// that is not valid UTF-8.
struct DecodedChar {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// The character of `text` that starts at byte `at` (< text.size()). Pure.
DecodedChar decode_utf8(std::string_view text, std::size_t at);

}  // namespace kelvado
