// The task runtime: detached tasks on a pool of worker threads, sleeps, a periodic timer,
// an asynchronous mutex and a one-shot signal. Built on standalone Asio's C++20 coroutines.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvado {

// A coroutine that runs on the runtime.
template <typename T = void>
using Task = asio::awaitable<T>;

// Asio gives a task's frame its own operator new and delete: std::aligned_alloc and std::free
// (ASIO_HAS_STD_ALIGNED_ALLOC, stated once for the whole build), a matching pair. GCC 12 takes any
// operator delete for the partner of operator new only: where it inlines the frame's allocation
// into a task and leaves the frame's delete on the task's unwinding path a call, it reports
// -Wmismatched-new-delete on that task although the pair matches (AddressSanitizer, which checks
// every pair at run time, finds none). A task where it does so is put between these two.
#define KELVADO_TASK_FRAME_PAIR_MATCHES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define KELVADO_TASK_FRAME_PAIR_MATCHES_END _Pragma("GCC diagnostic pop")

// A pool of worker threads that runs tasks, and one thread of its own for the clock's ticks.
// Owns its threads; the destructor stops and joins them, destroying tasks that have not finished.
class Runtime {
 public:
  // Starts `threads` worker threads (at least 2) and the clock thread.
  explicit Runtime(std::size_t threads = default_thread_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor that tasks run on. Thread-safe.
  asio::any_io_executor executor();

  // A new strand of the pool: work posted to it runs one item at a time. Thread-safe.
  asio::any_io_executor task_executor();

  // Starts `task` detached: nothing waits for it. An exception escaping it is printed on
  // standard error and swallowed. Thread-safe.
  void spawn(Task<void> task);

  // Starts `task` detached on the clock thread, for short periodic work that never waits for the
  // network (at most briefly for the main thread). A task there is woken on one thread and every
  // step it posts stays on it: on the pool each step would wake another idle worker, several a
  // second for a ticking clock. Thread-safe.
  void spawn_on_clock(Task<void> task);

  // Stops accepting work, ends the worker threads and waits for them. Idempotent.
  void shutdown();

  // Destroys every task that has not finished (its frame, its timers, its queued steps), so that
  // what those tasks hold is let go now rather than with the runtime. After shutdown; nothing
  // runs on this runtime afterwards. Idempotent.
  void discard_unfinished_tasks();

  // Twice the hardware threads, at least 4: requests never occupy these while they wait.
  static std::size_t default_thread_count();

 private:
  // The pool, with the context's shutdown (which destroys all pending work) made callable.
  struct Pool : asio::thread_pool {
    using asio::thread_pool::thread_pool;
    using asio::execution_context::shutdown;
  };
  Pool pool_;
  Pool clock_{1};  // one thread: what it posts to itself runs on it without waking any other
};

// Starts `task` detached on `executor`: nothing waits for it. An exception escaping it is
// printed on standard error and swallowed. Thread-safe.
void spawn_detached(asio::any_io_executor executor, Task<void> task);

// Suspends the calling task for `duration`.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Lets other tasks run before the calling task goes on.
Task<void> yield_now();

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
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// A one-shot signal: the sender sends once; the receiver's wait ends when it is sent, or
// when the sender is dropped without sending. Both ends are thread-safe.
namespace detail {
struct OneShotShared;
}

class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotShared> shared) : shared_(std::move(shared)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept;
  ~OneShotSender();
  // Sends the signal; later sends do nothing.
  void send();

 private:
  void close();
  std::shared_ptr<detail::OneShotShared> shared_;
};

enum class OneShotOutcome { Sent, SenderDropped, TimedOut };

class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotShared> shared) : shared_(std::move(shared)) {}
  // Waits for the signal. One task may wait at a time.
  Task<OneShotOutcome> wait();
  // Waits for the signal until `deadline`; TimedOut when it passed first. One task at a time.
  Task<OneShotOutcome> wait_until(std::chrono::steady_clock::time_point deadline);
  // True once the signal was sent or the sender dropped.
  bool is_done() const;

 private:
  friend class Interval;  // waits for its timer's descriptor or the signal, whichever comes first
  std::shared_ptr<detail::OneShotShared> shared_;
};

// Makes a connected sender and receiver.
std::pair<OneShotSender, OneShotReceiver> make_oneshot();

// A periodic timer. The first tick completes at once, then one every period after the first;
// ticks that fell due while the owner was held up are delivered at once, one after another,
// until the schedule has caught up. Not thread-safe: one task owns it.
//
// The schedule is one periodic kernel timer on a descriptor of its own, armed once: a tick
// then costs the wait that wakes the thread and the read of the timer, and leaves the
// executor's own timer queue untouched.
class Interval {
 public:
  Interval(asio::any_io_executor executor, std::chrono::steady_clock::duration period);
  ~Interval();
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;
  // Completes at the next tick.
  Task<void> tick();
  // When the next tick is due (now, before the first tick).
  std::chrono::steady_clock::time_point next_deadline() const;
  // Marks the tick due at next_deadline() as taken, moving the schedule on.
  void advance();

 private:
  friend Task<bool> tick_unless_stopped(Interval& interval, OneShotReceiver& stop);
  // Waits until the next tick is due; false when `stop` (when given) came first.
  Task<bool> wait_until_due(OneShotReceiver* stop);

  struct Descriptor;
  std::shared_ptr<Descriptor> timer_;  // shared with a stop signal's wake, which may outlive it
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

// Waits for the next tick of `interval` unless `stop` comes first: true for a tick, false when
// the stop signal was sent or its sender dropped. The first tick comes at once.
Task<bool> tick_unless_stopped(Interval& interval, OneShotReceiver& stop);

// Runs `task` on `runtime` and blocks the calling thread until it ends; for tests and for
// code outside the runtime. Rethrows an exception of the task. Never call from a worker.
template <typename T>
T block_on(Runtime& runtime, Task<T> task);

}  // namespace kelvado

#include "shell/runtime_inl.h"
