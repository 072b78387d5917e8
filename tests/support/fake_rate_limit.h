// The fake Notion server's rate limit: a token bucket at an average with a burst, as Notion
// keeps one per integration, and the Retry-After window that each 429 opens. Counts what it
// sees, so that a test can tell whether a client kept to the pace and to the windows.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kelvado::testing {

struct RateLimit {
  double requests_per_second = 3.0;
  // Requests taken at once after a quiet while.
  int burst = 5;
};

// What the limit saw since it was switched on.
struct RateFigures {
  std::size_t requests = 0;            // every request received
  std::size_t rate_limited = 0;        // answered 429
  std::size_t inside_retry_after = 0;  // received while an earlier 429's Retry-After ran
};

class FakeRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Switches the limit on with a full bucket and figures from zero, or off (nothing).
  void set(std::optional<RateLimit> limit);

  // Takes one request arriving now: nothing when it passes, else the Retry-After (whole seconds,
  // at least 1) that its 429 names. Off: every request passes.
  std::optional<int> admit();

  RateFigures figures() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RateLimit> limit_;
  double tokens_ = 0;
  Clock::time_point filled_at_{};
  Clock::time_point window_end_{};
  RateFigures figures_;
};

}  // namespace kelvado::testing
