// Every timing the program keeps to, in one place, named: how often things happen, how long a
// wait may last, how long a lease or a grace holds. Each section belongs to one part of the
// program; the part's own files read them from here.
#pragma once

#include <chrono>

namespace kelvado::timings {

using namespace std::chrono_literals;

// --- The clock ---

// --- Notion's HTTP client ---

// Longest wait for a connection (TCP and TLS) to be set up.
inline constexpr std::chrono::milliseconds kConnectTimeout = 10s;
// Longest time without any byte going either way once a transfer has started.
inline constexpr std::chrono::milliseconds kStallTimeout = 60s;
// Longest time for a whole request, however steadily bytes arrive.
inline constexpr std::chrono::milliseconds kRequestTimeout = 120s;
// After a large reply, when its memory is handed back to the system: by the first time its
// reader has usually dropped it; the later rounds catch a slow reader. Counted from the reply.
inline constexpr std::chrono::seconds kLargeReplyTrimDelays[] = {1s, 4s, 15s};

// --- Background writes to Notion ---

// --- Start-up, the instance socket and the data folder ---

// The background retry of the queued writes that start-up sets going: its first wait after a
// failed pass, doubled after each pass that fails again, up to the longest.
inline constexpr std::chrono::milliseconds kFirstRetryDelay = 30s;
inline constexpr std::chrono::milliseconds kLongestRetryDelay = 15min;
// How long a later start waits for the running program's answer, or for a program that is ending
// to let the folder go. The running program may itself still be starting (its windows, its
// pages): it answers once it is set up.
inline constexpr std::chrono::seconds kRunningProgramAnswerTimeout = 20s;
// How often a later start looks again at the lock of a program that said it is ending.
inline constexpr std::chrono::milliseconds kEndingProgramPoll = 100ms;
// A request on the instance socket is one short line, sent right after connecting: a caller
// that says nothing for this long is not one.
inline constexpr std::chrono::seconds kInstanceRequestTimeout = 5s;
// A program that has just taken the folder's lock makes its socket right after: for that long
// a missing socket (or one an ended program left) may still come...
inline constexpr std::chrono::seconds kInstanceSocketAppearance = 2s;
// ...and it is looked for again this often.
inline constexpr std::chrono::milliseconds kInstanceSocketPoll = 50ms;
// When accepting a connection fails for want of resources (out of descriptors, say), the pause
// before the next try, rather than spinning on a socket that keeps reporting it.
inline constexpr std::chrono::milliseconds kInstanceAcceptPause = 200ms;
// The delay between a change of a store (settings.json) and its own write of the file.
inline constexpr std::chrono::milliseconds kStoreAutoSaveDelay = 100ms;

// --- The program's end ---

// The longest time that "Quit" gives the Notion writes (the stop's and the queued ones) before
// the program exits.
inline constexpr std::chrono::seconds kQuitWriteGrace = 3s;
// How long the end of the exit-signal watch waits for its cancelled handler to have run.
inline constexpr std::chrono::seconds kSignalWatchEnd = 5s;
// How often a worker waiting for the main loop's answer looks whether the loop has ended, so
// that no worker hangs at exit.
inline constexpr std::chrono::milliseconds kMainLoopEndPoll = 50ms;

// --- The tray and the popup ---

// A tray click takes the focus from the popup, and the popup hides itself on that focus loss
// before (or just after) the press reaches the program. A hide this close to the press was
// caused by the click, so the click counts as finding the popup visible.
inline constexpr std::chrono::milliseconds kClickFocusLossWindow = 300ms;
// How often the web engine looks at the memory its page processes take.
inline constexpr std::chrono::seconds kPageMemoryPoll = 300s;

}  // namespace kelvado::timings
