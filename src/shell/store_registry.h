// The registry of the key-value stores, apart from the stores themselves (shell/store.h): what
// the application holds needs neither JSON nor Asio. Defined in store.cpp.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "shell/data_folder.h"
#include "shell/set_aside_file.h"
#include "shell/task.h"

namespace kelvado {

class Store;

// One store per file name inside the data folder. Thread-safe.
class StoreRegistry {
 public:
  // `folder`: the data folder the stores' files are in; null: DataFolder::open of `data_dir`,
  // tried at each open until it succeeds.
  StoreRegistry(std::shared_ptr<const DataFolder> folder, std::filesystem::path data_dir,
                asio::any_io_executor executor);
  StoreRegistry(std::filesystem::path data_dir, asio::any_io_executor executor);
  ~StoreRegistry();
  // Opens or reuses the store of `file_name` ("settings.json").
  Result<std::shared_ptr<Store>> open(std::string_view file_name);
  // The data folder; null while it cannot be opened. Thread-safe.
  std::shared_ptr<const DataFolder> folder();
  // Every file that a store of this folder set aside as it was opened, oldest first.
  std::vector<SetAsideFile> set_aside_files();
  // Adds a data file that was set aside without a store of its own (a damaged write log).
  void add_set_aside_file(SetAsideFile file);
  // Flushes every open store (Store::flush); failures are written on standard error. Called
  // when the application ends, so a delayed write still waiting is not lost.
  void flush_all();

 private:
  // The folder, or its error (caller holds mutex_).
  Result<std::shared_ptr<const DataFolder>> open_folder();

  std::shared_ptr<const DataFolder> folder_;  // guarded by mutex_
  const std::filesystem::path data_dir_;
  std::unique_ptr<const asio::any_io_executor> executor_;  // the stores' delayed writes run on it
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
  std::vector<SetAsideFile> set_aside_;
};

}  // namespace kelvado
