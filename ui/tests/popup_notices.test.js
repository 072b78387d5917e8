// The notices of the popup. Those of conditions that put entries at risk (the queue file that
// cannot be written, the refused write that waits, the data files set aside at start) stand at
// every showing until the core says the condition is gone; the others stay for their seconds of
// being seen, counted from when the popup is shown and painted.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { READY, mountPopup, nextPaint, settle, usePopupTests } from "./popup_fixture.js";

usePopupTests({ fakeTimers: true });

let page;

// The page's visibility, as WebKit reports a hidden or shown window to its document.
let visibility = "visible";
beforeEach(() => {
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
});
afterEach(() => {
  delete document.visibilityState;
});

// Hides or shows the window; a shown one is painted before this returns unless `paint` is false.
async function showWindow(shown, { paint = true } = {}) {
  visibility = shown ? "visible" : "hidden";
  document.dispatchEvent(new Event("visibilitychange"));
  await settle();
  if (shown && paint) await nextPaint();
}

// Hides the window for a while and shows it again.
async function hideAWhileAndShow() {
  await showWindow(false);
  await vi.advanceTimersByTimeAsync(10000);
  await showWindow(true);
}

const NO_NOTICES = { data_files_set_aside: [], refused_write: null, queue_file: null };
// `notices`: what notices_load answers, an object or a function called at each ask.
const mountWith = ({ notices = NO_NOTICES, settings = READY, shown = true } = {}) => {
  visibility = shown ? "visible" : "hidden";
  return mountPopup({ settings, handlers: { notices_load: typeof notices === "function" ? notices : () => notices } });
};

const CAUSE = "failed to save store pending_writes.json: Permission denied (os error 13)";
const SETTINGS_ASIDE = { file: "settings.json", kept_as: "settings.json.corrupt-1700000000" };
const QUEUE_ASIDE = { file: "pending_writes.json", kept_as: "pending_writes.json.corrupt-1700000000" };
const QUEUE_NOTICE = {
  en: "Entries waiting for Notion cannot be saved, so they are kept only until you quit kelvado. Cause: " + CAUSE,
  de:
    "Einträge, die auf Notion warten, können nicht gespeichert werden und bleiben nur bis zum Beenden von kelvado erhalten. Ursache: " +
    CAUSE,
};
const RETRY = "Could not update Notion. Will retry when online.";

describe("a queue file that cannot be written", () => {
  it.each(["en", "de"])("has a notice of its own with the cause, apart from Notion's errors (%s)", async (language) => {
    page = await mountWith({ settings: { ...READY, language } });
    page.bridge.emit("queue-file-failed", { error: CAUSE });
    await settle();
    expect(page.toasts()).toEqual([QUEUE_NOTICE[language]]);
    expect(page.find(".toast").attributes("role")).toBe("alert");
    // The same words as a Notion error are still a Notion error.
    page.bridge.emit("notion-sync-error", CAUSE);
    await settle();
    expect(page.toasts()).toHaveLength(2);
    expect(page.toasts()[1]).toBe(QUEUE_NOTICE[language]);
  });

  it("told while the window is hidden, stands at every showing until the file is written again", async () => {
    // The core answers what it told last.
    let queueFile = null;
    page = await mountWith({ notices: () => ({ ...NO_NOTICES, queue_file: queueFile }) });
    await showWindow(false);
    queueFile = { error: CAUSE };
    page.bridge.emit("queue-file-failed", queueFile);
    await vi.advanceTimersByTimeAsync(10000);
    await showWindow(true);
    expect(page.toasts()).toEqual([QUEUE_NOTICE.en]);
    // Long on the screen, and shown again later: it stays.
    await vi.advanceTimersByTimeAsync(60000);
    expect(page.toasts()).toEqual([QUEUE_NOTICE.en]);
    await hideAWhileAndShow();
    expect(page.toasts()).toEqual([QUEUE_NOTICE.en]);
    // Closed, it is gone for this showing only.
    await page.click(".toast-close");
    expect(page.toasts()).toEqual([]);
    await hideAWhileAndShow();
    expect(page.toasts()).toEqual([QUEUE_NOTICE.en]);
    queueFile = null;
    page.bridge.emit("queue-file-saved", null);
    await settle();
    expect(page.toasts()).toEqual([]);
    await hideAWhileAndShow();
    expect(page.toasts()).toEqual([]);
  });

  it("is asked for at each showing: a failure told before the page listened shows, a cured one leaves", async () => {
    let queueFile = { error: CAUSE };
    page = await mountWith({ notices: () => ({ ...NO_NOTICES, queue_file: queueFile }), shown: false });
    expect(page.calls("notices_load")).toHaveLength(1);
    await showWindow(true);
    expect(page.toasts()).toEqual([QUEUE_NOTICE.en]);
    expect(page.calls("notices_load")).toHaveLength(2);
    queueFile = null;
    await hideAWhileAndShow();
    expect(page.toasts()).toEqual([]);
  });

  it("an event heard while notices_load is under way is newer than its answer", async () => {
    let answer;
    page = await mountWith({
      notices: () =>
        new Promise((resolve) => {
          answer = resolve;
        }),
    });
    page.bridge.emit("queue-file-failed", { error: CAUSE });
    answer({ ...NO_NOTICES, queue_file: null });
    await settle();
    expect(page.toasts()).toEqual([QUEUE_NOTICE.en]);
  });
});

