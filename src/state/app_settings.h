// The settings record, its keyboard shortcut record, and their JSON forms: the reply of
// "settings_load", the argument "settings" of "settings_save", and a shortcut's stored value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace kelvado {

// One keyboard shortcut; names are kept as given, unchecked.
struct ShortcutConfig {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const ShortcutConfig&) const = default;
};

// Everything the settings page edits and "settings.json" holds, in declared order.
struct AppSettings {
  std::string notion_api_token;
  std::optional<std::string> selected_database_id;
  std::optional<std::string> start_time_prop;
  std::optional<std::string> end_time_prop;
  std::optional<std::string> task_prop;
  std::optional<std::string> person_prop;
  std::optional<std::string> status_prop;
  std::optional<std::string> status_prop_type;
  std::optional<std::string> status_running;
  std::optional<std::string> status_stopped;
  std::optional<std::string> track_as_person_id;
  std::optional<std::string> history_filter_person_id;
  std::optional<std::string> optional_task_database_id;
  std::string default_entry_title;
  bool stop_on_sleep = false;
  bool stop_on_lock = false;
  bool show_seconds_in_menu_bar = false;
  bool auto_hide_on_start = false;
  std::string theme;
  std::string language;
  bool has_completed_onboarding = false;
  std::optional<ShortcutConfig> start_tracking_shortcut;
  std::optional<ShortcutConfig> stop_tracking_shortcut;
  std::optional<ShortcutConfig> open_settings_shortcut;
  bool operator==(const AppSettings&) const = default;
};

// The number of fields of AppSettings.
inline constexpr std::size_t app_settings_field_count = 24;

// The field names of AppSettings in declared order.
extern const std::string_view app_settings_field_names[app_settings_field_count];

// ---- ShortcutConfig ----

// {"key": text, "modifiers": [texts]} as a JSON value (what is stored under a shortcut's key).
nlohmann::json shortcut_config_to_value(const ShortcutConfig& shortcut);

// Appends the compact object of a shortcut (`key`, then `modifiers`) to `out`.
void serialize_shortcut_config(const ShortcutConfig& shortcut, std::string& out);

// Object form: `key` a text, `modifiers` an array of texts; other keys ignored.
Result<ShortcutConfig> shortcut_config_from_object(const nlohmann::json& object);

// Array form: exactly [key, modifiers].
Result<ShortcutConfig> shortcut_config_from_array(const nlohmann::json& array);

// A stored shortcut value: an object or an array as above; null and every other value fail
// expecting "struct ShortcutConfig".
Result<ShortcutConfig> shortcut_config_from_value(const nlohmann::json& value);

// A shortcut field inside the settings: null gives none, otherwise as shortcut_config_from_value.
Result<std::optional<ShortcutConfig>> optional_shortcut_config_from_value(const nlohmann::json& value);

// ---- AppSettings ----

// The compact JSON text of the settings, all 24 fields in declared order (reply of "settings_load").
std::string serialize_app_settings(const AppSettings& settings);

// The settings as a JSON value with all 24 keys (null for none; keys in byte order).
nlohmann::json app_settings_to_value(const AppSettings& settings);

// The position of a field name in declared order, or none; exact, case-sensitive match.
std::optional<std::size_t> app_settings_field_index(std::string_view key);

// Object form: keys in byte order, unknown keys skipped, first bad value ends the reading; then
// the first missing required field in declared order is reported.
Result<AppSettings> app_settings_from_object(const nlohmann::json& object);

// Array form: the 24 values by position in declared order.
Result<AppSettings> app_settings_from_array(const nlohmann::json& array);

// The argument "settings": an object or an array as above; any other value (null included)
// fails expecting "struct AppSettings".
Result<AppSettings> app_settings_from_value(const nlohmann::json& value);

}  // namespace kelvado
