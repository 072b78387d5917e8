#include "shell/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "common/disk_calls.h"

namespace kelvado {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivate = 0700;
constexpr mode_t kPrivateFile = 0600;
// As many links as the kernel follows in one path.
constexpr int kMostLinksFollowed = 40;

// -1: read /proc; 0 or 1: as a test set it.
std::atomic<int> link_protection_for_testing{-1};

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The home folder the password database gives the user; none when it has no entry.
std::optional<std::string> home_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || !is_absolute(found->pw_dir)) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// Whether the kernel keeps a process from following a link that someone else made in a
// world-writable sticky folder: only then is such a folder (/tmp) safe to pass through.
bool link_protection_on() {
  if (const int set = link_protection_for_testing.load(); set >= 0) return set == 1;
  std::ifstream setting("/proc/sys/fs/protected_symlinks");
  int value = 0;
  return static_cast<bool>(setting >> value) && value >= 1;
}

// What makes a folder above the data folder unsafe to rely on; empty when it is safe.
std::string folder_problem(const struct stat& info, uid_t user, FolderProblem* problem) {
  if (info.st_uid != user && info.st_uid != 0) {
    *problem = FolderProblem::NotYours;
    return "belongs to uid " + std::to_string(info.st_uid) + " (neither you nor root)";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  const bool sticky_shared = (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
  if (sticky_shared && link_protection_on()) return {};
  *problem = FolderProblem::OpenToOthers;
  if (sticky_shared) {
    return "can be written by everyone (mode " + mode_text(info.st_mode) +
           ") and the kernel's link protection is off (/proc/sys/fs/protected_symlinks is 0)";
  }
  return "can be written by others (mode " + mode_text(info.st_mode) + ")";
}

// Makes the entries of the folder `fd` (held as a path) lasting: a folder made in it outlives a
// crash, and with it the files that are synced in it later. Nothing to do about a failure: the
// folder is there, and its files are synced as they are written.
void sync_folder_entries(int fd) {
  UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) (void)disk_sync(readable.get());
}

std::string refusal_suffix() { return ": kelvado uses only a folder of your own"; }

// One folder of the walk from "/" to the data folder.
struct Step {
  fs::path path;
  UniqueFd fd;
  struct stat info {};
};

// The walk from "/" to the data folder, one folder at a time, following only trusted links.
class FolderWalk {
 public:
  FolderWalk(fs::path dir, uid_t user) : dir_(std::move(dir)), user_(user) {
    if (auto home = home_folder()) {
      struct stat info {};
      if (::stat(home->c_str(), &info) == 0) home_ = info;
    }
  }

  std::expected<std::shared_ptr<const DataFolder>, FolderRefusal> run(
      const std::function<std::shared_ptr<const DataFolder>(fs::path, UniqueFd)>& make) {
    Step root{"/", UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}};
    if (!root.fd || ::fstat(root.fd.get(), &root.info) != 0) return unreachable("/", errno);
    chain_.push_back(std::move(root));
    std::deque<std::string> rest;
    for (const auto& part : dir_.relative_path()) rest.push_back(part.string());
    int links = 0;
    int made = 0;
    while (!rest.empty()) {
      const std::string name = rest.front();
      rest.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (chain_.size() > 1) chain_.pop_back();
        continue;
      }
      const bool last = rest.empty();
      const Step& at = chain_.back();
      const fs::path path = at.path / name;
      struct stat info {};
      if (::fstatat(at.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || ++made > 64) return unreachable(path, errno);
        // Made only inside a folder that no one else can change, private whatever the umask.
        if (auto refused = first_unsafe_folder()) return std::unexpected(*refused);
        if (::mkdirat(at.fd.get(), name.c_str(), kPrivate) == 0) {
          (void)::fchmodat(at.fd.get(), name.c_str(), kPrivate, 0);
          sync_folder_entries(at.fd.get());
        } else if (errno != EEXIST) {  // another start made it meanwhile: it is checked like any other
          const int cause = errno;
          return std::unexpected(FolderRefusal{cause == EROFS || cause == EACCES ? FolderProblem::NotWritable
                                                                                  : FolderProblem::Unreachable,
                                               dir_,
                                               "failed to create the data folder " + dir_.string() + ": " +
                                                   os_error_text(cause)});
        }
        rest.push_front(name);
        continue;
      }
      if (S_ISLNK(info.st_mode)) {
        if (last) {
          return refuse(FolderProblem::SymbolicLink,
                        "the data folder " + dir_.string() + " is a symbolic link, which is not followed");
        }
        if (auto refused = untrusted_link(path, info)) return std::unexpected(*refused);
        if (++links > kMostLinksFollowed) return unreachable(path, ELOOP);
        auto target = read_link(at.fd.get(), name);
        if (!target) return unreachable(path, errno);
        std::deque<std::string> parts;
        for (const auto& part : fs::path(*target).relative_path()) parts.push_back(part.string());
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (fs::path(*target).is_absolute()) chain_.resize(1);
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        if (last) return refuse(FolderProblem::NotAFolder, "the data folder " + dir_.string() + " is not a folder");
        return refuse(FolderProblem::NotAFolder,
                      "the data folder " + dir_.string() + " cannot be reached: " + path.string() + " is not a folder");
      }
      if (last) return open_data_folder(path, info, make);
      Step next{path, UniqueFd(::openat(at.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
      // ELOOP, ENOTDIR: swapped for something else since it was looked at; the walk ends there.
      if (!next.fd || ::fstat(next.fd.get(), &next.info) != 0) return unreachable(path, errno);
      chain_.push_back(std::move(next));
    }
    return refuse(FolderProblem::NotAFolder, "the data folder " + dir_.string() + " is not a folder");
  }

 private:
  std::expected<std::shared_ptr<const DataFolder>, FolderRefusal> refuse(FolderProblem problem, std::string text) {
    return std::unexpected(FolderRefusal{problem, dir_, std::move(text)});
  }

  std::expected<std::shared_ptr<const DataFolder>, FolderRefusal> unreachable(const fs::path& at, int cause) {
    const FolderProblem problem =
        cause == EROFS || cause == EACCES ? FolderProblem::NotWritable : FolderProblem::Unreachable;
    std::string text = "the data folder " + dir_.string() + " cannot be reached";
    if (at != dir_) text += " at " + at.string();
    return refuse(problem, text + ": " + os_error_text(cause));
  }

  static std::optional<std::string> read_link(int dir_fd, const std::string& name) {
    std::vector<char> target(256);
    for (;;) {
      const ssize_t length = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      if (length < 0) return std::nullopt;
      if (static_cast<std::size_t>(length) < target.size()) return std::string(target.data(), length);
      if (target.size() >= 65536) {
        errno = ENAMETOOLONG;
        return std::nullopt;
      }
      target.resize(target.size() * 2);
    }
  }

  // The folders that must be safe: from the home folder down when the walk passed it, else all.
  std::size_t first_checked() const {
    if (home_) {
      for (std::size_t i = chain_.size(); i-- > 0;) {
        if (chain_[i].info.st_dev == home_->st_dev && chain_[i].info.st_ino == home_->st_ino) return i;
      }
    }
    return 0;
  }

  std::optional<FolderRefusal> first_unsafe_folder() const {
    for (std::size_t i = first_checked(); i < chain_.size(); ++i) {
      FolderProblem problem = FolderProblem::Unreachable;
      const std::string why = folder_problem(chain_[i].info, user_, &problem);
      if (why.empty()) continue;
      return FolderRefusal{problem, dir_,
                           "the data folder " + dir_.string() + " lies in " + chain_[i].path.string() + ", which " +
                               why + refusal_suffix()};
    }
    return std::nullopt;
  }

  // A link is followed only where no one else could have put it: one of the user's or root's,
  // in a folder that no one else can change.
  std::optional<FolderRefusal> untrusted_link(const fs::path& path, const struct stat& link) const {
    FolderProblem problem = FolderProblem::Unreachable;
    const std::string why = folder_problem(chain_.back().info, user_, &problem);
    std::string text;
    if (!why.empty()) {
      text = "the data folder " + dir_.string() + " lies behind the symbolic link " + path.string() + " in " +
             chain_.back().path.string() + ", which " + why;
    } else if (link.st_uid != user_ && link.st_uid != 0) {
      text = "the data folder " + dir_.string() + " lies behind the symbolic link " + path.string() +
             ", which belongs to uid " + std::to_string(link.st_uid) + " (neither you nor root)";
    } else {
      return std::nullopt;
    }
    return FolderRefusal{FolderProblem::SymbolicLink, dir_, text + refusal_suffix()};
  }

  std::expected<std::shared_ptr<const DataFolder>, FolderRefusal> open_data_folder(
      const fs::path& path, const struct stat& seen,
      const std::function<std::shared_ptr<const DataFolder>(fs::path, UniqueFd)>& make) {
    if (auto refused = first_unsafe_folder()) return std::unexpected(*refused);
    const int parent = chain_.back().fd.get();
    const std::string name = path.filename().string();
    UniqueFd folder(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0) return unreachable(path, errno);
    if (info.st_dev != seen.st_dev || info.st_ino != seen.st_ino) return unreachable(path, ESTALE);
    if (info.st_uid != user_) {
      return refuse(FolderProblem::NotYours, "the data folder " + dir_.string() + " belongs to uid " +
                                                 std::to_string(info.st_uid) + ", not to you (uid " +
                                                 std::to_string(user_) + ")" + refusal_suffix());
    }
    // A folder that was not private may hold what others put in it while it was open.
    const bool tightened = (info.st_mode & 07777) != kPrivate;
    std::string chmod_error;
    // Only a folder of the user's own is tightened. Someone else's is left as it is, even where
    // the process could change it (as root). The folder above can be changed by no one else, so
    // the name still means the folder just looked at.
    if ((info.st_mode & 07777) != kPrivate && ::fchmodat(parent, name.c_str(), kPrivate, 0) != 0) {
      chmod_error = " (" + os_error_text(errno) + ")";
    }
    // Opened for reading now: listing and syncing the folder need it, and a folder of mode 0000
    // could not be opened so before the chmod.
    UniqueFd readable(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!readable || ::fstat(readable.get(), &info) != 0) return unreachable(path, errno);
    if (info.st_dev != seen.st_dev || info.st_ino != seen.st_ino) return unreachable(path, ESTALE);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return refuse(FolderProblem::OpenToOthers, "the data folder " + dir_.string() +
                                                     " can be written by others (mode " + mode_text(info.st_mode) +
                                                     ") and could not be made private" + chmod_error +
                                                     refusal_suffix());
    }
    if (tightened) {
      if (auto planted = foreign_entry(readable.get())) {
        return refuse(FolderProblem::UnusableFile, "the data folder " + dir_.string() + " was not private (mode " +
                                                       mode_text(seen.st_mode) + ") and holds " + *planted +
                                                       refusal_suffix());
      }
    }
    return make(dir_, std::move(readable));
  }

  // The first entry of the folder open as `fd` that belongs to neither the user nor root, as
  // "<name>, which belongs to uid <n> (neither you nor root)"; none when there is none. An
  // entry that cannot be looked at counts as someone else's.
  std::optional<std::string> foreign_entry(int fd) const {
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
    if (stream == nullptr) {
      if (listing >= 0) ::close(listing);
      return "entries that cannot be listed (" + os_error_text(errno) + ")";
    }
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        found = name + ", which cannot be looked at (" + os_error_text(errno) + ")";
        break;
      }
      if (info.st_uid != user_ && info.st_uid != 0) {
        found = name + ", which belongs to uid " + std::to_string(info.st_uid) + " (neither you nor root)";
        break;
      }
    }
    ::closedir(stream);
    return found;
  }

  std::vector<Step> chain_;
  const fs::path dir_;
  const uid_t user_;
  std::optional<struct stat> home_;
};

