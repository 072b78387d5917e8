// A mutex for tasks, and a value behind one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/task.h"

namespace kelvado {

// A mutex for tasks: waiting for it suspends the task, not the thread. Waiters are served in
// the order they asked. Thread-safe.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    // Releases the mutex early; idempotent.
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  // Waits until the mutex is free, takes it and returns the guard that releases it.
  Task<Guard> lock();
  // As lock(), and returns what `make` makes of the guard. A free mutex is taken at once in this
  // one task: a lock that wraps the guard (AsyncLocked's, the tracker's) then costs its caller
  // one task, not one for each wrapper.
  template <typename Made, typename Make>
  Task<Made> lock_as(Make make);
  // Takes the mutex only when it is free at once.
  std::optional<Guard> try_lock();
  // How many tasks wait for the mutex now.
  std::size_t waiting() const;

 private:
  void unlock();
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void(Guard)>> waiters_;  // each hands the mutex to one waiting task
};

// A value of T behind an AsyncMutex. `lock()` gives access to the value while held.
template <typename T>
class AsyncLocked {
 public:
  class Access {
   public:
    Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Releases the lock; the value must not be touched afterwards.
    void unlock() { guard_.unlock(); value_ = nullptr; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock; the returned access releases it when destroyed.
  Task<Access> lock() {
    return lock_as<Access>([](Access access) { return access; });
  }
  // Waits for the lock and returns what `make` makes of the access, in one task.
  template <typename Made, typename Make>
  Task<Made> lock_as(Make make) {
    return mutex_.lock_as<Made>([this, make = std::move(make)](AsyncMutex::Guard guard) mutable {
      return make(Access(std::move(guard), &value_));
    });
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

template <typename Made, typename Make>
Task<Made> AsyncMutex::lock_as(Make make) {
  if (auto guard = try_lock()) co_return make(std::move(*guard));
  auto guard = co_await lock();
  co_return make(std::move(guard));
}

}  // namespace kelvado
