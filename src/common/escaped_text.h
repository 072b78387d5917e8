// Text from outside the program (a folder's path, an entry's title) shown where a reader takes
// it at its word: a window's label or a line on standard error.
#pragma once

#include <string>
#include <string_view>

namespace kelvado {

// `text` with every character that could change how the rest reads written as an escape:
// a line break, a tab or a carriage return as "\n", "\t", "\r"; any other C0 or C1 control
// character, DEL, the line and paragraph separators and the bidirectional controls (which can
// turn a name around or move text elsewhere on its line) as "\uXXXX"; a byte that is not
// valid UTF-8 as "\xNN"; a backslash as "\\", so that an escape and the same characters typed
// in a name are told apart. Every other character stays as it is. The result is valid UTF-8.
std::string escape_control_characters(std::string_view text);

}  // namespace kelvado
