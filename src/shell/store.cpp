#include "shell/store.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "common/output.h"

namespace kelvado {
namespace {

std::atomic<bool> interrupt_writes{false};

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Creates `dir` and its parents; the folder itself gets mode 0700 when we create it.
Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return {};
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), error);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("failed to create folder " + dir.string() + ": " + os_error(errno));
  }
  if (!std::filesystem::is_directory(dir, error)) {
    return Error("failed to create folder " + dir.string() + ": " + os_error(ENOTDIR));
  }
  return {};
}

Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error(errno));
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
    return Error(os_error(EACCES));
  }
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Error(os_error(errno));
  auto fail = [&](std::string text_of_error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error(std::move(text_of_error));
  };
  if (::fchmod(fd, 0600) != 0) return fail(os_error(errno));
  if (auto written = write_all(fd, text); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(os_error(errno));
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Error(os_error(errno));
  }
  if (interrupt_writes.load()) {
    ::unlink(temp.c_str());
    return Error("write interrupted");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Error(os_error(error));
  }
  const int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Store>> Store::open(std::filesystem::path path, asio::any_io_executor executor) {
  const std::string name = path.filename().string();
  if (auto made = make_private_dir(path.parent_path()); !made) {
    return Error("failed to open store " + name + ": " + made.error());
  }
  nlohmann::json contents = nlohmann::json::object();
  std::error_code exists_error;
  if (std::filesystem::exists(path, exists_error)) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf()) || std::filesystem::is_directory(path, exists_error)) {
      return Error("failed to open store " + name + ": " + os_error(errno != 0 ? errno : EIO));
    }
    auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      contents = std::move(parsed);
    } else if (!text.str().empty()) {
      // Keep what the user had rather than overwrite it with an empty store.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
      auto aside = path;
      aside += ".corrupt-" + std::to_string(seconds);
      std::filesystem::rename(path, aside, exists_error);
      print_error_line("settings store " + name + " was not a JSON object; kept it as " +
                       aside.filename().string() + " and started empty");
    }
  }
  return std::shared_ptr<Store>(new Store(std::move(path), std::move(executor), std::move(contents)));
}

Store::Store(std::filesystem::path path, asio::any_io_executor executor, nlohmann::json contents)
    : path_(std::move(path)), executor_(std::move(executor)), contents_(std::move(contents)) {}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = contents_.find(key);
  if (found == contents_.end()) return std::nullopt;
  return *found;
}

void Store::set(std::string key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    contents_[std::move(key)] = std::move(value);
  }
  schedule_write();
}

bool Store::set_batch(uint64_t sequence, std::vector<std::pair<std::string, nlohmann::json>> changes) {
  {
    std::lock_guard lock(mutex_);
    if (sequence < last_batch_sequence_) return false;
    last_batch_sequence_ = sequence;
    for (auto& [key, value] : changes) contents_[std::move(key)] = std::move(value);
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
  auto timer = std::make_shared<asio::steady_timer>(executor_, kAutoSaveDelay);
  std::weak_ptr<Store> weak = weak_from_this();
  timer->async_wait([timer, weak](const asio::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      self->write_scheduled_ = false;
    }
    if (auto saved = self->save(); !saved) print_error_line(saved.error());
  });
}

Status Store::save() {
  std::lock_guard write_lock(write_mutex_);
  std::string text;
  {
    // Taken under the write lock, so a later write never carries older contents.
    std::lock_guard lock(mutex_);
    text = json_to_pretty(contents_);
  }
  if (auto written = write_file_atomically(path_, text); !written) {
    return Error("failed to save store " + path_.filename().string() + ": " + written.error());
  }
  return {};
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
  return opened;
}

}  // namespace kelvado
