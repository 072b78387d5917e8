/*
 * Measures elapsed time and renders it as clock text. Both texts take their count from
 * whole_seconds, so they truncate and clamp alike, and the full text extends the short one. The
 * tray title is cut from a finished text, not computed again.
 */
#include "tracker/clock_text.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvado {
namespace {

// Converting NaN, a negative or a too large double to uint64_t is undefined, hence the tests
// before the cast.
uint64_t whole_seconds(double elapsed_seconds) {
  if (std::isnan(elapsed_seconds) || elapsed_seconds <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  if (elapsed_seconds >= kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(elapsed_seconds);  // truncates toward zero
}

void append_two_digits(std::string& out, uint64_t number) {
  if (number < 10) out.push_back('0');
  out += std::to_string(number);
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
}

std::string short_clock_text(double elapsed_seconds) {
  // For 3725.9 the total is 3725: 3725 / 3600 = 1 and 125 / 60 = 2 give "01:02", and clock_text
  // adds 3725 % 60 = 5 for "01:02:05".
  const uint64_t total = whole_seconds(elapsed_seconds);
  std::string text;
  append_two_digits(text, total / 3600);
  text.push_back(':');
  append_two_digits(text, (total % 3600) / 60);
  return text;
}

std::string clock_text(double elapsed_seconds) {
  std::string text = short_clock_text(elapsed_seconds);
  text.push_back(':');
  append_two_digits(text, whole_seconds(elapsed_seconds) % 60);
  return text;
}

// The size test keeps size() - 3 from wrapping around on a shorter text.
std::string tray_title_text(std::string_view clock, bool show_seconds, bool paused) {
  // The short text is the full one without its seconds (":SS", always two digits).
  const std::string_view shown = show_seconds || clock.size() < 3 ? clock : clock.substr(0, clock.size() - 3);
  std::string title;
  if (paused) title = kPausePrefix;
  title.append(shown);
  return title;
}

}  // namespace kelvado
