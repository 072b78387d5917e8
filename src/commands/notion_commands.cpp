#include "commands/command_entry.h"

namespace kelvado {

std::span<const CommandEntry> notion_command_entries() { return {}; }

}  // namespace kelvado
