// The data files that start-up found unreadable and set aside, as the pages are told of them:
// a user's setup or waiting entries must not vanish without a word.
//
// Event "data-files-set-aside": every file set aside so far, oldest first, as
//   [{"file": "settings.json", "kept_as": "settings.json.corrupt-1700000000"}, ...]
// A page that loads later, or is shown again, asks for the files whose kept copy is still in the
// data folder ("notices_load"): until the user has moved or removed that copy, what it held has
// not been dealt with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/store_registry.h"

namespace kelvado {

inline constexpr std::string_view kDataFilesSetAsideEvent = "data-files-set-aside";

// The JSON text of `files` in the event's form.
std::string set_aside_files_json(const std::vector<SetAsideFile>& files);

// The files set aside so far whose kept copy is still in `app`'s data folder, oldest first.
// Any thread (looks at the folder).
std::vector<SetAsideFile> set_aside_files_still_kept(App& app);

// Sends "data-files-set-aside" when a data file has been set aside; nothing otherwise. A
// failed emission is ignored. Any thread.
void tell_pages_of_set_aside_files(App& app);

}  // namespace kelvado
