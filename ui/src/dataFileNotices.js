// The data files that the core found unreadable at start and set aside, as the popup and the
// settings page tell the user of them. The core gives each as {file, kept_as}: the file's name
// and the name of the copy it kept in the same folder.
import { t } from "./localization.js";

// The notice of one set-aside file, in the current language.
export function setAsideText(entry) {
  return `${entry.file} ${t("data_file_unreadable")} ${t("data_file_kept_as")} ${entry.kept_as}.`;
}

// Adds to `known` the entries of `list` (the core's answer or event payload) that it lacks,
// and gives those, oldest first. Anything that is not such an entry is passed over.
export function addSetAsideFiles(known, list) {
  if (!Array.isArray(list)) return [];
  const added = [];
  for (const entry of list) {
    if (entry === null || typeof entry !== "object") continue;
    if (typeof entry.file !== "string" || typeof entry.kept_as !== "string") continue;
    if (known.some((kept) => kept.kept_as === entry.kept_as)) continue;
    const copy = { file: entry.file, kept_as: entry.kept_as };
    known.push(copy);
    added.push(copy);
  }
  return added;
}
