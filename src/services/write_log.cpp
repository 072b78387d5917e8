#include "services/write_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "common/disk_calls.h"
#include "common/output.h"
#include "shell/data_folder.h"
#include "shell/store.h"

namespace kelvado {
namespace {

constexpr std::string_view kPrefix = "pending_writes.";
constexpr std::string_view kSuffix = ".log";

// FNV-1a, 64 bits: enough to tell a torn or damaged record from a whole one.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string errno_text(const std::filesystem::path& path, const char* what) {
  return std::string("[queue] ") + what + " " + path.filename().string() + ": " + std::strerror(errno);
}

// The generation that the log file name `name` carries; none for any other name.
std::optional<std::uint64_t> generation_of(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint64_t generation = 0;
  auto [end_of_number, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
  if (failed != std::errc() || end_of_number != digits.data() + digits.size()) return std::nullopt;
  return generation;
}

// What stands under a log's name: nothing (or nothing readable), its text, or a file that cannot
// be read whole. A log is never allowed to grow past what a data file may hold.
Result<FileContents> read_log_file(const DataFolder& folder, const std::string& name) {
  return folder.read(name, kDataFileSizeLimit);
}

}  // namespace

std::string write_log_file_name(std::uint64_t generation) {
  return std::string(kPrefix) + std::to_string(generation) + std::string(kSuffix);
}

std::vector<std::uint64_t> write_log_generations(const DataFolder& folder) {
  std::vector<std::uint64_t> found;
  auto names = folder.names();
  if (!names) return found;
  for (const std::string& name : *names) {
    if (auto generation = generation_of(name)) found.push_back(*generation);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void remove_write_logs_before(const DataFolder& folder, std::uint64_t generation) {
  for (std::uint64_t old : write_log_generations(folder)) {
    if (old >= generation) break;
    (void)folder.remove(write_log_file_name(old));
  }
}

std::vector<std::string> write_log_records(std::string_view text) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < text.size()) {
    // "<length> <checksum>\n<record>\n"
    const std::size_t line_end = text.find('\n', at);
    if (line_end == std::string::npos) break;  // a torn frame: the last record
    const std::string_view header(text.data() + at, line_end - at);
    const std::size_t space = header.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t length = 0;
    std::uint64_t sum = 0;
    auto [length_end, length_failed] = std::from_chars(header.data(), header.data() + space, length);
    auto [sum_end, sum_failed] = std::from_chars(header.data() + space + 1, header.data() + header.size(), sum, 16);
    if (length_failed != std::errc() || length_end != header.data() + space || sum_failed != std::errc() ||
        sum_end != header.data() + header.size()) {
      break;  // no frame can be found after this one
    }
    const std::size_t body = line_end + 1;
    if (length > text.size() - body || text.size() - body - length < 1) break;  // torn
    const std::string_view record(text.data() + body, length);
    at = body + length + 1;
    if (text[body + length] != '\n' || checksum(record) != sum) continue;  // damaged: this one only
    records.emplace_back(record);
  }
  return records;
}

std::vector<std::string> read_write_log(const DataFolder& folder, std::uint64_t generation) {
  auto read = read_log_file(folder, write_log_file_name(generation));
  if (!read) return {};
  const auto* text = std::get_if<std::string>(&*read);
  return text ? write_log_records(*text) : std::vector<std::string>{};
}

std::vector<std::string> take_in_write_log(const DataFolder& folder, std::uint64_t generation) {
  const std::string name = write_log_file_name(generation);
  auto read = read_log_file(folder, name);
  if (!read) return {};
  if (const auto* text = std::get_if<std::string>(&*read)) {
    if (text->empty()) (void)folder.remove(name);
    return write_log_records(*text);
  }
  std::string why;
  if (const auto* large = std::get_if<FileTooLarge>(&*read)) {
    why = " was larger than " + std::to_string(kDataFileSizeLimit >> 20) + " MiB (" + std::to_string(large->size) +
          " bytes)";
  } else if (const auto* linked = std::get_if<LinkedFile>(&*read)) {
    why = " had " + std::to_string(linked->links) + " links (a hard link shares it with a file elsewhere)";
  } else if (const auto* unusable = std::get_if<UnusableFile>(&*read); unusable && unusable->regular_file) {
    // Another user's log would replay what they chose with the user's token.
    why = " " + unusable->why;
  } else {
    return {};  // no file, or none to take in
  }
  // Its changes cannot be taken in, but they must not go with the next fold either.
  if (auto aside = set_aside_data_file(folder, name)) {
    print_error_line("[queue] write log " + name + why + "; kept it as " + *aside + " and left it out");
  } else {
    print_error_line("[queue] write log " + name + why + "; left it out, and it could not be moved aside: " +
                     aside.error());
  }
  return {};
}

Result<std::shared_ptr<WriteLog>> WriteLog::create(const DataFolder& folder, std::uint64_t generation) {
  const std::string name = write_log_file_name(generation);
  auto fd = folder.open_file(name, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return Error("[queue] cannot open " + name + ": " + fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return Error(errno_text(folder.path_of(name), "cannot open"));
  // The file's own entry must outlive a crash as its records do: a log whose entry may not is
  // no log to count on.
  if (auto synced = folder.sync(); !synced) {
    // A log made for nothing is not left behind at each try.
    if (info.st_size == 0) (void)folder.remove(name);
    return Error("[queue] cannot sync the folder of " + name + ": " + synced.error());
  }
  auto log = std::shared_ptr<WriteLog>(new WriteLog(std::move(*fd), folder.path_of(name), generation));
  log->bytes_ = static_cast<std::uint64_t>(info.st_size);
  return log;
}

WriteLog::WriteLog(UniqueFd fd, std::filesystem::path path, std::uint64_t generation)
    : fd_(std::move(fd)), path_(std::move(path)), generation_(generation) {}

Status WriteLog::append(std::string_view record) {
  if (broken_) return Error("[queue] " + path_.filename().string() + " could not be written before");
  char header[48];
  const int header_length = std::snprintf(header, sizeof header, "%zu %llx\n", record.size(),
                                          static_cast<unsigned long long>(checksum(record)));
  std::string frame;
  frame.reserve(static_cast<std::size_t>(header_length) + record.size() + 1);
  frame.append(header, static_cast<std::size_t>(header_length));
  frame.append(record);
  frame.push_back('\n');
  std::size_t written = 0;
  while (written < frame.size()) {
    const ssize_t n = disk_write(fd_.get(), frame.data() + written, frame.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A part of the frame may be in the file: the next start drops it as torn, and nothing is
      // appended after it.
      broken_ = true;
      return Error(errno_text(path_, "cannot write"));
    }
    written += static_cast<std::size_t>(n);
  }
  bytes_ += frame.size();
  return {};
}

Status WriteLog::sync() {
  if (broken_) return Error("[queue] " + path_.filename().string() + " could not be written before");
  if (disk_data_sync(fd_.get()) != 0) {
    // After a failed sync the kernel may have dropped the unsynced records and count them clean:
    // a later sync that succeeds would say nothing of them. The log is given up.
    const std::string error = errno_text(path_, "cannot sync");
    broken_ = true;
    return Error(error);
  }
  return {};
}

}  // namespace kelvado
