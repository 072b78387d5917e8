import { describe, expect, it, vi } from "vitest";
import { PROPERTIES, READY, TASKS, mountPopup, usePopupTests, settle } from "./popup_fixture.js";

usePopupTests({ fakeTimers: true });

let page;

const WITH_PICKER = { ...READY, task_prop: "Task" };

async function chooseTask(p, index) {
  await p.click(".trigger");
  await p.findAll(".card")[index].trigger("click");
  await settle();
}

const goDisabled = (p) => p.find(".go-btn").attributes("disabled") !== undefined;

describe("the start-enabled rule", () => {
  it.each([
    // task chosen, description, status running value set, clock running -> GO enabled
    [false, "", true, false, false],
    [false, "   ", true, false, false],
    [false, "Notes", true, false, true],
    [true, "", true, false, true],
    [true, "   ", true, false, true],
    [true, "Notes", false, false, false],
    [false, "Notes", false, false, false],
  ])("task %s, description %j, running value %s, clock %s: GO enabled %s", async (task, description, running, clock, enabled) => {
    const settings = { ...WITH_PICKER, status_prop: "Status", status_running: running ? "Doing" : "", status_stopped: "Done" };
    page = await mountPopup({ settings, handlers: { notion_fetch_recent_tasks: () => TASKS } });
    if (task) await chooseTask(page, 0);
    await page.type(".description-input", description);
    if (clock) await page.tick(1);
    expect(goDisabled(page)).toBe(!enabled);
    // Enter in the field obeys the same rule.
    await page.key(".description-input", "Enter");
    expect(page.calls("notion_fetch_properties").length > 0).toBe(enabled);
  });

  it("the warning names the running value first, then the stopped one, and goes while a clock runs", async () => {
    page = await mountPopup({ settings: { ...READY, status_prop: "Status" } });
    expect(page.text(".config-error")).toBe("Status 'Running' value not set — open Settings");
    await page.saveElsewhere({ ...READY, status_prop: "Status", status_running: "Doing" });
    expect(page.text(".config-error")).toBe("Status 'Stopped' value not set — open Settings");
    await page.saveElsewhere({ ...READY, status_prop: "Status", status_running: "Doing", status_stopped: "Done" });
    expect(page.find(".config-error").exists()).toBe(false);
  });
});

