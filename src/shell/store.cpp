#include "shell/store.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/file_read.h"
#include "common/json_parse.h"
#include "common/json_text.h"
#include "common/output.h"
#include "common/timings.h"
#include "shell/data_folder.h"

namespace kelvado {
namespace {

std::atomic<bool> interrupt_writes{false};

// The name pattern of the temporary files of `file_name`'s writes (mkstemp's six characters).
constexpr std::string_view kTemporarySuffix = "XXXXXX";
std::string temporary_prefix(const std::string& file_name) { return "." + file_name + "."; }

bool is_temporary_of(const std::string& candidate, const std::string& file_name) {
  const std::string prefix = temporary_prefix(file_name);
  if (candidate.size() != prefix.size() + kTemporarySuffix.size() || !candidate.starts_with(prefix)) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < candidate.size(); ++i) {
    const char c = candidate[i];
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

// A write cut short (the process killed between creating its temporary file and the rename)
// leaves that file behind, with a copy of the token in it. Such files are never read again.
void remove_leftover_temporary_files(const std::filesystem::path& path) {
  const std::string file_name = path.filename().string();
  std::error_code error;
  for (std::filesystem::directory_iterator it(path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (!is_temporary_of(it->path().filename().string(), file_name)) continue;
    std::error_code type_error;
    if (it->symlink_status(type_error).type() != std::filesystem::file_type::regular) continue;
    ::unlink(it->path().c_str());
  }
}

// Renames `path` to "<name>.corrupt-<seconds>", or with "-2", "-3", ... when that is taken.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string base = path.filename().string() + ".corrupt-" + std::to_string(seconds);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const auto aside = path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return Error(os_error_text(errno));
    // A file system without the no-replace form: look, then rename.
    std::error_code error;
    if (std::filesystem::symlink_status(aside, error).type() != std::filesystem::file_type::not_found) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    return Error(os_error_text(errno));
  }
  return Error(os_error_text(EEXIST));
}

// A set-aside file may still hold the token, and a rename keeps whatever mode the file had:
// it is made private as the store's own files are. A symbolic link is left as it is, so that a
// file elsewhere that the user linked keeps its mode.
void make_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) (void)::fchmod(fd, 0600);
  ::close(fd);
}

// Moves a file that is not a store aside under a name that no earlier one holds, so the user
// keeps every version: "<name>.corrupt-<seconds>", then "-2", "-3", ... within one second.
// The file set aside is mode 0600.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  auto aside = move_aside(path);
  if (aside) make_private_file(*aside);
  return aside;
}

Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Replaces `path` by `text` atomically: a temporary file in the same folder, fsync, rename.
Status write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && (existing.st_mode & S_IWUSR) == 0) {
    // The user made the file read-only: a rename would silently bypass that.
    return Error(os_error_text(EACCES));
  }
  // The name is built by appending: GCC 12 takes "." + a temporary string for an overlapping
  // copy (-Wrestrict) where there is none.
  std::string temp_name = ".";
  temp_name += path.filename().string();
  temp_name += ".XXXXXX";
  std::string temp = (path.parent_path() / temp_name).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Error(os_error_text(errno));
  auto fail = [&](std::string text_of_error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error(std::move(text_of_error));
  };
  if (::fchmod(fd, 0600) != 0) return fail(os_error_text(errno));
  if (auto written = write_all(fd, text); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Error(os_error_text(errno));
  }
  if (interrupt_writes.load()) {
    ::unlink(temp.c_str());
    return Error("write interrupted");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Error(os_error_text(error));
  }
  const int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

std::uintmax_t store_size_limit(std::string_view file_name) {
  // The settings store's own file name (the settings commands' kSettingsStoreName).
  return file_name == "settings.json" ? kSettingsFileSizeLimit : kDataFileSizeLimit;
}

Result<std::shared_ptr<Store>> Store::open(std::filesystem::path path, asio::any_io_executor executor) {
  const std::string name = path.filename().string();
  if (auto own = make_own_data_folder(path.parent_path()); !own) {
    return Error("failed to open store " + name + ": " + own.error());
  }
  remove_leftover_temporary_files(path);
  const std::uintmax_t limit = store_size_limit(name);
  auto read = read_regular_file(path, limit);
  if (!read) return Error("failed to open store " + name + ": " + read.error());
  std::optional<SetAsideFile> kept_aside;
  // No file, or an empty one (a write that never happened, a file the user emptied): an empty store.
  nlohmann::json contents = nlohmann::json::object();
  std::optional<std::string> broken;  // why the file holds no store
  if (const auto* large = std::get_if<FileTooLarge>(&*read)) {
    // Far larger than any the program writes: reading it would only take the memory it asks.
    broken = "settings store " + name + " was larger than " + std::to_string(limit >> 20) + " MiB (" +
             std::to_string(large->size) + " bytes)";
  } else if (const auto* text = std::get_if<std::string>(&*read); text && !text->empty()) {
    auto parsed = parse_json_text(*text);
    if (parsed && parsed->is_object()) {
      contents = std::move(*parsed);
    } else {
      broken = "settings store " + name + " was not a JSON object" +
               (parsed ? std::string() : " (" + parsed.error() + ")");
    }
  }
  if (broken) {
    if (auto aside = set_aside(path)) {
      // Keep what the user had rather than overwrite it with an empty store.
      print_error_line(*broken + "; kept it as " + aside->filename().string() + " and started empty");
      kept_aside = SetAsideFile{name, aside->filename().string()};
    } else {
      print_error_line(*broken + " and could not be kept aside (" + aside.error() + "); started empty");
    }
  }
  return std::shared_ptr<Store>(
      new Store(std::move(path), std::move(executor), std::move(contents), std::move(kept_aside)));
}

