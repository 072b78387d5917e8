// settings.json as the program meets it at start: the store opens it (or sets it aside), the
// settings are read from it key by key, the tray reads its language straight from the file, and
// what the store holds survives a save and a new start unchanged.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/settings_commands.h"
#include "config/app_context.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "shell/app.h"
#include "shell/headless/headless_shell.h"
#include "tray/tray.h"

using nlohmann::json;

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {
      "\"notion_api_token\":", "\"language\":", "\"de\"", "\"start_tracking_shortcut\":", "\"key\":",
      "\"modifiers\":", "\"popup_x\":", "\"stop_on_lock\":", "null", "true", "[]", "{}", "\xef\xbb\xbf",
      "\"\\ud800\"", "1e400"};
  return words;
}

namespace {

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvado-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(data_dir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

std::shared_ptr<kelvado::Shell> shell() {
  static const auto made = std::make_shared<kelvado::HeadlessShell>(kelvado::build_app_context(nullptr));
  return made;
}

// One start of the program on this folder: its own application, so the store is read anew.
kelvado::AppHandle start() {
  kelvado::AppOptions options;
  options.data_dir = data_dir();
  options.worker_threads = 2;
  return kelvado::App::create(shell(), options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) std::filesystem::remove_all(entry.path());
  const auto file = data_dir() / "settings.json";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const std::string language = kelvado::read_tray_language(data_dir());
  FUZZ_CHECK(!language.empty());

  json held;
  {
    auto app = start();
    auto settings = kelvado::read_settings(app);
    FUZZ_CHECK(settings.has_value());  // a regular file always opens, set aside when it is no store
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
  return 0;
}
