// One entry of the command table: a command's name and the body that a command task runs.
#pragma once

#include <span>
#include <string_view>

#include "shell/app_handle.h"
#include "shell/command_result.h"
#include "shell/task.h"

namespace kelvado {

struct Invocation;

// A command's body: reads its arguments from the invocation and returns its reply. Runs as a
// task of its own on the runtime; the dispatcher sends the reply.
using CommandBody = Task<CommandResult> (*)(AppHandle app, const Invocation& invocation);

struct CommandEntry {
  std::string_view name;
  CommandBody body;
};

// Each command module's entries (defined in its own file).
std::span<const CommandEntry> settings_command_entries();
std::span<const CommandEntry> notion_command_entries();
std::span<const CommandEntry> timer_command_entries();
std::span<const CommandEntry> window_command_entries();
std::span<const CommandEntry> notice_command_entries();

}  // namespace kelvado
