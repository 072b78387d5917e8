// The text helpers' edge: cutting UTF-8 text to a number of bytes between its characters.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace kelvado {
namespace {

TEST(Utf8Prefix, CutsBeforeTheCharacterThatWouldCrossTheLimit) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string prefix;
  };
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  const std::string face = "\xF0\x9F\x98\x80";   // four bytes
  const Case cases[] = {
      {"abc", 3, "abc"},                           // fits: the text itself
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + euro, 2, "ab"},                      // the cut falls right before the character
      {"ab" + euro, 3, "ab"},                      // and after each of its bytes
      {"ab" + euro, 4, "ab"},
      {"ab" + euro + "c", 5, "ab" + euro},
      {face + "x", 3, ""},                         // the one character does not fit
      {face + "x", 4, face},
      {"\xC3\xBC\xC3\xBC", 3, "\xC3\xBC"},         // ü ü
      {"", 0, ""},
      {"a", 0, ""},
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},  // stray continuation bytes are cut where they stand
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix) << testing::PrintToString(c.text) << " at " << c.max_bytes;
  }
}

}  // namespace
}  // namespace kelvado
