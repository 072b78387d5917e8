// The time tracker: its record behind the tracker lock.
#pragma once

#include <memory>

#include "shell/runtime.h"
#include "state/records.h"

namespace kelvado {

// The tracker record; only ever touched while the tracker lock is held.
struct TimeTracker {
  TimerStatus status = TimerStatus::Idle;
  bool show_seconds_in_menu_bar = true;
  double elapsed_seconds = 0.0;
};

// The tracker lock around the record; shared by AppState and the tracker's tasks.
using TrackerLock = AsyncLocked<TimeTracker>;

// A new tracker lock holding an Idle tracker.
std::shared_ptr<TrackerLock> new_time_tracker();

}  // namespace kelvado
