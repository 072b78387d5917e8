#include "lib/exit_signals.h"

#include <asio/signal_set.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>

#include "common/timings.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "tray/tray.h"

namespace kelvado {

struct ExitSignalWatch::Watch {
  explicit Watch(const AppHandle& app) : app(app), signals(app->runtime().executor(), SIGTERM, SIGINT, SIGHUP) {}

  // With `mutex` held: the signal set is not safe for calls from two threads at once.
  void wait() {
    waiting = true;
    signals.async_wait([this](const std::error_code& error, int) { on_signal(error); });
  }

  void on_signal(const std::error_code& error) {
    if (!error) {
      // A desktop that ends its session waits for no answer: the program goes, and says on
      // standard error what it could not keep.
      if (auto running = app.lock()) request_quit(running, QuitAsk::Never);
    }
    std::lock_guard lock(mutex);
    if (error || stopping) {
      waiting = false;
      ended.notify_all();
      return;
    }
    wait();
  }

  std::weak_ptr<App> app;
  asio::signal_set signals;
  std::mutex mutex;
  std::condition_variable ended;
  bool waiting = false;   // a handler is pending and refers to this watch
  bool stopping = false;
};

ExitSignalWatch::ExitSignalWatch(const AppHandle& app) : watch_(std::make_unique<Watch>(app)) {
  std::lock_guard lock(watch_->mutex);
  watch_->wait();
}

ExitSignalWatch::~ExitSignalWatch() {
  std::unique_lock lock(watch_->mutex);
  watch_->stopping = true;
  std::error_code ignored;
  watch_->signals.clear(ignored);  // the default actions are back from here on
  watch_->signals.cancel(ignored);
  // The cancelled handler still runs on the runtime and must find the watch alive. A runtime
  // that no longer runs handlers drops it without calling it.
  watch_->ended.wait_for(lock, timings::kSignalWatchEnd, [&] { return !watch_->waiting; });
}

}  // namespace kelvado
