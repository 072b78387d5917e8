#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <ostream>
#include <vector>

#include "support/eventually.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, AsyncMutexSerialisesTasksInArrivalOrder) {
  Runtime runtime(4);
  auto mutex = std::make_shared<AsyncMutex>();
  auto order = std::make_shared<std::vector<int>>();
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  auto holder = block_on(runtime, mutex->lock());  // every task below queues behind this
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    runtime.spawn([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<std::vector<int>> order, int i,
                     std::atomic<int>& inside, std::atomic<int>& worst, std::atomic<int>& done) -> Task<void> {
      auto guard = co_await m->lock();
      worst = std::max(worst.load(), ++inside);
      order->push_back(i);
      co_await sleep_for(5ms);
      --inside;
      ++done;
    }(mutex, order, i, inside, worst, done));
    // Let each task queue before the next one starts.
    ASSERT_TRUE(testing::eventually([&] { return mutex->waiting() >= static_cast<std::size_t>(i + 1); })) << i;
  }
  holder.unlock();
  ASSERT_TRUE(testing::eventually([&] { return done == 8; })) << done;
  EXPECT_EQ(worst, 1);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// What a lock that wraps the guard makes of it (AsyncLocked's, the tracker's): made at once for a
// free mutex, and for a held one only once it is handed over, with the mutex taken for it.
TEST(RuntimeTest, LockAsMakesItsValueFromTheGuardOnlyOnceTheMutexIsTheCallers) {
  Runtime runtime(2);
  AsyncMutex mutex;
  auto held = block_on(runtime, mutex.lock_as<AsyncMutex::Guard>([](AsyncMutex::Guard guard) { return guard; }));
  EXPECT_TRUE(held.owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::atomic<bool> made{false};
  std::atomic<bool> owned{false};
  std::atomic<bool> done{false};
  runtime.spawn([](AsyncMutex& mutex, std::atomic<bool>& made, std::atomic<bool>& owned,
                   std::atomic<bool>& done) -> Task<void> {
    auto guard = co_await mutex.lock_as<AsyncMutex::Guard>([&made](AsyncMutex::Guard guard) {
      made = true;
      return guard;
    });
    owned = guard.owns_lock();
    done = true;
  }(mutex, made, owned, done));
  ASSERT_TRUE(testing::eventually([&] { return mutex.waiting() == 1; }));
  EXPECT_FALSE(made.load()) << "made before the mutex was free";
  held.unlock();
  ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
  EXPECT_TRUE(made.load());
  EXPECT_TRUE(owned.load());
  // The task's guard let go as it ended.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Tasks discarded at shutdown while one holds a mutex and others wait for it: the mutex lives in
// what the waiting tasks hold, so a waiter left in its queue would keep all of it alive.
TEST(RuntimeTest, DiscardedTasksLetGoOfAMutexAndOfWhatItsWaitersHold) {
  struct Shared {
    AsyncMutex mutex;
  };
  std::weak_ptr<Shared> watch;
  {
    Runtime runtime(2);
    auto shared = std::make_shared<Shared>();
    watch = shared;
    std::atomic<bool> holding{false};
    runtime.spawn([](std::shared_ptr<Shared> shared, std::atomic<bool>& holding) -> Task<void> {
      auto guard = co_await shared->mutex.lock();
      holding = true;
      co_await sleep_for(1h);
    }(shared, holding));
    ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
    for (int i = 0; i < 3; ++i) {
      runtime.spawn([](std::shared_ptr<Shared> shared) -> Task<void> {
        auto guard = co_await shared->mutex.lock();
      }(shared));
    }
    ASSERT_TRUE(testing::eventually([&] { return shared->mutex.waiting() >= 3; }));
    ASSERT_EQ(shared->mutex.waiting(), 3u);
    shared.reset();
    runtime.discard_unfinished_tasks();
  }
  EXPECT_TRUE(watch.expired()) << "a discarded waiter kept the mutex's owner alive";
}

TEST(RuntimeTest, OneShotWaitEndsOnSendOnDropAndAtItsDeadline) {
  Runtime runtime(2);
  {
    auto [sender, receiver] = make_oneshot();
    runtime.spawn([](OneShotSender s) -> Task<void> {
      co_await sleep_for(20ms);
      s.send();
    }(std::move(sender)));
    EXPECT_EQ(block_on(runtime, receiver.wait()), OneShotOutcome::Sent);
  }
  {
    auto [sender, receiver] = make_oneshot();
    runtime.spawn([](OneShotSender s) -> Task<void> {
      co_await sleep_for(20ms);  // dropped here without sending
    }(std::move(sender)));
    EXPECT_EQ(block_on(runtime, receiver.wait()), OneShotOutcome::SenderDropped);
  }
  {
    // A deadline that passes first ends the wait without consuming the signal.
    auto [sender, receiver] = make_oneshot();
    auto outcome = block_on(runtime, receiver.wait_until(std::chrono::steady_clock::now() + 20ms));
    EXPECT_EQ(outcome, OneShotOutcome::TimedOut);
    EXPECT_FALSE(receiver.is_done());
    sender.send();
    EXPECT_EQ(block_on(runtime, receiver.wait()), OneShotOutcome::Sent);
  }
}

// A period of a second: "at once" is then "well before the next tick", which a busy machine does
// not blur, and every other check is a lower bound of the schedule.
constexpr std::chrono::milliseconds kLongPeriod = 1s;

// Where a timer's task runs: the pool's timers wait in Asio's reactor, the clock thread's in
// that thread's own poll.
enum class Where { Pool, Clock };

std::ostream& operator<<(std::ostream& out, Where where) {
  return out << (where == Where::Pool ? "the pool" : "the clock thread");
}

// Runs `task` where asked and waits for its result.
template <typename T>
T run_on(Runtime& runtime, Where where, Task<T> task) {
  if (where == Where::Pool) return block_on(runtime, std::move(task));
  std::promise<T> promise;
  auto result = promise.get_future();
  runtime.spawn_on_clock([](Task<T> task, std::promise<T>& promise) -> Task<void> {
    try {
      promise.set_value(co_await std::move(task));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }(std::move(task), promise));
  return result.get();
}

void spawn_on(Runtime& runtime, Where where, Task<void> task) {
  if (where == Where::Pool) {
    runtime.spawn(std::move(task));
  } else {
    runtime.spawn_on_clock(std::move(task));
  }
}

// Ticks until its stop signal ends the wait; counts the ticks and says when it ended.
Task<void> tick_until_stopped(OneShotReceiver stop, std::chrono::milliseconds period, std::atomic<int>& ticks,
                              std::atomic<bool>& ended) {
  Interval interval(co_await asio::this_coro::executor, period);
  while (co_await tick_unless_stopped(interval, stop)) ++ticks;
  ended = true;
}

class IntervalTest : public ::testing::TestWithParam<Where> {};

INSTANTIATE_TEST_SUITE_P(RuntimeTest, IntervalTest, ::testing::Values(Where::Pool, Where::Clock),
                         [](const auto& where) { return where.param == Where::Pool ? "OnThePool" : "OnTheClockThread"; });

TEST_P(IntervalTest, TicksAtOnceThenEveryPeriod) {
  Runtime runtime(2);
  // Each tick's time since the start: a late tick on a busy machine lets the next one follow
  // sooner, so the schedule is checked, not the gaps.
  auto times = run_on(runtime, GetParam(), []() -> Task<std::vector<std::chrono::microseconds>> {
    Interval interval(co_await asio::this_coro::executor, kLongPeriod);
    std::vector<std::chrono::microseconds> times;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      co_await interval.tick();
      times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
    co_return times;
  }());
  ASSERT_EQ(times.size(), 3u);
  EXPECT_LT(times[0], kLongPeriod) << "the first tick waited for a period";
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], kLongPeriod * static_cast<int>(i)) << i;
}

TEST_P(IntervalTest, DeliversTicksThatFellDueWhileHeldUp) {
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Seen {
    TimePoint first;               // the first tick came
    TimePoint free;                // the hold-up ended
    std::vector<TimePoint> ticks;  // the ticks after it
    std::vector<TimePoint> due;    // when each of those was due, as the interval gave it
  };
  Runtime runtime(2);
  const Seen seen = run_on(runtime, GetParam(), []() -> Task<Seen> {
    Interval interval(co_await asio::this_coro::executor, kLongPeriod);
    Seen seen;
    co_await interval.tick();
    seen.first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kLongPeriod * 5 / 2);  // held up: two ticks fall due meanwhile
    seen.free = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      seen.due.push_back(interval.next_deadline());
      co_await interval.tick();
      seen.ticks.push_back(std::chrono::steady_clock::now());
    }
    co_return seen;
  }());
  // The schedule is the first tick's, one period apart, not moved by the hold-up.
  ASSERT_EQ(seen.ticks.size(), 3u);
  EXPECT_LE(seen.due[0], seen.first + kLongPeriod);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(seen.due[i] - seen.due[0], kLongPeriod * static_cast<int>(i)) << i;
  // The two late ticks come at once, well before the next period is over; the third waits for
  // its own time.
  EXPECT_LT(seen.due[1], seen.free);
  EXPECT_LT(seen.ticks[1] - seen.free, kLongPeriod) << "the late ticks waited for periods of their own";
  EXPECT_GE(seen.ticks[2], seen.due[2]);
}

