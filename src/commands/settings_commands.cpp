#include "commands/settings_commands.h"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_entry.h"
#include "lib/command_args.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/store.h"
#include "state/app_state.h"

namespace kelvado {
namespace {

using nlohmann::json;

std::string text_or(const std::optional<json>& value, std::string fallback) {
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

std::optional<std::string> optional_text(const std::optional<json>& value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

bool bool_or(const std::optional<json>& value, bool fallback) {
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::optional<ShortcutConfig> optional_shortcut(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  auto shortcut = shortcut_config_from_value(*value);
  if (!shortcut) return std::nullopt;
  return *shortcut;
}

json stored(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json stored(const std::optional<ShortcutConfig>& shortcut) {
  return shortcut ? shortcut_config_to_value(*shortcut) : json(nullptr);
}

// The mapping as a start from the popup would pass it now.
EntryMapping entry_mapping_of(const AppSettings& settings) {
  EntryMapping mapping;
  mapping.database_id = settings.selected_database_id.value_or("");
  mapping.start_time_prop = settings.start_time_prop;
  mapping.end_time_prop = settings.end_time_prop;
  mapping.task_prop = settings.task_prop;
  mapping.person_prop = settings.person_prop;
  if (settings.track_as_person_id && !settings.track_as_person_id->empty()) mapping.person_id = settings.track_as_person_id;
  mapping.status_prop = settings.status_prop;
  mapping.status_prop_type = settings.status_prop_type;
  mapping.status_running = settings.status_running;
  mapping.status_stopped = settings.status_stopped;
  return mapping;
}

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
  const auto get = [&](std::string_view key) { return (*store)->get(key); };
  AppSettings s;
  s.notion_api_token = text_or(get("notion_api_token"), "");
  s.selected_database_id = optional_text(get("selected_database_id"));
  s.start_time_prop = optional_text(get("start_time_prop"));
  s.end_time_prop = optional_text(get("end_time_prop"));
  s.task_prop = optional_text(get("task_prop"));
  s.person_prop = optional_text(get("person_prop"));
  s.status_prop = optional_text(get("status_prop"));
  s.status_prop_type = optional_text(get("status_prop_type"));
  s.status_running = optional_text(get("status_running"));
  s.status_stopped = optional_text(get("status_stopped"));
  s.track_as_person_id = optional_text(get("track_as_person_id"));
  s.history_filter_person_id = optional_text(get("history_filter_person_id"));
  s.optional_task_database_id = optional_text(get("optional_task_database_id"));
  s.default_entry_title = text_or(get("default_entry_title"), "");
  s.stop_on_sleep = bool_or(get("stop_on_sleep"), true);
  s.stop_on_lock = bool_or(get("stop_on_lock"), true);
  s.show_seconds_in_menu_bar = bool_or(get("show_seconds_in_menu_bar"), true);
  s.auto_hide_on_start = bool_or(get("auto_hide_on_start"), true);
  s.theme = text_or(get("theme"), "default");
  s.language = text_or(get("language"), "en");
  s.has_completed_onboarding = bool_or(get("has_completed_onboarding"), false);
  s.start_tracking_shortcut = optional_shortcut(get("start_tracking_shortcut"));
  s.stop_tracking_shortcut = optional_shortcut(get("stop_tracking_shortcut"));
  s.open_settings_shortcut = optional_shortcut(get("open_settings_shortcut"));
  return s;
}

Result<bool> write_settings(const AppHandle& app, const AppSettings& s, uint64_t sequence) {
  auto store = app->store_open(kSettingsStoreName);
  if (!store) return Error(store.error());
  std::vector<std::pair<std::string, json>> keys = {
      {"notion_api_token", s.notion_api_token},
      {"selected_database_id", stored(s.selected_database_id)},
      {"start_time_prop", stored(s.start_time_prop)},
      {"end_time_prop", stored(s.end_time_prop)},
      {"task_prop", stored(s.task_prop)},
      {"person_prop", stored(s.person_prop)},
      {"status_prop", stored(s.status_prop)},
      {"status_prop_type", stored(s.status_prop_type)},
      {"status_running", stored(s.status_running)},
      {"status_stopped", stored(s.status_stopped)},
      {"track_as_person_id", stored(s.track_as_person_id)},
      {"history_filter_person_id", stored(s.history_filter_person_id)},
      {"optional_task_database_id", stored(s.optional_task_database_id)},
      {"default_entry_title", s.default_entry_title},
      {"stop_on_sleep", s.stop_on_sleep},
      {"stop_on_lock", s.stop_on_lock},
      {"show_seconds_in_menu_bar", s.show_seconds_in_menu_bar},
      {"auto_hide_on_start", s.auto_hide_on_start},
      {"theme", s.theme},
      {"language", s.language},
      {"has_completed_onboarding", s.has_completed_onboarding},
      {"start_tracking_shortcut", stored(s.start_tracking_shortcut)},
      {"stop_tracking_shortcut", stored(s.stop_tracking_shortcut)},
      {"open_settings_shortcut", stored(s.open_settings_shortcut)},
  };
  // An older save that arrives after a newer one was applied changes nothing.
  if (!(*store)->set_batch(sequence, std::move(keys))) return false;
  if (auto saved = (*store)->save(); !saved) return Error(saved.error());
  return true;
}

std::span<const CommandEntry> settings_command_entries() { return kEntries; }

}  // namespace kelvado
