/*
 * Turns the JSON arguments of a command invocation into typed values, or into one uniform error
 * text that names the argument and the command. Each typed function picks a reader for its type
 * and passes it to the required or the optional path, which looks the key up, runs the reader and
 * wraps its error. The application state is fetched in the same style, though it comes from the
 * app and not from the JSON.
 */
#include "commands/command_args.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "shell/invocation.h"
#include "app/app_state.h"

namespace kelvado {
namespace {

// Null means the key is absent, which includes arguments that are no JSON object at all; a key
// present with a JSON null gives a pointer to that null. The pointer leads into `invocation.args`,
// so it is good only while the invocation lives unchanged.
const nlohmann::json* find_arg(const Invocation& invocation, std::string_view key) {
  if (!invocation.args.is_object()) return nullptr;
  auto found = invocation.args.find(key);
  return found == invocation.args.end() ? nullptr : &*found;
}

// For key "id" of command "open" the text is: invalid args `id` for command `open`: command open
// missing required key id.
std::string missing_key(const Invocation& invocation, std::string_view key) {
  return argument_error(invocation, key,
                        "command " + invocation.command + " missing required key " + std::string(key));
}

// A required argument: missing is an error, every present value (null included) goes to `read`.
template <typename Reader>
auto read_required(const Invocation& invocation, std::string_view key, Reader read)
    -> decltype(read(std::declval<const nlohmann::json&>())) {
  const nlohmann::json* value = find_arg(invocation, key);
  if (value == nullptr) return Error(missing_key(invocation, key));
  auto read_value = read(*value);
  // The reader knows only the value, so its reason gets the key and the command added here.
  if (!read_value) return Error(argument_error(invocation, key, read_value.error()));
  return read_value;
}

// An optional argument: missing and null are none.
template <typename Reader>
auto read_optional(const Invocation& invocation, std::string_view key, Reader read)
    -> Result<std::optional<typename decltype(read(std::declval<const nlohmann::json&>()))::value_type>> {
  using Value = typename decltype(read(std::declval<const nlohmann::json&>()))::value_type;
  const nlohmann::json* value = find_arg(invocation, key);
  // Null is settled before the reader runs, so a reader that refuses null still works for optional
  // arguments. A present value that the reader refuses is an error, not none.
  if (value == nullptr || value->is_null()) return std::optional<Value>();
  auto read_value = read(*value);
  if (!read_value) return Error(argument_error(invocation, key, read_value.error()));
  return std::optional<Value>(std::move(*read_value));
}

}  // namespace

std::string argument_error(const Invocation& invocation, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + invocation.command + "`: " +
         std::string(reason);
}

Result<std::shared_ptr<AppState>> arg_state(const AppHandle& app, const Invocation& invocation) {
  // The state is shared, so the caller's pointer keeps it alive while the command runs.
  auto state = app->state();
  if (!state) {
    // "state" stands where an argument key would, so callers see a missing registration in the
    // same form as a bad argument.
    return Error(argument_error(invocation, "state", "state not managed: the application state is not registered"));
  }
  return state;
}

Result<std::string> arg_string(const Invocation& invocation, std::string_view key) {
  return read_required(invocation, key, read_string_value);
}

Result<std::optional<std::string>> arg_optional_string(const Invocation& invocation, std::string_view key) {
  return read_optional(invocation, key, read_string_value);
}

Result<bool> arg_bool(const Invocation& invocation, std::string_view key) {
  return read_required(invocation, key, read_bool_value);
}

Result<std::optional<bool>> arg_optional_bool(const Invocation& invocation, std::string_view key) {
  return read_optional(invocation, key, read_bool_value);
}

Result<int32_t> arg_i32(const Invocation& invocation, std::string_view key) {
  return read_required(invocation, key, read_i32_value);
}

Result<std::vector<std::string>> arg_string_list(const Invocation& invocation, std::string_view key) {
  return read_required(invocation, key, read_string_list_value);
}

Result<std::optional<NotionTask>> arg_optional_task(const Invocation& invocation, std::string_view key) {
  return read_optional(invocation, key, notion_task_from_value);
}

Result<AppSettings> arg_app_settings(const Invocation& invocation, std::string_view key) {
  return read_required(invocation, key, app_settings_from_value);
}

}  // namespace kelvado
