// The popup's own texts that carry a value or stand outside the text table, in English and
// German (German when the stored language is "de").
import { t } from "../localization.js";

const texts = {
  en: {
    runningMissing: "Status 'Running' value not set — open Settings",
    stoppedMissing: "Status 'Stopped' value not set — open Settings",
    notFound: (name) => `Property "${name}" not found`,
    startTimeType: (type) => `Start time: wrong type "${type}" — expected: date`,
    statusType: (type) => `Status: wrong type "${type}" — expected: status or select`,
    statusValue: (value) => `Status value "${value}" not found in Notion`,
    syncStatusValue: "Notion error: status value doesn't exist — check Settings",
    syncProperty: "Notion error: property misconfigured — check Settings",
    syncOther: "Could not update Notion. Will retry when online.",
    syncBusy: "Notion is busy or not answering. The entry will be sent once it answers.",
    pageInTrash: (entry) =>
      `The page of the entry "${entry}" is in Notion's trash — restore it there, and the entry is sent again at the next start or settings save`,
    somePageInTrash:
      "An entry's page is in Notion's trash — restore it there, and the entry is sent again at the next start or settings save",
    historyBusy: "Notion is busy or not answering — the list shows the entries it last read",
  },
  de: {
    runningMissing: "Status-Wert für 'Läuft' nicht gesetzt — Einstellungen öffnen",
    stoppedMissing: "Status-Wert für 'Gestoppt' nicht gesetzt — Einstellungen öffnen",
    notFound: (name) => `Eigenschaft "${name}" nicht gefunden`,
    startTimeType: (type) => `Startzeit: falscher Typ "${type}" — erwartet: date`,
    statusType: (type) => `Status: falscher Typ "${type}" — erwartet: status oder select`,
    statusValue: (value) => `Status-Wert "${value}" existiert nicht in Notion`,
    syncStatusValue: "Notion-Fehler: Status-Wert existiert nicht — Einstellungen prüfen",
    syncProperty: "Notion-Fehler: Eigenschaft falsch konfiguriert — Einstellungen prüfen",
    syncOther: "Notion konnte nicht aktualisiert werden. Wird erneut versucht.",
    syncBusy: "Notion ist ausgelastet oder antwortet nicht. Der Eintrag wird gesendet, sobald Notion antwortet.",
    pageInTrash: (entry) =>
      `Die Seite des Eintrags "${entry}" liegt im Papierkorb von Notion — dort wiederherstellen, dann wird der Eintrag beim nächsten Start oder Speichern der Einstellungen erneut gesendet`,
    somePageInTrash:
      "Die Seite eines Eintrags liegt im Papierkorb von Notion — dort wiederherstellen, dann wird der Eintrag beim nächsten Start oder Speichern der Einstellungen erneut gesendet",
    historyBusy: "Notion ist ausgelastet oder antwortet nicht — die Liste zeigt die zuletzt gelesenen Einträge",
  },
};

// The texts for the settings' language.
export function messagesFor(settings) {
  return settings.language === "de" ? texts.de : texts.en;
}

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
export function syncErrorMessage(payload, settings) {
  const m = messagesFor(settings);
  const { error, kind, entry } = syncNoticeOf(payload);
  if (kind === "page_in_trash") return entry === null ? m.somePageInTrash : m.pageInTrash(entry);
  if (kind === "unavailable") return m.syncBusy;
  if (kind === "no_access") return t("refused_write_waiting");
  if (kind === "no_answer" || kind === "retried") return m.syncOther;
  const fault = mappingFault(error);
  if (fault === "status") return m.syncStatusValue;
  if (fault === "property") return m.syncProperty;
  return kind === "refused" ? t("refused_write_waiting") : m.syncOther;
}

// The notice of a write that Notion refused and that waits for the user ("refused-writes-changed",
// or a bare error text): what is wrong with the mapping when Notion's text says so, the page in
// the trash, else that it waits (it is never retried "when online").
export function refusedWriteMessage(notice, settings) {
  const { error, kind, entry } = syncNoticeOf(notice);
  return syncErrorMessage({ error, kind: kind ?? "refused", entry }, settings);
}

// The notice of a listing that failed: Notion rate-limited or out of service fails it with
// "Notion API error: ..." (any other answer of Notion lists what it holds), anything else is a
// connection that failed.
export function listFailureMessage(error, settings) {
  const text = typeof error === "string" ? error : typeof error?.message === "string" ? error.message : "";
  return text.startsWith("Notion API error:") ? messagesFor(settings).historyBusy : t("notion_error");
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