// The name pattern of the temporary files of `name`'s replaces (mkstemp's six characters).
constexpr std::size_t kTemporarySuffixLength = 6;
// Built by appending: GCC 12 takes "." + a temporary string for an overlapping copy
// (-Wrestrict, in Release) where there is none.
std::string temporary_prefix(std::string_view name) {
  std::string prefix = ".";
  prefix += name;
  prefix += '.';
  return prefix;
}

bool is_temporary_of(const std::string& candidate, std::string_view name) {
  const std::string prefix = temporary_prefix(name);
  if (candidate.size() != prefix.size() + kTemporarySuffixLength || !candidate.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < candidate.size(); ++i) {
    const char c = candidate[i];
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

std::string random_suffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string suffix;
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) suffix += kLetters[pick(generator)];
  return suffix;
}

Status write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = disk_write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A single file name: no folder part, not "." or "..".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::atomic<bool> interrupt_replaces{false};

}  // namespace

Result<std::filesystem::path> default_data_dir(const std::string& identifier) {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); is_absolute(config)) {
    return std::filesystem::path(config) / identifier;
  }
  if (auto home = home_folder()) return *home / ".config" / identifier;
  // A folder in a shared place such as /tmp could be made first by anyone.
  return Error("no data folder: HOME is not set and the password database has no home folder for uid " +
               std::to_string(::geteuid()) + "; set HOME or XDG_CONFIG_HOME");
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); is_absolute(home)) return std::filesystem::path(home);
  if (auto home = home_from_password_database()) return std::filesystem::path(*home);
  return std::nullopt;
}