describe("data files set aside at start", () => {
  it.each([
    [
      "en",
      [
        "pending_writes.json could not be read, so kelvado started without it. The old file is kept as pending_writes.json.corrupt-1700000000.",
        "settings.json could not be read, so kelvado started without it. The old file is kept as settings.json.corrupt-1700000000.",
      ],
    ],
    [
      "de",
      [
        "pending_writes.json konnte nicht gelesen werden, daher hat kelvado ohne diese Datei gestartet. Die alte Datei bleibt erhalten als pending_writes.json.corrupt-1700000000.",
        "settings.json konnte nicht gelesen werden, daher hat kelvado ohne diese Datei gestartet. Die alte Datei bleibt erhalten als settings.json.corrupt-1700000000.",
      ],
    ],
  ])("are named with their kept copies at each showing while the copies are there (%s)", async (language, notices) => {
    let kept = [SETTINGS_ASIDE, QUEUE_ASIDE];
    page = await mountWith({
      settings: { ...READY, language },
      notices: () => ({ ...NO_NOTICES, data_files_set_aside: kept }),
      shown: false,
    });
    await showWindow(true);
    expect(page.toasts()).toEqual(notices);
    // The core's event for the same files adds nothing.
    page.bridge.emit("data-files-set-aside", [SETTINGS_ASIDE, QUEUE_ASIDE]);
    await hideAWhileAndShow();
    expect(page.toasts()).toEqual(notices);
    // The user moved the settings file's copy away: its notice is gone, the other stays.
    kept = [QUEUE_ASIDE];
    await hideAWhileAndShow();
    expect(page.toasts()).toEqual([notices[0]]);
  });

  it("a file the page hears of after its load is told too", async () => {
    page = await mountWith({ notices: { ...NO_NOTICES, data_files_set_aside: [SETTINGS_ASIDE] } });
    expect(page.toasts()).toHaveLength(1);
    page.bridge.emit("data-files-set-aside", [SETTINGS_ASIDE, QUEUE_ASIDE]);
    await settle();
    expect(page.toasts()).toHaveLength(2);
    expect(page.toasts()[0]).toContain("pending_writes.json.corrupt-1700000000");
  });

  it("a failed notices_load shows nothing and stops nothing", async () => {
    page = await mountWith({
      notices: () => {
        throw "Command notices_load not found";
      },
    });
    expect(page.toasts()).toEqual([]);
    page.bridge.emit("queue-file-failed", { error: CAUSE });
    await settle();
    expect(page.toasts()).toHaveLength(1);
  });
});

