// "notices_load": the conditions that put entries at risk, as they stand now, for a page that
// loads or is shown after the core said them: the data files set aside at start whose kept copy
// is still there, the refused write that waits for the user, and the queue file that cannot be
// written. The events that carry the same ("data-files-set-aside", "refused-writes-changed",
// "queue-file-failed" and "queue-file-saved") reach only the pages that are listening by then.
#include "commands/command_entry.h"
#include "common/json_text.h"
#include "commands/set_aside_notice.h"
#include "shell/runtime.h"
#include "tracker/writes/write_notices.h"

namespace kelvado {
namespace {

// {"data_files_set_aside": [...], "refused_write": {"error": text} or null,
//  "queue_file": {"error": text} or null}.
Task<CommandResult> notices_load(AppHandle app, const Invocation&) {
  std::string reply;
  JsonObjectWriter object(reply);
  object.member("data_files_set_aside").append(set_aside_files_json(set_aside_files_still_kept(*app)));
  object.member("refused_write").append(refused_write_notice(*app));
  object.member("queue_file").append(queue_file_notice(*app));
  object.finish();
  co_return reply;
}

constexpr CommandEntry kEntries[] = {
    {"notices_load", &notices_load},
};

}  // namespace

std::span<const CommandEntry> notice_command_entries() { return kEntries; }

}  // namespace kelvado
