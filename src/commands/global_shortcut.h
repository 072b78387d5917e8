// The one global keyboard shortcut that toggles the popup: the parsers of its stored names,
// its registration at start, its handler and the command "update_global_shortcut".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/command_result.h"
#include "shell/global_shortcut.h"
#include "shell/task.h"

namespace kelvado {

struct Invocation;

// The W3C code name of a key name ("a" and "A": "KeyA", "1": "Digit1", "space": "Space",
// ",": "Comma"...), matched after Unicode upper-casing; none for every other name (arrows,
// function keys, Escape, the code names themselves...).
std::optional<std::string> parse_key_code(std::string_view name);

// The modifier bits of the names, compared exactly: "Cmd", "Meta", "Super"; "Alt", "Option";
// "Ctrl", "Control", "CmdOrCtrl"; "Shift". Other names are skipped; never fails.
uint32_t parse_modifiers(const std::vector<std::string>& names);

// The modifier bits as written in the diagnostic lines, e.g. "CONTROL | SHIFT" ("NONE" for none).
std::string modifiers_text(uint32_t modifiers);

// Installs `on_global_shortcut` with the shortcut service and registers the shortcut stored
// under "start_tracking_shortcut" when it reads and its key is known (a refused registration is
// passed over). Fails when the store cannot be opened or the service cannot be had. Main thread.
Status setup_global_shortcut(const AppHandle& app);

// The service's handler: a press toggles the popup, a release is ignored. Any thread.
void on_global_shortcut(const AppHandle& app, const Shortcut& shortcut, ShortcutState state);

// The command "update_global_shortcut" ("key" text, "modifiers" list of texts): unregisters every
// shortcut, then registers the new one; replies null, "Unknown key: <key>" or the service's
// refusal. Overlapping updates leave exactly the last invoked one's outcome. Runs as a task.
Task<CommandResult> update_global_shortcut(AppHandle app, const Invocation& invocation);

}  // namespace kelvado
