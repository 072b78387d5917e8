// The one shared application state: the Notion service and the tracker.
#pragma once

#include <memory>
#include <string>

#include "notion/http_client.h"
#include "shell/app.h"
#include "notion/notion_service.h"
#include "tracker/time_tracker.h"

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

// Registers `state` with `app` (App::manage_state) and lets its HTTP client go when the
// application shuts down, so tasks still awaiting Notion do not keep the application alive.
// False, and nothing changes, when a state is registered already.
bool manage_app_state(const AppHandle& app, std::shared_ptr<AppState> state);

}  // namespace kelvado
