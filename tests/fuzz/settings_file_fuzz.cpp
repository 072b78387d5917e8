// settings.json as the program meets it at start: the store opens it (or sets it aside), the
// settings are read from it key by key, the tray reads its language straight from the file, and
// what the store holds survives a save and a new start unchanged. Every file left in the data
// folder, a set-aside one too, is private: it may hold the token.
#include <fstream>

#include "commands/settings_commands.h"
#include "fuzz_app.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "shell/data_folder.h"
#include "shell/store.h"
#include "tray/tray.h"

using nlohmann::json;

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {
      "\"notion_api_token\":", "\"language\":", "\"de\"", "\"start_tracking_shortcut\":", "\"key\":",
      "\"modifiers\":", "\"popup_x\":", "\"stop_on_lock\":", "null", "true", "[]", "{}", "\xef\xbb\xbf",
      "\"\\ud800\"", "1e400"};
  return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvado::fuzz::data_dir;
  using kelvado::fuzz::start;
  const auto file = kelvado::fuzz::write_only_file(kelvado::kSettingsStoreName, data, size);

  // Any text is taken as it stands, the empty one too (the tray then labels in English).
  const auto folder = kelvado::DataFolder::open(data_dir());
  FUZZ_CHECK(folder.has_value());
  const std::string language = kelvado::read_tray_language(folder->get());

  json held;
  {
    auto app = start();
    auto settings = kelvado::read_settings(app);
    FUZZ_CHECK(settings.has_value());  // a regular file always opens, set aside when it is no store
    // The tray reads the file itself; it and the store agree on which files are broken.
    FUZZ_CHECK(settings->language == language);
    auto store = app->store_open(kelvado::kSettingsStoreName);
    FUZZ_CHECK(store.has_value());
    FUZZ_CHECK((*store)->save().has_value());
    held = json::parse(std::ifstream(file), nullptr, false);
    FUZZ_CHECK(held.is_object());
    if (held.contains("language") && held["language"].is_string()) FUZZ_CHECK(held["language"] == language);
    app->shutdown();
  }
  auto app = start();
  auto again = kelvado::read_settings(app);
  FUZZ_CHECK(again.has_value());
  const json reread = json::parse(std::ifstream(file), nullptr, false);
  FUZZ_CHECK(reread == held);
  app->shutdown();
  FUZZ_CHECK(kelvado::fuzz::files_are_private());
  return 0;
}
