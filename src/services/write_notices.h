// What the tracker tells the pages about its background writes. Every notice the user must see
// about a write goes through here, so the pages get each kind apart and need not guess from text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace kelvado {

// A background write to Notion failed ("notion-sync-error" with Notion's error text, cut to a
// few KiB: a body may run to megabytes and each page parses the event). A failed emission is
// ignored. Any thread.
void tell_pages_of_sync_error(App& app, std::string_view error);

// The queue file cannot be written: whatever waits for Notion is kept only until Quit. Sent
// once each time saving starts to fail. Any thread.
void tell_pages_queue_file_failed(App& app, std::string_view error);

// Which refused write waits for the user now: Notion's error of the newest one, or none once
// no refused write is left. Sent whenever that changes. Any thread.
void tell_pages_of_refused_writes(App& app, const std::optional<std::string>& newest_error);

}  // namespace kelvado
