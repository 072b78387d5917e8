#include "services/write_notices.h"

#include <utility>

#include "common/json_text.h"
#include "common/text.h"

namespace kelvado {
namespace {

// How much of a failure's text the pages are handed. The popup only picks a notice by a few
// words near the start; the printed line keeps the text whole.
constexpr std::size_t kSyncErrorBytes = 4096;

std::string shown_text(std::string_view error) {
  const std::string_view shown = utf8_prefix(error, kSyncErrorBytes);
  return shown.size() < error.size() ? std::string(shown) + "…" : std::string(shown);
}

}  // namespace

void tell_pages_of_sync_error(App& app, std::string_view error) {
  std::string payload;
  append_json_string(payload, shown_text(error));
  (void)app.emit_event("notion-sync-error", std::move(payload));
}

void tell_pages_queue_file_failed(App& app, std::string_view error) {
  // Until the pages tell this apart, it goes as a sync error.
  tell_pages_of_sync_error(app, error);
}

void tell_pages_of_refused_writes(App& app, const std::optional<std::string>& newest_error) {
  (void)app;
  (void)newest_error;
}

}  // namespace kelvado
