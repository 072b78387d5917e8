// The command argument readers: an invocation's arguments as the pages send them (any JSON
// value, an object normally) read by every reader under every key the commands use.
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_target.h"
#include "commands/command_args.h"
#include "shell/invocation.h"

using nlohmann::json;

namespace {
const char* const kKeys[] = {"key", "modifiers", "x", "y", "label", "settings", "task", "description",
                             "databaseId", "endTimeProp", "showSeconds", "query", "token", "apiKey"};
}

const std::vector<const char*>& kelvado_fuzz_dictionary() {
  static const std::vector<const char*> words = {"\"key\":", "\"modifiers\":", "\"x\":", "\"settings\":", "\"task\":",
                                                 "\"databaseId\":", "\"showSeconds\":", "2147483647", "-2147483649",
                                                 "1.0", "null", "true", "[\"Ctrl\"]", "{\"id\":\"a\",\"title\":\"b\"}"};
  return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json args = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  kelvado::Invocation invocation;
  invocation.command = "fuzz_command";
  invocation.args = std::move(args);
  for (const char* key : kKeys) {
    // A reader either gives a value or the argument error that names the command and the key.
    const auto check_error = [&](const auto& result) {
      if (!result) FUZZ_CHECK(result.error().find(key) != std::string::npos);
    };
    check_error(kelvado::arg_string(invocation, key));
    check_error(kelvado::arg_optional_string(invocation, key));
    check_error(kelvado::arg_bool(invocation, key));
    check_error(kelvado::arg_optional_bool(invocation, key));
    check_error(kelvado::arg_i32(invocation, key));
    check_error(kelvado::arg_string_list(invocation, key));
    check_error(kelvado::arg_optional_task(invocation, key));
    check_error(kelvado::arg_app_settings(invocation, key));
  }
  return 0;
}