TEST_P(IntervalTest, ATickLoopRacingAStopSignalTicksUntilTheSignal) {
  Runtime runtime(4);
  auto [sender, receiver] = make_oneshot();
  std::atomic<int> ticks{0};
  std::atomic<bool> ended{false};
  auto loop = [](OneShotReceiver stop, std::atomic<int>& ticks, std::atomic<bool>& ended) -> Task<void> {
    Interval interval(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    while (true) {
      if (!co_await tick_unless_stopped(interval, stop)) break;
      ++ticks;
    }
    ended = true;
  }(std::move(receiver), ticks, ended);
  spawn_on(runtime, GetParam(), std::move(loop));
  EXPECT_TRUE(testing::eventually([&] { return ticks >= 4; })) << ticks;
  EXPECT_FALSE(ended.load());
  sender.send();
  EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
}

// The stop signal wakes the wait itself: with a tick an hour away, the loop ends at once when the
// signal is sent, and when its sender goes without sending.
TEST_P(IntervalTest, AStopSignalEndsTheWaitForAFarTick) {
  for (const bool send : {true, false}) {
    Runtime runtime(2);
    std::optional<std::pair<OneShotSender, OneShotReceiver>> signal = make_oneshot();
    std::atomic<int> ticks{0};
    std::atomic<bool> ended{false};
    spawn_on(runtime, GetParam(), tick_until_stopped(std::move(signal->second), 1h, ticks, ended));
    ASSERT_TRUE(testing::eventually([&] { return ticks == 1; })) << "the first tick did not come at once";
    if (send) {
      signal->first.send();
    } else {
      signal.reset();
    }
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); })) << (send ? "sent" : "dropped");
    EXPECT_EQ(ticks.load(), 1);
  }
}

