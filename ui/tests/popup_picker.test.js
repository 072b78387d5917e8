import { describe, expect, it, vi } from "vitest";
import { READY, TASKS, mountPopup, usePopupTests, settle } from "./popup_fixture.js";

usePopupTests({ fakeTimers: true });

let page;

const titles = (p) => p.findAll(".card .title").map((title) => title.text());
const highlighted = (p) => p.findAll(".card").findIndex((card) => card.classes("middle"));

async function openPicker(settings = { ...READY, task_prop: "Task" }, handlers = {}) {
  page = await mountPopup({ settings, handlers: { notion_fetch_recent_tasks: () => TASKS, ...handlers } });
  await page.click(".trigger");
  return page;
}

describe("the task picker", () => {
  it("opening lists the recent tasks, as text; every opening asks again", async () => {
    await openPicker({ ...READY, optional_task_database_id: "db-tasks" });
    expect(page.calls("notion_fetch_recent_tasks")).toEqual([
      { command: "notion_fetch_recent_tasks", args: { optionalTaskDbId: "db-tasks", taskDbId: null } },
    ]);
    expect(titles(page)).toEqual(["Write report", "<img src=x onerror=alert(1)> Review", "Plan sprint"]);
    expect(page.find(".panel img").exists()).toBe(false);
    expect(page.find(".chevron").classes("rotated")).toBe(true);
    expect(highlighted(page)).toBe(0);

    await page.click(".trigger");
    expect(page.find(".panel").exists()).toBe(false);
    await page.click(".trigger");
    expect(page.calls("notion_fetch_recent_tasks")).toHaveLength(2);
  });

  it("gives its search field the focus as it opens, so the first keys typed search", async () => {
    await openPicker();
    expect(document.activeElement).toBe(page.find(".search-input").element);
  });

  it("shows its spinner while loading and 'No tasks available' when the load fails", async () => {
    page = await mountPopup({ settings: { ...READY, task_prop: "Task" } });
    const load = page.bridge.pending("notion_fetch_recent_tasks");
    await page.click(".trigger");
    expect(page.text(".state-msg")).toBe("Loading...");
    expect(page.find(".state-msg .spinner").exists()).toBe(true);
    load.reject("offline");
    await settle();
    expect(page.find(".state-msg").classes("empty")).toBe(true);
    expect(page.text(".state-msg")).toBe("No tasks available");
    expect(page.toasts()).toEqual([]);
  });

  it("a search that fails (Notion busy) keeps the tasks listed", async () => {
    await openPicker({ ...READY, task_prop: "Task" }, {
      notion_search_tasks: () => {
        throw 'Notion API error: {"code":"rate_limited","status":429}';
      },
    });
    await page.type(".search-input", "pl");
    await vi.advanceTimersByTimeAsync(500);
    await settle();
    expect(page.calls("notion_search_tasks")).toHaveLength(1);
    expect(titles(page)).toEqual(["Write report", "<img src=x onerror=alert(1)> Review", "Plan sprint"]);
  });

  it("two letters typed within 500 ms send one search; blanks load the recent tasks again", async () => {
    await openPicker({ ...READY, task_prop: "Task" }, { notion_search_tasks: () => [TASKS[2]] });
    await page.type(".search-input", "p");
    await vi.advanceTimersByTimeAsync(300);
    await page.type(".search-input", "pl");
    await vi.advanceTimersByTimeAsync(499);
    expect(page.calls("notion_search_tasks")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.calls("notion_search_tasks")).toEqual([
      { command: "notion_search_tasks", args: { query: "pl", filterDatabaseId: null } },
    ]);
    expect(titles(page)).toEqual(["Plan sprint"]);

    await page.type(".search-input", "  ");
    await vi.advanceTimersByTimeAsync(500);
    expect(page.calls("notion_search_tasks")).toHaveLength(1);
    expect(page.calls("notion_fetch_recent_tasks")).toHaveLength(2);
    expect(titles(page)).toHaveLength(3);
  });

  it("sends the search text as typed, within the task source", async () => {
    await openPicker({ ...READY, optional_task_database_id: "db-tasks" });
    await page.type(".search-input", " report ");
    await vi.advanceTimersByTimeAsync(500);
    expect(page.calls("notion_search_tasks")[0].args).toEqual({ query: " report ", filterDatabaseId: "db-tasks" });
  });

  it("the arrow keys stop at the ends; Enter chooses the highlighted task", async () => {
    await openPicker();
    await page.key(".search-input", "ArrowUp");
    expect(highlighted(page)).toBe(0);
    for (let i = 0; i < 4; i++) await page.key(".search-input", "ArrowDown");
    expect(highlighted(page)).toBe(2);
    await page.key(".search-input", "ArrowUp");
    expect(highlighted(page)).toBe(1);
    await page.key(".search-input", "Enter");
    expect(page.find(".panel").exists()).toBe(false);
    expect(page.text(".selected-text")).toBe("<img src=x onerror=alert(1)> Review");
    expect(page.find(".trigger-label").classes("placeholder")).toBe(false);

    // Opened again, the chosen card is marked as such.
    await page.click(".trigger");
    expect(page.findAll(".card").map((card) => card.classes("selected"))).toEqual([false, true, false]);
    expect(page.find(".search-input").element.value).toBe("");
  });

  it("Enter with no task at the highlight does nothing", async () => {
    await openPicker({ ...READY, task_prop: "Task" }, { notion_fetch_recent_tasks: () => [] });
    await page.key(".search-input", "ArrowDown");
    await page.key(".search-input", "Enter");
    expect(page.find(".panel").exists()).toBe(true);
    expect(page.find(".trigger-label").classes("placeholder")).toBe(true);
  });

  it("a click chooses a card; the clear button forgets the task", async () => {
    await openPicker();
    await page.type(".search-input", "pl");
    await page.findAll(".card")[2].trigger("click");
    await settle();
    expect(page.text(".selected-text")).toBe("Plan sprint");
    expect(page.find(".clear-btn").exists()).toBe(true);
    await page.click(".clear-btn");
    expect(page.text(".trigger-label")).toBe("Choose a task...");
    expect(page.find(".clear-btn").exists()).toBe(false);
  });

  it("the pointer over a card marks it", async () => {
    await openPicker();
    await page.findAll(".card")[1].trigger("mouseenter");
    expect(page.findAll(".card")[1].classes("hovering")).toBe(true);
    await page.findAll(".card")[1].trigger("mouseleave");
    expect(page.findAll(".card")[1].classes("hovering")).toBe(false);

    // A card chosen with the pointer on it leaves without a mouseleave; opened again, the
    // panel has the pointer on the trigger, not on that card.
    await page.findAll(".card")[1].trigger("mouseenter");
    await page.findAll(".card")[1].trigger("click");
    await page.click(".trigger");
    expect(page.findAll(".card").filter((card) => card.classes("hovering"))).toHaveLength(0);
  });

  it("Escape in the search field closes the panel and hides the window", async () => {
    await openPicker();
    await page.key(".search-input", "Escape");
    expect(page.find(".panel").exists()).toBe(false);
    expect(page.bridge.windowCalls).toEqual(["hide"]);
  });

  it("a slow answer to an earlier load is dropped", async () => {
    page = await mountPopup({ settings: { ...READY, task_prop: "Task" } });
    const recent = page.bridge.pending("notion_fetch_recent_tasks");
    const search = page.bridge.pending("notion_search_tasks");
    await page.click(".trigger");
    await page.type(".search-input", "plan");
    await vi.advanceTimersByTimeAsync(500);
    search.resolve([TASKS[2]]);
    await settle();
    recent.resolve(TASKS);
    await settle();
    expect(titles(page)).toEqual(["Plan sprint"]);
  });

  it("a task chosen survives a clock run; the picker comes back closed", async () => {
    await openPicker();
    await page.findAll(".card")[0].trigger("click");
    await page.click(".trigger");
    await page.state("tracking");
    expect(page.find(".dropdown-wrapper").exists()).toBe(false);
    await page.state("idle");
    expect(page.find(".panel").exists()).toBe(false);
    expect(page.text(".selected-text")).toBe("Write report");
  });
});
