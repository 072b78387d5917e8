// The records' JSON readers (settings, shortcut, task): never a fault; a record that reads
// writes out to JSON that reads back to the same record.
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "fuzz_check.h"
#include "fuzz_target.h"
#include "state/app_settings.h"
#include "state/records.h"

using nlohmann::json;

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {
      "\"notion_api_token\":", "\"selected_database_id\":", "\"start_tracking_shortcut\":", "\"key\":",
      "\"modifiers\":",        "\"id\":",                   "\"title\":",                   "\"theme\":",
      "\"language\":",         "\"stop_on_lock\":",         "null",                         "true",
      "false",                 "[]",                        "{}",                           "\"\\u0000\"",
      "\"\\ud800\"",           "1e400",                     "-0.0"};
  return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json value = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  // Every reading error is described for the pages; the texts must build for any value.
  (void)kelvado::describe_json_value(value);
  (void)kelvado::json_to_compact(value);

  if (auto settings = kelvado::app_settings_from_value(value)) {
    const auto again = kelvado::app_settings_from_value(json::parse(kelvado::serialize_app_settings(*settings)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *settings);
    const auto from_value = kelvado::app_settings_from_value(kelvado::app_settings_to_value(*settings));
    FUZZ_CHECK(from_value.has_value() && *from_value == *settings);
  }
  if (auto shortcut = kelvado::shortcut_config_from_value(value)) {
    const auto again = kelvado::shortcut_config_from_value(kelvado::shortcut_config_to_value(*shortcut));
    FUZZ_CHECK(again.has_value() && *again == *shortcut);
  }
  (void)kelvado::optional_shortcut_config_from_value(value);
  if (auto task = kelvado::notion_task_from_value(value)) {
    const auto again = kelvado::notion_task_from_value(kelvado::to_value(*task));
    FUZZ_CHECK(again.has_value() && *again == *task);
  }
  (void)kelvado::optional_notion_task_from_value(value);
  return 0;
}
