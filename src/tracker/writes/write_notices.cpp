#include "tracker/writes/write_notices.h"

#include <mutex>
#include <utility>

#include "common/json_text.h"
#include "common/text.h"
#include "shell/app_local.h"
#include "shell/app.h"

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

// {"entry": title or null, "error": text, "kind": name}: a failed write as the pages hear of it.
std::string sync_notice_object(const SyncNotice& notice) {
  std::string payload;
  JsonObjectWriter object(payload);
  object.optional_text("entry", notice.entry ? std::optional<std::string>(cut_text(*notice.entry, kSyncErrorBytes))
                                             : std::nullopt);
  object.text("error", cut_text(notice.error, kSyncErrorBytes));
  object.text("kind", sync_notice_kind_name(notice.kind));
  object.finish();
  return payload;
}

// A condition the pages were last told of. Kept and sent under one lock, so that what a page
// asks for later is never older than the last event it heard.
struct LastingNotice {
  std::mutex mutex;
  std::optional<std::string> cause;    // the condition's cause; none while it does not hold
  std::optional<std::string> payload;  // the event's JSON text; none while it does not hold
};
struct RefusedWriteNotice : LastingNotice {};
struct QueueFileNotice : LastingNotice {};

// Every App lives in the shared handle that App::create made.
template <typename Notice>
std::shared_ptr<Notice> notice_of(App& app) {
  return app_local<Notice>(app.shared_from_this());
}

template <typename Notice>
std::string payload_of(App& app) {
  auto notice = notice_of<Notice>(app);
  std::lock_guard lock(notice->mutex);
  return notice->payload.value_or("null");
}

}  // namespace

std::string_view sync_notice_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::NoAnswer: return "no_answer";
    case FailureKind::Unavailable: return "unavailable";
    case FailureKind::Retried: return "retried";
    case FailureKind::NoAccess: return "no_access";
    case FailureKind::PageInTrash: return "page_in_trash";
    case FailureKind::Refused: break;
  }
  return "refused";
}

void tell_pages_of_sync_error(App& app, const SyncNotice& notice) {
  (void)app.emit_event(kSyncErrorEvent, sync_notice_object(notice));
}

void tell_pages_queue_file_failed(App& app, std::string_view error) {
  auto notice = notice_of<QueueFileNotice>(app);
  std::lock_guard lock(notice->mutex);
  notice->cause = std::string(error);
  notice->payload = error_object(error);
  (void)app.emit_event(kQueueFileFailedEvent, *notice->payload);
}

void tell_pages_queue_file_saved(App& app) {
  auto notice = notice_of<QueueFileNotice>(app);
  std::lock_guard lock(notice->mutex);
  if (!notice->payload) return;
  notice->cause.reset();
  notice->payload.reset();
  (void)app.emit_event(kQueueFileSavedEvent, "null");
}

std::optional<std::string> queue_file_failure(App& app) {
  auto notice = notice_of<QueueFileNotice>(app);
  std::lock_guard lock(notice->mutex);
  return notice->cause;
}

std::string queue_file_notice(App& app) { return payload_of<QueueFileNotice>(app); }

void tell_pages_of_refused_writes(App& app, const std::optional<SyncNotice>& newest) {
  std::optional<std::string> payload;
  if (newest) payload = sync_notice_object(*newest);
  auto notice = notice_of<RefusedWriteNotice>(app);
  std::lock_guard lock(notice->mutex);
  if (notice->payload == payload) return;
  notice->cause = newest ? std::optional<std::string>(newest->error) : std::nullopt;
  notice->payload = payload;
  (void)app.emit_event(kRefusedWritesEvent, payload.value_or("null"));
}

void tell_pages_of_refused_writes(App& app, const std::optional<std::string>& newest_error) {
  std::optional<SyncNotice> newest;
  if (newest_error) newest = SyncNotice{*newest_error, FailureKind::Refused, std::nullopt};
  tell_pages_of_refused_writes(app, newest);
}

std::string refused_write_notice(App& app) { return payload_of<RefusedWriteNotice>(app); }

std::vector<std::string> unkept_writes_lines(std::string_view failure, const std::vector<WriteRow>& rows) {
  std::vector<std::string> lines;
  if (rows.empty()) return lines;
  lines.push_back("kelvado: " + std::to_string(rows.size()) + (rows.size() == 1 ? " write" : " writes") +
                  " waiting for Notion could not be kept (the queue file cannot be written: " +
                  std::string(cut_text(failure, kSyncErrorBytes)) + "):");
  for (const WriteRow& row : rows) {
    std::string line = "  ";
    if (row.kind == WriteKind::Creation) {
      line += "the entry \"" + row.entry.title + "\"";
      // The description is the title itself when the entry has no title of its own.
      if (row.entry.description && *row.entry.description != row.entry.title) line += " (" + *row.entry.description + ")";
      line += " started " + row.entry.start_time;
      if (row.end && row.end->end_time) line += ", ended " + *row.end->end_time;
    } else if (row.update.archive) {
      line += "moving the second copy " + row.update.page_id + " to Notion's trash";
    } else if (row.update.end_time) {
      line += "the end of page " + row.update.page_id + " at " + *row.update.end_time;
    } else {
      line += "the resume of page " + row.update.page_id + " (its end date cleared)";
    }
    if (row.kind == WriteKind::Update && !row.update.archive && row.update.status_value) {
      line += ", status " + *row.update.status_value;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kelvado
