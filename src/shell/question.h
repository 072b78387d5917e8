// A question the program puts to the user in a window of the desktop's own, not in a page: it
// must be seen even when no page can be shown, and it is answered before the program goes on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvado {

struct Question {
  std::string title;                 // the window's title
  std::string headline;              // what is at stake, in one sentence
  std::string details;               // the rest, as plain text
  std::vector<std::string> answers;  // the buttons, left to right
  // The answer that changes nothing: the default button, and what a window closed without a
  // choice (or a desktop that cannot show one) gives.
  std::size_t safe_answer = 0;
};

}  // namespace kelvado
