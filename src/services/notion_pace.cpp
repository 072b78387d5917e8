#include "services/notion_pace.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>

namespace kelvado {
namespace {

std::mutex default_mutex;
NotionPaceOptions default_pace = kNotionPace;

}  // namespace

void set_default_notion_pace(const NotionPaceOptions& options) {
  std::lock_guard lock(default_mutex);
  default_pace = options;
}

NotionPaceOptions default_notion_pace() {
  std::lock_guard lock(default_mutex);
  return default_pace;
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || !std::isdigit(static_cast<unsigned char>(value.front()))) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds)) return std::nullopt;
  // Far beyond the longest hold is cut there; the cut keeps the conversion within range.
  const double capped = std::min(seconds, static_cast<double>(kLongestRateLimitHold.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(capped * 1000.0)));
}

NotionPace::NotionPace(NotionPaceOptions options) : options_(options) {}

NotionPace::Clock::time_point NotionPace::reserve(Clock::time_point now, bool& granted) {
  std::lock_guard lock(mutex_);
  if (now < hold_until_) {
    granted = false;
    return hold_until_;
  }
  granted = true;
  if (options_.requests_per_second <= 0) return now;
  // A turn goes at once while fewer than `burst` turns are unpaid for; the next waits until the
  // oldest of them is.
  const auto paid = std::max(paid_until_, now);
  const auto at = std::max(now, paid - burst_allowance());
  paid_until_ = paid + interval();
  return at;
}

NotionPace::Clock::duration NotionPace::interval() const {
  if (options_.requests_per_second <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.requests_per_second));
}

NotionPace::Clock::duration NotionPace::burst_allowance() const { return interval() * std::max(options_.burst - 1, 0); }

Task<void> NotionPace::wait_turn() {
  for (;;) {
    bool granted = false;
    const auto now = Clock::now();
    const auto at = reserve(now, granted);
    if (at > now) co_await sleep_for(at - now);
    if (!granted) continue;
    // A 429 that came while this turn waited holds it too.
    {
      std::lock_guard lock(mutex_);
      if (Clock::now() >= hold_until_) co_return;
    }
  }
}

void NotionPace::hold(std::optional<std::chrono::milliseconds> retry_after) {
  const auto wait = std::clamp<std::chrono::milliseconds>(retry_after.value_or(options_.hold_without_retry_after),
                                                          std::chrono::milliseconds(0), kLongestRateLimitHold);
  const auto until = Clock::now() + wait;
  std::lock_guard lock(mutex_);
  hold_until_ = std::max(hold_until_, until);
  // Notion asked to slow down: the turns after the hold go at the average from its end, without
  // a burst.
  paid_until_ = std::max(paid_until_, hold_until_ + burst_allowance());
}

std::optional<NotionPace::Clock::time_point> NotionPace::held_until() const {
  std::lock_guard lock(mutex_);
  if (Clock::now() >= hold_until_) return std::nullopt;
  return hold_until_;
}

}  // namespace kelvado
