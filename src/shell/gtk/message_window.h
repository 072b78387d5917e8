// A message window of the desktop's own (not a page): an icon, a headline, details and a row of
// buttons, of a size that fits a small screen whatever the texts hold. The details wrap, a long
// word such as a path is broken anywhere, and details taller than a few hundred pixels scroll.
#pragma once

#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace kelvado {

struct MessageWindowTexts {
  std::string title;                 // the window's title
  std::string headline;              // what it is about, in one sentence
  std::string details;               // the rest, as plain text (selectable, to be copied)
  std::vector<std::string> buttons;  // left to right; the response of each is its index
  int default_button = 0;            // the button that Return presses and that has the focus
};

// A new dialog showing `texts` with the icon of `kind`, centred, above other windows, not yet
// shown. Each button's response id is its index in `texts.buttons`; closing the window gives
// GTK_RESPONSE_DELETE_EVENT. The caller owns the dialog. Main thread.
GtkWidget* message_window_new(const MessageWindowTexts& texts, GtkMessageType kind);

}  // namespace kelvado
