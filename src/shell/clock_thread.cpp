#include "shell/clock_thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>

#include <asio/error.hpp>

namespace kelvado {

namespace {

UniqueFd make_wake_descriptor() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return UniqueFd(fd);
}

}  // namespace

ClockThread::ClockThread(const std::string& name) : wake_fd_(make_wake_descriptor()) {
  thread_ = std::thread([this, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  });
}

ClockThread::~ClockThread() {
  stop();
  destroy_unfinished();
  // The services Asio made for this context go while the queue they would hand work to stands.
  destroy();
}

void ClockThread::post(Work work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!destroyed_) {
      queue_.push_back(std::move(work));
      wake = std::exchange(polling_, false);
    }
  }
  // A step destroyed unrun may let go of what posts again: outside the lock.
  work = nullptr;
  if (wake) wake_up();
}

void ClockThread::wake_up() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void ClockThread::wait_readable(int fd, Completion completion) {
  assert(on_thread());
  Completion left;
  bool destroyed = false;
  {
    std::lock_guard lock(mutex_);
    destroyed = destroyed_;
    if (destroyed) {
      left = std::move(completion);
    } else {
      left = std::exchange(waits_[fd], std::move(completion));
    }
  }
  // Outside the lock: a completion may wait again, or its frame cancel as it goes. After
  // destroy_unfinished the wait is destroyed unrun; a second wait for one descriptor (a fault
  // of the caller) cancels the first.
  if (left && !destroyed) left(asio::error::operation_aborted);
}

void ClockThread::cancel_wait(int fd) {
  assert(on_thread());
  Completion cancelled;
  {
    std::lock_guard lock(mutex_);
    auto found = waits_.find(fd);
    if (found == waits_.end()) return;
    cancelled = std::move(found->second);
    waits_.erase(found);
  }
  cancelled(asio::error::operation_aborted);
}

bool ClockThread::on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void ClockThread::stop() {
  stopping_ = true;
  wake_up();
  if (thread_.joinable() && !on_thread()) thread_.join();
}

void ClockThread::destroy_unfinished() {
  std::deque<Work> queue;
  std::map<int, Completion> waits;
  {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    queue.swap(queue_);
    waits.swap(waits_);
  }
  // Destroyed outside the lock: what a task's frame hands on as it goes is destroyed at once.
  queue.clear();
  waits.clear();
  // And the operations of any Asio timer or socket made here, with the tasks they would resume.
  shutdown();
}

std::vector<ClockThread::Completion> ClockThread::take_ready(const std::vector<pollfd>& polled) {
  std::vector<Completion> ready;
  for (std::size_t i = 1; i < polled.size(); ++i) {
    if (polled[i].revents == 0) continue;
    auto found = waits_.find(polled[i].fd);
    if (found == waits_.end()) continue;
    ready.push_back(std::move(found->second));
    waits_.erase(found);
  }
  return ready;
}

void ClockThread::run() {
  std::vector<pollfd> polled;
  std::deque<Work> batch;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // What was handed over runs a batch at a time, and the descriptors are looked at between
    // batches: a task that keeps handing itself work does not keep the timers waiting.
    bool more = false;
    if (!queue_.empty()) {
      batch.swap(queue_);
      lock.unlock();
      run_batch(batch);
      lock.lock();
      more = !queue_.empty();
      if (stopping_ || (more && waits_.empty())) continue;
    }
    polled.assign(1, pollfd{wake_fd_.get(), POLLIN, 0});
    for (const auto& wait : waits_) polled.push_back(pollfd{wait.first, POLLIN, 0});
    polling_ = !more;
    lock.unlock();
    const int ready = ::poll(polled.data(), polled.size(), more ? 0 : -1);
    lock.lock();
    polling_ = false;
    if (ready <= 0 || stopping_) continue;  // nothing ready, interrupted, or stopped: look again
    if (polled[0].revents != 0) {
      std::uint64_t posts = 0;
      (void)!::read(wake_fd_.get(), &posts, sizeof posts);
    }
    auto completions = take_ready(polled);
    if (completions.empty()) continue;
    lock.unlock();
    for (auto& completion : completions) {
      completion(std::error_code());
      completion = nullptr;
    }
    lock.lock();
  }
}

void ClockThread::run_batch(std::deque<Work>& batch) {
  while (!batch.empty()) {
    if (stopping_) {
      // Stopped between two steps: the rest waits in the queue, in its order, as if never taken.
      std::lock_guard lock(mutex_);
      for (auto& work : queue_) batch.push_back(std::move(work));
      queue_.swap(batch);
      batch.clear();
      return;
    }
    auto work = std::move(batch.front());
    batch.pop_front();
    work();
  }
}

}  // namespace kelvado
