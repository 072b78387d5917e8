#include "services/write_notices.h"

#include <mutex>
#include <utility>

#include "common/json_text.h"
#include "common/text.h"
#include "lib/app_local.h"

namespace kelvado {
namespace {

// How much of a failure's text the pages are handed. The popup only picks a notice by a few
// words near the start; the printed line keeps the text whole.
constexpr std::size_t kSyncErrorBytes = 4096;

// {"error": text}, the form of the notices that carry a failure's cause.
std::string error_object(std::string_view error) {
  std::string payload;
  JsonObjectWriter object(payload);
  object.text("error", cut_text(error, kSyncErrorBytes));
  object.finish();
  return payload;
}

// The refused write the pages were last told of. Kept and sent under one lock, so that what a
// page asks for later is never older than the last event it heard.
struct RefusedWriteNotice {
  std::mutex mutex;
  std::optional<std::string> payload;  // the event's JSON text; none while nothing is refused
};

// Every App lives in the shared handle that App::create made.
std::shared_ptr<RefusedWriteNotice> refused_write_of(App& app) {
  return app_local<RefusedWriteNotice>(app.shared_from_this());
}

}  // namespace

void tell_pages_of_sync_error(App& app, std::string_view error) {
  std::string payload;
  append_json_string(payload, cut_text(error, kSyncErrorBytes));
  (void)app.emit_event(kSyncErrorEvent, std::move(payload));
}

void tell_pages_queue_file_failed(App& app, std::string_view error) {
  (void)app.emit_event(kQueueFileFailedEvent, error_object(error));
}

void tell_pages_of_refused_writes(App& app, const std::optional<std::string>& newest_error) {
  std::optional<std::string> payload;
  if (newest_error) payload = error_object(*newest_error);
  auto notice = refused_write_of(app);
  std::lock_guard lock(notice->mutex);
  if (notice->payload == payload) return;
  notice->payload = payload;
  (void)app.emit_event(kRefusedWritesEvent, payload.value_or("null"));
}

std::string refused_write_notice(App& app) {
  auto notice = refused_write_of(app);
  std::lock_guard lock(notice->mutex);
  return notice->payload.value_or("null");
}

}  // namespace kelvado
