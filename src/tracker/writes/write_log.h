// The write table's log: an append-only file of the table's changes beside its snapshot
// (pending_writes.json), so that a command's write is on disk before the command answers at
// the cost of one appended record and one sync, whatever the length of the queue.
//
// The logs are numbered: "pending_writes.<n>.log". The snapshot names the first log that holds
// changes it lacks; a start applies that log and every later one to the snapshot, in order.
// Each record is framed by its length and a checksum over both, so a record that a crash tore
// is dropped alone, never the file, and bytes damaged anywhere else are found, said, and cost
// only the records they hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "shell/set_aside_file.h"

namespace kelvado {

class DataFolder;

// The name of log number `generation` in the data folder.
std::string write_log_file_name(std::uint64_t generation);

// The numbers of the logs in `folder`, lowest first; none when it cannot be listed.
std::vector<std::uint64_t> write_log_generations(const DataFolder& folder);

// What tells record `record` of log `generation` from any other record of any log: equal marks
// are the same record in the same log.
std::uint64_t write_log_record_mark(std::uint64_t generation, std::string_view record);

// Removes the logs in `folder` numbered below `generation`, but those in `keep`: a snapshot that
// holds their changes is on disk.
void remove_write_logs_before(const DataFolder& folder, std::uint64_t generation,
                              const std::set<std::uint64_t>& keep = {});

// What a log's text holds: its whole records, in order, and how many bytes held none. After
// bytes that hold no whole frame, reading goes on at the next whole frame. The frame that a
// crash cut at the end (its beginning, perhaps followed by zero bytes) is dropped alone and is
// no damage; any other bytes that hold no whole record are.
struct WriteLogContents {
  std::vector<std::string> records;
  std::uint64_t damaged_bytes = 0;
};
WriteLogContents read_write_log_text(std::string_view text);

// The records of a log's text (read_write_log_text).
std::vector<std::string> write_log_records(std::string_view text);

// The records of log `generation` in `folder` (write_log_records). None when the file is
// missing or cannot be read: a symbolic link, no regular file, one larger than a data file may
// be, or one with more than one link (what it holds belongs as much to the file under its other
// name).
std::vector<std::string> read_write_log(const DataFolder& folder, std::uint64_t generation);

// As read_write_log, for a start that takes the log in: an empty log (a session that changed
// nothing) is removed, and a log that is there but cannot be read whole (damaged, too large,
// with more than one link, no file of the user's own, or no readable file) is set aside as "<name>.corrupt-<seconds>", so
// that no fold removes it unread, and the records it could read are taken in; a line on
// standard error names the file it was kept as.
struct TakenInLog {
  std::vector<std::string> records;
  std::optional<SetAsideFile> set_aside;  // the name it was kept under, when it was set aside
  // It could not be read whole, nor moved aside: it must stay where it is.
  bool left_in_place = false;
};
TakenInLog take_in_write_log(const DataFolder& folder, std::uint64_t generation);

// One open log. `append` is called by one writer at a time (the holder of the tracker lock);
// `sync` may be called from any thread, also while another appends.
class WriteLog {
 public:
  // Creates log `generation` in `folder` (0600, no link followed, a file with more than one
  // link refused), or opens it to append when it exists, and syncs the folder so that the file
  // itself survives a crash. The log stays in the folder it was opened in, whatever happens to
  // the folder's path.
  static Result<std::shared_ptr<WriteLog>> create(const DataFolder& folder, std::uint64_t generation);
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // Appends one record, not yet synced. A failure leaves the log unusable: later appends fail.
  Status append(std::string_view record);
  // Makes every record appended so far durable. A failure leaves the log unusable: later
  // appends and syncs fail, since what it holds can no longer be counted on.
  Status sync();

  // Whether appends and syncs may still succeed: no append or sync has failed.
  bool usable() const { return !broken_; }
  std::uint64_t generation() const { return generation_; }
  // The bytes in the log: what it held when opened and what was appended since.
  std::uint64_t bytes() const { return bytes_; }
  // The log's path as the folder was opened, for messages.
  const std::filesystem::path& path() const { return path_; }

 private:
  WriteLog(UniqueFd fd, std::filesystem::path path, std::uint64_t generation);
  const UniqueFd fd_;
  const std::filesystem::path path_;
  const std::uint64_t generation_;
  std::uint64_t bytes_ = 0;
  std::atomic<bool> broken_{false};  // set by a failed append or sync, from any thread
};

}  // namespace kelvado
