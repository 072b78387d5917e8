// The one shared application state: the Notion service and the tracker.
#pragma once

#include <memory>
#include <string>

#include "services/http_client.h"
#include "services/notion_service.h"
#include "services/time_tracker.h"

namespace kelvado {

class AppState {
 public:
  // Builds the Notion service for `notion_base_url` with an empty token and its one HTTP client
  // (built with `http_options`), and an Idle tracker.
  static std::shared_ptr<AppState> create(const std::string& notion_base_url,
                                          HttpClientOptions http_options = {});

  const std::shared_ptr<NotionService> notion_service;
  const std::shared_ptr<TrackerLock> time_tracker;

 private:
  AppState(std::shared_ptr<NotionService> notion, std::shared_ptr<TrackerLock> tracker)
      : notion_service(std::move(notion)), time_tracker(std::move(tracker)) {}
};

}  // namespace kelvado