describe("a refused write that waits", () => {
  const REFUSED = { error: 'Update failed: {"code":"object_not_found","message":"Could not find page"}' };

  it("stands at each showing until it is no longer refused", async () => {
    page = await mountWith({ notices: { ...NO_NOTICES, refused_write: REFUSED } });
    const notice = "Notion refused an entry, which is sent again at the next start or settings save — check Settings and the integration's access";
    expect(page.toasts()).toEqual([notice]);
    for (let showing = 0; showing < 2; showing++) {
      await hideAWhileAndShow();
      expect(page.toasts()).toEqual([notice]);
    }
    page.bridge.emit("refused-writes-changed", null);
    await settle();
    expect(page.toasts()).toEqual([]);
  });

  it.each([
    ["a status value", "Notion API error: Done is not a valid option", "Notion-Fehler: Status-Wert existiert nicht — Einstellungen prüfen"],
    ["a property", 'Update failed: {"code":"validation_error"}', "Notion-Fehler: Eigenschaft falsch konfiguriert — Einstellungen prüfen"],
    [
      "lost access",
      "Update failed: Could not find page",
      "Notion hat einen Eintrag abgelehnt, der beim nächsten Start oder Speichern der Einstellungen erneut gesendet wird — Einstellungen und Zugriff der Integration prüfen",
    ],
  ])("names what is wrong with %s, never the retry notice", async (_, error, notice) => {
    let refused = null;
    page = await mountWith({
      settings: { ...READY, language: "de" },
      notices: () => ({ ...NO_NOTICES, refused_write: refused }),
      shown: false,
    });
    refused = { error };
    page.bridge.emit("refused-writes-changed", refused);
    await vi.advanceTimersByTimeAsync(10000);
    await showWindow(true);
    expect(page.toasts()).toEqual([notice]);
  });

  it("says once what a failed write's passing notice says too", async () => {
    page = await mountWith();
    const property = "Notion error: property misconfigured — check Settings";
    page.bridge.emit("notion-sync-error", 'Update failed: {"code":"validation_error"}');
    page.bridge.emit("refused-writes-changed", { error: 'Update failed: {"code":"validation_error"}' });
    page.bridge.emit("notion-sync-error", 'Update failed: {"code":"validation_error"}');
    await settle();
    expect(page.toasts()).toEqual([property]);
    expect(page.find(".toast").classes("toast-lasting")).toBe(true);
  });

  it("follows the language: a notice standing while German is chosen reads German", async () => {
    page = await mountWith({ notices: { ...NO_NOTICES, refused_write: REFUSED } });
    await page.saveElsewhere({ ...READY, language: "de" });
    expect(page.toasts()).toEqual([
      "Notion hat einen Eintrag abgelehnt, der beim nächsten Start oder Speichern der Einstellungen erneut gesendet wird — Einstellungen und Zugriff der Integration prüfen",
    ]);
  });
});

