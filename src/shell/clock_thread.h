// The thread that ticks the clock: one thread with a loop of its own, outside Asio's pools, that
// sleeps in one poll() of its wake-up descriptor and the descriptors its tasks wait for. A tick
// of a periodic timer then costs the poll that wakes the thread and the read of the timer; an
// Asio pool would add its reactor's re-arm of the descriptor and the locking of its scheduler.
//
// It is an Asio execution context with an executor, so coroutines run on it as on a pool and
// hand work to it as they would to one. Its tasks wait for descriptors through wait_readable
// (the Interval does); an Asio timer or socket made here would still work, but through a
// reactor thread that Asio starts for the context, which is what this thread is for avoiding.
#pragma once

#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>

#include <poll.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace kelvado {

class ClockThread : public asio::execution_context {
 public:
  // A step of work; run once, on the thread, or destroyed unrun.
  using Work = std::move_only_function<void()>;
  // The completion of a wait for a descriptor: no error when it became readable,
  // operation_aborted when the wait was cancelled. Called once, or destroyed uncalled.
  using Completion = std::move_only_function<void(std::error_code)>;

  class executor_type {
   public:
    explicit executor_type(ClockThread& thread) noexcept : thread_(&thread) {}
    ClockThread& query(asio::execution::context_t) const noexcept { return *thread_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    // Queues `f` to run on the thread after what is queued already; never runs it here.
    template <typename F>
    void execute(F f) const {
      thread_->post(Work(std::move(f)));
    }
    bool operator==(const executor_type& other) const noexcept { return thread_ == other.thread_; }
    bool operator!=(const executor_type& other) const noexcept { return thread_ != other.thread_; }

   private:
    ClockThread* thread_;
  };

  // Starts the thread, named `name`.
  explicit ClockThread(const std::string& name);
  // Stops and joins the thread, then destroys what never ran.
  ~ClockThread();
  ClockThread(const ClockThread&) = delete;
  ClockThread& operator=(const ClockThread&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Queues `work` (see executor_type::execute). Thread-safe. After destroy_unfinished, `work`
  // is destroyed at once.
  void post(Work work);

  // On the thread: completes `completion` on the thread once `fd` is readable. One wait per
  // descriptor at a time. A wait ends only so or by cancel_wait: an operation's cancellation
  // slot (Asio's awaitable operators) is not heard here.
  void wait_readable(int fd, Completion completion);
  // On the thread: completes the wait for `fd` with operation_aborted now; nothing when there
  // is none.
  void cancel_wait(int fd);

  // Ends the thread after the step it is in; what is queued or waiting stays. Idempotent;
  // returns once the thread has ended. From one thread at a time, other than this one.
  void stop();
  // After stop: destroys every step and wait that has not run (the frames of the tasks they
  // would have resumed), and any handed over later. Idempotent.
  void destroy_unfinished();

 private:
  bool on_thread() const;
  // Ends the thread's poll (a write to its wake-up descriptor).
  void wake_up();
  void run();
  // Runs `batch`'s steps in order until it is empty, or puts what is left back in the queue
  // when the thread is stopped.
  void run_batch(std::deque<Work>& batch);
  // Takes the completions of the readable descriptors among `polled` (caller holds mutex_).
  std::vector<Completion> take_ready(const std::vector<pollfd>& polled);

  const UniqueFd wake_fd_;  // an eventfd: written to wake the thread out of its poll
  std::mutex mutex_;        // guards what follows
  std::deque<Work> queue_;
  std::map<int, Completion> waits_;  // by descriptor
  bool polling_ = false;  // the thread sleeps in poll: a post must wake it
  bool destroyed_ = false;
  std::atomic<bool> stopping_{false};  // read between steps without the lock
  std::thread thread_;
};

// Waits on `thread` (from a task running on it) until `fd` is readable: calls `handler` with no
// error then, or with operation_aborted when cancel_wait came first.
template <typename Handler>
void clock_wait_readable(ClockThread& thread, int fd, Handler handler) {
  thread.wait_readable(fd, [handler = std::move(handler)](std::error_code error) mutable {
    std::move(handler)(error);
  });
}

}  // namespace kelvado
