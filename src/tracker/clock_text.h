// Elapsed time on the monotonic clock, and the clock texts of an elapsed time: "HH:MM:SS" everywhere the clock is shown, "HH:MM" for a
// tray title without seconds, and the tray title itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/tray_look.h"

namespace kelvado {

// The time run on the monotonic clock since `start`, as whole seconds plus the nanoseconds as
// a fraction. Thread-safe.
double seconds_since(std::chrono::steady_clock::time_point start);

// The pause prefix of a tray title: the tray's own mark of a paused clock.
inline constexpr std::string_view kPausePrefix = kTrayPausePrefix;

// Hours, minutes and seconds of `elapsed_seconds`, each at least two digits, joined by ":".
// The seconds are truncated; hours are not wrapped at 24; a negative or NaN value gives
// "00:00:00" and a value beyond 64 bits the largest count. Pure; thread-safe.
std::string clock_text(double elapsed_seconds);

// Hours and minutes only ("01:02" for 3725.9). Same rules as clock_text.
std::string short_clock_text(double elapsed_seconds);

// The tray title of one tick from its clock text (clock_text's): the full or short text, with
// the pause prefix when paused.
std::string tray_title_text(std::string_view clock, bool show_seconds, bool paused);

}  // namespace kelvado
