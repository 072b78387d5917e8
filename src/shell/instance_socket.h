// How a second start of the program reaches the one that runs on the same data folder: a unix
// socket in that folder (mode 0600) on which the running program answers only processes of its
// own user, checked by the kernel's peer credentials on both ends.
//
// Protocol: the caller sends the line "show-popup"; the program shows its popup and answers
// "shown", or answers "ending" when it is on its way out and shows nothing; then it closes the
// connection.
//
// The socket is reached by any process of the user, stray ones too: it serves a few connections
// at once (a later one is closed at once), and one that has not sent its line soon after it was
// accepted is closed, so that no flood of connections takes the descriptors that the program's
// own files, its pages and its writes need.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "shell/data_folder.h"
#include "shell/task.h"

namespace kelvado {

class InstanceSocket {
 public:
  // The socket's name inside the data folder.
  static constexpr std::string_view kFileName = "kelvado.socket";

  // The most connections served at once.
  static constexpr int kConnectionsAtOnce = 4;

  // Makes the socket in `folder` and listens on it: callers connect from now on, and wait until
  // `serve` answers them. A socket that an earlier program left is replaced, unless a program
  // still answers on it; anything else at the path is an error. The socket is made through the open folder (its /proc/self/fd
  // address), so it lands in that folder whatever became of the folder's path. Call only while
  // holding the folder's InstanceLock.
  static Result<std::unique_ptr<InstanceSocket>> listen(std::shared_ptr<const DataFolder> folder);

  // From now on, answers each "show-popup" of a process of this user: runs `show_popup` (on
  // `executor`, which it may block while it waits for the main thread), then answers that the
  // popup was shown, or that the program is ending when `show_popup` gave false. Other users'
  // connections, connections beyond kConnectionsAtOnce and callers that send no line within
  // timings::kInstanceRequestTimeout are closed unanswered. Serving ends when `executor`'s
  // context shuts down. Call once.
  void serve(asio::any_io_executor executor, std::function<bool()> show_popup);

  // Removes the socket file, so that no later caller finds it; closes the socket unless serving
  // took it.
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

 private:
  InstanceSocket(std::shared_ptr<const DataFolder> folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  const std::shared_ptr<const DataFolder> folder_;
  int fd_;  // listening; -1 once serving owns it
};

// What the running program answered.
enum class RunningProgramAnswer {
  Shown,   // it showed its popup
  Ending,  // it is ending, and showed nothing
};

// Why the socket in `folder` may not be used, with the folder's message: it belongs to another
// user, or others may change it; none when it is the user's own, or there is none.
std::optional<FolderRefusal> socket_refusal(const DataFolder& folder);

// Whether a program answers on the socket in `folder`: true when it takes a connection (or
// keeps one waiting in its queue), false when there is no socket or nobody listens on it.
// Connects only to a socket that socket_refusal takes. Changes no file.
bool program_answers_in(const DataFolder& folder);

// Asks the program listening in `folder` to show its popup, and waits for its answer until
// `timeout` has passed: the answer, or the reason there is none (no socket, nobody listening,
// another user's socket, no answer in time). A socket not yet made is looked for again for a
// moment, as its program may just be making it. Changes no file.
Result<RunningProgramAnswer> ask_running_program_to_show_popup(const DataFolder& folder,
                                                               std::chrono::milliseconds timeout);

}  // namespace kelvado
