// The program's way from `main` to a running application: the context built on a start-up
// thread, the shell, the application with its dispatcher, the setup hook and the event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "config/app_context.h"
#include "shell/app_handle.h"
#include "shell/assets/asset_table.h"
#include "shell/data_folder.h"
#include "shell/shell.h"

namespace kelvado {

// The exit status of every fatal start-up error.
inline constexpr int kFatalExitStatus = 101;

// What `run_application` is built from. The defaults are the shipped program's; tests give a
// headless shell, a data folder of their own and a loopback Notion address.
struct RunConfig {
  // Creates the platform layer with the windows and the tray icon of the context, all hidden.
  std::function<Result<std::shared_ptr<Shell>>(const AppContext&)> make_shell;
  // The data folder; none: the user's own (default_data_dir of the application identifier).
  std::optional<std::filesystem::path> data_dir;
  std::string notion_base_url = "https://api.notion.com/v1";
  // The pages' asset table; an empty function, or one giving null, serves no pages (tests).
  std::function<const AssetTable*()> assets = [] { return &embedded_asset_table(); };
  // Fills the context on the start-up thread: the built-in configuration.
  std::function<AppContext(const AssetTable*)> build_context = &build_app_context;
  // The task runtime's worker threads; none: Runtime::default_thread_count().
  std::optional<std::size_t> worker_threads;
  // Tells the user, where a desktop user sees it, that the data folder cannot be used and what to
  // do; `language` is the settings' "language" where they could be read ("en" otherwise). Called
  // on run_application's thread after the line on standard error, before the start ends; none:
  // standard error only.
  std::function<void(const FolderRefusal& refusal, const std::string& language)> show_folder_refusal;
  // Called on run_application's thread once the setup hook has succeeded, before the loop runs.
  std::function<void(const AppHandle&)> on_started;
};

// Builds and runs the application until it is asked to exit; returns the exit status. First
// raises the soft descriptor limit to the hard one. Every fatal start-up error (a data folder
// that is not the user's own, the data folder's lock, the start-up thread, the context, the
// shell, the setup hook) writes one line on standard error and returns kFatalExitStatus; the
// data folder's and its lock's also go to show_folder_refusal. When another program runs on the data folder, has it show its popup
// instead and returns 0, or kAlreadyRunningExitStatus when it cannot be reached
// (SingleInstance::claim). Call on the main thread.
int run_application(const RunConfig& config);

// The shipped program: run_application with the desktop shell, then the process ends with its
// status. Defined beside `main` (src/main.cpp), which wires the desktop shell in; `main` calls it.
[[noreturn]] void run();

// An application started by `run_application` on a thread of its own, for tests and tools that
// drive it from outside (with a shell whose loop needs no particular thread, the headless one).
class RunningApplication {
 public:
  // Starts the application and waits until the setup hook has run. When start-up ends the
  // application instead, gives the status that run_application returned.
  static std::expected<std::unique_ptr<RunningApplication>, int> start(RunConfig config);
  // Asks the application to end with status 0 when it still runs, and waits for the end.
  ~RunningApplication();

  const AppHandle& app() const { return app_; }
  // Waits for the application's end; the status that run_application returned.
  int wait();
  // The status once the application has ended within `timeout`; none otherwise.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Asks the application to end with `status` and waits for the end; run_application's status.
  int stop(int status = 0);

 private:
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    AppHandle started;
    std::optional<int> ended;
  };
  RunningApplication(std::shared_ptr<Progress> progress, std::thread thread);

  std::shared_ptr<Progress> progress_;
  std::thread thread_;
  AppHandle app_;
};

}  // namespace kelvado
