import { describe, expect, it } from "vitest";
import { EMPTY_STORE, READY, mountPopup, usePopupTests } from "./popup_fixture.js";

usePopupTests();

let page;

// What the content area shows: which of the views' parts exist.
const parts = (p) => ({
  setup: p.find(".setup-prompt").exists(),
  picker: p.find(".dropdown-wrapper").exists(),
  input: p.find(".tracking-input").exists(),
  controls: p.findAll(".controls .control-btn").map((button) => button.attributes("title")),
  dimmed: p.find(".history-wrapper").classes("dimmed"),
});

describe("the four views", () => {
  it("a first start shows Setup and the empty history, and asks Notion nothing", async () => {
    page = await mountPopup({ settings: EMPTY_STORE });
    expect(parts(page)).toEqual({ setup: true, picker: false, input: false, controls: [], dimmed: false });
    expect(page.text(".setup-text")).toBe("Configure Notion integration in Settings");
    expect(page.text(".setup-btn")).toBe("Open Settings");
    expect(page.text(".timer-text")).toBe("00:00:00");
    expect(page.text(".history-title")).toBe("History");
    expect(page.text(".empty-title")).toBe("No tracking history yet");
    expect(page.text(".empty-sub")).toBe("Start tracking to see your history here");
    expect(page.calls("notion_fetch_history")).toEqual([]);
    expect(page.bridge.emitted).toEqual([{ event: "settings-loaded", payload: null }]);

    await page.click(".setup-btn");
    expect(page.calls("open_settings_window")).toEqual([{ command: "open_settings_window", args: {} }]);
  });

  it.each([
    ["an empty token", { notion_api_token: "" }],
    ["no database", { selected_database_id: null }],
    ["an empty start-time property", { start_time_prop: "" }],
  ])("setup is needed with %s", async (_, missing) => {
    page = await mountPopup({ settings: { ...READY, ...missing } });
    expect(parts(page).setup).toBe(true);
    expect(parts(page).input).toBe(false);
  });

  it("Ready shows the start row, and the task picker only with a task source", async () => {
    page = await mountPopup({ settings: READY });
    expect(parts(page)).toEqual({ setup: false, picker: false, input: true, controls: [], dimmed: false });
    expect(page.find(".description-input").attributes("placeholder")).toBe("Description (optional)");
    expect(page.text(".go-btn")).toBe("GO!");

    await page.saveElsewhere({ ...READY, task_prop: "Task" });
    expect(parts(page).picker).toBe(true);
    expect(page.text(".trigger-label")).toBe("Choose a task...");
    await page.saveElsewhere({ ...READY, optional_task_database_id: "db-tasks" });
    expect(parts(page).picker).toBe(true);
    // A change of the token back to empty switches to Setup at once.
    await page.saveElsewhere({ ...READY, notion_api_token: "" });
    expect(parts(page).setup).toBe(true);
  });

  it("Tracking and Paused follow the core's events; idle brings Ready back with the clock reset", async () => {
    page = await mountPopup({ settings: { ...READY, task_prop: "Task" } });
    await page.type(".description-input", "Standup");
    await page.click(".go-btn");
    await page.state("tracking");
    await page.tick(0);
    await page.tick(65);
    expect(parts(page)).toEqual({ setup: false, picker: false, input: false, controls: ["Pause", "Stop"], dimmed: true });
    expect(page.text(".timer-text")).toBe("00:01:05");
    expect(page.text(".task-title")).toBe("Standup");
    expect(page.find(".task-desc").exists()).toBe(false);
    expect(page.findAll(".task-info .play-icon rect")).toHaveLength(0); // the triangle

    await page.tick(66, true);
    expect(parts(page).controls).toEqual(["Resume", "Stop"]);
    expect(page.findAll(".task-info .play-icon rect")).toHaveLength(2); // the two bars
    expect(page.text(".timer-text")).toBe("00:01:06");

    await page.state("idle");
    expect(parts(page)).toEqual({ setup: false, picker: true, input: true, controls: [], dimmed: false });
    expect(page.text(".timer-text")).toBe("00:00:00");
    expect(page.find(".task-info").exists()).toBe(false);
  });

  it("a tick alone shows a clock started elsewhere, without a task line", async () => {
    page = await mountPopup({ settings: EMPTY_STORE });
    await page.tick(3);
    expect(parts(page)).toEqual({ setup: false, picker: false, input: false, controls: ["Pause", "Stop"], dimmed: true });
    expect(page.find(".task-info").exists()).toBe(false);
  });

  it("the panel is the opaque one on Linux and on Windows only", async () => {
    for (const [platform, opaque] of [["linux", true], ["windows", true], ["macos", false]]) {
      page = await mountPopup({ os: { platform } });
      expect(page.find(".popup").classes("windows"), platform).toBe(opaque);
      page.unmount();
    }
    page = null;
  });

  it("a failed settings load leaves the page in Setup with the defaults", async () => {
    page = await mountPopup({
      settings: () => {
        throw "store unreadable";
      },
    });
    expect(parts(page).setup).toBe(true);
    expect(page.toasts()).toEqual([]);
  });
});

describe("German", () => {
  it("shows the table's and the page's own texts in German", async () => {
    page = await mountPopup({ settings: { ...EMPTY_STORE, language: "de" } });
    expect(page.text(".setup-text")).toBe("Notion-Integration in Einstellungen konfigurieren");
    expect(page.text(".setup-btn")).toBe("Einstellungen öffnen");
    expect(page.text(".history-title")).toBe("Verlauf");
    expect(page.text(".empty-title")).toBe("Noch kein Zeiterfassungsverlauf");

    await page.saveElsewhere({ ...READY, language: "de", task_prop: "Task", status_prop: "Status" });
    expect(page.find(".description-input").attributes("placeholder")).toBe("Beschreibung (optional)");
    expect(page.text(".trigger-label")).toBe("Aufgabe auswählen...");
    expect(page.text(".config-error")).toBe("Status-Wert für 'Läuft' nicht gesetzt — Einstellungen öffnen");
    await page.click(".trigger");
    expect(page.find(".search-input").attributes("placeholder")).toBe("Aufgaben suchen...");
    expect(page.text(".state-msg")).toBe("Keine Aufgaben verfügbar");
  });
});

describe("the window", () => {
  it("Escape anywhere hides it; every move is saved; the header drags it", async () => {
    page = await mountPopup();
    await page.key(".description-input", "Escape");
    expect(page.bridge.windowCalls).toEqual(["hide"]);

    page.bridge.moved(100, 200);
    page.bridge.moved(103, 201);
    await page.find(".header").trigger("mousedown", { buttons: 1 });
    await page.find(".header").trigger("mousedown", { buttons: 3 }); // not the primary button alone
    expect(page.calls("save_popup_position").map((call) => call.args)).toEqual([
      { x: 100, y: 200 },
      { x: 103, y: 201 },
    ]);
    expect(page.bridge.windowCalls).toEqual(["hide", "startDragging"]);

    await page.tick(1);
    await page.find(".controls .control-btn").trigger("mousedown", { buttons: 1 });
    expect(page.bridge.windowCalls).toEqual(["hide", "startDragging"]);
  });
});
