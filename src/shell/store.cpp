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

// Renames `name` to "<name>.corrupt-<seconds>", or with "-2", "-3", ... when that is taken.
Result<std::string> move_aside(const DataFolder& folder, const std::string& name) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string base = name + ".corrupt-" + std::to_string(seconds);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    auto renamed = folder.rename_without_replacing(name, aside);
    if (renamed) return aside;
    if (renamed.error() != os_error_text(EEXIST)) return Error(renamed.error());
  }
  return Error(os_error_text(EEXIST));
}

// A set-aside file may still hold the token, and a rename keeps whatever mode the file had:
// it is made private as the store's own files are. A file with another link, or someone else's,
// is left as it is (open_file refuses it), so that the file under its other name keeps its mode
// and nothing of another user's is changed.
void make_private_file(const DataFolder& folder, const std::string& name) {
  if (auto file = folder.open_file(name, O_RDONLY)) (void)::fchmod(file->get(), 0600);
}

}  // namespace

Result<std::string> set_aside_data_file(const DataFolder& folder, const std::string& name) {
  auto aside = move_aside(folder, name);
  if (aside) make_private_file(folder, *aside);
  return aside;
}

std::uintmax_t store_size_limit(std::string_view file_name) {
  // The settings store's own file name (the settings commands' kSettingsStoreName).
  return file_name == "settings.json" ? kSettingsFileSizeLimit : kDataFileSizeLimit;
}

bool store_keeps_text(std::string_view file_name) { return store_size_limit(file_name) == kDataFileSizeLimit; }

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path, asio::any_io_executor executor) {
  auto folder = DataFolder::open(path.parent_path());
  if (!folder) return Error("failed to open store " + path.filename().string() + ": " + folder.error().text);
  return open(*folder, path.filename().string(), std::move(executor));
}

Result<std::shared_ptr<Store>> Store::open(std::shared_ptr<const DataFolder> folder, std::string name,
                                           asio::any_io_executor executor) {
  folder->remove_leftover_temporary_files(name);
  const std::uintmax_t limit = store_size_limit(name);
  auto read = folder->read(name, limit);
  if (!read) return Error("failed to open store " + name + ": " + read.error());
  std::optional<SetAsideFile> kept_aside;
  // No file, or an empty one (a write that never happened, a file the user emptied): an empty store.
  nlohmann::json contents = nlohmann::json::object();
  std::shared_ptr<const std::string> kept_text;
  std::optional<std::string> broken;  // why the file holds no store
  // Why what stands there is no file the store could start beside: it must be moved away.
  std::optional<std::string> must_move;
  if (const auto* large = std::get_if<FileTooLarge>(&*read)) {
    // Far larger than any the program writes: reading it would only take the memory it asks.
    broken = "settings store " + name + " was larger than " + std::to_string(limit >> 20) + " MiB (" +
             std::to_string(large->size) + " bytes)";
  } else if (const auto* linked = std::get_if<LinkedFile>(&*read)) {
    // Its text belongs as much to the file under its other name: neither read nor changed here.
    broken = "settings store " + name + " had " + std::to_string(linked->links) +
             " links (a hard link shares it with a file elsewhere)";
  } else if (const auto* unusable = std::get_if<UnusableFile>(&*read)) {
    // A file someone else may have chosen, or at the settings' place a link a dotfile manager
    // made, a FIFO or a folder: nothing of it is read, and the store could not take its place.
    // What is no file at a data file's place stays, and is told as the file that cannot be
    // written.
    if (!unusable->regular_file && store_keeps_text(name)) {
      return Error("failed to open store " + name + ": it " + unusable->why);
    }
    broken = "settings store " + name + " " + unusable->why;
    must_move = unusable->why;
  } else if (auto* text = std::get_if<std::string>(&*read); text && !text->empty()) {
    // Set when the text holds no JSON object: the parser's reason, or empty for JSON of another kind.
    std::optional<std::string> why;
    if (store_keeps_text(name)) {
      auto checked = check_json_text(*text);
      if (checked && *checked) {
        kept_text = std::make_shared<const std::string>(std::move(*text));
      } else {
        why = checked ? std::string() : checked.error();
      }
    } else {
      auto parsed = parse_json_text(*text);
      if (parsed && parsed->is_object()) {
        contents = std::move(*parsed);
      } else {
        why = parsed ? std::string() : parsed.error();
      }
    }
    if (why) broken = "settings store " + name + " was not a JSON object" + (why->empty() ? "" : " (" + *why + ")");
  }
  if (broken) {
    if (auto aside = set_aside_data_file(*folder, name)) {
      // Keep what the user had rather than overwrite it with an empty store.
      print_error_line(*broken + "; kept it as " + *aside + " and started empty");
      kept_aside = SetAsideFile{name, *aside};
    } else if (must_move) {
      return Error("failed to open store " + name + ": it " + *must_move + " and could not be set aside (" +
                   aside.error() + ")");
    } else {
      print_error_line(*broken + " and could not be kept aside (" + aside.error() + "); started empty");
    }
  }
  return std::shared_ptr<Store>(new Store(std::move(folder), std::move(name), std::move(executor),
                                          std::move(contents), std::move(kept_text), std::move(kept_aside)));
}