// Two runs' loops wait at once (a run stopping as the next starts): stopping one leaves the
// other ticking.
TEST_P(IntervalTest, StoppingOneOfTwoLoopsLeavesTheOtherTicking) {
  Runtime runtime(2);
  auto [first_stop, first_receiver] = make_oneshot();
  auto [second_stop, second_receiver] = make_oneshot();
  std::atomic<int> first_ticks{0}, second_ticks{0};
  std::atomic<bool> first_ended{false}, second_ended{false};
  spawn_on(runtime, GetParam(), tick_until_stopped(std::move(first_receiver), 1h, first_ticks, first_ended));
  spawn_on(runtime, GetParam(), tick_until_stopped(std::move(second_receiver), 30ms, second_ticks, second_ended));
  ASSERT_TRUE(testing::eventually([&] { return first_ticks == 1 && second_ticks >= 2; }));
  first_stop.send();
  ASSERT_TRUE(testing::eventually([&] { return first_ended.load(); }));
  const int at_stop = second_ticks;
  EXPECT_TRUE(testing::eventually([&] { return second_ticks >= at_stop + 3; })) << "the other loop stopped ticking";
  EXPECT_FALSE(second_ended.load());
  second_stop.send();
  EXPECT_TRUE(testing::eventually([&] { return second_ended.load(); }));
}

}  // namespace
}  // namespace kelvado
