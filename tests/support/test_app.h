// A whole application on the headless platform layer for tests: a temporary data folder, the
// headless shell with the built-in windows and tray icon, the dispatcher installed, and a helper
// that invokes a command and waits for its reply.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "notion/http_client.h"
#include "shell/app.h"
#include "shell/command_result.h"
#include "shell/headless/headless_shell.h"

namespace kelvado::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TestAppOptions {
  std::string notion_base_url = "http://127.0.0.1:9/v1";  // nothing listens there
  bool register_state = true;   // create and register AppState as the setup hook would
  bool with_context = true;     // the built-in windows and tray icon
  HttpClientOptions http{};     // the Notion client's time-outs and limits
  // The data folder to use (kept afterwards), in place of a fresh temporary one: for a program
  // started again on the files of an earlier one.
  std::optional<std::filesystem::path> data_dir{};
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  // Invokes `command` as a page of `window_label` would and waits for the reply.
  CommandResult invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       const std::string& window_label = "popup");
  // As invoke, with the reply's JSON parsed (the test fails on an error reply).
  nlohmann::json invoke_ok(const std::string& command, nlohmann::json args = nlohmann::json::object());

  const std::filesystem::path& data_dir() const { return data_dir_path_; }
  std::filesystem::path settings_file() const { return data_dir_path_ / "settings.json"; }
  // Writes "settings.json" before anything opened the store.
  void write_settings_file(const nlohmann::json& contents) const;

  AppHandle app;
  std::shared_ptr<HeadlessShell> shell;

 private:
  TempDir data_dir_;
  std::filesystem::path data_dir_path_;
};

}  // namespace kelvado::testing
