// The data folder: where it is, whether it is the user's own, and the one way to its files. It
// holds the Notion token and the database the entries go to, so a folder that someone else owns
// or may change would let them swap both between two starts: such a folder is neither read nor
// written.
//
// The folder is opened once, and every file in it is reached through that open folder (openat,
// renameat), never through its path again: a folder renamed away or replaced by a link after
// the check does not move a single write. No symbolic link is followed inside the folder, and a
// file with more than one link is neither read nor changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_read.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace kelvado {

// Why a data folder cannot be used; a window tells the user what to do about each.
enum class FolderProblem {
  NotYours,        // the folder, or one above it, belongs to someone else
  OpenToOthers,    // the folder, or one above it, can be changed by others
  SymbolicLink,    // the folder is a symbolic link, or lies behind one that is not trusted
  NotAFolder,      // something else than a folder stands at its path
  NotWritable,     // a read-only file system, or no right to write there
  UnusableFile,    // a file in it belongs to someone else, or one the program needs cannot be used
  Unreachable,     // any other failure (no home folder, an OS error)
};

// A data folder that cannot be used: what is wrong, and the one line that says so (naming the
// folder and the cause).
struct FolderRefusal {
  FolderProblem problem;
  std::filesystem::path folder;
  std::string text;
};

// The data folder of `identifier`: $XDG_CONFIG_HOME/<identifier> when XDG_CONFIG_HOME is an
// absolute path, else <home>/.config/<identifier>, with the home folder from HOME when that is
// an absolute path, else from the password database. Fails, with a line saying so, when
// neither gives one. Thread-safe.
Result<std::filesystem::path> default_data_dir(const std::string& identifier);

// The user's home folder, as default_data_dir finds it; none when neither HOME nor the password
// database gives one. Thread-safe.
std::optional<std::filesystem::path> home_folder();

class DataFolder {
 public:
  // Opens the data folder at the absolute path `dir` and checks it, making it and every missing
  // folder above it mode 0700 (whatever the umask):
  // - the path is walked from "/" one folder at a time; a symbolic link on the way is followed
  //   only when it belongs to the user or root and stands in a folder that passes the check
  //   below; the data folder itself must not be a link;
  // - every folder above the data folder, up to the user's home folder when the data folder lies
  //   in it (else up to "/"), must belong to the user or root and be writable by no one else; a
  //   world-writable folder with the sticky bit (/tmp) passes only where the kernel's link
  //   protection is on (/proc/sys/fs/protected_symlinks);
  // - the data folder must belong to the user; one of the user's own that is not 0700 is made
  //   so (someone else's is left as it is), and is then taken only when nothing in it belongs
  //   to another user (root aside): while it was open, others could have put files there.
  // The folder is then held open: the checks are made on what was opened, never on the path
  // again. Thread-safe.
  static std::expected<std::shared_ptr<const DataFolder>, FolderRefusal> open(const std::filesystem::path& dir);

  // The folder's path as it was opened: for messages, and for nothing that reads or writes.
  const std::filesystem::path& path() const { return path_; }
  // `name`'s path in the folder, for messages.
  std::filesystem::path path_of(std::string_view name) const { return path_ / std::string(name); }
  // The open folder, for *at() calls of the caller's own. Owned by this object.
  int fd() const { return fd_.get(); }

  // Opens the file `name` in the folder with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with
  // O_CREAT, O_APPEND, O_EXCL, O_TRUNC as needed): never through a symbolic link, closed on
  // exec, made with mode 0600. Refuses what is not a regular file, a file with more than one
  // link (the error names it; errno is EMLINK) and one that foreign_file_reason refuses (errno
  // is EPERM); a FIFO never blocks the open. On failure errno holds the cause. Thread-safe.
  Result<UniqueFd> open_file(std::string_view name, int flags) const;
  // The whole text of `name` when it is a regular file of the user's own of at most `limit`
  // bytes with one link; NoFile, FileTooLarge, LinkedFile and UnusableFile (a symbolic link, no
  // regular file, another user's) otherwise, nothing read. Thread-safe.
  Result<FileContents> read(std::string_view name, std::uintmax_t limit) const;
  // Replaces `name` by `text` atomically: a new temporary file ".<name>.XXXXXX" (mode 0600) in
  // the folder, written, synced, renamed over `name`, the folder synced; a failure of any step,
  // the last sync too, fails the replace. A file the user made
  // read-only is not replaced (EACCES). An interrupted write leaves only the temporary file,
  // which remove_leftover_temporary_files takes away. Thread-safe; one caller per name at a time.
  Status replace(std::string_view name, std::string_view text) const;
  // Renames `from` to `to` within the folder, never over an existing `to` (EEXIST). Thread-safe.
  Status rename_without_replacing(std::string_view from, std::string_view to) const;
  // Removes the file `name` (not a folder); a missing one is no error. Thread-safe.
  Status remove(std::string_view name) const;
  // The names in the folder, without "." and "..". Thread-safe.
  Result<std::vector<std::string>> names() const;
  // Removes the temporary files that interrupted replaces of `name` left (".<name>.XXXXXX").
  // They hold a copy of what was being written, and are never read again. Thread-safe.
  void remove_leftover_temporary_files(std::string_view name) const;
  // Makes the folder's entries (made, renamed, removed) lasting: fsync of the folder.
  Status sync() const;
  // An address for a unix socket `name` in the folder that reaches this folder whatever has
  // happened to its path since it was opened: "/proc/self/fd/<fd>/<name>", resolved by the
  // kernel through the open folder. Fits in a socket address for any path of the folder.
  std::string socket_address(std::string_view name) const;

  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

 private:
  DataFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  const std::filesystem::path path_;
  const UniqueFd fd_;
};

// For tests: whether the kernel's link protection counts as on (the check reads it from /proc
// otherwise). Reset with std::nullopt.
void set_link_protection_for_testing(std::optional<bool> on);
// For tests: while set, every replace stops after the temporary file was written and synced,
// just before it would take the old file's place, as an interruption there would.
void set_replace_interruption_for_testing(bool interrupt);

}  // namespace kelvado