describe("a failed write's words, by the kind of its failure", () => {
  const TRASH_ERROR =
    'Update failed: {"code":"validation_error","message":"Can\'t edit block that is archived. You must unarchive the block before editing."}';
  const words = {
    busy: {
      en: "Notion is busy or not answering. The entry will be sent once it answers.",
      de: "Notion ist ausgelastet oder antwortet nicht. Der Eintrag wird gesendet, sobald Notion antwortet.",
    },
    retry: { en: RETRY, de: "Notion konnte nicht aktualisiert werden. Wird erneut versucht." },
    waiting: {
      en: "Notion refused an entry, which is sent again at the next start or settings save — check Settings and the integration's access",
      de: "Notion hat einen Eintrag abgelehnt, der beim nächsten Start oder Speichern der Einstellungen erneut gesendet wird — Einstellungen und Zugriff der Integration prüfen",
    },
    trash: {
      en: 'The page of the entry "Report" is in Notion\'s trash — restore it there, and the entry is sent again at the next start or settings save',
      de: 'Die Seite des Eintrags "Report" liegt im Papierkorb von Notion — dort wiederherstellen, dann wird der Eintrag beim nächsten Start oder Speichern der Einstellungen erneut gesendet',
    },
    someTrash: {
      en: "An entry's page is in Notion's trash — restore it there, and the entry is sent again at the next start or settings save",
      de: "Die Seite eines Eintrags liegt im Papierkorb von Notion — dort wiederherstellen, dann wird der Eintrag beim nächsten Start oder Speichern der Einstellungen erneut gesendet",
    },
    property: {
      en: "Notion error: property misconfigured — check Settings",
      de: "Notion-Fehler: Eigenschaft falsch konfiguriert — Einstellungen prüfen",
    },
  };
  const cases = [
    ["no answer", { error: "Couldn't connect to server", kind: "no_answer", entry: null }, "retry"],
    ["429", { error: 'Notion API error: {"code":"rate_limited","status":429}', kind: "unavailable", entry: null }, "busy"],
    ["503", { error: 'Update failed: {"code":"service_unavailable"}', kind: "unavailable", entry: null }, "busy"],
    ["401", { error: 'Update failed: {"code":"unauthorized"}', kind: "retried", entry: null }, "retry"],
    ["404, whatever its text", { error: "Update failed: property gone", kind: "no_access", entry: null }, "waiting"],
    ["a page in the trash", { error: TRASH_ERROR, kind: "page_in_trash", entry: "Report" }, "trash"],
    ["a page in the trash, its title unknown", { error: TRASH_ERROR, kind: "page_in_trash", entry: null }, "someTrash"],
    ["a refused property", { error: 'Update failed: {"code":"validation_error"}', kind: "refused", entry: null }, "property"],
    ["another refusal", { error: "Notion API error: nope", kind: "refused", entry: "Report" }, "waiting"],
  ];
  for (const language of ["en", "de"]) {
    it.each(cases)(`%s (${language})`, async (_, payload, said) => {
      page = await mountWith({ settings: { ...READY, language } });
      page.bridge.emit("notion-sync-error", payload);
      await settle();
      expect(page.toasts()).toEqual([words[said][language]]);
    });
  }

  it("a page in the trash is said once, by its waiting notice, never as a fault of the mapping", async () => {
    const trashed = { error: TRASH_ERROR, kind: "page_in_trash", entry: "Report" };
    let refused = null;
    page = await mountWith({ notices: () => ({ ...NO_NOTICES, refused_write: refused }) });
    refused = trashed;
    page.bridge.emit("notion-sync-error", trashed);
    page.bridge.emit("refused-writes-changed", trashed);
    await settle();
    expect(page.toasts()).toEqual([words.trash.en]);
    expect(page.find(".toast").classes("toast-lasting")).toBe(true);
    await hideAWhileAndShow();
    expect(page.toasts()).toEqual([words.trash.en]);
  });
});

describe("a passing notice", () => {
  it("counts its 5 seconds only while the popup is shown and painted", async () => {
    page = await mountWith();
    await showWindow(false);
    page.bridge.emit("notion-sync-error", "timeout");
    await vi.advanceTimersByTimeAsync(30000);
    // Shown, but the page has not been painted yet: nothing counts.
    await showWindow(true, { paint: false });
    await vi.advanceTimersByTimeAsync(30000);
    expect(page.toasts()).toEqual([RETRY]);
    await nextPaint();
    await vi.advanceTimersByTimeAsync(3000);
    expect(page.toasts()).toEqual([RETRY]);
    // Hidden after 3 s of being seen: 2 s are left for the next showing.
    await showWindow(false);
    await vi.advanceTimersByTimeAsync(30000);
    await showWindow(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(page.toasts()).toEqual([RETRY]);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.toasts()).toEqual([]);
  });
});
