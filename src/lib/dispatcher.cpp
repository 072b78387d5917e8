/*
 * Looks an invoked name up on the caller's thread, then hands the command's body, its exceptions
 * and the reply to a spawned task.
 */
#include "lib/dispatcher.h"

#include <algorithm>
#include <exception>

#include "commands/command_entry.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/runtime.h"

namespace kelvado {
namespace {

const CommandEntry* find_command(std::string_view name) {
  // A table entry whose name is missing from kCommandNames is never found, so a new command needs
  // both.
  if (std::find(kCommandNames.begin(), kCommandNames.end(), name) == kCommandNames.end()) return nullptr;
  for (auto entries : {settings_command_entries(), notion_command_entries(), timer_command_entries(),
                       window_command_entries(), notice_command_entries()}) {
    for (const CommandEntry& entry : entries) {
      if (entry.name == name) return &entry;
    }
  }
  return nullptr;
}

// The parameters are taken by value: the coroutine frame keeps them alive across the co_await,
// after dispatch_command has returned.
Task<void> run_command(AppHandle app, CommandBody body, Invocation invocation) {
  CommandResult result;
  try {
    result = co_await body(app, invocation);
  } catch (const std::exception& error) {
    result = Error(std::string("command failed: ") + error.what());
  }
  send_command_reply(invocation, std::move(result));
}

}  // namespace

bool dispatch_command(const AppHandle& app, Invocation& invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (entry == nullptr) return false;
  app->spawn(run_command(app, entry->body, std::move(invocation)));
  return true;
}

}  // namespace kelvado
