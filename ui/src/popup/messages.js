// The popup's messages that the core's notices and failures call for, built from the page texts
// in the current language.
import { quoted, t } from "../localization.js";

// What Notion's error text says is wrong with the mapping: "status", "property", or null.
function mappingFault(errorText) {
  const has = (part) => errorText.includes(part);
  if (has("not an allowed value") || has("is not a valid")) return "status";
  if (has("validation_error") || has("property") || has("body failed")) return "property";
  return null;
}

// A failed write as the core tells it: {error, kind, entry}; a bare error text has no kind.
export function syncNoticeOf(payload) {
  if (typeof payload === "string") return { error: payload, kind: null, entry: null };
  if (payload === null || typeof payload !== "object") return { error: "", kind: null, entry: null };
  return {
    error: typeof payload.error === "string" ? payload.error : "",
    kind: typeof payload.kind === "string" ? payload.kind : null,
    entry: typeof payload.entry === "string" ? payload.entry : null,
  };
}

// The notice for a failed background write ("notion-sync-error"): by the kind of failure the
// core names (from its status), and for a refusal by what Notion's text says of the mapping.
// Only a write that got no answer, or one retried in the background, is retried "when online".
export function syncErrorMessage(payload) {
  const { error, kind, entry } = syncNoticeOf(payload);
  if (kind === "page_in_trash") {
    return entry === null ? t("some_page_in_trash") : quoted(t("page_in_trash_before"), entry, t("page_in_trash_after"));
  }
  if (kind === "unavailable") return t("sync_busy");
  if (kind === "no_access") return t("refused_write_waiting");
  if (kind === "no_answer" || kind === "retried") return t("sync_retry");
  const fault = mappingFault(error);
  if (fault === "status") return t("sync_status_value");
  if (fault === "property") return t("sync_property");
  return kind === "refused" ? t("refused_write_waiting") : t("sync_retry");
}

// The notice of a write that Notion refused and that waits for the user ("refused-writes-changed",
// or a bare error text): what is wrong with the mapping when Notion's text says so, the page in
// the trash, else that it waits (it is never retried "when online").
export function refusedWriteMessage(notice) {
  const { error, kind, entry } = syncNoticeOf(notice);
  return syncErrorMessage({ error, kind: kind ?? "refused", entry });
}

// The notice of a listing that failed: Notion rate-limited or out of service fails it with
// "Notion API error: ..." (any other answer of Notion lists what it holds), anything else is a
// connection that failed.
export function listFailureMessage(error) {
  const text = typeof error === "string" ? error : typeof error?.message === "string" ? error.message : "";
  return text.startsWith("Notion API error:") ? t("history_busy") : t("notion_error");
}

// The notice of a queue file that cannot be written, with the core's cause.
export function queueFileMessage(cause) {
  return cause === "" ? t("queue_file_failed") : `${t("queue_file_failed")} ${t("notice_cause")} ${cause}`;
}

// A history entry's duration: seconds under a minute, minutes under an hour, else hours and
// the minutes left over.
export function durationText(seconds) {
  if (seconds < 60) return `${Math.round(seconds)}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest > 0 ? `${hours}h ${rest}m` : `${hours}h`;
}
