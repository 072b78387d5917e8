// Reading a whole data file without being held up or misled by what a desktop can leave at its
// path: a folder, a FIFO, a device, a file that cannot be read, or one far larger than any the
// program writes (a sparse file of 100 GiB takes no room on the disk).
#pragma once

#include <cstdint>
#include <filesystem>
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
// What read_regular_file finds at a path: nothing, the file's whole text, or a file too large.
using FileContents = std::variant<NoFile, std::string, FileTooLarge>;

// The whole contents of the regular file at `path` (a symbolic link to one counts), when it
// holds at most `limit` bytes; more than `limit` bytes are never read, nor room made for them.
// Anything that is not a regular file is refused without being opened for reading, so a FIFO
// never blocks; a read error is returned as its OS error text. Thread-safe.
Result<FileContents> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace kelvado
