#include "shell/clock_thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <asio/error.hpp>

namespace kelvado {

namespace {

int make_wake_descriptor() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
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
  ::close(wake_fd_);
}

void ClockThread::post(std::unique_ptr<Work> work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!destroyed_) {
      queue_.push_back(std::move(work));
      wake = std::exchange(polling_, false);
    }
  }
  // A step destroyed unrun may let go of what posts again: outside the lock.
  work.reset();
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void ClockThread::wait_readable(int fd, std::unique_ptr<Completion> completion) {
  std::unique_ptr<Completion> left;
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
  if (left && !destroyed) left->complete(asio::error::operation_aborted);
}

void ClockThread::cancel_wait(int fd) {
  std::unique_ptr<Completion> cancelled;
  {
    std::lock_guard lock(mutex_);
    auto found = waits_.find(fd);
    if (found == waits_.end()) return;
    cancelled = std::move(found->second);
    waits_.erase(found);
  }
  cancelled->complete(asio::error::operation_aborted);
}

void ClockThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ClockThread::destroy_unfinished() {
  for (;;) {
    std::deque<std::unique_ptr<Work>> queue;
    std::map<int, std::unique_ptr<Completion>> waits;
    {
      std::lock_guard lock(mutex_);
      destroyed_ = true;
      if (queue_.empty() && waits_.empty()) return;
      queue.swap(queue_);
      waits.swap(waits_);
    }
    // Destroyed outside the lock: a task's frame may cancel its own wait or post as it goes.
  }
}

std::vector<std::unique_ptr<ClockThread::Completion>> ClockThread::take_ready(const std::vector<pollfd>& polled) {
  std::vector<std::unique_ptr<Completion>> ready;
  for (std::size_t i = 1; i < polled.size(); ++i) {
    if (polled[i].revents == 0) continue;
    auto found = waits_.find(polled[i].fd);
    if (found == waits_.end()) continue;  // cancelled since the poll began
    ready.push_back(std::move(found->second));
    waits_.erase(found);
  }
  return ready;
}

void ClockThread::run() {
  std::vector<pollfd> polled;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work->run();
      work.reset();
      lock.lock();
      continue;
    }
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const auto& wait : waits_) polled.push_back(pollfd{wait.first, POLLIN, 0});
    polling_ = true;
    lock.unlock();
    const int ready = ::poll(polled.data(), polled.size(), -1);
    lock.lock();
    polling_ = false;
    if (ready <= 0) continue;  // interrupted: look again
    if (polled[0].revents != 0) {
      std::uint64_t posts = 0;
      (void)!::read(wake_fd_, &posts, sizeof posts);
    }
    auto completions = take_ready(polled);
    if (completions.empty()) continue;
    lock.unlock();
    for (auto& completion : completions) {
      completion->complete(std::error_code());
      completion.reset();
    }
    lock.lock();
  }
}

}  // namespace kelvado
