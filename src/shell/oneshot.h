// A one-shot signal between tasks or threads.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "shell/task.h"

namespace kelvado {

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

}  // namespace kelvado
