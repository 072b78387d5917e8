// How a second start of the program reaches the one that runs on the same data folder: a unix
// socket in that folder (mode 0600) on which the running program answers only processes of its
// own user, checked by the kernel's peer credentials on both ends.
//
// Protocol: the caller sends the line "show-popup"; the program shows its popup and answers
// "shown", or answers "ending" when it is on its way out and shows nothing; then it closes the
// connection.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace kelvado {

class InstanceSocket {
 public:
  // The socket's name inside the data folder.
  static constexpr std::string_view kFileName = "kelvado.socket";

  // Makes the socket of `data_dir` and listens on it: callers connect from now on, and wait
  // until `serve` answers them. A socket that an earlier program left is replaced; anything else
  // at the path is an error. Call only while holding the folder's InstanceLock.
  static Result<std::unique_ptr<InstanceSocket>> listen(const std::filesystem::path& data_dir);

  // From now on, answers each "show-popup" of a process of this user: runs `show_popup` (on
  // `executor`, which it may block while it waits for the main thread), then answers that the
  // popup was shown, or that the program is ending when `show_popup` gave false. Other users'
  // connections are closed unanswered. Serving ends when `executor`'s context shuts down. Call
  // once.
  void serve(asio::any_io_executor executor, std::function<bool()> show_popup);

  // Removes the socket file, so that no later caller finds it; closes the socket unless serving
  // took it.
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

 private:
  InstanceSocket(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::filesystem::path path_;
  int fd_;  // listening; -1 once serving owns it
};

// What the running program answered.
enum class RunningProgramAnswer {
  Shown,   // it showed its popup
  Ending,  // it is ending, and showed nothing
};

// Asks the program listening in `data_dir` to show its popup, and waits for its answer until
// `timeout` has passed: the answer, or the reason there is none (no socket, nobody listening,
// another user's socket, no answer in time). A socket not yet made is looked for again for a
// moment, as its program may just be making it. Changes no file.
Result<RunningProgramAnswer> ask_running_program_to_show_popup(const std::filesystem::path& data_dir,
                                                               std::chrono::milliseconds timeout);

}  // namespace kelvado
