// The task runtime: detached tasks on a pool of worker threads, sleeps and a periodic timer, with
// the mutex (shell/async_mutex.h) and the one-shot signal (shell/oneshot.h) tasks share. Built on
// standalone Asio's C++20 coroutines.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "shell/async_mutex.h"
#include "shell/oneshot.h"
#include "shell/task.h"

namespace kelvado {

// The forward names of shell/task.h are Asio's.
static_assert(std::is_same_v<Task<int>, asio::awaitable<int>>);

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
  // second for a ticking clock. Its Interval waits in the thread's own poll (shell/clock_thread.h):
  // a tick costs that poll and the timer's read. Thread-safe.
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
  struct Pools;  // the worker threads (an Asio pool) and the clock thread, in runtime.cpp
  std::unique_ptr<Pools> pools_;
};

// Starts `task` detached on `executor`: nothing waits for it. An exception escaping it is
// printed on standard error and swallowed. Thread-safe.
void spawn_detached(asio::any_io_executor executor, Task<void> task);

// Suspends the calling task for `duration`.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Lets other tasks run before the calling task goes on.
Task<void> yield_now();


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
  struct WakeForWait;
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
