/*
 * Converts between clock instants and RFC 3339 text with integer arithmetic on nanoseconds since
 * 1970. The writer splits the count into days, seconds of the day and a fraction, then prints
 * them. The parser walks the text once with a single cursor that read_digits and read_char move
 * forward, stops at the first mismatch, and checks the calendar date and time of day only after
 * the whole text has been consumed. Static assertions hold both directions to a clock that counts
 * nanoseconds.
 */
#include "common/rfc3339.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace kelvado {

namespace {

using std::chrono::system_clock;

// Reads exactly `count` decimal digits at `pos`; advances `pos` on success.
bool read_digits(std::string_view text, std::size_t& pos, int count, int& value) {
  // Checked before any character is read, so the loop cannot run past the end; on failure neither
  // `pos` nor `value` changes.
  if (pos + count > text.size()) return false;
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  pos += count;
  return true;
}

bool read_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

}  // namespace

system_clock::time_point utc_now() { return system_clock::now(); }

std::string format_rfc3339(system_clock::time_point instant) {
  using namespace std::chrono;
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>,
                "the clock's resolution is assumed to be nanoseconds");
  // Split in plain integers: the chrono floors would pass through instants outside the clock's
  // range for the first and last days it holds (21 September 1677, 11 April 2262).
  const std::int64_t count = instant.time_since_epoch().count();
  std::int64_t epoch_seconds = count / 1'000'000'000;
  std::int64_t fraction = count % 1'000'000'000;
  // Integer division rounds toward zero, so an instant before 1970 leaves a negative remainder. A
  // count of -1 gives second 0 and fraction -1, which becomes second -1 and fraction 999999999;
  // the day split below then yields 1969-12-31T23:59:59.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    epoch_seconds -= 1;
  }
  std::int64_t day_number = epoch_seconds / 86400;
  std::int64_t seconds_of_day = epoch_seconds % 86400;
  if (seconds_of_day < 0) {
    seconds_of_day += 86400;
    day_number -= 1;
  }
  const year_month_day date{sys_days{days{day_number}}};

  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                             static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()),
                             static_cast<long long>(seconds_of_day / 3600),
                             static_cast<long long>(seconds_of_day / 60 % 60),
                             static_cast<long long>(seconds_of_day % 60));
  std::string text(buffer, static_cast<std::size_t>(length));
  // A fraction of 250000000 is written as ".250", while 1500 is not a whole number of microseconds
  // and needs all nine digits, ".000001500".
  if (fraction != 0) {
    // The shortest of milli-, micro- and nanoseconds that loses nothing.
    if (fraction % 1'000'000 == 0) {
      length = std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(fraction / 1'000'000));
    } else if (fraction % 1'000 == 0) {
      length = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction / 1'000));
    } else {
      length = std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(fraction));
    }
    text.append(buffer, static_cast<std::size_t>(length));
  }
  text += "+00:00";
  return text;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !read_char(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !read_char(text, pos, '-') ||
      !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !read_char(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth still move the cursor but add nothing, so `nanos` stays below one
      // second and cannot overflow however long the fraction is.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    int offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, pos, 2, offset_hours) || !read_char(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_minutes)) {
      return std::nullopt;
    }
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    // The sign applies to hours and minutes together: "-03:30" is -12600 seconds. The offset is
    // subtracted below, because local time minus offset is UTC.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() refuses days such as 30 February. Second 60 is let through at any minute, and the
  // plain sum below carries it into the next minute, hour or day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds_since_epoch =
      days_since_epoch * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // Four-digit years reach far beyond the clock: the year 9999 needs about 2.5e20 nanoseconds,
  // while 64 bits hold about 9.2e18. The wider type lets the range check see the true value before
  // it is narrowed.
  const __int128 total = static_cast<__int128>(seconds_since_epoch) * 1'000'000'000 + nanos;
  using Rep = system_clock::duration::rep;
  if (total > std::numeric_limits<Rep>::max() || total < std::numeric_limits<Rep>::min()) {
    return std::nullopt;
  }
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>,
                "the clock's resolution is assumed to be nanoseconds");
  return system_clock::time_point(nanoseconds(static_cast<Rep>(total)));
}

}  // namespace kelvado
