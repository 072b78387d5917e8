#include "app/app_state.h"

namespace kelvado {

std::shared_ptr<AppState> AppState::create(const std::string& notion_base_url, HttpClientOptions http_options) {
  return std::shared_ptr<AppState>(
      new AppState(std::make_shared<NotionService>(notion_base_url, http_options), new_time_tracker()));
}

bool manage_app_state(const AppHandle& app, std::shared_ptr<AppState> state) {
  auto notion = state->notion_service;
  if (!app->manage_state(std::move(state))) return false;
  // A task awaiting a transfer holds the application, and the client holds that task: the
  // client lets it go once the runtime has stopped.
  app->on_shutdown([notion] { notion->client().shutdown(); });
  return true;
}

}  // namespace kelvado
