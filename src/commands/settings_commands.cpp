#include "commands/settings_commands.h"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_entry.h"
#include "commands/command_args.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/runtime.h"
#include "shell/store.h"
#include "app/app_state.h"

namespace kelvado {
namespace {

using nlohmann::json;

Task<CommandResult> settings_load(AppHandle app, const Invocation& invocation) {
  auto settings = read_settings(app);
  if (!settings) co_return Error(settings.error());
  co_return serialize_app_settings(*settings);
}

Task<CommandResult> settings_save(AppHandle app, const Invocation& invocation) {
  auto state = arg_state(app, invocation);
  if (!state) co_return Error(state.error());
  auto settings = arg_app_settings(invocation, "settings");
  if (!settings) co_return Error(settings.error());

  {
    // One save at a time from the store to the token, so the service always ends with the
    // token of the save that the store keeps.
    static std::mutex save_mutex;
    std::lock_guard lock(save_mutex);
    auto written = write_settings(app, *settings, invocation.sequence);
    if (!written) co_return Error(written.error());
    if (!*written) co_return std::string("null");  // a newer save already landed: nothing to hand over
    (*state)->notion_service->set_token(settings->notion_api_token);
  }
  (void)app->emit_event("settings-updated", "null");
  // A new token, or a property mapped anew, may be what Notion was missing: every write that
  // waits, refused ones included, gets another attempt, a refused one of the mapped database
  // under the names the settings hold now.
  if (settings->selected_database_id) {
    app->spawn(TimeTracker::retry_with_mapping(app, (*state)->notion_service, (*state)->time_tracker,
                                               entry_mapping_of(*settings)));
  } else {
    TimeTracker::retry_everything(app, (*state)->notion_service, (*state)->time_tracker);
  }
  co_return std::string("null");
}

constexpr CommandEntry kEntries[] = {
    {"settings_load", &settings_load},
    {"settings_save", &settings_save},
};

}  // namespace

Result<AppSettings> read_settings(const AppHandle& app) {
  auto store = app->store_open(kSettingsStoreName);
  if (!store) return Error(store.error());
  AppSettings settings;
  for (const AppSettingsKey& key : app_settings_keys) {
    if (auto value = (*store)->get(key.name)) app_settings_key_take(settings, key, *value);
  }
  return settings;
}

Result<bool> write_settings(const AppHandle& app, const AppSettings& settings, uint64_t sequence) {
  auto store = app->store_open(kSettingsStoreName);
  if (!store) return Error(store.error());
  std::vector<std::pair<std::string, json>> keys;
  keys.reserve(app_settings_keys.size());
  for (const AppSettingsKey& key : app_settings_keys) {
    keys.emplace_back(std::string(key.name), app_settings_key_value(settings, key));
  }
  // An older save that arrives after a newer one was applied changes nothing.
  if (!(*store)->set_batch(sequence, std::move(keys))) return false;
  if (auto saved = (*store)->save(); !saved) return Error(saved.error());
  return true;
}

std::span<const CommandEntry> settings_command_entries() { return kEntries; }

}  // namespace kelvado
