// The calls by which the program's files reach the disk: the writes of the data files and the
// syncs that make them last. They go through this one place so that a test can stand in for the
// disk: one that is full, one whose syncs fail, or one that loses whatever was not synced when
// the power goes.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelvado {

// What stands between the program and the disk for the calls below.
class DiskCalls {
 public:
  virtual ~DiskCalls() = default;
  // As write(2).
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  // As fsync(2) of a file or a folder, or fdatasync(2) when `data_only`.
  virtual int sync(int fd, bool data_only) = 0;
};

// write(2) of `size` bytes at `data` to `fd`; -1 with errno on failure. Thread-safe.
ssize_t disk_write(int fd, const void* data, std::size_t size);
// fsync(2) of the file or folder `fd`; -1 with errno on failure. Thread-safe.
int disk_sync(int fd);
// fdatasync(2) of the file `fd`; -1 with errno on failure. Thread-safe.
int disk_data_sync(int fd);

// For tests: routes the calls above through `calls` (not owned) until set back to null. Set it
// while no call is under way; the calls may come from any thread.
void set_disk_calls_for_testing(DiskCalls* calls);

}  // namespace kelvado
