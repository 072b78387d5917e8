#include "shell/clock_thread.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/runtime.h"
#include "support/eventually.h"

namespace kelvado {
namespace {

using namespace std::chrono_literals;

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Steps handed to the thread from elsewhere run there, in the order given; a task there that
// waited for a mutex another thread held goes on there once it is let go.
TEST(ClockThreadTest, RunsWhatOtherThreadsHandItInOrderAndResumesItsTasksThere) {
  ClockThread clock("test-clock");
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> ran;
  for (int i = 0; i < 50; ++i) {
    asio::post(clock.get_executor(), [&, i] {
      std::lock_guard lock(mutex);
      ran.emplace_back(i, this_thread_name());
    });
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ran[i].first, i);
    EXPECT_EQ(ran[i].second, "test-clock") << i;
  }

  Runtime runtime(2);
  AsyncMutex held;
  auto guard = block_on(runtime, held.lock());
  std::atomic<bool> done{false};
  std::string resumed_on;
  spawn_detached(asio::any_io_executor(clock.get_executor()),
                 [](AsyncMutex& held, std::string& resumed_on, std::atomic<bool>& done) -> Task<void> {
                   auto inside = co_await held.lock();
                   resumed_on = this_thread_name();
                   done = true;
                 }(held, resumed_on, done));
  ASSERT_TRUE(testing::eventually([&] { return held.waiting() == 1; }));
  guard.unlock();  // from this thread: the waiter must not run here
  ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
  EXPECT_EQ(resumed_on, "test-clock");
}

// A task that keeps handing itself work (a yield after a yield) does not keep the thread's
// timers waiting.
TEST(ClockThreadTest, ATaskThatKeepsYieldingDoesNotHoldUpTheTimers) {
  Runtime runtime(2);
  std::atomic<bool> stop{false};
  std::atomic<int> ticks{0};
  runtime.spawn_on_clock([](std::atomic<bool>& stop) -> Task<void> {
    while (!stop) co_await yield_now();
  }(stop));
  runtime.spawn_on_clock([](std::atomic<int>& ticks) -> Task<void> {
    Interval interval(co_await asio::this_coro::executor, 20ms);
    for (int i = 0; i < 3; ++i) {
      co_await interval.tick();
      ++ticks;
    }
  }(ticks));
  EXPECT_TRUE(testing::eventually([&] { return ticks == 3; })) << ticks;
  stop = true;
}

// At the end, the tasks still waiting on the clock thread (for its timer, for a mutex) are
// destroyed with what they hold, never resumed; a step handed to it afterwards never runs.
TEST(ClockThreadTest, DiscardedTasksLetGoOfWhatTheyHoldWithoutRunningOn) {
  auto watched = std::make_shared<int>(0);
  std::weak_ptr<int> watch = watched;
  std::atomic<int> ticks{0};
  std::atomic<bool> went_on{false};
  AsyncMutex held;
  Runtime runtime(2);
  auto guard = block_on(runtime, held.lock());
  runtime.spawn_on_clock([](std::shared_ptr<int> watched, std::atomic<int>& ticks) -> Task<void> {
    Interval interval(co_await asio::this_coro::executor, 1h);
    for (;;) {
      co_await interval.tick();
      ++ticks;
    }
  }(watched, ticks));
  runtime.spawn_on_clock([](std::shared_ptr<int> watched, AsyncMutex& held, std::atomic<bool>& went_on) -> Task<void> {
    auto inside = co_await held.lock();
    went_on = true;
  }(std::move(watched), held, went_on));
  ASSERT_TRUE(testing::eventually([&] { return ticks == 1 && held.waiting() == 1; }));
  runtime.shutdown();
  runtime.discard_unfinished_tasks();
  std::atomic<bool> ran_late{false};
  runtime.spawn_on_clock([](std::atomic<bool>& ran_late) -> Task<void> {
    ran_late = true;
    co_return;
  }(ran_late));
  // The mutex's hand-over to its waiter is a step for the clock thread, which no longer runs.
  guard.unlock();
  EXPECT_TRUE(watch.expired()) << "a discarded task on the clock thread kept what it holds";
  EXPECT_EQ(held.waiting(), 0u);
  EXPECT_FALSE(went_on.load());
  EXPECT_FALSE(ran_late.load());
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace kelvado