describe("the property check before a GO start", () => {
  const property = (name, type, options = []) => ({ id: name, name, type, options });
  const withStatus = { ...READY, status_prop: "Status", status_prop_type: "status", status_running: "Doing", status_stopped: "Done" };

  it.each([
    ["a created_time start passes", READY, [property("Start", "created_time")], null],
    ["a last_edited_time start passes", READY, [property("Start", "last_edited_time")], null],
    ["a rich_text start fails", READY, [property("Start", "rich_text")], 'Start time: wrong type "rich_text" — expected: date'],
    [
      "both properties missing, the start time first",
      withStatus,
      [property("Other", "date")],
      'Property "Start" not found · Property "Status" not found',
    ],
    [
      "a status of a wrong type",
      withStatus,
      [property("Start", "date"), property("Status", "checkbox")],
      'Status: wrong type "checkbox" — expected: status or select',
    ],
    [
      "both status values missing from the options",
      withStatus,
      [property("Start", "date"), property("Status", "status", ["Todo"])],
      'Status value "Doing" not found in Notion · Status value "Done" not found in Notion',
    ],
    ["a status without options tests no value", withStatus, [property("Start", "date"), property("Status", "status")], null],
    ["status values among the options", withStatus, [property("Start", "date"), property("Status", "status", ["Doing", "Done"])], null],
  ])("%s", async (_, settings, properties, problems) => {
    page = await mountPopup({ settings, handlers: { notion_fetch_properties: () => properties } });
    await page.type(".description-input", "Work");
    await page.click(".go-btn");
    expect(page.calls("notion_fetch_properties")).toEqual([{ command: "notion_fetch_properties", args: { databaseId: "db-time" } }]);
    expect(page.calls("timer_start")).toHaveLength(problems === null ? 1 : 0);
    if (problems === null) {
      expect(page.find(".config-error").exists()).toBe(false);
    } else {
      expect(page.text(".config-error")).toBe(problems);
      expect(page.find(".description-input").element.value).toBe("Work");
    }
  });

  it("the German texts of the check", async () => {
    page = await mountPopup({
      settings: { ...withStatus, language: "de" },
      handlers: { notion_fetch_properties: () => [property("Start", "rich_text"), property("Status", "status", ["Todo"])] },
    });
    await page.type(".description-input", "Arbeit");
    await page.click(".go-btn");
    expect(page.text(".config-error")).toBe(
      'Startzeit: falscher Typ "rich_text" — erwartet: date · Status-Wert "Doing" existiert nicht in Notion · Status-Wert "Done" existiert nicht in Notion',
    );
    page.bridge.handle("notion_fetch_properties", () => [property("Start", "date")]);
    await page.saveElsewhere({ ...withStatus, language: "de", status_prop: "Stand" });
    await page.click(".go-btn");
    expect(page.text(".config-error")).toBe('Eigenschaft "Stand" nicht gefunden');
    await page.saveElsewhere({ ...withStatus, language: "de" });
    page.bridge.handle("notion_fetch_properties", () => [property("Start", "date"), property("Status", "number")]);
    await page.click(".go-btn");
    expect(page.text(".config-error")).toBe('Status: falscher Typ "number" — erwartet: status oder select');
  });

  it("a select status sends its type, a failed fetch starts unchecked", async () => {
    page = await mountPopup({
      settings: withStatus,
      handlers: { notion_fetch_properties: () => [property("Start", "date"), property("Status", "select", ["Doing", "Done"])] },
    });
    await page.type(".description-input", "Work");
    await page.click(".go-btn");
    expect(page.calls("timer_start")[0].args.statusPropType).toBe("select");

    await page.state("tracking");
    await page.state("idle");
    page.bridge.handle("notion_fetch_properties", () => {
      throw "network down";
    });
    await page.type(".description-input", "More");
    await page.click(".go-btn");
    expect(page.calls("timer_start")).toHaveLength(2);
    expect(page.toasts()).toEqual([]);
  });

  it("the check text stays until the next GO", async () => {
    page = await mountPopup({ handlers: { notion_fetch_properties: () => [property("Start", "number")] } });
    await page.type(".description-input", "Work");
    await page.click(".go-btn");
    const shown = page.text(".config-error");
    expect(shown).toBe('Start time: wrong type "number" — expected: date');
    await page.type(".description-input", "Other work");
    expect(page.text(".config-error")).toBe(shown);
    page.bridge.handle("notion_fetch_properties", () => PROPERTIES);
    await page.click(".go-btn");
    expect(page.find(".config-error").exists()).toBe(false);
  });

  it("Enter pressed again while the check runs starts once; GO shows its spinner meanwhile", async () => {
    page = await mountPopup();
    const check = page.bridge.pending("notion_fetch_properties");
    await page.type(".description-input", "Work");
    await page.key(".description-input", "Enter");
    expect(page.find(".go-btn .btn-spinner").exists()).toBe(true);
    expect(goDisabled(page)).toBe(true);
    await page.key(".description-input", "Enter");
    await page.click(".go-btn");
    check.resolve(PROPERTIES);
    await settle();
    expect(page.calls("notion_fetch_properties")).toHaveLength(1);
    expect(page.calls("timer_start")).toHaveLength(1);
  });

  it("a check that Notion does not answer within five seconds starts unchecked; its late answer is dropped", async () => {
    page = await mountPopup();
    const check = page.bridge.pending("notion_fetch_properties");
    await page.type(".description-input", "Work");
    await page.click(".go-btn");
    await vi.advanceTimersByTimeAsync(4900);
    await settle();
    expect(page.calls("timer_start")).toHaveLength(0);
    expect(page.find(".go-btn .btn-spinner").exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    await settle();
    expect(page.calls("timer_start").map((call) => call.args.description)).toEqual(["Work"]);
    expect(page.find(".go-btn .btn-spinner").exists()).toBe(false);
    // The answer that comes after the start says nothing more.
    check.resolve([property("Start", "rich_text")]);
    await settle();
    expect(page.find(".config-error").exists()).toBe(false);
    expect(page.calls("timer_start")).toHaveLength(1);
  });

  it("a clock started from the history while the check runs is left alone by GO", async () => {
    const entry = { page_id: "p-1", task_title: "Old work", description: "", duration: 60, date: "2026-12-01T09:00:00Z", task: null, is_paused: false };
    let starts = 0;
    page = await mountPopup({
      handlers: {
        notion_fetch_history: () => [entry],
        timer_start: () => {
          starts += 1;
          if (starts > 1) throw "Already tracking";
          return null;
        },
      },
    });
    const check = page.bridge.pending("notion_fetch_properties");
    await page.type(".description-input", "Work");
    await page.click(".go-btn");
    await page.click(".row");
    await page.state("tracking");
    check.resolve(PROPERTIES);
    await settle();
    await page.tick(1);
    expect(page.calls("timer_start").map((call) => call.args.description)).toEqual(["Old work"]);
    expect(page.text(".task-title")).toBe("Old work");
    expect(page.toasts()).toEqual([]);
  });

  it("a second Enter while the start's reply is pending starts nothing more", async () => {
    page = await mountPopup();
    const start = page.bridge.pending("timer_start");
    await page.type(".description-input", "Work");
    await page.key(".description-input", "Enter");
    await page.key(".description-input", "Enter");
    start.resolve(null);
    await settle();
    expect(page.calls("timer_start")).toHaveLength(1);
    expect(page.toasts()).toEqual([]);
  });
});

describe("the arguments of a start", () => {
  const FULL = {
    ...READY,
    end_time_prop: "End",
    task_prop: "Task",
    person_prop: "Person",
    track_as_person_id: "user-7",
    status_prop: "Status",
    status_prop_type: "status",
    status_running: "Doing",
    status_stopped: "Done",
    default_entry_title: "Work block",
    show_seconds_in_menu_bar: false,
  };
  // What a start sends from FULL besides the task and the description.
  const FULL_ARGUMENTS = {
    defaultTitle: "Work block",
    databaseId: "db-time",
    startTimeProp: "Start",
    taskProp: "Task",
    personProp: "Person",
    personId: "user-7",
    statusProp: "Status",
    statusPropType: "status",
    statusRunning: "Doing",
    statusStopped: "Done",
    showSecondsInMenuBar: false,
  };
  const STATUS_PROPERTIES = [...PROPERTIES, { id: "Status", name: "Status", type: "status", options: ["Doing", "Done"] }];

  it("GO sends the 13 keys, the description as typed and the chosen task", async () => {
    page = await mountPopup({
      settings: FULL,
      handlers: { notion_fetch_recent_tasks: () => TASKS, notion_fetch_properties: () => STATUS_PROPERTIES },
    });
    await chooseTask(page, 1);
    await page.type(".description-input", "  ");
    await page.click(".go-btn");
    expect(page.calls("timer_start").map((call) => call.args)).toEqual([
      {
        task: TASKS[1],
        description: "  ",
        ...FULL_ARGUMENTS,
      },
    ]);
  });

  it("with nothing optional set: nulls, the default title in the current language", async () => {
    page = await mountPopup({ settings: { ...READY, language: "de", track_as_person_id: "" } });
    await page.type(".description-input", "Lesen");
    await page.click(".go-btn");
    expect(page.calls("timer_start")[0].args).toEqual({
      task: null,
      description: "Lesen",
      defaultTitle: "Zeiteintrag",
      databaseId: "db-time",
      startTimeProp: "Start",
      taskProp: null,
      personProp: null,
      personId: null,
      statusProp: null,
      statusPropType: null,
      statusRunning: null,
      statusStopped: null,
      showSecondsInMenuBar: true,
    });
  });

  it("a restart from the history sends the same keys with the entry's title and no task", async () => {
    const entry = { page_id: "p-1", task_title: "Old work", description: "", duration: 120, date: "2026-12-01T09:00:00Z", task: null, is_paused: false };
    page = await mountPopup({ settings: FULL, handlers: { notion_fetch_history: () => [entry] } });
    await page.click(".row");
    expect(page.calls("notion_fetch_properties")).toEqual([]);
    expect(page.calls("timer_start").map((call) => call.args)).toEqual([
      {
        task: null,
        description: "Old work",
        ...FULL_ARGUMENTS,
      },
    ]);
    // The task line shows the entry once the clock runs; no auto-hide after a restart.
    await page.state("tracking");
    await page.tick(0);
    expect(page.text(".task-title")).toBe("Old work");
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.bridge.windowCalls).toEqual([]);
  });
});

