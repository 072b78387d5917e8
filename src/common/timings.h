// Every timing the program keeps to, in one place, named: how often things happen, how long a
// wait may last, how long a lease or a grace holds. Each section belongs to one part of the
// program; the part's own files read them from here.
#pragma once

#include <chrono>

namespace kelvado::timings {

using namespace std::chrono_literals;

// --- The clock ---

// --- Notion's HTTP client ---

// --- Background writes to Notion ---

// --- Start-up, the instance socket and the data folder ---

// A later start sends its one-line request right after connecting: a connection that has sent
// none this long after it was accepted is closed, so that idle ones do not pile up.
inline constexpr std::chrono::milliseconds kInstanceRequestTimeout = 300ms;
// After a failed accept (out of descriptors, say), the socket is looked at again this much later
// rather than in a spin.
inline constexpr std::chrono::milliseconds kInstanceAcceptRetry = 200ms;
// A program that has just taken the folder's lock makes its socket right after: for that long a
// later start looks again for a missing socket (or one an ended program left).
inline constexpr std::chrono::milliseconds kSocketAppearance = 2s;

// --- The tray and the popup ---

}  // namespace kelvado::timings
