#include "lib/set_aside_notice.h"

#include <utility>

#include "common/json_text.h"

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

void tell_pages_of_set_aside_files(App& app) {
  const auto files = app.set_aside_files();
  if (files.empty()) return;
  (void)app.emit_event(kDataFilesSetAsideEvent, set_aside_files_json(files));
}

}  // namespace kelvado
