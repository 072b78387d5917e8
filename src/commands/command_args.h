// The argument readers of the commands. Each reads one key of an invocation's arguments and
// returns the value, or the argument error text:
//   invalid args `<key>` for command `<command>`: <reason>
// where the reason is "command <command> missing required key <key>" or the JSON reader's
// description of the mismatch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/app_handle.h"
#include "state/app_settings.h"
#include "state/records.h"

namespace kelvado {

class AppState;
struct Invocation;

// The registered AppState; fails only while none is registered.
Result<std::shared_ptr<AppState>> arg_state(const AppHandle& app, const Invocation& invocation);

Result<std::string> arg_string(const Invocation& invocation, std::string_view key);
Result<std::optional<std::string>> arg_optional_string(const Invocation& invocation, std::string_view key);
Result<bool> arg_bool(const Invocation& invocation, std::string_view key);
Result<std::optional<bool>> arg_optional_bool(const Invocation& invocation, std::string_view key);
Result<int32_t> arg_i32(const Invocation& invocation, std::string_view key);
Result<std::vector<std::string>> arg_string_list(const Invocation& invocation, std::string_view key);
Result<std::optional<NotionTask>> arg_optional_task(const Invocation& invocation, std::string_view key);
Result<AppSettings> arg_app_settings(const Invocation& invocation, std::string_view key);

// The argument error text for `key` of the invocation's command with `reason`.
std::string argument_error(const Invocation& invocation, std::string_view key, std::string_view reason);

}  // namespace kelvado