Store::Store(std::shared_ptr<const DataFolder> folder, std::string name, asio::any_io_executor executor,
             nlohmann::json contents, std::shared_ptr<const std::string> text, std::optional<SetAsideFile> set_aside)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      path_(folder_->path_of(name_)),
      set_aside_(std::move(set_aside)),
      executor_(std::make_unique<const asio::any_io_executor>(std::move(executor))),
      contents_(std::move(contents)),
      text_(std::move(text)) {}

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

std::shared_ptr<const std::string> Store::take_text() {
  std::shared_ptr<const std::string> text;
  nlohmann::json contents;  // let go outside the lock
  {
    std::lock_guard lock(mutex_);
    text = std::exchange(text_, nullptr);
    contents = std::exchange(contents_, nlohmann::json::object());
  }
  if (!text) text = std::make_shared<const std::string>(json_to_pretty(contents));
  return text;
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
  auto timer = std::make_shared<asio::steady_timer>(*executor_, timings::kStoreAutoSaveDelay);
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
  if (auto written = folder_->replace(name_, *text); !written) {
    std::lock_guard lock(mutex_);
    unsaved_ = true;
    return Error("failed to save store " + name_ + ": " + written.error());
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

void set_store_write_interruption_for_testing(bool interrupt) { set_replace_interruption_for_testing(interrupt); }

StoreRegistry::StoreRegistry(std::shared_ptr<const DataFolder> folder, std::filesystem::path data_dir,
                             asio::any_io_executor executor)
    : folder_(std::move(folder)),
      data_dir_(std::move(data_dir)),
      executor_(std::make_unique<const asio::any_io_executor>(std::move(executor))) {}

StoreRegistry::StoreRegistry(std::filesystem::path data_dir, asio::any_io_executor executor)
    : StoreRegistry(nullptr, std::move(data_dir), std::move(executor)) {}

StoreRegistry::~StoreRegistry() = default;

Result<std::shared_ptr<const DataFolder>> StoreRegistry::open_folder() {
  if (folder_) return folder_;
  auto opened = DataFolder::open(data_dir_);
  if (!opened) return Error(opened.error().text);
  folder_ = *opened;
  return folder_;
}

std::shared_ptr<const DataFolder> StoreRegistry::folder() {
  std::lock_guard lock(mutex_);
  auto opened = open_folder();
  return opened ? *opened : nullptr;
}

Result<std::shared_ptr<Store>> StoreRegistry::open(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  if (auto found = stores_.find(file_name); found != stores_.end()) return found->second;
  auto folder = open_folder();
  if (!folder) return Error("failed to open store " + std::string(file_name) + ": " + folder.error());
  auto opened = Store::open(*folder, std::string(file_name), *executor_);
  if (!opened) return opened;
  stores_.emplace(std::string(file_name), *opened);
  if (const auto& aside = (*opened)->set_aside_file()) set_aside_.push_back(*aside);
  return opened;
}

std::vector<SetAsideFile> StoreRegistry::set_aside_files() {
  std::lock_guard lock(mutex_);
  return set_aside_;
}

void StoreRegistry::add_set_aside_file(SetAsideFile file) {
  std::lock_guard lock(mutex_);
  set_aside_.push_back(std::move(file));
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
