// The data files the core set aside at start: the page says so at its top for as long as it
// lives, as the popup does once. The page loads hidden at start and may be shown much later, so
// it asks the core for them rather than waiting for an event it may have been too early for.
import { reactive } from "vue";
import { addSetAsideFiles } from "../dataFileNotices.js";
import { invokeCommand, listenCoreEvent } from "../localization.js";

export const setAsideFiles = reactive([]);

// Listens for files set aside from now on, then asks for those set aside before.
export async function watchSetAsideFiles() {
  await listenCoreEvent("data-files-set-aside", (list) => addSetAsideFiles(setAsideFiles, list));
  try {
    const known = await invokeCommand("notices_load");
    addSetAsideFiles(setAsideFiles, known?.data_files_set_aside);
  } catch {
    // Nothing to show then: the popup has its own way to the same notice.
  }
}
