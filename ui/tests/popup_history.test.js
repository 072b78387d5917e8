import { describe, expect, it, vi } from "vitest";
import { durationText } from "../src/popup/messages.js";
import { EMPTY_STORE, READY, mountPopup, usePopupTests, settle } from "./popup_fixture.js";

usePopupTests({ fakeTimers: true });

let page;

const entry = (title, duration, more = {}) => ({
  page_id: `page-${title}`,
  task_title: title,
  description: "",
  duration,
  date: "2026-12-01T09:00:00Z",
  task: null,
  is_paused: false,
  ...more,
});

const rows = (p) =>
  p.findAll(".row").map((row) => ({
    name: row.find(".task-name").text(),
    desc: row.find(".desc").exists() ? row.find(".desc").text() : null,
    duration: row.find(".duration").text(),
    paused: row.find(".duration").classes("paused"),
  }));

describe("the history", () => {
  it("loads with the mapped properties once the settings are in, and lists the entries as text", async () => {
    const settings = { ...READY, end_time_prop: "End", person_prop: "Person", history_filter_person_id: "user-3" };
    page = await mountPopup({
      settings,
      handlers: {
        notion_fetch_history: () => [
          entry("<b>Bold</b> work", 3660),
          entry("Call", 42, { description: "with Ana" }),
          entry("Paused one", 600, { is_paused: true }),
        ],
      },
    });
    expect(page.calls("notion_fetch_history")).toEqual([
      {
        command: "notion_fetch_history",
        args: { databaseId: "db-time", startTimeProp: "Start", endTimeProp: "End", personProp: "Person", filterPersonId: "user-3" },
      },
    ]);
    expect(rows(page)).toEqual([
      { name: "<b>Bold</b> work", desc: null, duration: "1h 1m", paused: false },
      { name: "Call", desc: "with Ana", duration: "42s", paused: false },
      { name: "Paused one", desc: null, duration: "–", paused: true },
    ]);
    expect(page.find(".history b").exists()).toBe(false);
  });

  it("shows its spinner while a load runs, the empty state for no entries", async () => {
    page = await mountPopup({ settings: EMPTY_STORE });
    const load = page.bridge.pending("notion_fetch_history");
    await page.saveElsewhere(READY);
    expect(page.find(".center-state .spinner").exists()).toBe(true);
    load.resolve([]);
    await settle();
    expect(page.find(".center-state").exists()).toBe(false);
    expect(page.text(".empty-title")).toBe("No tracking history yet");
  });

  it("two failed loads show one notice and keep the entries", async () => {
    page = await mountPopup({ handlers: { notion_fetch_history: () => [entry("Kept", 60)] } });
    page.bridge.handle("notion_fetch_history", () => {
      throw "offline";
    });
    await page.saveElsewhere(READY);
    await page.saveElsewhere(READY);
    expect(page.calls("notion_fetch_history")).toHaveLength(3);
    expect(page.toasts()).toEqual(["Could not connect to Notion. Please check your connection."]);
    expect(rows(page).map((row) => row.name)).toEqual(["Kept"]);
  });

  it.each([
    ["en", "Notion is busy or not answering — the list shows the entries it last read"],
    ["de", "Notion ist ausgelastet oder antwortet nicht — die Liste zeigt die zuletzt gelesenen Einträge"],
  ])("a load failed while Notion is busy says so, not that the connection is down (%s)", async (language, said) => {
    page = await mountPopup({ handlers: { notion_fetch_history: () => [entry("Kept", 60)] } });
    page.bridge.handle("notion_fetch_history", () => {
      throw 'Notion API error: {"code":"service_unavailable","status":503}';
    });
    await page.saveElsewhere({ ...READY, language });
    expect(page.toasts()).toEqual([said]);
    expect(rows(page).map((row) => row.name)).toEqual(["Kept"]);
  });

  it("reloads 2000 ms after every start and stop, one timer per event", async () => {
    page = await mountPopup();
    const before = page.calls("notion_fetch_history").length;
    await page.state("tracking");
    await vi.advanceTimersByTimeAsync(1000);
    await page.state("idle");
    await vi.advanceTimersByTimeAsync(999);
    expect(page.calls("notion_fetch_history")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.calls("notion_fetch_history")).toHaveLength(before + 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.calls("notion_fetch_history")).toHaveLength(before + 2);
    await page.state("paused-or-anything-else");
    await vi.advanceTimersByTimeAsync(3000);
    expect(page.calls("notion_fetch_history")).toHaveLength(before + 2);
  });

  it("a new database in the settings reloads with it; none empties the list without asking", async () => {
    page = await mountPopup({ handlers: { notion_fetch_history: (args) => [entry(args.databaseId, 5)] } });
    await page.saveElsewhere({ ...READY, selected_database_id: "db-other" });
    expect(page.calls("notion_fetch_history").at(-1).args.databaseId).toBe("db-other");
    expect(rows(page).map((row) => row.name)).toEqual(["db-other"]);
    const asked = page.calls("notion_fetch_history").length;
    await page.saveElsewhere({ ...READY, selected_database_id: null });
    expect(page.calls("notion_fetch_history")).toHaveLength(asked);
    expect(page.find(".empty").exists()).toBe(true);
  });

  it("a slow answer to an earlier load is dropped", async () => {
    page = await mountPopup({ handlers: { notion_fetch_history: () => [entry("Latest", 5)] } });
    const slow = page.bridge.pending("notion_fetch_history");
    await page.saveElsewhere(READY); // this load hangs
    await page.saveElsewhere(READY); // this one answers at once
    slow.resolve([entry("Stale", 5)]);
    await settle();
    expect(rows(page).map((row) => row.name)).toEqual(["Latest"]);
  });

  it("a row starts nothing while a clock runs; a refused restart shows the Notion notice alone", async () => {
    page = await mountPopup({
      handlers: {
        notion_fetch_history: () => [entry("Old", 5, { description: "notes" })],
        timer_start: () => {
          throw "Already tracking";
        },
      },
    });
    await page.tick(3);
    expect(page.find(".history-wrapper").classes("dimmed")).toBe(true);
    await page.click(".row");
    expect(page.calls("timer_start")).toEqual([]);

    await page.state("idle");
    await page.click(".row");
    expect(page.calls("timer_start")[0].args).toMatchObject({ task: null, description: "notes" });
    expect(page.toasts()).toEqual(["Could not connect to Notion. Please check your connection."]);
  });
});

describe("duration texts", () => {
  it.each([
    [0, "0s"],
    [59, "59s"],
    [59.4, "59s"],
    [59.5, "60s"],
    [60, "1m"],
    [3599, "59m"],
    [3600, "1h"],
    [3660, "1h 1m"],
    [90061, "25h 1m"],
  ])("%s seconds show as %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});
