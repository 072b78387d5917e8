/*
 * Turns the settings into JSON and back, driven by one table that pairs each JSON name with a
 * pointer to its member. Reading, writing and access by key all visit that pointer, whose type
 * decides how the field is treated: text, optional text, flag or shortcut. The strict readers,
 * entered through app_settings_from_value, stop at the first error and return no settings, while
 * app_settings_key_take reports nothing and falls back by kind. Shortcuts have readers and writers
 * of their own, which the settings' ones call for the nested value.
 */
#include "state/app_settings.h"

#include <array>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_text.h"

namespace kelvado {

// A row's position is its meaning in the array form and its place in the text of
// serialize_app_settings: item 0 is notion_api_token, item 23 open_settings_shortcut. Moving a row
// therefore changes how an array already written is read. The object form goes by name and does
// not mind the order.
const std::array<AppSettingsKey, app_settings_field_count> app_settings_keys = {{
    {"notion_api_token", &AppSettings::notion_api_token},
    {"selected_database_id", &AppSettings::selected_database_id},
    {"start_time_prop", &AppSettings::start_time_prop},
    {"end_time_prop", &AppSettings::end_time_prop},
    {"task_prop", &AppSettings::task_prop},
    {"person_prop", &AppSettings::person_prop},
    {"status_prop", &AppSettings::status_prop},
    {"status_prop_type", &AppSettings::status_prop_type},
    {"status_running", &AppSettings::status_running},
    {"status_stopped", &AppSettings::status_stopped},
    {"track_as_person_id", &AppSettings::track_as_person_id},
    {"history_filter_person_id", &AppSettings::history_filter_person_id},
    {"optional_task_database_id", &AppSettings::optional_task_database_id},
    {"default_entry_title", &AppSettings::default_entry_title},
    {"stop_on_sleep", &AppSettings::stop_on_sleep},
    {"stop_on_lock", &AppSettings::stop_on_lock},
    {"show_seconds_in_menu_bar", &AppSettings::show_seconds_in_menu_bar},
    {"auto_hide_on_start", &AppSettings::auto_hide_on_start},
    {"theme", &AppSettings::theme},
    {"language", &AppSettings::language},
    {"has_completed_onboarding", &AppSettings::has_completed_onboarding},
    {"start_tracking_shortcut", &AppSettings::start_tracking_shortcut},
    {"stop_tracking_shortcut", &AppSettings::stop_tracking_shortcut},
    {"open_settings_shortcut", &AppSettings::open_settings_shortcut},
}};

// Copied from app_settings_keys so that both share one index. It must stay below that table:
// initialization at run time follows the order of definition within a source file.
const std::array<std::string_view, app_settings_field_count> app_settings_field_names = [] {
  std::array<std::string_view, app_settings_field_count> names;
  for (std::size_t i = 0; i < app_settings_field_count; ++i) names[i] = app_settings_keys[i].name;
  return names;
}();

namespace {

using TextField = AppSettingsKey::Text;
using OptionalTextField = AppSettingsKey::OptionalText;
using BoolField = AppSettingsKey::Flag;
using ShortcutField = AppSettingsKey::Shortcut;

constexpr std::string_view shortcut_struct = "struct ShortcutConfig";
constexpr std::string_view settings_struct = "struct AppSettings";

// Joins several lambdas into one callable, so that std::visit picks one by the type of the member
// pointer. A kind of field without a lambda fails to compile.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Text and flags cannot express "none", so the object form has to bring them. Optional text and
// shortcuts may be left out and then keep the value a new AppSettings has.
bool is_required(std::size_t index) {
  return std::holds_alternative<TextField>(app_settings_keys[index].member) ||
         std::holds_alternative<BoolField>(app_settings_keys[index].member);
}

// Reads `value` into the field at `index` of `settings`, by the field's kind.
Status read_field(AppSettings& settings, std::size_t index, const nlohmann::json& value) {
  // Each lambda names Status as its result because `return {}` gives nothing to deduce it from. A
  // member is assigned only once its value was read, so a failure leaves that field as it was.
  return std::visit(
      Overloaded{
          [&](TextField field) -> Status {
            auto text = read_string_value(value);
            if (!text) return Error(std::move(text.error()));
            settings.*field = std::move(*text);
            return {};
          },
          [&](OptionalTextField field) -> Status {
            auto text = read_optional_string_value(value);
            if (!text) return Error(std::move(text.error()));
            settings.*field = std::move(*text);
            return {};
          },
          [&](BoolField field) -> Status {
            auto flag = read_bool_value(value);
            if (!flag) return Error(std::move(flag.error()));
            settings.*field = *flag;
            return {};
          },
          [&](ShortcutField field) -> Status {
            auto shortcut = optional_shortcut_config_from_value(value);
            if (!shortcut) return Error(std::move(shortcut.error()));
            settings.*field = std::move(*shortcut);
            return {};
          },
      },
      app_settings_keys[index].member);
}

// Fills a shortcut's two fields from their values; shared by the object and the array forms.
Status read_shortcut_key(ShortcutConfig& shortcut, const nlohmann::json& value) {
  auto text = read_string_value(value);
  if (!text) return Error(std::move(text.error()));
  shortcut.key = std::move(*text);
  return {};
}

Status read_shortcut_modifiers(ShortcutConfig& shortcut, const nlohmann::json& value) {
  auto list = read_string_list_value(value);
  if (!list) return Error(std::move(list.error()));
  shortcut.modifiers = std::move(*list);
  return {};
}

}  // namespace

EntryMapping entry_mapping_of(const AppSettings& settings) {
  EntryMapping mapping;
  // No database and an empty id come out alike, as the empty text.
  mapping.database_id = settings.selected_database_id.value_or("");
  mapping.start_time_prop = settings.start_time_prop;
  mapping.end_time_prop = settings.end_time_prop;
  mapping.task_prop = settings.task_prop;
  mapping.person_prop = settings.person_prop;
  // An empty id counts as no person: person_id then stays as EntryMapping initializes it, and does
  // not become a present but empty id.
  if (settings.track_as_person_id && !settings.track_as_person_id->empty()) {
    mapping.person_id = settings.track_as_person_id;
  }
  mapping.status_prop = settings.status_prop;
  mapping.status_prop_type = settings.status_prop_type;
  mapping.status_running = settings.status_running;
  mapping.status_stopped = settings.status_stopped;
  return mapping;
}

// ---- ShortcutConfig ----

nlohmann::json shortcut_config_to_value(const ShortcutConfig& shortcut) {
  // The library makes an object of a brace list when every item is a pair that begins with a
  // string. No modifiers give an empty array, not null, so shortcut_config_from_object finds both
  // names again.
  return {{"key", shortcut.key}, {"modifiers", nlohmann::json(shortcut.modifiers)}};
}

// Writes into the caller's text without building a JSON value, which lets serialize_app_settings
// place a shortcut inside its own object.
void serialize_shortcut_config(const ShortcutConfig& shortcut, std::string& out) {
  JsonObjectWriter object(out);
  object.text("key", shortcut.key);
  object.text_list("modifiers", shortcut.modifiers);
  object.finish();
}

Result<ShortcutConfig> shortcut_config_from_object(const nlohmann::json& object) {
  if (!object.is_object()) return Error(describe_json_mismatch(object, shortcut_struct));
  ShortcutConfig shortcut;
  bool has_key = false;
  bool has_modifiers = false;
  // Other names are ignored. Missing names are looked for only after the loop, so an unreadable
  // "modifiers" is reported even when "key" is missing too.
  for (const auto& [name, value] : object.items()) {
    if (name == "key") {
      if (auto read = read_shortcut_key(shortcut, value); !read) return Error(std::move(read.error()));
      has_key = true;
    } else if (name == "modifiers") {
      if (auto read = read_shortcut_modifiers(shortcut, value); !read) {
        return Error(std::move(read.error()));
      }
      has_modifiers = true;
    }
  }
  if (!has_key) return Error(describe_missing_field("key"));
  if (!has_modifiers) return Error(describe_missing_field("modifiers"));
  return shortcut;
}

Result<ShortcutConfig> shortcut_config_from_array(const nlohmann::json& array) {
  if (!array.is_array()) return Error(describe_json_mismatch(array, shortcut_struct));
  constexpr std::string_view expected_length = "struct ShortcutConfig with 2 elements";
  ShortcutConfig shortcut;
  // Each length test stands before the access it protects, since indexing a const JSON array past
  // its end is undefined. An array of one item whose key cannot be read gives the key's error, not
  // the length's.
  if (array.size() < 1) return Error(describe_invalid_length(0, expected_length));
  if (auto read = read_shortcut_key(shortcut, array[0]); !read) return Error(std::move(read.error()));
  if (array.size() < 2) return Error(describe_invalid_length(1, expected_length));
  if (auto read = read_shortcut_modifiers(shortcut, array[1]); !read) {
    return Error(std::move(read.error()));
  }
  // Surplus items are refused last, after both fields were read: three items report the length 3.
  if (array.size() > 2) return Error(describe_invalid_length(array.size(), "fewer elements in array"));
  return shortcut;
}

// Null is a mismatch here; a caller for which it means "no shortcut" uses
// optional_shortcut_config_from_value.
Result<ShortcutConfig> shortcut_config_from_value(const nlohmann::json& value) {
  if (value.is_object()) return shortcut_config_from_object(value);
  if (value.is_array()) return shortcut_config_from_array(value);
  return Error(describe_json_mismatch(value, shortcut_struct));
}

Result<std::optional<ShortcutConfig>> optional_shortcut_config_from_value(const nlohmann::json& value) {
  // Only null means none. A malformed shortcut remains an error, so a strict read does not
  // silently lose it.
  if (value.is_null()) return std::optional<ShortcutConfig>();
  auto shortcut = shortcut_config_from_value(value);
  if (!shortcut) return Error(std::move(shortcut.error()));
  return std::optional<ShortcutConfig>(std::move(*shortcut));
}

// ---- AppSettings ----

std::string serialize_app_settings(const AppSettings& settings) {
  std::string out;
  JsonObjectWriter object(out);
  for (std::size_t i = 0; i < app_settings_field_count; ++i) {
    const std::string_view name = app_settings_field_names[i];
    std::visit(Overloaded{
                   [&](TextField field) { object.text(name, settings.*field); },
                   [&](OptionalTextField field) { object.optional_text(name, settings.*field); },
                   [&](BoolField field) { object.boolean(name, settings.*field); },
                   [&](ShortcutField field) {
                     const auto& shortcut = settings.*field;
                     // A shortcut that is not set is still written, as null, so its name does not
                     // vanish from the text.
                     if (shortcut) {
                       serialize_shortcut_config(*shortcut, object.member(name));
                     } else {
                       object.null(name);
                     }
                   },
               },
               app_settings_keys[i].member);
  }
  object.finish();
  return out;
}

// An unset optional field gives null, so the caller gets a value for every key of the table.
nlohmann::json app_settings_key_value(const AppSettings& settings, const AppSettingsKey& key) {
  return std::visit(Overloaded{
                        [&](TextField field) { return nlohmann::json(settings.*field); },
                        [&](OptionalTextField field) {
                          const auto& text = settings.*field;
                          return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
                        },
                        [&](BoolField field) { return nlohmann::json(settings.*field); },
                        [&](ShortcutField field) {
                          const auto& shortcut = settings.*field;
                          return shortcut ? shortcut_config_to_value(*shortcut) : nlohmann::json(nullptr);
                        },
                    },
                    key.member);
}

// Takes one value leniently. With the number 5, a text or flag field keeps what it had, whereas an
// optional text or a shortcut becomes none.
void app_settings_key_take(AppSettings& settings, const AppSettingsKey& key, const nlohmann::json& value) {
  std::visit(Overloaded{
                 [&](TextField field) {
                   if (value.is_string()) settings.*field = value.get<std::string>();
                 },
                 [&](OptionalTextField field) {
                   settings.*field = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
                 },
                 [&](BoolField field) {
                   if (value.is_boolean()) settings.*field = value.get<bool>();
                 },
                 [&](ShortcutField field) {
                   // The plain reader suffices: null fails in it like any malformed value, and
                   // every failure ends as none, its error dropped.
                   auto shortcut = shortcut_config_from_value(value);
                   settings.*field = shortcut ? std::optional(std::move(*shortcut)) : std::nullopt;
                 },
             },
             key.member);
}

// Holds every field, but the JSON object sorts its names: auto_hide_on_start comes first here,
// while serialize_app_settings begins with notion_api_token.
nlohmann::json app_settings_to_value(const AppSettings& settings) {
  nlohmann::json value = nlohmann::json::object();
  for (const AppSettingsKey& key : app_settings_keys) value[std::string(key.name)] = app_settings_key_value(settings, key);
  return value;
}

// Compares exactly, case included. The index found serves app_settings_keys as well as the names.
std::optional<std::size_t> app_settings_field_index(std::string_view key) {
  for (std::size_t i = 0; i < app_settings_field_count; ++i) {
    if (app_settings_field_names[i] == key) return i;
  }
  return std::nullopt;
}

Result<AppSettings> app_settings_from_object(const nlohmann::json& object) {
  if (!object.is_object()) return Error(describe_json_mismatch(object, settings_struct));
  AppSettings settings;
  // The braces set every flag to false; without them the flags would start indeterminate and a
  // missing field could pass as seen.
  std::array<bool, app_settings_field_count> seen{};
  // Keys come in byte order; the first value of the wrong kind decides the error.
  for (const auto& [key, value] : object.items()) {
    const auto index = app_settings_field_index(key);
    // An unknown name is skipped, whatever its value, so extra entries do not make the settings
    // unreadable.
    if (!index) continue;
    if (auto read = read_field(settings, *index, value); !read) return Error(std::move(read.error()));
    seen[*index] = true;
  }
  // Runs in table order, so of several missing required fields the earliest row is the one named.
  for (std::size_t i = 0; i < app_settings_field_count; ++i) {
    if (!seen[i] && is_required(i)) return Error(describe_missing_field(app_settings_field_names[i]));
  }
  return settings;
}

Result<AppSettings> app_settings_from_array(const nlohmann::json& array) {
  if (!array.is_array()) return Error(describe_json_mismatch(array, settings_struct));
  AppSettings settings;
  for (std::size_t i = 0; i < app_settings_field_count; ++i) {
    // Here every field needs its item, even an optional one; an unset shortcut stands as null. At
    // this point i equals the array's size: three readable items report the length 3, but an
    // unreadable one among them is reported first.
    if (i >= array.size()) {
      // The 24 in this text is written by hand and has to follow app_settings_field_count when a
      // row is added or removed.
      return Error(describe_invalid_length(i, "struct AppSettings with 24 elements"));
    }
    if (auto read = read_field(settings, i, array[i]); !read) return Error(std::move(read.error()));
  }
  // Reached only when all fields were read, so 25 items report the length 25 only if the first 24
  // are readable.
  if (array.size() > app_settings_field_count) {
    return Error(describe_invalid_length(array.size(), "fewer elements in array"));
  }
  return settings;
}

// Anything but an object or an array is an error, null included: it does not stand for default
// settings.
Result<AppSettings> app_settings_from_value(const nlohmann::json& value) {
  if (value.is_object()) return app_settings_from_object(value);
  if (value.is_array()) return app_settings_from_array(value);
  return Error(describe_json_mismatch(value, settings_struct));
}

}  // namespace kelvado
