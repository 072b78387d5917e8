// The settings record, its keyboard shortcut record, and their JSON forms: the reply of
// "settings_load", the argument "settings" of "settings_save", and a shortcut's stored value.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "state/entry_mapping.h"

namespace kelvado {

// One keyboard shortcut; names are kept as given, unchecked.
struct ShortcutConfig {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const ShortcutConfig&) const = default;
};

// Everything the settings page edits and "settings.json" holds, in declared order. The
// initializers are the settings' defaults: what a key the store lacks (or holds a value of the
// wrong kind for) reads as.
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
  bool stop_on_sleep = true;
  bool stop_on_lock = true;
  bool show_seconds_in_menu_bar = true;
  bool auto_hide_on_start = true;
  std::string theme = "default";
  std::string language = "en";
  bool has_completed_onboarding = false;
  std::optional<ShortcutConfig> start_tracking_shortcut;
  std::optional<ShortcutConfig> stop_tracking_shortcut;
  std::optional<ShortcutConfig> open_settings_shortcut;
  bool operator==(const AppSettings&) const = default;
};

// One settings key: its name in the store and in the JSON forms, and the member that holds it.
// The member's type is the key's JSON kind: a text, a text or null, a flag, a shortcut or null.
struct AppSettingsKey {
  using Text = std::string AppSettings::*;
  using OptionalText = std::optional<std::string> AppSettings::*;
  using Flag = bool AppSettings::*;
  using Shortcut = std::optional<ShortcutConfig> AppSettings::*;
  std::string_view name;
  std::variant<Text, OptionalText, Flag, Shortcut> member;
};

// The number of fields of AppSettings.
inline constexpr std::size_t app_settings_field_count = 24;

// Every key of the settings, in declared order: the one table that reading, writing and the
// JSON forms are derived from.
extern const std::array<AppSettingsKey, app_settings_field_count> app_settings_keys;

// The field names of AppSettings in declared order.
extern const std::array<std::string_view, app_settings_field_count> app_settings_field_names;

// The key's value in `settings` as a JSON value (null for none).
nlohmann::json app_settings_key_value(const AppSettings& settings, const AppSettingsKey& key);

// Sets the key in `settings` from a stored value; a value of another kind leaves the default
// (or whatever `settings` holds) in place. Never fails.
void app_settings_key_take(AppSettings& settings, const AppSettingsKey& key, const nlohmann::json& value);

// The property mapping the settings hold, as a start from the popup would pass it now: the
// selected database (empty for none), and the person to track as only when it is not empty.
EntryMapping entry_mapping_of(const AppSettings& settings);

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
