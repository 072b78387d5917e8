// Instants as RFC 3339 text, the form in which Notion dates travel, and the current UTC time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvado {

// The current time (UTC, nanosecond resolution). Thread-safe.
std::chrono::system_clock::time_point utc_now();

// Writes `instant` in UTC as "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00"; the fraction has 3, 6 or 9
// digits, the fewest that hold the instant exactly, and is left out for a whole second.
std::string format_rfc3339(std::chrono::system_clock::time_point instant);

// Reads a full RFC 3339 date and time ("T", "t" or a blank between them; "Z", "z" or a numeric
// offset "+HH:MM"/"-HH:MM"; any number of fraction digits, the tenth and later ignored) and returns
// the instant in UTC. A date alone, any other form, an impossible date or time, or an instant the
// clock cannot hold (before 21 September 1677 or after 11 April 2262) gives nothing. A leap second (":60") counts as the
// first instant of the next minute.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace kelvado