describe("after a start", () => {
  it("GO hides the window 300 ms after the reply, empties the field and keeps the task", async () => {
    page = await mountPopup({ settings: { ...READY, task_prop: "Task" }, handlers: { notion_fetch_recent_tasks: () => TASKS } });
    await chooseTask(page, 0);
    await page.type(".description-input", "Notes");
    await page.click(".go-btn");
    expect(page.find(".description-input").element.value).toBe("");
    await vi.advanceTimersByTimeAsync(299);
    expect(page.bridge.windowCalls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.bridge.windowCalls).toEqual(["hide"]);

    await page.state("tracking");
    await page.tick(0);
    expect(page.text(".task-title")).toBe("Write report");
    expect(page.text(".task-desc")).toBe("Notes");
    await page.state("idle");
    expect(page.text(".selected-text")).toBe("Write report");
  });

  it("a view unmounted before its hide keeps no timer, listener or key handler of its own", async () => {
    const first = await mountPopup({ settings: READY });
    const gone = first.bridge;
    await first.type(".description-input", "Notes");
    await first.click(".go-btn");
    await first.state("tracking");
    first.unmount();
    // What stays is the page's own: the clock store's and the notices' subscriptions.
    for (const event of ["settings-updated", "notion-sync-error", "settings-loaded"]) {
      expect([event, gone.listeners(event)]).toEqual([event, 0]);
    }
    expect(gone.listeners("timer-state-changed")).toBe(1);

    page = await mountPopup({ settings: READY });
    await vi.advanceTimersByTimeAsync(5000);
    expect(page.bridge.windowCalls).toEqual([]);
    expect(page.calls("notion_fetch_history")).toHaveLength(1);
    await page.key(".description-input", "Escape");
    expect(page.bridge.windowCalls).toEqual(["hide"]);
  });

  it("without auto-hide the window stays", async () => {
    page = await mountPopup({ settings: { ...READY, auto_hide_on_start: false } });
    await page.type(".description-input", "Notes");
    await page.click(".go-btn");
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.bridge.windowCalls).toEqual([]);
  });

  it.each([
    ["Already tracking", "Already tracking"],
    ["", "Unknown error"],
  ])("a start refused with %j shows the Notion notice, then %j; the field keeps its text", async (refusal, second) => {
    page = await mountPopup({
      handlers: {
        timer_start: () => {
          throw refusal;
        },
      },
    });
    await page.type(".description-input", "Notes");
    await page.click(".go-btn");
    expect(page.toasts()).toEqual([second, "Could not connect to Notion. Please check your connection."]); // newest on top
    expect(page.find(".description-input").element.value).toBe("Notes");
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.bridge.windowCalls).toEqual([]);
    // The clock that some other start made shows without this page's task line.
    await page.tick(4);
    expect(page.find(".task-info").exists()).toBe(false);
  });
});

