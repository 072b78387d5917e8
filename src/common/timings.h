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

// --- The tray and the popup ---

}  // namespace kelvado::timings
