// "notices_load": what a page must hear of even when it loads or is shown after the core said
// it: the data files set aside at start and the refused write that waits for the user. The
// events that carry the same ("data-files-set-aside", "refused-writes-changed") reach only the
// pages that are listening by then.
#include "commands/command_entry.h"
#include "common/json_text.h"
#include "lib/set_aside_notice.h"
#include "services/write_notices.h"

namespace kelvado {
namespace {

// {"data_files_set_aside": [...], "refused_write": {"error": text} or null}.
Task<CommandResult> notices_load(AppHandle app, const Invocation&) {
  std::string reply;
  JsonObjectWriter object(reply);
  object.member("data_files_set_aside").append(set_aside_files_json(app->set_aside_files()));
  object.member("refused_write").append(refused_write_notice(*app));
  object.finish();
  co_return reply;
}

constexpr CommandEntry kEntries[] = {
    {"notices_load", &notices_load},
};

}  // namespace

std::span<const CommandEntry> notice_command_entries() { return kEntries; }

}  // namespace kelvado
