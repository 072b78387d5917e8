#include "services/write_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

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

// Opens the log file to append: the one place where the tracker opens a file of the data folder
// itself (the snapshot goes through its store).
int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Syncs the folder, so that a file created in it is found after a crash.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string write_log_file_name(std::uint64_t generation) {
  return std::string(kPrefix) + std::to_string(generation) + std::string(kSuffix);
}

std::vector<std::uint64_t> write_log_generations(const std::filesystem::path& folder) {
  std::vector<std::uint64_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view digits(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    std::uint64_t generation = 0;
    auto [end_of_number, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
    if (failed == std::errc() && end_of_number == digits.data() + digits.size()) found.push_back(generation);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void remove_write_logs_before(const std::filesystem::path& folder, std::uint64_t generation) {
  for (std::uint64_t old : write_log_generations(folder)) {
    if (old >= generation) break;
    std::error_code ignored;
    std::filesystem::remove(folder / write_log_file_name(old), ignored);
  }
}

std::vector<std::string> read_write_log(const std::filesystem::path& path) {
  std::vector<std::string> records;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A log is never allowed to grow past what a data file may hold.
  if (error || size > kDataFileSizeLimit) return records;
  std::ifstream in(path, std::ios::binary);
  if (!in) return records;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

Result<std::shared_ptr<WriteLog>> WriteLog::create(const std::filesystem::path& folder, std::uint64_t generation) {
  const std::filesystem::path path = folder / write_log_file_name(generation);
  const int fd = open_for_append(path);
  if (fd < 0) return Error(errno_text(path, "cannot open"));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error("[queue] " + path.filename().string() + " is not a regular file");
  }
  sync_folder(folder);
  auto log = std::shared_ptr<WriteLog>(new WriteLog(fd, path, generation));
  log->bytes_ = static_cast<std::uint64_t>(info.st_size);
  return log;
}

WriteLog::WriteLog(int fd, std::filesystem::path path, std::uint64_t generation)
    : fd_(fd), path_(std::move(path)), generation_(generation) {}

WriteLog::~WriteLog() { ::close(fd_); }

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
    const ssize_t n = ::write(fd_, frame.data() + written, frame.size() - written);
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
  if (::fdatasync(fd_) != 0) return Error(errno_text(path_, "cannot sync"));
  return {};
}

}  // namespace kelvado
