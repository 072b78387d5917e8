#include "services/time_tracker.h"

namespace kelvado {

std::shared_ptr<TrackerLock> new_time_tracker() { return std::make_shared<TrackerLock>(); }

}  // namespace kelvado
