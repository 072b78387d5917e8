#include "notion/notion_pace.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>

#include "shell/runtime.h"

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

// One turn's entry in the line for as long as it waits, also when its task is dropped while it
// waits: the turn after it is then woken in its place.
struct NotionPace::Waiting {
  std::optional<OneShotSender> wake;  // while it waits to be woken
};

class NotionPace::InLine {
 public:
  InLine(NotionPace& pace, Waiting& waiting, Clock::time_point asked) : pace_(pace), waiting_(waiting) {
    std::lock_guard lock(pace_.mutex_);
    place_ = Place{asked, pace_.asks_++};
    pace_.line_.emplace(place_, &waiting_);
    pace_.wake_first();
  }
  InLine(const InLine&) = delete;
  InLine& operator=(const InLine&) = delete;
  ~InLine() {
    std::lock_guard lock(pace_.mutex_);
    pace_.line_.erase(place_);
    if (pace_.waking_ == &waiting_) pace_.waking_ = nullptr;
    pace_.wake_first();
  }

 private:
  NotionPace& pace_;
  Waiting& waiting_;
  Place place_{};
};

NotionPace::Clock::time_point NotionPace::next_turn_at(Clock::time_point now) const {
  auto at = std::max(now, hold_until_);
  // A turn goes at once while fewer than `burst` turns are unpaid for; the next waits until the
  // oldest of them is.
  if (options_.requests_per_second > 0) at = std::max(at, paid_until_ - burst_allowance());
  return at;
}

void NotionPace::wake_first() {
  if (waking_ || line_.empty()) return;
  waking_ = line_.begin()->second;
  if (waking_->wake) {
    waking_->wake->send();
    waking_->wake.reset();
  }
}

NotionPace::Clock::duration NotionPace::interval() const {
  if (options_.requests_per_second <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.requests_per_second));
}

NotionPace::Clock::duration NotionPace::burst_allowance() const { return interval() * std::max(options_.burst - 1, 0); }

Task<void> NotionPace::wait_turn(std::optional<Clock::time_point> asked) {
  Waiting waiting;
  InLine in_line(*this, waiting, asked.value_or(Clock::now()));
  for (;;) {
    std::optional<OneShotReceiver> woken;
    Clock::time_point at{};
    bool goes = false;
    {
      std::lock_guard lock(mutex_);
      if (waking_ == &waiting && line_.begin()->second != &waiting) {
        // A turn first in the order came while this one slept: it goes first.
        waking_ = nullptr;
        wake_first();
      }
      if (waking_ != &waiting) {
        auto [sender, receiver] = make_oneshot();
        waiting.wake = std::move(sender);
        woken = std::move(receiver);
      } else {
        const auto now = Clock::now();
        at = next_turn_at(now);
        if (at <= now) {
          paid_until_ = std::max(paid_until_, now) + interval();
          goes = true;
        }
      }
    }
    if (goes) co_return;
    // A 429 that comes meanwhile holds this turn too: it is looked at again on waking.
    if (woken) {
      (void)co_await woken->wait();
    } else {
      co_await sleep_for(at - Clock::now());
    }
  }
}

NotionPace::Clock::time_point NotionPace::asked_at(std::size_t request, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto kept = sent_back_.find(request);
  return kept == sent_back_.end() ? now : kept->second;
}

void NotionPace::answered(std::size_t request, Clock::time_point asked, bool rate_limited) {
  constexpr std::size_t kMostSentBack = 64;
  std::lock_guard lock(mutex_);
  if (!rate_limited) {
    sent_back_.erase(request);
    return;
  }
  sent_back_.insert_or_assign(request, asked);
  const auto too_old = Clock::now() - 2 * kLongestRateLimitHold;
  std::erase_if(sent_back_, [&](const auto& kept) { return kept.second < too_old; });
  while (sent_back_.size() > kMostSentBack) {
    sent_back_.erase(std::ranges::min_element(sent_back_, {}, [](const auto& kept) { return kept.second; }));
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

std::size_t NotionPace::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

std::optional<NotionPace::Clock::time_point> NotionPace::held_until() const {
  std::lock_guard lock(mutex_);
  if (Clock::now() >= hold_until_) return std::nullopt;
  return hold_until_;
}

}  // namespace kelvado
