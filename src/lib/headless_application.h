// The whole program started on the headless platform layer, the way `run` starts it on the
// desktop: for tests and benchmarks. It gets a temporary data folder and a loopback Notion
// address, and runs its event loop on a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/run.h"
#include "shell/command_result.h"
#include "shell/headless/headless_shell.h"

namespace kelvado {

struct HeadlessApplicationOptions {
  // Where the Notion service sends its requests: a fake server on 127.0.0.1. Nothing listens
  // on the default.
  std::string notion_base_url = "http://127.0.0.1:9/v1";
  std::size_t worker_threads = 4;
  // Called with the new shell before the setup hook runs: failure switches, monitors, trays.
  std::function<void(HeadlessShell&)> prepare_shell;
  // Fills the context in place of the built-in configuration (for a context without a window).
  std::function<AppContext(const AssetTable*)> build_context = &build_app_context;
  // The data folder to use (kept afterwards) in place of a fresh one: for a program started on
  // the folder of another one.
  std::optional<std::filesystem::path> data_dir;
};

class HeadlessApplication {
 public:
  // Makes the temporary data folder; nothing runs yet.
  explicit HeadlessApplication(HeadlessApplicationOptions options = {});
  // Ends the application with status 0 when it still runs; removes the data folder.
  ~HeadlessApplication();
  HeadlessApplication(const HeadlessApplication&) = delete;
  HeadlessApplication& operator=(const HeadlessApplication&) = delete;

  // Writes "settings.json" into the data folder; call before `start`.
  void write_settings_file(const nlohmann::json& contents) const;

  // Starts the application as `run` would and waits until the setup hook has run. False when
  // start-up ended the application instead; `exit_status` then tells its status.
  bool start();

  // Set once start-up has made them (the shell also after a failed setup hook; neither when
  // another program held the data folder).
  const AppHandle& app() const;
  const std::shared_ptr<HeadlessShell>& shell() const { return shell_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path settings_file() const { return data_dir_ / "settings.json"; }

  // Invokes `command` as a page of `window_label` would, through the shell, and waits for the
  // reply (an error "no reply" after `timeout`).
  CommandResult invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       const std::string& window_label = "popup");

  // The exit status once the application has ended within `timeout` (at once after a failed start).
  std::optional<int> exit_status(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

 private:
  HeadlessApplicationOptions options_;
  std::filesystem::path root_;      // the temporary folder, removed at the end
  std::filesystem::path data_dir_;  // <root>/com.ostrel.kelvado
  std::shared_ptr<HeadlessShell> shell_;
  std::unique_ptr<RunningApplication> running_;
  std::optional<int> failed_status_;
};

}  // namespace kelvado
