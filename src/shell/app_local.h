// Values that a module keeps for each running application without the App knowing of them
// (the tray's click state, the shortcut's update order). Keyed by the application's identity,
// so several applications in one process (tests) never share a value.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "shell/app_handle.h"

namespace kelvado {

// The one T of `app`, made with T's default constructor on first use. The value lives as long
// as the application and is then dropped. Thread-safe; T itself guards its members.
template <typename T>
std::shared_ptr<T> app_local(const AppHandle& app) {
  static std::mutex mutex;
  static std::map<std::weak_ptr<App>, std::shared_ptr<T>, std::owner_less<std::weak_ptr<App>>> values;
  std::lock_guard lock(mutex);
  // Ended applications give their entries back; a weak key stays unique until it is erased.
  for (auto it = values.begin(); it != values.end();) {
    it = it->first.expired() ? values.erase(it) : std::next(it);
  }
  auto& value = values[std::weak_ptr<App>(app)];
  if (!value) value = std::make_shared<T>();
  return value;
}

}  // namespace kelvado
