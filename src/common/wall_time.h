// Moments on the wall clock that outlive the program (the queue file keeps them), with sums that
// never overflow and a range outside which a stored moment counts as broken.
#pragma once

#include <chrono>
#include <optional>

namespace kelvado {

// A moment on the wall clock: what the queue file keeps must hold across a restart.
using WallTime = std::chrono::system_clock::time_point;

// `instant` + `duration`, held at the clock's first or last representable moment instead of
// overflowing. Thread-safe.
inline WallTime later_by(WallTime instant, std::chrono::nanoseconds duration) {
  using Rep = WallTime::duration::rep;
  const Rep at = instant.time_since_epoch().count();
  const Rep by = std::chrono::duration_cast<WallTime::duration>(duration).count();
  Rep sum = 0;
  if (__builtin_add_overflow(at, by, &sum)) return by > 0 ? WallTime::max() : WallTime::min();
  return WallTime(WallTime::duration(sum));
}

// Whether a moment read from a file can be one the program wrote: not before 1970, and not more
// than a year after `now`. Anything else is a broken member, dropped as if it were missing.
inline bool is_sane_stored_time(WallTime instant, WallTime now) {
  constexpr auto kYear = std::chrono::hours(24 * 366);
  return instant >= WallTime{} && instant <= later_by(now, kYear);
}

// The instant's minute, as Notion keeps a page's creation time; a moment before the clock's
// first whole minute stays as it is.
inline WallTime minute_of(WallTime instant) {
  if (instant < WallTime::min() + std::chrono::minutes(1)) return instant;
  return std::chrono::floor<std::chrono::minutes>(instant);
}

}  // namespace kelvado
