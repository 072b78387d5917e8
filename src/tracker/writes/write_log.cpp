#include "tracker/writes/write_log.h"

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
#include "shell/set_aside_file.h"

namespace kelvado {
namespace {

constexpr std::string_view kPrefix = "pending_writes.";
constexpr std::string_view kSuffix = ".log";

// FNV-1a, 64 bits: enough to tell a torn or damaged record from a whole one. `hash` carries on
// from the bytes before.
constexpr std::uint64_t kChecksumStart = 14695981039346656037ull;
std::uint64_t checksum(std::string_view bytes, std::uint64_t hash = kChecksumStart) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// A frame: "<length> <checksum>\n<record>\n", the checksum (hexadecimal) over the length as
// written and the record. Logs of earlier versions summed the record alone; their frames are
// read too.
constexpr std::size_t kLongestHeader = 48;

std::uint64_t frame_checksum(std::string_view length_text, std::string_view record) {
  return checksum(record, checksum(" ", checksum(length_text)));
}

struct Header {
  std::size_t length = 0;
  std::uint64_t sum = 0;
  std::string_view length_text;
};

// The header line `line` (without its newline); none when it is not one.
std::optional<Header> parse_header(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  Header header;
  header.length_text = line.substr(0, space);
  auto [length_end, length_failed] = std::from_chars(line.data(), line.data() + space, header.length);
  auto [sum_end, sum_failed] = std::from_chars(line.data() + space + 1, line.data() + line.size(), header.sum, 16);
  if (length_failed != std::errc() || length_end != line.data() + space || sum_failed != std::errc() ||
      sum_end != line.data() + line.size() || space + 1 == line.size()) {
    return std::nullopt;
  }
  return header;
}

struct Frame {
  std::string_view record;
  std::size_t end = 0;  // where the next frame begins
};

// The whole frame that starts at `at`, its checksum matching; none otherwise.
std::optional<Frame> frame_at(std::string_view text, std::size_t at) {
  const std::size_t line_end = text.substr(at, kLongestHeader).find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  auto header = parse_header(text.substr(at, line_end));
  if (!header) return std::nullopt;
  const std::size_t body = at + line_end + 1;
  if (header->length >= text.size() - body || text[body + header->length] != '\n') return std::nullopt;
  const std::string_view record = text.substr(body, header->length);
  if (frame_checksum(header->length_text, record) != header->sum && checksum(record) != header->sum) {
    return std::nullopt;
  }
  return Frame{record, body + header->length + 1};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Whether `rest`, which follows the last whole frame and holds none, is what a crash leaves of
// the frame it was appending: the beginning of a frame (a part of its header, or a header whose
// record reaches past the end), then nothing but zero bytes, as some file systems show a block
// that was added to the file but never written. Anything else is damage.
bool torn_tail(std::string_view rest) {
  const std::size_t last = rest.find_last_not_of('\0');
  if (last == std::string_view::npos) return true;
  rest = rest.substr(0, last + 1);
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) {
    // A header cut short: digits, then perhaps a space and hexadecimal digits.
    std::size_t i = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i == 0 || i > kLongestHeader) return false;
    if (i == rest.size()) return true;
    if (rest[i++] != ' ') return false;
    while (i < rest.size() && is_hex_digit(rest[i])) ++i;
    return i == rest.size() && rest.size() < kLongestHeader;
  }
  auto header = parse_header(rest.substr(0, line_end));
  return header && header->length + 1 > rest.size() - line_end - 1;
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

std::uint64_t write_log_record_mark(std::uint64_t generation, std::string_view record) {
  return checksum(record, checksum(std::to_string(generation) + " "));
}

void remove_write_logs_before(const DataFolder& folder, std::uint64_t generation,
                              const std::set<std::uint64_t>& keep) {
  for (std::uint64_t old : write_log_generations(folder)) {
    if (old >= generation) break;
    if (!keep.contains(old)) (void)folder.remove(write_log_file_name(old));
  }
}

WriteLogContents read_write_log_text(std::string_view text) {
  WriteLogContents contents;
  std::size_t at = 0;
  while (at < text.size()) {
    if (auto frame = frame_at(text, at)) {
      contents.records.emplace_back(frame->record);
      at = frame->end;
      continue;
    }
    // No whole frame here: the bytes up to the next whole frame are lost, and said to be; with
    // none after them they are the frame a crash cut, or damage all the same.
    std::size_t next = at + 1;
    std::optional<Frame> found;
    for (; next < text.size(); ++next) {
      if (is_digit(text[next]) && (found = frame_at(text, next))) break;
    }
    if (!found && torn_tail(text.substr(at))) break;
    contents.damaged_bytes += next - at;
    at = next;
  }
  return contents;
}

std::vector<std::string> write_log_records(std::string_view text) { return read_write_log_text(text).records; }

std::vector<std::string> read_write_log(const DataFolder& folder, std::uint64_t generation) {
  auto read = read_log_file(folder, write_log_file_name(generation));
  if (!read) return {};
  const auto* text = std::get_if<std::string>(&*read);
  return text ? write_log_records(*text) : std::vector<std::string>{};
}

TakenInLog take_in_write_log(const DataFolder& folder, std::uint64_t generation) {
  const std::string name = write_log_file_name(generation);
  auto read = read_log_file(folder, name);
  TakenInLog taken;
  std::string why;
  if (!read) {
    why = " could not be read (" + read.error() + ")";
  } else if (const auto* text = std::get_if<std::string>(&*read)) {
    if (text->empty()) (void)folder.remove(name);
    WriteLogContents contents = read_write_log_text(*text);
    taken.records = std::move(contents.records);
    if (contents.damaged_bytes == 0) return taken;
    why = " was damaged: " + std::to_string(contents.damaged_bytes) + " of its " + std::to_string(text->size()) +
          " bytes hold no whole record (" + std::to_string(taken.records.size()) + " records read)";
  } else if (const auto* large = std::get_if<FileTooLarge>(&*read)) {
    why = " was larger than " + std::to_string(kDataFileSizeLimit >> 20) + " MiB (" + std::to_string(large->size) +
          " bytes)";
  } else if (const auto* linked = std::get_if<LinkedFile>(&*read)) {
    why = " had " + std::to_string(linked->links) + " links (a hard link shares it with a file elsewhere)";
  } else if (const auto* unusable = std::get_if<UnusableFile>(&*read); unusable && unusable->regular_file) {
    // Another user's log would replay what they chose with the user's token.
    why = " " + unusable->why;
  } else {
    return taken;  // no file, or none to take in
  }
  // What it held that could not be read must not go with the next fold: the user keeps the file.
  const std::string taken_what = taken.records.empty() ? "left it out" : "took in the records it could read";
  if (auto aside = set_aside_data_file(folder, name)) {
    print_error_line("[queue] write log " + name + why + "; kept it as " + *aside + " and " + taken_what);
    taken.set_aside = SetAsideFile{name, *aside};
  } else {
    print_error_line("[queue] write log " + name + why + "; " + taken_what +
                     ", and it could not be moved aside (it stays as it is): " + aside.error());
    taken.left_in_place = true;
  }
  return taken;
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
  const std::string length_text = std::to_string(record.size());
  char header[kLongestHeader];
  const int header_length =
      std::snprintf(header, sizeof header, "%s %llx\n", length_text.c_str(),
                    static_cast<unsigned long long>(frame_checksum(length_text, record)));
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
