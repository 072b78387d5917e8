#include "commands/command_entry.h"

namespace kelvado {

std::span<const CommandEntry> timer_command_entries() { return {}; }

}  // namespace kelvado
