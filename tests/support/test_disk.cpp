#include "support/test_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "shell/runtime.h"
#include "support/tracker_fixture.h"

namespace kelvado::testing {
namespace {

// The whole text of the open file `fd`, read through a descriptor of its own (the program's may
// be open for writing only).
std::string text_of(int fd) {
  std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text_at(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TestDisk::TestDisk(std::filesystem::path folder) : folder_(std::move(folder)) {
  struct stat info {};
  if (::stat(folder_.c_str(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  std::lock_guard lock(mutex_);
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    struct stat file {};
    if (::lstat(entry.path().c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
      synced_text_[file.st_ino] = text_at(entry.path());
    }
  }
  take_folder_listing();
  set_disk_calls_for_testing(this);
}

TestDisk::~TestDisk() { set_disk_calls_for_testing(nullptr); }

FolderImage TestDisk::after_power_cut() const {
  std::lock_guard lock(mutex_);
  return lasting_;
}

void TestDisk::on_lasting_change(std::function<void(const FolderImage&)> seen) {
  std::lock_guard lock(mutex_);
  seen_ = std::move(seen);
}

bool TestDisk::folder_synced(const std::filesystem::path& path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  std::lock_guard lock(mutex_);
  return synced_folders_.contains({info.st_dev, info.st_ino});
}

ssize_t TestDisk::write(int fd, const void* data, std::size_t size) {
  if (full_) {
    ++refusals_;
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, size);
}

int TestDisk::sync(int fd, bool) {
  if (syncs_failing_) {
    ++refusals_;
    errno = EIO;
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -1;
  std::lock_guard lock(mutex_);
  const FolderImage before = lasting_;
  if (S_ISDIR(info.st_mode)) {
    synced_folders_.insert({info.st_dev, info.st_ino});
    if (info.st_dev == device_ && info.st_ino == inode_) take_folder_listing();
  } else if (S_ISREG(info.st_mode) && info.st_dev == device_) {
    const std::string text = text_of(fd);
    synced_text_[info.st_ino] = text;
    // The lasting names of this file get its text; a name that now stands for another file
    // (its own was removed or replaced since the folder's last sync) keeps what it had.
    for (const auto& [name, inode] : lasting_names_) {
      struct stat now {};
      if (inode == info.st_ino && ::lstat((folder_ / name).c_str(), &now) == 0 && now.st_ino == info.st_ino) {
        lasting_[name] = text;
      }
    }
  }
  if (seen_ && lasting_ != before) seen_(lasting_);
  return 0;
}

void TestDisk::take_folder_listing() {
  FolderImage image;
  std::map<std::string, ino_t> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    struct stat file {};
    if (::lstat(entry.path().c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
    const std::string name = entry.path().filename().string();
    names[name] = file.st_ino;
    // A file never synced lasts empty. A text synced under an inode that a removed file had is
    // that file's, not this one's: a file's synced text is a start of what it holds now.
    std::string text;
    if (auto synced = synced_text_.find(file.st_ino); synced != synced_text_.end()) {
      if (text_at(entry.path()).starts_with(synced->second)) text = synced->second;
    }
    image[name] = std::move(text);
  }
  lasting_names_ = std::move(names);
  lasting_ = std::move(image);
}

std::map<std::string, bool> runs_found_on(const FolderImage& image) {
  TempDir folder;
  lay_out(image, folder.path());
  TestApp program{{.data_dir = folder.path()}};
  keep_queues(program);
  std::map<std::string, bool> runs;
  for (const WriteRow& row : write_rows(program, WriteKind::Creation)) runs[row.entry.title] = row.end.has_value();
  return runs;
}

void lay_out(const FolderImage& image, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  for (const auto& [name, text] : image) {
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

}  // namespace kelvado::testing
