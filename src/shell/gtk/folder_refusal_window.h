// The window that tells a desktop user why kelvado did not start: its data folder cannot be used.
// Started from the desktop's menu or at login, a line on standard error reaches no one.
#pragma once

#include <string>

#include "shell/data_folder.h"

namespace kelvado {

// The texts of the window, in English or in German ("de").
struct FolderRefusalTexts {
  std::string title;     // the window's title
  std::string headline;  // what happened, in one sentence
  std::string details;   // the folder, the cause, the line of standard error (their control and
                         // bidirectional characters escaped), and what to do
  std::string close;     // the button's label
};

// The texts for `refusal` in `language` ("de": German; anything else: English).
FolderRefusalTexts folder_refusal_texts(const FolderRefusal& refusal, const std::string& language);

// Shows the window for `refusal` (message_window_new: it fits a small screen whatever the path)
// and waits until the user closes it. False, and nothing shown,
// when no display can be opened (a start without a desktop keeps to standard error). Call on
// the main thread before the shell exists.
bool show_folder_refusal_window(const FolderRefusal& refusal, const std::string& language);

}  // namespace kelvado
