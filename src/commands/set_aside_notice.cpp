#include "commands/set_aside_notice.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/json_text.h"
#include "shell/app.h"

namespace kelvado {

std::string set_aside_files_json(const std::vector<SetAsideFile>& files) {
  std::string text = "[";
  for (const SetAsideFile& file : files) {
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
  const auto folder = app.data_folder();
  for (SetAsideFile& file : app.set_aside_files()) {
    struct stat info {};
    // Looked at through the folder as it was opened, as every file of it is. A copy that cannot
    // be looked at counts as still there: the notice stays rather than go on a guess.
    if (!folder || ::fstatat(folder->fd(), file.kept_as.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT) {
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
