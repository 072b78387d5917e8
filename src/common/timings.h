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

// How long the queue file's word that a creation may go out holds: the creations of a replay go
// out one after another under one record of the file, rather than each after one of its own.
inline constexpr auto kCreationLease = 2s;
// How long the queue file's word that an update may be under way holds at most (never longer
// than a request's own limit): the file counts it as sent at the end of that time, so that a
// replay that fails again and again before anything reaches Notion (Notion out of reach) sends
// each update under one record of the log for a few seconds rather than two records at each
// attempt. Only an end within it costs anything: the next start counts those updates as perhaps
// sent, and writes their pages' state once more when the window has passed.
inline constexpr auto kUpdateLease = 10s;
// A creation (or an update) goes out only while its lease has at least this much left.
inline constexpr auto kLeaseMargin = 250ms;
// The writer of the queue file looks at the table's log this often at most, and folds it into a
// fresh snapshot when due.
inline constexpr std::chrono::milliseconds kQueueSaveInterval{500};
// The shortest wait between two writes of the file when a creation waits for one.
inline constexpr std::chrono::milliseconds kQueueUrgentInterval{100};
// While the queue file or its log cannot be written (a full disk, say), the writer tries again
// on its own: first this long after the failure, then twice as long after each failure, up to
// the longest, so that space that comes back is used within seconds.
inline constexpr std::chrono::milliseconds kQueueRetryFirstDelay{1000};
inline constexpr std::chrono::milliseconds kQueueRetryLongestDelay{4000};
// How often a wait for the background writes looks whether they ended.
inline constexpr auto kWritesPollInterval = 20ms;
// At Quit, what the queue file's last write is given out of the grace: three times its last
// write, within these bounds.
inline constexpr auto kQuitFileWriteMarginLeast = 100ms;
inline constexpr auto kQuitFileWriteMarginMost = 1s;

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
// A later start sends its one-line request right after connecting: a connection that has sent
// none this long after it was accepted is closed, so that idle ones do not pile up.
inline constexpr std::chrono::milliseconds kInstanceRequestTimeout = 300ms;
// After a failed accept (out of descriptors, say), the socket is looked at again this much later
// rather than in a spin.
inline constexpr std::chrono::milliseconds kInstanceAcceptRetry = 200ms;
// A program that has just taken the folder's lock makes its socket right after: for that long a
// later start looks again for a missing socket (or one an ended program left)...
inline constexpr std::chrono::milliseconds kSocketAppearance = 2s;
// ...this often.
inline constexpr std::chrono::milliseconds kInstanceSocketPoll = 50ms;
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
