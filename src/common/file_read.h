// Reading a whole data file without being held up or misled by what a desktop can leave at its
// path: a folder, a FIFO, a device, a file that cannot be read, or one far larger than any the
// program writes (a sparse file of 100 GiB takes no room on the disk).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"

namespace kelvado {

// The text of an OS error number: "<strerror> (os error <n>)".
std::string os_error_text(int error);

// Nothing is at the path.
struct NoFile {};
// The file holds more than the reader takes; nothing of it was kept.
struct FileTooLarge {
  std::uintmax_t size;  // at least the limit + 1
};
// The file has more than one name (a hard link): what it holds belongs as much to the file under
// its other name, which may lie outside the data folder. Nothing of it was read.
struct LinkedFile {
  std::uintmax_t links;
};
// What stands at the name is no file of the user's own that only the user can change: a
// symbolic link, a folder, a FIFO or a device, another user's file, or one that others may
// write. Nothing of it was read.
struct UnusableFile {
  std::string why;    // follows the file's name: "was a symbolic link, which is not followed"
  bool regular_file;  // a regular file (another user's, or one that others may write)
};
// What read_regular_file finds at a path: nothing, the file's whole text, a file too large, or
// (in a folder, read_regular_file_at) a file with more than one link or one it may not use.
using FileContents = std::variant<NoFile, std::string, FileTooLarge, LinkedFile, UnusableFile>;

// Why a file of the data folder, as fstat saw it, is not one of the user's own: it belongs to
// neither the user nor root ("belongs to uid 12345 (neither you nor root)"), or its group or
// others may write it ("can be written by others (mode 0666)"); none when it is the user's.
std::optional<std::string> foreign_file_reason(const struct stat& info);

// The whole contents of the regular file at `path` (a symbolic link to one counts), when it
// holds at most `limit` bytes; more than `limit` bytes are never read, nor room made for them.
// Anything that is not a regular file is refused without being opened for reading, so a FIFO
// never blocks; a read error is returned as its OS error text. Thread-safe.
Result<FileContents> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit);

// As read_regular_file, for the entry `name` of the folder open as `dir_fd`: a symbolic link,
// anything else than a regular file and a file that foreign_file_reason refuses are not read
// (UnusableFile), nor is a file with more than one link (LinkedFile). A FIFO never blocks.
// Thread-safe.
Result<FileContents> read_regular_file_at(int dir_fd, const std::string& name, std::uintmax_t limit);

}  // namespace kelvado
