// The GTK main thread as the rest of the shell reaches it: work posted from any thread runs
// there in the order posted; queries from other threads wait for its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "common/result.h"
#include "common/timings.h"

namespace kelvado {

class MainThread {
 public:
  // Takes the calling thread as the main thread.
  MainThread();

  bool is_current() const { return std::this_thread::get_id() == main_id_; }

  // Runs `work` on the main thread: at once when called there, else queued on the default
  // main context (never run on the calling thread). Dropped once the loop has ended.
  void post(std::function<void()> work);

  // Runs `work` on the main thread and gives its result; callers off the main thread wait.
  // Fails with "The event loop has ended" when the loop is gone before it could answer.
  template <typename T>
  Result<T> query(std::function<Result<T>()> work);

  // Marks the loop as ended: later posts are dropped and waiting queries give up.
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  std::thread::id main_id_;
  std::atomic<bool> closed_{false};
};

template <typename T>
Result<T> MainThread::query(std::function<Result<T>()> work) {
  if (is_current()) return work();
  if (closed()) return Error("The event loop has ended");
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  post([promise, work = std::move(work)] { promise->set_value(work()); });
  // Poll the end of the loop while waiting, so that no worker hangs at exit.
  while (answer.wait_for(timings::kMainLoopEndPoll) != std::future_status::ready) {
    if (closed()) return Error("The event loop has ended");
  }
  return answer.get();
}

}  // namespace kelvado
