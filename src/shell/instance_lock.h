// Which program owns a data folder: the one that holds the advisory lock (flock) on the folder
// itself. The kernel lets the lock go when the holder's process ends, however it ends (a crash
// or kill -9 too), so no program that has gone can keep the next one from starting; and as no
// file carries it, no clean-up that removes files from the folder can take it away.
#pragma once

#include <expected>
#include <optional>

#include "shell/data_folder.h"

namespace kelvado {

class InstanceLock {
 public:
  // Takes the lock of `folder` without waiting: the lock; none when another holder has it (in
  // this process or another); why the folder cannot be locked or written otherwise (a
  // read-only folder: NotWritable). The lock is taken on a descriptor of the folder of its own,
  // closed on exec, so no program started from this one inherits it. Reads and changes no file.
  static std::expected<std::optional<InstanceLock>, FolderRefusal> take(const DataFolder& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Lets the lock go (closes the descriptor).
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvado
