// The pace of every request to Notion: a token bucket at Notion's documented average, and the
// hold that a 429 answer ("rate_limited") puts on all of them until its Retry-After has passed.
//
// One pace belongs to the Notion service, so the commands, the tracker's writes and the replay
// share it. Waiting for a turn awaits an Asio timer: no thread is held, and the ticks and
// commands go on meanwhile. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "shell/task.h"

namespace kelvado {

struct NotionPaceOptions {
  // The average requests a second; 0 or less sets no average (a 429 still holds).
  double requests_per_second = 3.0;
  // How many requests may go at once after a quiet while: a page's few reads at once.
  int burst = 3;
  // The hold after a 429 that names no usable Retry-After.
  std::chrono::milliseconds hold_without_retry_after{5000};
};

// Notion's own pace: an average of three requests a second.
inline constexpr NotionPaceOptions kNotionPace{};

// No pace at all, for a stand-in of Notion that takes any number of requests (the tests' fake
// server): no average, and a 429 without Retry-After holds nothing.
inline constexpr NotionPaceOptions kUnpacedNotion{0.0, 1, std::chrono::milliseconds(0)};

// The pace that a Notion service built from now on keeps: Notion's own, unless a test or a bench
// set another (a fake server needs no pace of Notion's). Thread-safe.
void set_default_notion_pace(const NotionPaceOptions& options);
NotionPaceOptions default_notion_pace();

// The longest hold that one 429 sets, whatever its Retry-After says: a value far off (a fault
// on the way) must not stop the program's requests for good.
inline constexpr std::chrono::seconds kLongestRateLimitHold{15 * 60};

// A Retry-After value as Notion sends it (whole seconds, also a decimal): the wait it asks
// for, or nothing when it is none of those (an HTTP date is not taken either).
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value);

class NotionPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NotionPace(NotionPaceOptions options);

  // Waits until a request may go out: after the hold of the last 429, and within the average.
  // Requests are let go in the order of `asked` (now when not given), those of one time in the
  // order they asked; a request sent again after a 429 passes the time of its first asking, so
  // that the turns asked after it do not take its place after the hold, time and again.
  Task<void> wait_turn(std::optional<Clock::time_point> asked = std::nullopt);

  // The time of the first asking of request `request` (a hash of what it sends) since a 429
  // sent it back, else `now`: sent again, it keeps that place in the line.
  Clock::time_point asked_at(std::size_t request, Clock::time_point now);
  // Request `request`, asked at `asked`, got its answer: a 429 (`rate_limited`) keeps its place
  // for its sending again, anything else forgets it.
  void answered(std::size_t request, Clock::time_point asked, bool rate_limited);

  // Notion answered 429: no request goes out before `retry_after` from now (the hold without
  // Retry-After when none was given), capped at kLongestRateLimitHold. A later hold that ends
  // sooner does not shorten one under way.
  void hold(std::optional<std::chrono::milliseconds> retry_after);

  // Until when the last 429 holds the requests, when it still does.
  std::optional<Clock::time_point> held_until() const;

  const NotionPaceOptions& options() const { return options_; }
  // How many turns wait now.
  std::size_t waiting() const;

 private:
  // A waiting turn's place in the order: its asking time, then the order of asking.
  using Place = std::pair<Clock::time_point, std::uint64_t>;
  struct Waiting;
  class InLine;

  // The time at which the first turn in line may go (now or earlier: at once).
  Clock::time_point next_turn_at(Clock::time_point now) const;
  // Hands the wait to the first turn in line, when one waits and none is waking.
  void wake_first();
  // The time that one turn pays for at the average (none without an average).
  Clock::duration interval() const;
  // How far ahead of now the turns may be paid for and still go at once: the burst.
  Clock::duration burst_allowance() const;

  const NotionPaceOptions options_;
  mutable std::mutex mutex_;
  // The bucket as a schedule: the time by which every turn handed out so far has been paid for
  // at the average rate.
  Clock::time_point paid_until_{};
  Clock::time_point hold_until_{};
  // The turns waiting, first in line first; one of them at a time (`waking`) sleeps until the
  // next turn falls due, the others wait to be woken.
  std::map<Place, Waiting*> line_;
  std::uint64_t asks_ = 0;
  Waiting* waking_ = nullptr;
  // The first asking of the requests that a 429 sent back, by request; a few only, and none
  // older than the longest hold twice over (such a request is not sent again).
  std::map<std::size_t, Clock::time_point> sent_back_;
};

}  // namespace kelvado