describe("the clock's controls", () => {
  it("pause, resume and stop send the end-date property; their refusals show as notices", async () => {
    page = await mountPopup({ settings: { ...READY, end_time_prop: "End" } });
    await page.type(".description-input", "Notes");
    await page.click(".go-btn");
    await page.state("tracking");
    await page.tick(1);

    page.bridge.handleOnce("timer_pause", () => {
      throw "Not tracking";
    });
    await page.click('.control-btn[title="Pause"]');
    expect(page.toasts()).toEqual(["Not tracking"]);
    // The look changes only with the next tick.
    await page.click('.control-btn[title="Pause"]');
    expect(page.find('.control-btn[title="Resume"]').exists()).toBe(false);
    await page.tick(2, true);
    page.bridge.handleOnce("timer_resume", () => {
      throw "Not paused";
    });
    await page.click('.control-btn[title="Resume"]');
    expect(page.toasts()).toEqual(["Not paused", "Not tracking"]);

    await page.click('.control-btn[title="Stop"]');
    expect(page.find(".task-info").exists()).toBe(false);
    for (const command of ["timer_pause", "timer_resume", "timer_stop"]) {
      expect(page.calls(command).map((call) => call.args)).toContainEqual({ endTimeProp: "End" });
    }
  });

  it("a refused stop keeps the task line", async () => {
    page = await mountPopup({
      handlers: {
        timer_stop: () => {
          throw "Not tracking";
        },
      },
    });
    await page.type(".description-input", "Notes");
    await page.click(".go-btn");
    await page.state("tracking");
    await page.tick(1);
    await page.click('.control-btn[title="Stop"]');
    expect(page.text(".task-title")).toBe("Notes");
    expect(page.toasts()).toEqual(["Not tracking"]);
    expect(page.calls("timer_stop")[0].args).toEqual({ endTimeProp: null });
  });
});

