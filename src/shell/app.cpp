/*
 * Ties the application's parts to one lifetime: the runtime is built first and lends the stores
 * its executor, and shutdown ends the tasks before the stores are flushed. One mutex guards the
 * state, the command handler and the shutdown hooks; callbacks are taken out under it and called
 * once it is released.
 */
#include "shell/app.h"

#include "shell/invocation.h"
#include "shell/runtime.h"

namespace kelvado {

std::shared_ptr<App> App::create(std::shared_ptr<Shell> shell, AppOptions options) {
  return std::shared_ptr<App>(new App(std::move(shell), std::move(options)));
}

// Members initialize in declaration order, so `runtime_` must read `options_`: the parameter is
// already moved from.
App::App(std::shared_ptr<Shell> shell, AppOptions options)
    : shell_(std::move(shell)),
      options_(std::move(options)),
      runtime_(std::make_unique<Runtime>(options_.worker_threads != 0 ? options_.worker_threads
                                                                      : Runtime::default_thread_count())),
      stores_(options_.data_folder, options_.data_dir, runtime_->executor()) {}

void App::spawn(Task<void> task) { runtime_->spawn(std::move(task)); }

void App::spawn_on_clock(Task<void> task) { runtime_->spawn_on_clock(std::move(task)); }

App::~App() { shutdown(); }

void App::shutdown() {
  // The tasks end first, so no change arrives after the flush.
  runtime_->shutdown();
  std::vector<std::function<void()>> hooks;
  {
    // Swapping empties the list, so a second shutdown repeats no hook, and a hook may call back
    // into the application without deadlock.
    std::lock_guard lock(mutex_);
    hooks.swap(shutdown_hooks_);
  }
  for (auto& hook : hooks) hook();
  // A task that never finished (a transfer still hanging) holds the application: it goes now,
  // not with the runtime, which it would keep from ever being destroyed.
  runtime_->discard_unfinished_tasks();
  stores_.flush_all();
}

void App::on_shutdown(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  shutdown_hooks_.push_back(std::move(hook));
}

bool App::manage_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void App::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void App::invoke(Invocation invocation) {
  invocation.sequence = next_sequence_.fetch_add(1);
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  // Copied first: the handler gets a mutable invocation and may move the command out before
  // refusing it.
  const std::string name = invocation.command;
  if (handler && handler(shared_from_this(), invocation)) return;
  send_command_reply(invocation, Error("Command " + name + " not found"));
}

}  // namespace kelvado
