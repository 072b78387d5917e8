// The application handle: what the shell hands to commands, handlers and tasks. It ties the
// platform layer (Shell), the task runtime, the key-value stores and the state registry together.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/shell.h"
#include "shell/store_registry.h"
#include "shell/task.h"

namespace kelvado {

class AppState;
class Runtime;
struct Invocation;

// Built-in unless a test gives another: the data folder and the Notion API's address.
struct AppOptions {
  std::filesystem::path data_dir;       // folder of "settings.json"
  // The data folder, open and checked (DataFolder::open); null: opened from `data_dir` when the
  // first file in it is needed.
  std::shared_ptr<const DataFolder> data_folder;
  std::string notion_base_url = "https://api.notion.com/v1";
  std::size_t worker_threads = 0;  // 0: Runtime::default_thread_count()
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Handles the invocations the dispatcher does not know; set by whoever runs the app.
  using CommandHandler = std::function<bool(const std::shared_ptr<App>&, Invocation&)>;

  static std::shared_ptr<App> create(std::shared_ptr<Shell> shell, AppOptions options);
  ~App();

  Shell& shell() { return *shell_; }
  Runtime& runtime() { return *runtime_; }
  const AppOptions& options() const { return options_; }

  // The data folder, through which every file in it is reached; null when it could not be
  // opened (the error is then the stores'). Thread-safe.
  std::shared_ptr<const DataFolder> data_folder() { return stores_.folder(); }
  // Opens or reuses a store in the data folder (store_open). Thread-safe.
  Result<std::shared_ptr<Store>> store_open(std::string_view file_name) { return stores_.open(file_name); }
  // The data files found unreadable and set aside as their stores were opened, oldest first.
  // Thread-safe.
  std::vector<SetAsideFile> set_aside_files() { return stores_.set_aside_files(); }
  void add_set_aside_file(SetAsideFile file) { stores_.add_set_aside_file(std::move(file)); }

  // Registers the application state; false (and nothing changes) when one is registered.
  bool manage_state(std::shared_ptr<AppState> state);
  // The registered state, or null before the setup hook registered it. Thread-safe.
  std::shared_ptr<AppState> state() const;

  // Sends an event to every page (emit_event).
  Status emit_event(std::string_view event, std::string payload_json) {
    return shell_->emit_event(event, std::move(payload_json));
  }
  Status emit_event(std::string_view event, WrittenJson payload) { return shell_->emit_event(event, std::move(payload)); }

  // Starts a detached task on the runtime (spawn_task).
  void spawn(Task<void> task);
  // Starts a detached task on the runtime's clock thread (Runtime::spawn_on_clock).
  void spawn_on_clock(Task<void> task);

  // Installs the command handler (the dispatcher).
  void set_command_handler(CommandHandler handler);
  // Hands an invocation to the command handler; answers "Command <name> not found" when the
  // handler does not take it. Thread-safe; never waits for the command.
  void invoke(Invocation invocation);

  // Stops the worker threads, runs the shutdown hooks, destroys the tasks that never finished,
  // then writes every store change that has not reached its file yet. Called once the event
  // loop has ended; idempotent.
  void shutdown();

  // Runs `hook` once, in shutdown, after the worker threads have stopped: for parts whose work
  // still under way holds the application (a task awaiting a transfer), to let it go. Thread-safe.
  void on_shutdown(std::function<void()> hook);

 private:
  App(std::shared_ptr<Shell> shell, AppOptions options);

  std::shared_ptr<Shell> shell_;
  AppOptions options_;
  std::unique_ptr<Runtime> runtime_;
  StoreRegistry stores_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
  CommandHandler command_handler_;
  std::vector<std::function<void()>> shutdown_hooks_;
  std::atomic<uint64_t> next_sequence_{1};
};

}  // namespace kelvado
