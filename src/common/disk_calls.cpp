/*
 * Sends writes and syncs to the system calls, or to a substitute while one is installed; each call
 * loads the shared pointer afresh.
 */
#include "common/disk_calls.h"

#include <unistd.h>

#include <atomic>

namespace kelvado {
namespace {

std::atomic<DiskCalls*> testing_calls{nullptr};

}  // namespace

ssize_t disk_write(int fd, const void* data, std::size_t size) {
  if (DiskCalls* calls = testing_calls.load(std::memory_order_acquire)) return calls->write(fd, data, size);
  return ::write(fd, data, size);
}

int disk_sync(int fd) {
  if (DiskCalls* calls = testing_calls.load(std::memory_order_acquire)) return calls->sync(fd, false);
  return ::fsync(fd);
}

int disk_data_sync(int fd) {
  if (DiskCalls* calls = testing_calls.load(std::memory_order_acquire)) return calls->sync(fd, true);
  return ::fdatasync(fd);
}

// The release store pairs with the acquire loads above, so a thread that sees the pointer also
// sees the finished object.
void set_disk_calls_for_testing(DiskCalls* calls) { testing_calls.store(calls, std::memory_order_release); }

}  // namespace kelvado
