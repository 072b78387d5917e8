#include "lib/single_instance.h"

#include <thread>

#include "common/output.h"
#include "common/timings.h"
#include "lib/run.h"
#include "shell/app.h"
#include "commands/popup_toggle.h"
#include "shell/runtime.h"
#include "tray/tray.h"

namespace kelvado {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<ClaimEnd> fatal(FolderRefusal refusal) {
  print_error_line("error while running kelvado: " + refusal.text);
  return std::unexpected(ClaimEnd{kFatalExitStatus, std::move(refusal)});
}

std::unexpected<ClaimEnd> unreachable(const std::filesystem::path& data_dir, const std::string& reason) {
  print_error_line("kelvado is already running with the data folder " + data_dir.string() +
                   ", but it could not be asked to show its popup: " + reason);
  return std::unexpected(ClaimEnd{kAlreadyRunningExitStatus, std::nullopt});
}

}  // namespace

std::expected<SingleInstance, ClaimEnd> SingleInstance::claim(std::shared_ptr<const DataFolder> folder) {
  const auto& data_dir = folder->path();
  const auto deadline = Clock::now() + timings::kRunningProgramAnswerTimeout;
  // The lock when this start may run: taken, and no program answers on the folder's socket (one
  // that holds no lock of the folder's, as an older version held a file's, still owns it).
  auto take = [&]() -> std::expected<std::optional<InstanceLock>, FolderRefusal> {
    if (auto refused = socket_refusal(*folder)) return std::unexpected(*refused);
    auto lock = InstanceLock::take(*folder);
    if (lock && lock->has_value() && program_answers_in(*folder)) return std::optional<InstanceLock>();
    return lock;
  };
  // Set once the holder said it is ending (a Quit giving its writes their last seconds): the
  // folder is then waited for, as the user who starts the program now wants it running.
  bool holder_ending = false;
  for (;;) {
    auto lock = take();
    if (!lock) return fatal(lock.error());
    if (lock->has_value()) return open(folder, std::move(**lock));
    if (!holder_ending) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      auto answer = ask_running_program_to_show_popup(*folder, left);
      if (answer && *answer == RunningProgramAnswer::Shown) return std::unexpected(ClaimEnd{0, std::nullopt});
      if (!answer) {
        // The holder may have ended while it was asked.
        auto again = take();
        if (again && again->has_value()) return open(folder, std::move(**again));
        return unreachable(data_dir, answer.error());
      }
      holder_ending = true;
    }
    if (Clock::now() >= deadline) return unreachable(data_dir, "it is ending, but has not ended in time");
    std::this_thread::sleep_for(timings::kEndingProgramPoll);
  }
}

SingleInstance SingleInstance::open(std::shared_ptr<const DataFolder> folder, InstanceLock lock) {
  auto socket = InstanceSocket::listen(std::move(folder));
  if (!socket) {
    // The lock alone keeps a second program off the files; it only cannot hand over to this one.
    print_error_line("kelvado: a later start will not reach this program: " + socket.error());
    return SingleInstance(std::move(lock), nullptr);
  }
  return SingleInstance(std::move(lock), std::move(*socket));
}

void SingleInstance::answer_later_starts(const AppHandle& app) {
  if (!socket_) return;
  std::weak_ptr<App> weak = app;
  socket_->serve(app->runtime().executor(), [weak] {
    auto running = weak.lock();
    // A popup shown now would go with the program in a moment, and the later start would have
    // ended for nothing: it waits for the folder instead.
    if (!running || quit_requested(running)) return false;
    set_popup_window_shown(running, true);
    return true;
  });
}

}  // namespace kelvado
