// A disk for tests, put between the program and one data folder while it lives (DiskCalls): it
// can be full (writes fail with ENOSPC), its syncs can fail (EIO), and it keeps, beside the real
// files, what a power cut would leave of the folder: each file's text as it was last synced,
// under the names the folder had when it was last synced. Whatever was not synced is lost, as
// the least a disk promises.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/disk_calls.h"

namespace kelvado::testing {

// A folder's files by name, with their texts.
using FolderImage = std::map<std::string, std::string>;

class TestDisk : public DiskCalls {
 public:
  // Stands in for the disk of `folder` (which exists) until destroyed; what the folder holds now
  // counts as synced.
  explicit TestDisk(std::filesystem::path folder);
  ~TestDisk() override;
  TestDisk(const TestDisk&) = delete;
  TestDisk& operator=(const TestDisk&) = delete;

  // While set, every write fails with ENOSPC, as on a full disk.
  void set_full(bool full) { full_ = full; }
  // While set, every sync fails with EIO.
  void set_syncs_failing(bool failing) { syncs_failing_ = failing; }
  // The writes and syncs refused so far.
  std::uint64_t refusals() const { return refusals_; }

  // What the folder would hold after a power cut now.
  FolderImage after_power_cut() const;
  // Called (under the disk's lock, from the syncing thread) with the image after each sync that
  // changed it: every moment at which a cut leaves something new.
  void on_lasting_change(std::function<void(const FolderImage&)> seen);
  // Whether the folder at `path` was synced while the disk stood in.
  bool folder_synced(const std::filesystem::path& path) const;

  ssize_t write(int fd, const void* data, std::size_t size) override;
  int sync(int fd, bool data_only) override;

 private:
  void take_folder_listing();  // caller holds mutex_

  const std::filesystem::path folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::atomic<bool> full_{false};
  std::atomic<bool> syncs_failing_{false};
  std::atomic<std::uint64_t> refusals_{0};
  mutable std::mutex mutex_;
  std::map<ino_t, std::string> synced_text_;         // each file's text at its last sync
  std::map<std::string, ino_t> lasting_names_;       // the folder's names at its last sync
  FolderImage lasting_;                              // what a cut leaves: names and texts
  std::set<std::pair<dev_t, ino_t>> synced_folders_;
  std::function<void(const FolderImage&)> seen_;
};

// The clock runs that a start on `image` finds in its table, by title: whether each has its end.
std::map<std::string, bool> runs_found_on(const FolderImage& image);

// Makes `folder` (0700) and writes `image` into it (each file 0600): the folder as a start after
// the cut finds it.
void lay_out(const FolderImage& image, const std::filesystem::path& folder);

}  // namespace kelvado::testing
