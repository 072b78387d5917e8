#include "lib/single_instance.h"

#include "common/output.h"
#include "lib/run.h"
#include "tray/popup_toggle.h"

namespace kelvado {

std::expected<SingleInstance, int> SingleInstance::claim(const std::filesystem::path& data_dir) {
  auto lock = InstanceLock::take(data_dir);
  if (!lock) {
    print_error_line("error while running kelvado: " + lock.error());
    return std::unexpected(kFatalExitStatus);
  }
  if (!lock->has_value()) {
    auto shown = ask_running_program_to_show_popup(data_dir, kRunningProgramAnswerTimeout);
    if (shown) return std::unexpected(0);
    print_error_line("kelvado is already running with the data folder " + data_dir.string() +
                     ", but it could not be asked to show its popup: " + shown.error());
    return std::unexpected(kAlreadyRunningExitStatus);
  }
  auto socket = InstanceSocket::listen(data_dir);
  if (!socket) {
    // The lock alone keeps a second program off the files; it only cannot hand over to this one.
    print_error_line("kelvado: a later start will not reach this program: " + socket.error());
    return SingleInstance(std::move(**lock), nullptr);
  }
  return SingleInstance(std::move(**lock), std::move(*socket));
}

void SingleInstance::answer_later_starts(const AppHandle& app) {
  if (!socket_) return;
  std::weak_ptr<App> weak = app;
  socket_->serve(app->runtime().executor(), [weak] {
    if (auto running = weak.lock()) set_popup_window_shown(running, true);
  });
}

}  // namespace kelvado