Store::Store(std::filesystem::path path, asio::any_io_executor executor, nlohmann::json contents,
             std::optional<SetAsideFile> set_aside)
    : path_(std::move(path)),
      set_aside_(std::move(set_aside)),
      executor_(std::move(executor)),
      contents_(std::move(contents)) {}

nlohmann::json& Store::contents() {
  if (text_) {
    // The text came from the store's caller as an object's; one that is not counts as empty.
    auto parsed = parse_json_text(*text_);
    contents_ = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
    text_.reset();
  }
  return contents_;
}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (text_) {
    // Read from the text, which stays the store's form: a get does not change the contents.
    auto parsed = parse_json_text(*text_);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto found = parsed->find(key);
    if (found == parsed->end()) return std::nullopt;
    return std::move(*found);
  }
  auto found = contents_.find(key);
  if (found == contents_.end()) return std::nullopt;
  return *found;
}

std::optional<nlohmann::json> Store::take(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto& contents = this->contents();
  auto found = contents.find(key);
  if (found == contents.end()) return std::nullopt;
  nlohmann::json value = std::move(*found);
  contents.erase(found);
  return value;
}

void Store::set(std::string key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    contents()[std::move(key)] = std::move(value);
    unsaved_ = true;
  }
  schedule_write();
}

bool Store::set_batch(uint64_t sequence, std::vector<std::pair<std::string, nlohmann::json>> changes) {
  {
    std::lock_guard lock(mutex_);
    if (sequence < last_batch_sequence_) return false;
    last_batch_sequence_ = sequence;
    auto& contents = this->contents();
    for (auto& [key, value] : changes) contents[std::move(key)] = std::move(value);
    unsaved_ = true;
  }
  schedule_write();
  return true;
}

bool Store::set_text(uint64_t sequence, std::string text) {
  // What it replaces is let go outside the lock.
  std::shared_ptr<const std::string> replaced_text;
  nlohmann::json replaced_contents;
  {
    std::lock_guard lock(mutex_);
    if (sequence < last_batch_sequence_) return false;
    last_batch_sequence_ = sequence;
    replaced_text = std::exchange(text_, std::make_shared<const std::string>(std::move(text)));
    replaced_contents = std::exchange(contents_, nlohmann::json::object());
    unsaved_ = true;
  }
  schedule_write();
  return true;
}

void Store::schedule_write() {
  {
    std::lock_guard lock(mutex_);
    if (write_scheduled_) return;  // the pending write will carry this change too
    write_scheduled_ = true;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, timings::kStoreAutoSaveDelay);
  std::weak_ptr<Store> weak = weak_from_this();
  timer->async_wait([timer, weak](const asio::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      self->write_scheduled_ = false;
    }
    // An explicit save since the change may have written it already.
    if (auto saved = self->flush(); !saved) print_error_line(saved.error());
  });
}

Status Store::save() {
  std::lock_guard write_lock(write_mutex_);
  std::shared_ptr<const std::string> text;
  {
    // Taken under the write lock, so a later write never carries older contents.
    std::lock_guard lock(mutex_);
    text = text_ ? text_ : std::make_shared<const std::string>(json_to_pretty(contents_));
    unsaved_ = false;
  }
  if (auto written = write_file_atomically(path_, *text); !written) {
    std::lock_guard lock(mutex_);
    unsaved_ = true;
    return Error("failed to save store " + path_.filename().string() + ": " + written.error());
  }
  return {};
}

Status Store::flush() {
  {
    std::lock_guard lock(mutex_);
    if (!unsaved_) return {};
  }
  return save();
}

void set_store_write_interruption_for_testing(bool interrupt) { interrupt_writes = interrupt; }

StoreRegistry::StoreRegistry(std::filesystem::path data_dir, asio::any_io_executor executor)
    : data_dir_(std::move(data_dir)), executor_(std::move(executor)) {}

Result<std::shared_ptr<Store>> StoreRegistry::open(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  if (auto found = stores_.find(file_name); found != stores_.end()) return found->second;
  auto opened = Store::open(data_dir_ / std::string(file_name), executor_);
  if (!opened) return opened;
  stores_.emplace(std::string(file_name), *opened);
  if (const auto& aside = (*opened)->set_aside_file()) set_aside_.push_back(*aside);
  return opened;
}

std::vector<SetAsideFile> StoreRegistry::set_aside_files() {
  std::lock_guard lock(mutex_);
  return set_aside_;
}

void StoreRegistry::flush_all() {
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, store] : stores_) stores.push_back(store);
  }
  for (auto& store : stores) {
    if (auto flushed = store->flush(); !flushed) print_error_line(flushed.error());
  }
}

}  // namespace kelvado
