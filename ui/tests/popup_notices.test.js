// The notices that the core marks apart from Notion's errors: the queue file that cannot be
// written, the data files set aside at start and the refused write that waits. The popup is
// often hidden when the core tells them; each shows where the user looks, as the window is shown.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { READY, mountPopup, settle, usePopupTests } from "./popup_fixture.js";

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

async function showWindow(shown) {
  visibility = shown ? "visible" : "hidden";
  document.dispatchEvent(new Event("visibilitychange"));
  await settle();
}

// Hides the window, lets every toast leave, and shows it again.
async function hideUntilClearAndShow() {
  await showWindow(false);
  await vi.advanceTimersByTimeAsync(5000);
  expect(page.toasts()).toEqual([]);
  await showWindow(true);
}

const NO_NOTICES = { data_files_set_aside: [], refused_write: null };
const mountWith = ({ notices = NO_NOTICES, settings = READY, shown = true } = {}) => {
  visibility = shown ? "visible" : "hidden";
  return mountPopup({ settings, handlers: { notices_load: typeof notices === "function" ? notices : () => notices } });
};

const CAUSE = "failed to save store pending_writes.json: Permission denied (os error 13)";
const SETTINGS_ASIDE = { file: "settings.json", kept_as: "settings.json.corrupt-1700000000" };
const QUEUE_ASIDE = { file: "pending_writes.json", kept_as: "pending_writes.json.corrupt-1700000000" };

describe("a queue file that cannot be written", () => {
  it.each([
    [
      "en",
      "Entries waiting for Notion cannot be saved, so they are kept only until you quit kelvado. Cause: " + CAUSE,
      "Could not update Notion. Will retry when online.",
    ],
    [
      "de",
      "Einträge, die auf Notion warten, können nicht gespeichert werden und bleiben nur bis zum Beenden von kelvado erhalten. Ursache: " +
        CAUSE,
      "Notion konnte nicht aktualisiert werden. Wird erneut versucht.",
    ],
  ])("has its own notice with the cause, not the retry notice (%s)", async (language, notice, retry) => {
    page = await mountWith({ settings: { ...READY, language } });
    page.bridge.emit("queue-file-failed", { error: CAUSE });
    await settle();
    expect(page.toasts()).toEqual([notice]);
    // The same words as a Notion error are still a Notion error.
    page.bridge.emit("notion-sync-error", CAUSE);
    await settle();
    expect(page.toasts()).toEqual([retry, notice]);
  });

  it("told while the window is hidden, shows as it is shown, once", async () => {
    page = await mountWith();
    await showWindow(false);
    page.bridge.emit("queue-file-failed", { error: CAUSE });
    await vi.advanceTimersByTimeAsync(10000);
    expect(page.toasts()).toEqual([]);
    await showWindow(true);
    expect(page.toasts()).toHaveLength(1);
    expect(page.toasts()[0]).toContain("kept only until you quit kelvado");
    await hideUntilClearAndShow();
    expect(page.toasts()).toEqual([]);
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
  ])("are named with their kept copies when the popup is first shown, and only then (%s)", async (language, notices) => {
    page = await mountWith({
      settings: { ...READY, language },
      notices: { data_files_set_aside: [SETTINGS_ASIDE, QUEUE_ASIDE], refused_write: null },
      shown: false,
    });
    expect(page.calls("notices_load")).toHaveLength(1);
    expect(page.toasts()).toEqual([]);
    await showWindow(true);
    expect(page.toasts()).toEqual(notices);
    // The core's event for the same files, heard later, and the next showings add nothing.
    page.bridge.emit("data-files-set-aside", [SETTINGS_ASIDE, QUEUE_ASIDE]);
    await hideUntilClearAndShow();
    expect(page.toasts()).toEqual([]);
  });

  it("a file the page hears of after its load is told too, once", async () => {
    page = await mountWith({ notices: { data_files_set_aside: [SETTINGS_ASIDE], refused_write: null } });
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

  it("shows its notice at each showing until it is no longer refused", async () => {
    page = await mountWith({ notices: { data_files_set_aside: [], refused_write: REFUSED } });
    const notice = "Notion refused an entry, which waits to be sent again — check Settings and the integration's access";
    expect(page.toasts()).toEqual([notice]);
    // Shown again while its toast still stands: not piled up.
    await showWindow(false);
    await showWindow(true);
    expect(page.toasts()).toEqual([notice]);
    for (let showing = 0; showing < 2; showing++) {
      await hideUntilClearAndShow();
      expect(page.toasts()).toEqual([notice]);
    }
    page.bridge.emit("refused-writes-changed", null);
    await hideUntilClearAndShow();
    expect(page.toasts()).toEqual([]);
  });

  it.each([
    ["a status value", "Notion API error: Done is not a valid option", "Notion-Fehler: Status-Wert existiert nicht — Einstellungen prüfen"],
    ["a property", 'Update failed: {"code":"validation_error"}', "Notion-Fehler: Eigenschaft falsch konfiguriert — Einstellungen prüfen"],
    [
      "lost access",
      "Update failed: Could not find page",
      "Notion hat einen Eintrag abgelehnt, der auf einen neuen Versuch wartet — Einstellungen und Zugriff der Integration prüfen",
    ],
  ])("names what is wrong with %s, never the retry notice", async (_, error, notice) => {
    page = await mountWith({ settings: { ...READY, language: "de" }, shown: false });
    page.bridge.emit("refused-writes-changed", { error });
    await settle();
    expect(page.toasts()).toEqual([]);
    await showWindow(true);
    expect(page.toasts()).toEqual([notice]);
  });

  it("a newer refusal told while the popup is shown shows at once", async () => {
    page = await mountWith();
    page.bridge.emit("refused-writes-changed", REFUSED);
    await settle();
    expect(page.toasts()).toHaveLength(1);
  });

  it("an event heard while notices_load is under way is newer than its answer", async () => {
    let answer;
    page = await mountWith({
      notices: () =>
        new Promise((resolve) => {
          answer = resolve;
        }),
    });
    page.bridge.emit("refused-writes-changed", null);
    answer({ data_files_set_aside: [], refused_write: REFUSED });
    await settle();
    await hideUntilClearAndShow();
    expect(page.toasts()).toEqual([]);
  });
});
