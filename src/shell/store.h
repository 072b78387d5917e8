// The key-value store: one JSON object per file in the data folder, held in memory and written
// back by itself 100 ms after a change. Writes are atomic (DataFolder::replace: temporary file,
// fsync, rename), one at a time, mode 0600, and always carry the newest contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/data_folder.h"
#include "shell/set_aside_file.h"
#include "shell/store_registry.h"

namespace kelvado {

// The limit of the store file named `file_name`.
std::uintmax_t store_size_limit(std::string_view file_name);
// Whether the store of `file_name` keeps its file's text as it opens it, checked but not read
// into a JSON value: so are the data files (long queues), whose reader takes the text
// (Store::take_text) and reads it item by item. The settings are read into a value at once.
bool store_keeps_text(std::string_view file_name);

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Opens (or creates in memory) the store of the file `name` in `folder`. No file or an empty
  // one is an empty store; a file that is not a JSON object, nests deeper than
  // kJsonNestingLimit, is larger than its store_size_limit or has more than one link is moved
  // aside as "<name>.corrupt-<seconds>" (with "-2", "-3", ... when that name is taken; mode
  // 0600, as it may hold the token, unless it has another link), or left where it is when it
  // cannot be moved, and the store starts empty. So is another user's file, or one others may
  // write, and at the settings' place (store_keeps_text false) a symbolic link, a folder or a
  // FIFO: never read, and it fails when that cannot be moved. Removes temporary files that
  // interrupted writes left in the folder. Fails when the file cannot be read, or a data file's
  // place holds no regular file. `executor` runs the delayed writes.
  static Result<std::shared_ptr<Store>> open(std::shared_ptr<const DataFolder> folder, std::string name,
                                             asio::any_io_executor executor);
  // As above, for the file at `path`, in the data folder that DataFolder::open makes of its
  // folder.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, asio::any_io_executor executor);

  // A copy of the value under `key`, or none. Thread-safe.
  std::optional<nlohmann::json> get(std::string_view key) const;
  // Sets `key` in memory and schedules the delayed write. Thread-safe.
  void set(std::string key, nlohmann::json value);
  // Sets all `changes` at once, in order, unless a batch with a later `sequence` was applied
  // already (then nothing changes and it returns false). Schedules the delayed write.
  bool set_batch(uint64_t sequence, std::vector<std::pair<std::string, nlohmann::json>> changes);
  // Replaces the whole store by `text`, the JSON text of an object in the form save writes
  // (json_to_pretty's), under the same rule of sequences as set_batch (which it shares). The
  // store keeps the text and writes it as it is, without a JSON value of it in memory; a later
  // get, set or set_batch reads it back into one first. Schedules the delayed write.
  bool set_text(uint64_t sequence, std::string text);
  // Moves the whole contents out of the store as the JSON text of an object (the file's text
  // as read, the text set_text gave, or the value written out), and leaves the store empty,
  // as take does. Does not schedule a write. Thread-safe.
  std::shared_ptr<const std::string> take_text();
  // Moves the value under `key` out of the store, which then holds it no more (as if it had
  // never been set), or none. Does not schedule a write: the file keeps it until the next one.
  // Thread-safe.
  std::optional<nlohmann::json> take(std::string_view key);
  // Writes the whole store to its file now. Thread-safe.
  Status save();
  // Writes the store now when a change has not reached its file yet (a delayed write still
  // waiting, or a write that failed); nothing otherwise. Thread-safe.
  Status flush();

  const std::filesystem::path& path() const { return path_; }
  // The file that open found unreadable and set aside, or none. Thread-safe.
  const std::optional<SetAsideFile>& set_aside_file() const { return set_aside_; }

 private:
  Store(std::shared_ptr<const DataFolder> folder, std::string name, asio::any_io_executor executor,
        nlohmann::json contents, std::shared_ptr<const std::string> text, std::optional<SetAsideFile> set_aside);
  void schedule_write();
  // The contents as a JSON value, read back from `text_` when the store holds them as text
  // (caller holds mutex_).
  nlohmann::json& contents();

  const std::shared_ptr<const DataFolder> folder_;
  const std::string name_;
  const std::filesystem::path path_;  // for messages
  const std::optional<SetAsideFile> set_aside_;
  std::unique_ptr<const asio::any_io_executor> executor_;  // runs the delayed writes
  mutable std::mutex mutex_;       // guards contents_, text_, write_scheduled_ and unsaved_
  nlohmann::json contents_;        // always an object; empty while text_ holds the contents
  // The contents as set_text gave them (or as the file held them, see store_keeps_text), until
  // something needs them as a value. Shared with a write under way, which then needs no copy.
  std::shared_ptr<const std::string> text_;
  bool write_scheduled_ = false;
  bool unsaved_ = false;           // a change has not reached the file
  uint64_t last_batch_sequence_ = 0;
  std::mutex write_mutex_;         // one file write at a time
};

// For tests: while set, every file write stops after the temporary file was written and
// flushed, just before it would replace the old file, as an interruption there would.
void set_store_write_interruption_for_testing(bool interrupt);

}  // namespace kelvado
