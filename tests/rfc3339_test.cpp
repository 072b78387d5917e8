/*
 * Checks the conversion between clock instants and RFC 3339 text in both directions. Tables pair a
 * text with an instant built from a calendar day and a time within it, so the expected values do
 * not depend on the code under test. One table goes through format_rfc3339, one through
 * parse_rfc3339, and a third lists texts for which the parser must return no value. The last test
 * feeds the formatter's output back to the parser.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kelvado {
namespace {

using namespace std::chrono;

// The sum is taken in nanoseconds from the epoch, so a day before 1970 works too: 1969-12-31
// counts as minus one day, and adding 23:59:59.5 gives half a second before the epoch.
system_clock::time_point at(sys_days day, nanoseconds in_day) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + in_day));
}

constexpr auto kDay = sys_days{2024y / January / 15};

// The fraction has no digits, three, six or nine, whichever is the fewest that loses nothing:
// 120ms prints as .120, but 123400us needs .123400, since three digits would drop the last 400us.
TEST(Rfc3339Format, WritesUtcWithTheShortestExactFraction) {
  struct Case {
    system_clock::time_point instant;
    const char* text;
  };
  const Case cases[] = {
      {at(kDay, 9h + 30min + 5s), "2024-01-15T09:30:05+00:00"},
      {at(kDay, 9h + 30min + 5s + 120ms), "2024-01-15T09:30:05.120+00:00"},
      {at(kDay, 9h + 30min + 5s + 1ms), "2024-01-15T09:30:05.001+00:00"},
      {at(kDay, 9h + 30min + 5s + 123400us), "2024-01-15T09:30:05.123400+00:00"},
      {at(kDay, 9h + 30min + 5s + 1us), "2024-01-15T09:30:05.000001+00:00"},
      {at(kDay, 9h + 30min + 5s + 123456789ns), "2024-01-15T09:30:05.123456789+00:00"},
      {at(kDay, 9h + 30min + 5s + 1ns), "2024-01-15T09:30:05.000000001+00:00"},
      {at(kDay, 23h + 59min + 59s + 999999999ns), "2024-01-15T23:59:59.999999999+00:00"},
      {at(sys_days{1970y / January / 1}, 0s), "1970-01-01T00:00:00+00:00"},
      // Before the epoch the fraction still counts forward from the whole second.
      {at(sys_days{1969y / December / 31}, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00"},
      {at(sys_days{2024y / February / 29}, 12h), "2024-02-29T12:00:00+00:00"},
      // The first and the last instant the clock holds.
      {system_clock::time_point::min(), "1677-09-21T00:12:43.145224192+00:00"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16.854775807+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.instant), c.text);
}

// The offset is subtracted to reach UTC, which may change the day: 00:15 on the 16th at +14:45 is
// 09:30 on the 15th. A second of 60 is accepted and runs on into the next minute, here midnight of
// the 16th.
TEST(Rfc3339Parse, ReadsFullDateTimesInAnyOffsetAsUtc) {
  struct Case {
    const char* text;
    system_clock::time_point instant;
  };
  const Case cases[] = {
      {"2024-01-15T09:30:05Z", at(kDay, 9h + 30min + 5s)},
      {"2024-01-15T09:30:05.000Z", at(kDay, 9h + 30min + 5s)},
      {"2024-01-15t09:30:05z", at(kDay, 9h + 30min + 5s)},
      {"2024-01-15 09:30:05+00:00", at(kDay, 9h + 30min + 5s)},
      {"2024-01-15T09:30:05-00:00", at(kDay, 9h + 30min + 5s)},
      {"2024-01-15T10:30:05+01:00", at(kDay, 9h + 30min + 5s)},
      {"2024-01-15T04:00:05-05:30", at(kDay, 9h + 30min + 5s)},
      {"2024-01-16T00:15:00+14:45", at(kDay, 9h + 30min)},
      {"2024-01-14T23:00:00-10:30", at(kDay, 9h + 30min)},
      {"2024-01-15T09:30:05.5Z", at(kDay, 9h + 30min + 5s + 500ms)},
      {"2024-01-15T09:30:05.123456789+00:00", at(kDay, 9h + 30min + 5s + 123456789ns)},
      // Digits past the nanosecond are read and dropped.
      {"2024-01-15T09:30:05.1234567899999Z", at(kDay, 9h + 30min + 5s + 123456789ns)},
      {"2024-01-15T23:59:60Z", at(sys_days{2024y / January / 16}, 0s)},
      {"1969-12-31T23:59:59.25Z", at(sys_days{1969y / December / 31}, 23h + 59min + 59s + 250ms)},
      {"2024-02-29T00:00:00Z", at(sys_days{2024y / February / 29}, 0s)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
}

// The calendar is checked as well as the digits: 29 February is refused for 2023 but read for 2024
// above.
TEST(Rfc3339Parse, RefusesWhatIsNotAFullDateAndTime) {
  const char* refused[] = {
      "",
      "2024-01-15",                     // a date alone
      "2024-01-15T09:30Z",              // no seconds
      "2024-01-15T09:30:05",            // no offset
      "2024-01-15T09:30:05.Z",          // empty fraction
      "2024-01-15T09:30:05+0100",       // offset without colon
      "2024-01-15T09:30:05+01",         // offset without minutes
      "2024-01-15T09:30:05+24:00",      // offset out of range
      "2024-01-15T09:30:05+01:60",
      "2024-01-15T09:30:05Z ",          // trailing text
      " 2024-01-15T09:30:05Z",
      "2024-01-15X09:30:05Z",
      "2024-1-15T09:30:05Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2023-02-29T00:00:00Z",           // not a leap year
      "2024-04-31T00:00:00Z",
      "2024-01-15T24:00:00Z",
      "2024-01-15T09:60:00Z",
      "2024-01-15T09:30:61Z",
      "+2024-01-15T09:30:05Z",
      "9999-12-31T23:59:59Z",           // later than the clock can hold
      "1600-01-01T00:00:00Z",           // earlier than the clock can hold
  };
  for (const char* text : refused) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(Rfc3339, FormattedTextReadsBackToTheSameInstant) {
  const auto now = utc_now();
  // The smallest instant is the delicate one: it lies at 00:12:43.145224192, and its whole second,
  // 00:12:43, is already below what the clock can hold, so rounding down in the clock's own unit
  // would overflow.
  for (auto instant : {now, system_clock::time_point::min(), system_clock::time_point::max()}) {
    const auto parsed = parse_rfc3339(format_rfc3339(instant));
    ASSERT_TRUE(parsed.has_value()) << format_rfc3339(instant);
    EXPECT_EQ(*parsed, instant);
  }
  EXPECT_TRUE(format_rfc3339(now).ends_with("+00:00"));
}

}  // namespace
}  // namespace kelvado
