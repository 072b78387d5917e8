// Every timing the program keeps to, in one place, named: how often things happen, how long a
// wait may last, how long a lease or a grace holds. Each section belongs to one part of the
// program; the part's own files read them from here.
#pragma once

#include <chrono>

namespace kelvado::timings {

using namespace std::chrono_literals;

// --- The clock ---

// Between two ticks of a running clock ("timer-tick", the tray title).
inline constexpr auto kTickPeriod = 1s;
// After a stop, until the tray is reset and the pages hear that the clock is idle.
inline constexpr auto kStopSettleTime = 500ms;
// After the tick task ended, until the tray title is cleared once more.
inline constexpr auto kTrayTitleClearDelay = 100ms;

// --- Notion's HTTP client ---

// --- Background writes to Notion ---

// How long the queue file's word that a creation may go out holds: the creations of a replay go
// out one after another under one record of the file, rather than each after one of its own.
inline constexpr auto kCreationLease = 2s;
// A creation goes out only while its lease has at least this much left.
inline constexpr auto kLeaseMargin = 250ms;
// The writer of the queue file looks at the table's log this often at most, and folds it into a
// fresh snapshot when due.
inline constexpr std::chrono::milliseconds kQueueSaveInterval{500};
// The shortest wait between two writes of the file when a creation waits for one.
inline constexpr std::chrono::milliseconds kQueueUrgentInterval{100};
// How often a wait for the background writes looks whether they ended.
inline constexpr auto kWritesPollInterval = 20ms;
// At Quit, what the queue file's last write is given out of the grace: three times its last
// write, within these bounds.
inline constexpr auto kQuitFileWriteMarginLeast = 100ms;
inline constexpr auto kQuitFileWriteMarginMost = 1s;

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
