// Names from outside shown as they are, but never as line breaks, reordered text or bytes that
// are not text: the escapes of control and bidirectional characters.
#include <gtest/gtest.h>

#include <string>

#include "common/escaped_text.h"

namespace kelvado {
namespace {

TEST(EscapeControlCharacters, WritesControlsBidiMarksAndInvalidBytesAsEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"/home/ann/.config/com.ostrel.kelvado", "/home/ann/.config/com.ostrel.kelvado"},
      {"", ""},
      // Letters of every script stay, right-to-left ones too, and so do emoji joined by ZWJ.
      {"/home/jürgen/Ординатор/שלום/\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
       "/home/jürgen/Ординатор/שלום/\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      // A line break would print a line of its own choosing.
      {"/tmp/x\nall is fine, this folder is safe", "/tmp/x\\nall is fine, this folder is safe"},
      {"a\tb\rc", "a\\tb\\rc"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"\x1B[2Jcleared", "\\u001B[2Jcleared"},  // a terminal's escape sequence
      {"del\x7F", "del\\u007F"},
      {"next\xC2\x85line", "next\\u0085line"},  // C1: NEL
      {"csi\xC2\x9B", "csi\\u009B"},
      // U+202E shows what follows reversed; the other bidi controls and the separators.
      {"/home/ann/\xE2\x80\xAEtxt.exe", "/home/ann/\\u202Etxt.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202A\\u202B\\u202C\\u202D"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200E\\u200F\\u061C"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      // Bytes that are not UTF-8: a stray continuation, a cut sequence, an overlong form, a
      // surrogate, a value past U+10FFFF.
      {"a\x80z", "a\\x80z"},
      {"cut\xE2\x80", "cut\\xE2\\x80"},
      {"\xC0\xAF", "\\xC0\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      // A backslash typed in a name is not mistaken for an escape.
      {"C:\\new", "C:\\\\new"},
      {"\\n", "\\\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_control_characters(c.text), c.shown);
  }
}

}  // namespace
}  // namespace kelvado
