// The notices of the conditions that put entries at risk: the queue file that cannot be written
// (what waits for Notion is kept only until Quit), the write that Notion refused and that waits
// for the user, and the data files set aside at start. The popup is hidden most of the time when
// the core tells them, so none of them is a notice that passes: each stands in the popup, in the
// user's language and with its cause, at every showing until the core says the condition is gone
// (toasts.js). At each showing the page asks the core for the conditions as they stand, so a
// notice never depends on an event that came while the page could not show it. The core marks
// each kind by its event, and a refused write by the kind of its refusal.
import { setAsideText } from "../dataFileNotices.js";
import { invokeCommand, listenCoreEvent } from "../localization.js";
import { queueFileMessage, refusedWriteMessage } from "./messages.js";
import { whileOnScreen } from "./onScreen.js";
import { endLasting, lastingKeys, showLasting } from "./toasts.js";

const QUEUE_FILE = "queue-file";
const REFUSED_WRITE = "refused-write";
const SET_ASIDE = "set-aside:";

// How many events of each kind the page has heard: an answer of notices_load asked before an
// event of its kind is older than that event, and does not undo it.
const heard = { queueFile: 0, refused: 0, setAside: 0 };
let started = false;
// The cause of the queue file's failure the page shows, or null.
let queueFileCause = null;

// The text of a notice of the form {"error": text}, or null for anything else.
function errorOf(notice) {
  return notice !== null && typeof notice === "object" && typeof notice.error === "string" ? notice.error : null;
}

// `cause`: the core's text of why the file cannot be written, or null once it can.
function takeQueueFile(cause) {
  if (cause === queueFileCause) return;
  queueFileCause = cause;
  if (cause === null) {
    endLasting(QUEUE_FILE);
    return;
  }
  console.warn("[queue-file-failed]", cause);
  showLasting(QUEUE_FILE, () => queueFileMessage(cause));
}

// `notice`: the newest refused write ({error, kind, entry}), or null once none is left.
function takeRefused(notice) {
  if (errorOf(notice) === null) {
    endLasting(REFUSED_WRITE);
  } else {
    showLasting(REFUSED_WRITE, () => refusedWriteMessage(notice));
  }
}

// The files of `list` ({file, kept_as} each), as the core lists those whose kept copy is still
// there; with `complete`, the notices of files it no longer lists leave.
function takeSetAsideFiles(list, complete) {
  if (!Array.isArray(list)) return;
  const listed = new Set();
  for (const entry of list) {
    if (entry === null || typeof entry !== "object") continue;
    if (typeof entry.file !== "string" || typeof entry.kept_as !== "string") continue;
    const file = { file: entry.file, kept_as: entry.kept_as };
    listed.add(SET_ASIDE + file.kept_as);
    showLasting(SET_ASIDE + file.kept_as, () => setAsideText(file));
  }
  if (!complete) return;
  for (const key of lastingKeys()) if (key.startsWith(SET_ASIDE) && !listed.has(key)) endLasting(key);
}

// Asks the core for the conditions as they stand now.
async function refresh() {
  const before = { ...heard };
  let known;
  try {
    known = await invokeCommand("notices_load");
  } catch (error) {
    console.error("Could not load the notices:", error);
    return;
  }
  if (known === null || typeof known !== "object") return;
  if (heard.setAside === before.setAside) takeSetAsideFiles(known.data_files_set_aside, true);
  if (heard.refused === before.refused) takeRefused(known.refused_write ?? null);
  if (heard.queueFile === before.queueFile && "queue_file" in known) takeQueueFile(errorOf(known.queue_file ?? null));
}

// Listens to the notices' events, then asks the core for what it told before the page listened,
// and again at each showing of the popup. Call once the page's language is set.
export async function startNotices() {
  if (started) return;
  started = true;
  await Promise.all([
    listenCoreEvent("queue-file-failed", (notice) => {
      heard.queueFile += 1;
      takeQueueFile(errorOf(notice ?? null) ?? "");
    }),
    listenCoreEvent("queue-file-saved", () => {
      heard.queueFile += 1;
      takeQueueFile(null);
    }),
    listenCoreEvent("data-files-set-aside", (list) => {
      heard.setAside += 1;
      takeSetAsideFiles(list, false);
    }),
    listenCoreEvent("refused-writes-changed", (notice) => {
      heard.refused += 1;
      takeRefused(notice ?? null);
    }),
  ]);
  whileOnScreen(refresh);
  await refresh();
}
