// The notices the user must see although the popup is often hidden when the core tells them:
// the queue file that cannot be written, the data files set aside at start and the write that
// Notion refused and that waits for the user. A notice told while the window is hidden shows as
// the window is shown; the refused write's shows again at every showing for as long as it waits.
// The core marks each kind by its event, so nothing here reads meaning into an error text.
import { addSetAsideFiles, setAsideText } from "../dataFileNotices.js";
import { getSettings, invokeCommand } from "../localization.js";
import { queueFileMessage, refusedWriteMessage } from "./messages.js";
import { listen } from "./shell.js";
import { showToast, toasts } from "./toasts.js";

const settings = getSettings();

const setAsideFiles = [];
// Notices told while the window was hidden, as functions that give their text in the language
// of the moment they are shown.
const untold = [];
// Notion's error of the refused write that waits, or null.
let refusedError = null;
// How many "refused-writes-changed" the page has heard: one heard after notices_load was asked
// is newer than its answer.
let refusedEvents = 0;
let started = false;

const windowShown = () => document.visibilityState !== "hidden";

// A notice that stands on the screen already is not piled up a second time.
function showOnce(message) {
  if (!toasts.some((toast) => toast.message === message)) showToast(message);
}

function tell(message) {
  if (windowShown()) {
    showOnce(message());
  } else {
    untold.push(message);
  }
}

function tellRefused() {
  if (refusedError !== null) showOnce(refusedWriteMessage(refusedError, settings));
}

function takeSetAsideFiles(list) {
  for (const entry of addSetAsideFiles(setAsideFiles, list)) tell(() => setAsideText(entry));
}

// The text of a notice of the form {"error": text}, or null for anything else.
function errorOf(notice) {
  return notice !== null && typeof notice === "object" && typeof notice.error === "string" ? notice.error : null;
}

// The core's {"error": text} of the newest refused write, or null once none waits.
function takeRefused(notice) {
  const error = errorOf(notice);
  if (error === refusedError) return;
  refusedError = error;
  if (windowShown()) tellRefused();
}

function onShown() {
  for (const message of untold.splice(0)) showOnce(message());
  tellRefused();
}

function onQueueFileFailed(payload) {
  const cause = errorOf(payload) ?? "";
  console.warn("[queue-file-failed]", cause);
  tell(() => queueFileMessage(cause));
}

// Listens to the three notices, then asks the core for what it told before the page listened.
// Call once the page's language is set.
export async function startNotices() {
  if (started) return;
  started = true;
  document.addEventListener("visibilitychange", () => {
    if (windowShown()) onShown();
  });
  await Promise.all([
    listen("queue-file-failed", onQueueFileFailed),
    listen("data-files-set-aside", takeSetAsideFiles),
    listen("refused-writes-changed", (notice) => {
      refusedEvents += 1;
      takeRefused(notice ?? null);
    }),
  ]);
  const heardBefore = refusedEvents;
  let known;
  try {
    known = await invokeCommand("notices_load");
  } catch (error) {
    console.error("Could not load the notices:", error);
    return;
  }
  if (known === null || typeof known !== "object") return;
  takeSetAsideFiles(known.data_files_set_aside);
  if (refusedEvents === heardBefore) takeRefused(known.refused_write ?? null);
}