describe("notices", () => {
  it.each([
    ["Notion API error: body failed validation: x is not a valid status", "Notion error: status value doesn't exist — check Settings"],
    ['{"code":"validation_error","message":"Doing is not an allowed value"}', "Notion error: status value doesn't exist — check Settings"],
    ["Update failed: property Ende does not exist", "Notion error: property misconfigured — check Settings"],
    ["Notion API error: body failed validation", "Notion error: property misconfigured — check Settings"],
    ['{"code":"validation_error"}', "Notion error: property misconfigured — check Settings"],
    ["Couldn't connect to server", "Could not update Notion. Will retry when online."],
    ["Property is wrong", "Could not update Notion. Will retry when online."], // the tests are case-sensitive
    [null, "Could not update Notion. Will retry when online."],
  ])("a sync error %j shows %j", async (text, shown) => {
    page = await mountPopup();
    page.bridge.emit("notion-sync-error", text);
    await settle();
    expect(page.toasts()).toEqual([shown]);
  });

  it("the sync notices in German", async () => {
    page = await mountPopup({ settings: { ...READY, language: "de" } });
    for (const text of ["is not a valid", "property", "timeout"]) page.bridge.emit("notion-sync-error", text);
    await settle();
    expect(page.toasts()).toEqual([
      "Notion konnte nicht aktualisiert werden. Wird erneut versucht.",
      "Notion-Fehler: Eigenschaft falsch konfiguriert — Einstellungen prüfen",
      "Notion-Fehler: Status-Wert existiert nicht — Einstellungen prüfen",
    ]);
  });

  it("each leaves 5 s after it came, or at once by its close button; they show as text", async () => {
    page = await mountPopup();
    page.bridge.emit("notion-sync-error", "a");
    await vi.advanceTimersByTimeAsync(2000);
    page.bridge.emit("notion-sync-error", "property");
    page.bridge.emit("notion-sync-error", "is not a valid");
    await settle();
    expect(page.findAll(".toast")).toHaveLength(3);
    expect(page.findAll(".toast").every((toast) => toast.classes("toast-error"))).toBe(true);

    await page.findAll(".toast-close")[0].trigger("click");
    await settle();
    expect(page.toasts()).toEqual([
      "Notion error: property misconfigured — check Settings",
      "Could not update Notion. Will retry when online.",
    ]);
    await vi.advanceTimersByTimeAsync(2999);
    expect(page.toasts()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.toasts()).toEqual(["Notion error: property misconfigured — check Settings"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(page.find(".toast-container").exists()).toBe(false);
  });
});
