/*
 * Joins a fresh Notion service and tracker into one shared state through the private constructor,
 * which std::make_shared could not call.
 */
#include "state/app_state.h"

namespace kelvado {

std::shared_ptr<AppState> AppState::create(const std::string& notion_base_url, HttpClientOptions http_options) {
  return std::shared_ptr<AppState>(
      new AppState(std::make_shared<NotionService>(notion_base_url, http_options), new_time_tracker()));
}

}  // namespace kelvado
