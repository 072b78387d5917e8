// Which program owns a data folder: the one that holds the advisory lock (flock) on the lock file
// inside it. The kernel lets the lock go when the holder's process ends, however it ends (a crash
// or kill -9 too), so no program that has gone can keep the next one from starting.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "shell/data_folder.h"

namespace kelvado {

class InstanceLock {
 public:
  // The lock file's name inside the data folder. The file stays when the lock is let go: a
  // program that removed it could take it from under one that is just locking it.
  static constexpr std::string_view kFileName = "kelvado.lock";

  // Takes the lock of `folder` without waiting: the lock; none when another holder has it (in
  // this process or another); why the file cannot be opened or locked otherwise (a read-only
  // folder: NotWritable; a lock file with more than one link, which is then left as it is:
  // LinkedFile). The lock file is opened in the folder without following a symbolic link, made
  // with mode 0600, and closed on exec, so no program started from this one inherits the lock.
  // Reads and changes no other file.
  static std::expected<std::optional<InstanceLock>, FolderRefusal> take(const DataFolder& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Lets the lock go (closes the file).
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvado
