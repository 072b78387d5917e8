#include "shell/runtime.h"

#include <asio/associated_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <tuple>
#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

#include "common/output.h"
#include "common/unique_fd.h"
#include "shell/clock_thread.h"

namespace kelvado {

// ---- Runtime ----

namespace {

// An operation's outcome as a value, never thrown.
constexpr auto kAsValue = asio::experimental::as_tuple(asio::use_awaitable);

// A pool, with the context's shutdown (which destroys all pending work) made callable.
struct Pool : asio::thread_pool {
  using asio::thread_pool::thread_pool;
  using asio::execution_context::shutdown;
};

}  // namespace

struct Runtime::Pools {
  explicit Pools(std::size_t threads) : pool(threads) {}
  // One thread: what it posts to itself runs on it without waking any other, and a tick costs
  // its poll and the timer's read. Named, so that a look at the process's threads tells the one
  // that ticks. It goes after the pool: what the pool's tasks hand it as they are destroyed is
  // destroyed with it, not handed to a thread that is gone.
  ClockThread clock{"clock"};
  Pool pool;
};

std::size_t Runtime::default_thread_count() {
  return std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t threads) : pools_(std::make_unique<Pools>(std::max<std::size_t>(2, threads))) {}

Runtime::~Runtime() {
  // Both stopped and their tasks destroyed before either goes: a task of one that is destroyed
  // may hand work to the other.
  discard_unfinished_tasks();
}

asio::any_io_executor Runtime::executor() { return pools_->pool.get_executor(); }

asio::any_io_executor Runtime::task_executor() { return asio::make_strand(pools_->pool.get_executor()); }

void Runtime::spawn(Task<void> task) {
  // Each task runs on a strand of its own: its operations never complete concurrently, so the
  // cancellation of one branch of an `||` never races the completion of the other.
  spawn_detached(task_executor(), std::move(task));
}

void Runtime::spawn_on_clock(Task<void> task) { spawn_detached(pools_->clock.get_executor(), std::move(task)); }

void spawn_detached(asio::any_io_executor executor, Task<void> task) {
  asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      print_error_line(std::string("task failed: ") + e.what());
    } catch (...) {
      print_error_line("task failed");
    }
  });
}

void Runtime::shutdown() {
  pools_->pool.stop();
  pools_->clock.stop();
  pools_->pool.join();
}

void Runtime::discard_unfinished_tasks() {
  shutdown();
  pools_->pool.shutdown();
  pools_->clock.destroy_unfinished();
}

// ---- sleeps ----

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  const std::tuple<std::error_code> waited = co_await timer.async_wait(kAsValue);
  const std::error_code error = std::get<0>(waited);
  if (error == asio::error::operation_aborted) {
    throw asio::system_error(error);  // propagate cancellation to the awaiting operator
  }
}

Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- AsyncMutex ----

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free mutex is taken at once, without a trip through the executor (which would wake the
  // thread's reactor once more); a held one hands itself on in the order of asking, and a
  // mutex with waiters is never free, so no one overtakes them.
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
      [this](auto handler) {
        // The mutex travels inside the completion: a completion destroyed before it ran (its
        // task discarded at shutdown) passes the mutex on to the next waiter, so no waiter is
        // left queued for good, holding whatever its task holds.
        auto hand_over = [handler = std::move(handler)](Guard guard) mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), guard = std::move(guard)]() mutable {
            std::move(handler)(std::move(guard));
          });
        };
        std::unique_lock lock(mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          hand_over(Guard(this));
          return;
        }
        waiters_.emplace_back(std::move(hand_over));
      },
      asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the next waiter: no task can overtake it.
  auto resume = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  resume(Guard(this));
}

// ---- OneShot ----

namespace detail {
struct OneShotShared {
  std::mutex mutex;
  std::optional<OneShotOutcome> outcome;
  // Wakes the one waiting task, on its own executor.
  std::function<void()> wake;

  void finish(OneShotOutcome value) {
    std::function<void()> taken;
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = value;
      taken = std::exchange(wake, nullptr);
    }
    if (taken) taken();
  }
};
}  // namespace detail

OneShotSender& OneShotSender::operator=(OneShotSender&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

OneShotSender::~OneShotSender() { close(); }

void OneShotSender::send() {
  if (shared_) shared_->finish(OneShotOutcome::Sent);
}

void OneShotSender::close() {
  if (shared_) std::exchange(shared_, nullptr)->finish(OneShotOutcome::SenderDropped);
}

bool OneShotReceiver::is_done() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->outcome.has_value();
}

Task<OneShotOutcome> OneShotReceiver::wait() {
  co_return co_await wait_until(std::chrono::steady_clock::time_point::max());
}

Task<OneShotOutcome> OneShotReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  // The wait is a timer that the sender cancels: no cancellation slot, no second operation to
  // race against. The timer is only touched on the waiting task's executor.
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->outcome) co_return *shared_->outcome;
    shared_->wake = [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    };
  }
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(shared_->mutex);
  shared_->wake = nullptr;
  co_return shared_->outcome.value_or(OneShotOutcome::TimedOut);
}

std::pair<OneShotSender, OneShotReceiver> make_oneshot() {
  auto shared = std::make_shared<detail::OneShotShared>();
  return {OneShotSender(shared), OneShotReceiver(shared)};
}

// ---- Interval ----

namespace {

// The clock thread that `executor` runs on, or null.
ClockThread* clock_thread_of(const asio::any_io_executor& executor) {
  // Asio's target() does not check the type itself.
  if (executor.target_type() != typeid(ClockThread::executor_type)) return nullptr;
  return &executor.target<ClockThread::executor_type>()->query(asio::execution::context);
}

}  // namespace

// The timer's descriptor: on the clock thread, waited for in that thread's own poll; on any
// other executor, through Asio's reactor.
struct Interval::Descriptor {
  explicit Descriptor(asio::any_io_executor executor)
      : clock(clock_thread_of(executor)) {
    if (!clock) stream.emplace(std::move(executor));
  }
  // Takes `descriptor` over: the stream closes it, or `owned` on the clock thread.
  void assign(int descriptor) {
    fd = descriptor;
    if (stream) {
      stream->assign(descriptor);
    } else {
      owned.reset(descriptor);
    }
  }
  // Completes once the descriptor is readable, or with operation_aborted once cancelled. The
  // operation itself, without a coroutine of its own around it: the tick waits for it each second.
  auto readable() {
    return asio::async_initiate<decltype(kAsValue), void(std::error_code)>(
        [this](auto handler) {
          if (clock) {
            clock_wait_readable(*clock, fd, std::move(handler));
          } else {
            stream->async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
          }
        },
        kAsValue);
  }
  // On the descriptor's executor.
  void cancel() {
    if (clock) {
      clock->cancel_wait(fd);
    } else {
      stream->cancel();
    }
  }

  ClockThread* const clock;  // the executor's clock thread, or null
  std::optional<asio::posix::stream_descriptor> stream;  // elsewhere
  UniqueFd owned;                                         // on the clock thread
  int fd = -1;
  bool armed = false;
};

Interval::Interval(asio::any_io_executor executor, std::chrono::steady_clock::duration period)
    : timer_(std::make_shared<Descriptor>(std::move(executor))), period_(period) {}

Interval::~Interval() = default;

std::chrono::steady_clock::time_point Interval::next_deadline() const {
  return next_.value_or(std::chrono::steady_clock::now());
}

void Interval::advance() {
  const auto now = std::chrono::steady_clock::now();
  if (!next_) {
    next_ = now + period_;
    return;
  }
  // Ticks that fell due while the owner was held up are not skipped: they follow one after
  // another until the schedule has caught up.
  *next_ += period_;
}

namespace {

timespec timespec_of(std::chrono::steady_clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

// A periodic timer of the monotonic clock (the steady clock's) whose first expiry is `first`;
// -1 when the kernel gives none.
int periodic_timer(std::chrono::steady_clock::time_point first, std::chrono::steady_clock::duration period) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  itimerspec schedule{};
  schedule.it_value = timespec_of(first.time_since_epoch());
  schedule.it_interval = timespec_of(period);
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Clears the stop signal's wake when the wait is over, or when its task is destroyed.
struct Interval::WakeForWait {
  OneShotReceiver* stop;
  ~WakeForWait() { clear(); }
  void clear() {
    if (stop == nullptr) return;
    std::lock_guard lock(stop->shared_->mutex);
    stop->shared_->wake = nullptr;
    stop = nullptr;
  }
};

Task<bool> Interval::wait_until_due(OneShotReceiver* stop) {
  Descriptor& timer = *timer_;
  if (!timer.armed) {
    const int fd = periodic_timer(*next_, period_);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd");
    timer.assign(fd);
    timer.armed = true;
  }
  auto executor = co_await asio::this_coro::executor;
  // The kernel timer keeps the schedule; a wake-up of the descriptor that finds the tick not yet
  // due (an expiry read late, after a caught-up tick) waits again.
  while (std::chrono::steady_clock::now() < *next_) {
    if (stop) {
      std::lock_guard lock(stop->shared_->mutex);
      if (stop->shared_->outcome) co_return false;
      stop->shared_->wake = [executor, weak = std::weak_ptr<Descriptor>(timer_)] {
        asio::post(executor, [weak] {
          if (auto timer = weak.lock()) timer->cancel();
        });
      };
    }
    // The signal's wake points at this wait only while it lasts, also when the task is
    // destroyed in the middle of it: a sender that outlives the runtime then wakes nothing.
    WakeForWait wake_for_wait{stop};
    const std::tuple<std::error_code> woken = co_await timer.readable();
    const std::error_code error = std::get<0>(woken);
    if (stop) {
      wake_for_wait.clear();
      std::lock_guard lock(stop->shared_->mutex);
      if (stop->shared_->outcome) co_return false;
    }
    if (!error) {
      uint64_t expirations = 0;
      (void)::read(timer.fd, &expirations, sizeof expirations);
    }
  }
  co_return true;
}

Task<void> Interval::tick() {
  if (next_) {
    const bool due = co_await wait_until_due(nullptr);
    (void)due;  // with no stop signal, the wait ends only when the tick is due
  }
  advance();
}

Task<bool> tick_unless_stopped(Interval& interval, OneShotReceiver& stop) {
  if (stop.is_done()) co_return false;
  if (interval.next_) {
    const bool due = co_await interval.wait_until_due(&stop);
    if (!due) co_return false;
  }
  interval.advance();
  co_return true;
}

}  // namespace kelvado
