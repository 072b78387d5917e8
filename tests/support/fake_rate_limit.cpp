/*
 * Refills the token bucket lazily: admit() credits the time since filled_at_ when a request comes,
 * so no timer is needed, and one mutex guards limit, tokens, window and figures together.
 */
#include "support/fake_rate_limit.h"

#include <algorithm>
#include <cmath>

namespace kelvado::testing {

void FakeRateLimit::set(std::optional<RateLimit> limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
  tokens_ = limit ? limit->burst : 0;
  filled_at_ = Clock::now();
  window_end_ = {};
  figures_ = {};
}

std::optional<int> FakeRateLimit::admit() {
  std::lock_guard lock(mutex_);
  if (!limit_) return std::nullopt;
  const auto now = Clock::now();
  ++figures_.requests;
  const auto whole_seconds = [](Clock::duration wait) {
    return std::max(1, static_cast<int>(std::ceil(std::chrono::duration<double>(wait).count())));
  };
  // Leaves before the refill with filled_at_ untouched, so the time spent in the window still
  // earns tokens for the first request after it.
  if (now < window_end_) {
    ++figures_.inside_retry_after;
    ++figures_.rate_limited;
    return whole_seconds(window_end_ - now);
  }
  const double elapsed = std::chrono::duration<double>(now - filled_at_).count();
  tokens_ = std::min<double>(limit_->burst, tokens_ + elapsed * limit_->requests_per_second);
  filled_at_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return std::nullopt;
  }
  ++figures_.rate_limited;
  // At 3 requests per second with 0.4 tokens left, the missing 0.6 takes 0.2 s, which rounds up to
  // 1.
  const int seconds = whole_seconds(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((1.0 - tokens_) / limit_->requests_per_second)));
  window_end_ = now + std::chrono::seconds(seconds);
  return seconds;
}

RateFigures FakeRateLimit::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

}  // namespace kelvado::testing