std::expected<std::shared_ptr<const DataFolder>, FolderRefusal> DataFolder::open(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) {
    return std::unexpected(FolderRefusal{FolderProblem::Unreachable, dir,
                                         "the data folder " + dir.string() + " is not an absolute path"});
  }
  FolderWalk walk(dir.lexically_normal(), ::geteuid());
  return walk.run([&dir](fs::path, UniqueFd fd) {
    return std::shared_ptr<const DataFolder>(new DataFolder(dir, std::move(fd)));
  });
}

Result<UniqueFd> DataFolder::open_file(std::string_view name, int flags) const {
  // errno is left at the cause, for callers that tell causes apart.
  auto failed = [](int cause, std::string text) {
    errno = cause;
    return Error(std::move(text));
  };
  if (!is_plain_name(name)) return failed(EINVAL, "not a file name: " + std::string(name));
  const std::string file(name);
  // O_NONBLOCK: a FIFO planted at the path must not hold the opener up; it is refused below.
  UniqueFd fd(::openat(fd_.get(), file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kPrivateFile));
  if (!fd) {
    const int cause = errno;
    if (cause == ELOOP) return failed(cause, "a symbolic link, which is not followed");
    return failed(cause, os_error_text(cause));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int cause = errno;
    return failed(cause, os_error_text(cause));
  }
  if (S_ISDIR(info.st_mode)) return failed(EISDIR, os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return failed(EINVAL, "not a regular file");
  if (info.st_nlink > 1) {
    return failed(EMLINK, "it has " + std::to_string(info.st_nlink) +
                              " links (a hard link shares it with a file elsewhere), so kelvado leaves it as it is");
  }
  // Another user's file, or one others may write, could hold anything they chose.
  if (auto foreign = foreign_file_reason(info)) return failed(EPERM, "it " + *foreign + ", so kelvado leaves it as it is");
  // Back to blocking reads and writes: the non-blocking flag was for the open only.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

Result<FileContents> DataFolder::read(std::string_view name, std::uintmax_t limit) const {
  if (!is_plain_name(name)) return Error("not a file name: " + std::string(name));
  return read_regular_file_at(fd_.get(), std::string(name), limit);
}

Status DataFolder::replace(std::string_view name, std::string_view text) const {
  if (!is_plain_name(name)) return Error("not a file name: " + std::string(name));
  const std::string target(name);
  struct stat existing {};
  if (::fstatat(fd_.get(), target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode) &&
      (existing.st_mode & S_IWUSR) == 0) {
    // The user made the file read-only: a rename would silently bypass that.
    return Error(os_error_text(EACCES));
  }
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = temporary_prefix(name) + random_suffix();
    fd.reset(::openat(fd_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kPrivateFile));
    if (!fd && errno != EEXIST) return Error(os_error_text(errno));
  }
  if (!fd) return Error(os_error_text(EEXIST));
  auto fail = [&](std::string error) {
    fd.reset();
    ::unlinkat(fd_.get(), temporary.c_str(), 0);
    return Error(std::move(error));
  };
  // Private whatever the umask: it may hold the token.
  if (::fchmod(fd.get(), kPrivateFile) != 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd.get(), text); !written) return fail(written.error());
  if (disk_sync(fd.get()) != 0) return fail(os_error_text(errno));
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  if (interrupt_replaces.load()) return fail("write interrupted");
  if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), target.c_str()) != 0) return fail(os_error_text(errno));
  // Until the folder is synced the rename may be undone by a crash: the caller must not count
  // the new text as kept.
  return sync();
}

