// One running program per data folder: the program that holds the folder's lock is the one that
// runs. A later start on the same folder has the running program show its popup and ends, so
// two programs never read and write the same settings and queue files.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/app_handle.h"
#include "shell/instance_lock.h"
#include "shell/instance_socket.h"

namespace kelvado {

// The status of a start that found its data folder held by a program it cannot reach.
inline constexpr int kAlreadyRunningExitStatus = 1;

// How a start that did not claim its folder ends: its status, and for a lock that could not be
// taken at all, why (for the window that tells the user).
struct ClaimEnd {
  int status;
  std::optional<FolderRefusal> refusal;
};

class SingleInstance {
 public:
  // Claims `folder` for this program: takes the folder's lock and opens the socket on which
  // later starts reach it. A program that answers on the socket counts as the folder's holder
  // whatever became of the lock, and its socket is never removed. When another program holds the folder, asks that program to show its
  // popup and gives the status this start ends with instead: 0 once it did;
  // kAlreadyRunningExitStatus, after one line on standard error naming the folder, when it cannot
  // be reached; kFatalExitStatus, after one line, with the refusal, when the lock cannot be taken
  // at all or the socket is another user's. A holder that answers that it is ending is waited for (up to
  // timings::kRunningProgramAnswerTimeout), and the folder then claimed. Reads and changes no data file.
  // Call before anything reads the folder.
  static std::expected<SingleInstance, ClaimEnd> claim(std::shared_ptr<const DataFolder> folder);

  // From now on a later start shows the popup of `app` as a left click on the tray icon does
  // while the popup is hidden. Call once, when `app` is set up.
  void answer_later_starts(const AppHandle& app);

  // Removes the socket, then lets the lock go: after the application's shutdown, so that no
  // file is written once the next program may hold the folder.
  ~SingleInstance() = default;
  SingleInstance(SingleInstance&&) noexcept = default;
  SingleInstance& operator=(SingleInstance&&) noexcept = default;

 private:
  SingleInstance(InstanceLock lock, std::unique_ptr<InstanceSocket> socket)
      : lock_(std::move(lock)), socket_(std::move(socket)) {}
  // The claim of a start that has taken the lock: with its socket, when one can be made.
  static SingleInstance open(std::shared_ptr<const DataFolder> folder, InstanceLock lock);

  InstanceLock lock_;                       // declared first, so let go last
  std::unique_ptr<InstanceSocket> socket_;  // null when it could not be made
};

}  // namespace kelvado
