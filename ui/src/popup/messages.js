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

// The notice for a failed background write, chosen by what Notion's error text says.
export function syncErrorMessage(errorText, settings) {
  const m = messagesFor(settings);
  const fault = mappingFault(errorText);
  if (fault === "status") return m.syncStatusValue;
  if (fault === "property") return m.syncProperty;
  return m.syncOther;
}

// The notice of a write that Notion refused and that waits for the user: what is wrong with the
// mapping when Notion's text says so, else that it waits (it is never retried "when online").
export function refusedWriteMessage(errorText, settings) {
  return mappingFault(errorText) === null ? t("refused_write_waiting") : syncErrorMessage(errorText, settings);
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