Status DataFolder::rename_without_replacing(std::string_view from, std::string_view to) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return Error(os_error_text(EINVAL));
  const std::string source(from), target(to);
  if (::renameat2(fd_.get(), source.c_str(), fd_.get(), target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Error(os_error_text(errno));
  // A file system without the no-replace form: look, then rename (only the user can change the
  // folder, so nothing comes in between but the user's own programs).
  struct stat info {};
  if (::fstatat(fd_.get(), target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return Error(os_error_text(EEXIST));
  if (::renameat(fd_.get(), source.c_str(), fd_.get(), target.c_str()) == 0) return {};
  return Error(os_error_text(errno));
}

Status DataFolder::remove(std::string_view name) const {
  if (!is_plain_name(name)) return Error(os_error_text(EINVAL));
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0 || errno == ENOENT) return {};
  return Error(os_error_text(errno));
}

Result<std::vector<std::string>> DataFolder::names() const {
  // A listing of its own: a descriptor's directory stream keeps a position that callers on other
  // threads would share.
  const int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return Error(os_error_text(errno));
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const int cause = errno;
    ::close(listing);
    return Error(os_error_text(cause));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

void DataFolder::remove_leftover_temporary_files(std::string_view name) const {
  auto all = names();
  if (!all) return;
  for (const auto& candidate : *all) {
    if (!is_temporary_of(candidate, name)) continue;
    struct stat info {};
    if (::fstatat(fd_.get(), candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    ::unlinkat(fd_.get(), candidate.c_str(), 0);
  }
}

Status DataFolder::sync() const {
  if (disk_sync(fd_.get()) != 0) return Error(os_error_text(errno));
  return {};
}

std::string DataFolder::socket_address(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + std::string(name);
}

void set_link_protection_for_testing(std::optional<bool> on) {
  link_protection_for_testing = on ? (*on ? 1 : 0) : -1;
}

void set_replace_interruption_for_testing(bool interrupt) { interrupt_replaces = interrupt; }

}  // namespace kelvado
