/*
 * Reports the data files that were set aside: as JSON text, as the list of copies still on disk,
 * and as an event to the pages when there are any.
 */
#include "lib/set_aside_notice.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/json_text.h"
#include "shell/app.h"

namespace kelvado {

std::string set_aside_files_json(const std::vector<SetAsideFile>& files) {
  std::string text = "[";
  for (const SetAsideFile& file : files) {
    // A size of 1 is the lone opening bracket, so the first entry gets no comma and each later one
    // does.
    if (text.size() > 1) text.push_back(',');
    JsonObjectWriter entry(text);
    entry.text("file", file.file_name);
    entry.text("kept_as", file.kept_as);
    entry.finish();
  }
  text.push_back(']');
  return text;
}

std::vector<SetAsideFile> set_aside_files_still_kept(App& app) {
  std::vector<SetAsideFile> kept;
  const std::filesystem::path& folder = app.options().data_dir;
  for (SetAsideFile& file : app.set_aside_files()) {
    std::error_code error;
    // Looks at the link itself, so a dangling link counts as kept. A missing copy is dropped
    // whether it shows as an error or as not_found.
    const auto status = std::filesystem::symlink_status(folder / file.kept_as, error);
    // A copy that cannot be looked at counts as still there: the notice stays rather than go
    // on a guess.
    if (error && error != std::errc::no_such_file_or_directory) {
      kept.push_back(std::move(file));
    } else if (!error && status.type() != std::filesystem::file_type::not_found) {
      kept.push_back(std::move(file));
    }
  }
  return kept;
}

void tell_pages_of_set_aside_files(App& app) {
  const auto files = app.set_aside_files();
  if (files.empty()) return;
  (void)app.emit_event(kDataFilesSetAsideEvent, set_aside_files_json(files));
}

}  // namespace kelvado
