import { afterEach, describe, expect, it, vi } from "vitest";
import { flushPromises } from "@vue/test-utils";
import { CONNECTED_STORE, EMPTY_STORE, mountSettings } from "./settings_fixture.js";

let page;
afterEach(() => {
  page?.unmount();
  page = undefined;
  vi.useRealTimers();
});

const failSaves = (text) =>
  page.bridge.handle("settings_save", () => {
    throw text;
  });

describe("the automatic save", () => {
  it("saves the whole settings on a change, and a text field when it loses the focus", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const title = page.find("#default-title");
    await title.setValue("Focus work");
    await flushPromises();
    expect(page.saved).toHaveLength(0);
    await title.trigger("blur");
    await flushPromises();
    expect(page.saved).toHaveLength(1);
    expect(Object.keys(page.lastSaved())).toEqual(Object.keys(EMPTY_STORE));
    expect(page.lastSaved()).toMatchObject({ default_entry_title: "Focus work", notion_api_token: "secret_token" });

    await page.find(".token-input").setValue("secret_other");
    await page.find(".token-input").trigger("blur");
    await flushPromises();
    expect(page.lastSaved().notion_api_token).toBe("secret_other");
  });

  it("hands the show-seconds switch to the tracker first, then saves it", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const before = page.commands().length;
    await page.find('.switch input[aria-label="Show Seconds in Menu Bar"]').setValue(false);
    await flushPromises();
    expect(page.bridge.invocations.slice(before)).toEqual([
      { command: "timer_update_show_seconds", args: { showSeconds: false } },
      { command: "settings_save", args: { settings: expect.objectContaining({ show_seconds_in_menu_bar: false }) } },
    ]);
  });

  it.each([
    ["Stop on Sleep", "stop_on_sleep"],
    ["Stop on Lock Screen", "stop_on_lock"],
    ["Auto-hide on Start", "auto_hide_on_start"],
  ])("saves the %s switch", async (label, key) => {
    page = await mountSettings({ store: CONNECTED_STORE });
    await page.find(`.switch input[aria-label="${label}"]`).setValue(false);
    await flushPromises();
    expect(page.lastSaved()[key]).toBe(false);
    expect(page.commands()).not.toContain("timer_update_show_seconds");
  });

  it('shows "Saved!" for two seconds after each save', async () => {
    vi.useFakeTimers();
    page = await mountSettings({ store: CONNECTED_STORE });
    await page.choose(".task-source-card select", "db-tasks");
    expect(page.text(".auto-saved")).toBe("Saved!");
    await vi.advanceTimersByTimeAsync(1900);
    expect(page.find(".auto-saved").exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(page.find(".auto-saved").exists()).toBe(false);
  });

  // The core stores saves in their order of arrival: were two under way at once, a slow first
  // one could arrive last and put an older state back on disk.
  it("sends each save only after the one before it, in the order of the edits", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const first = page.bridge.pending("settings_save");
    await page.choose(".task-source-card select", "db-tasks");
    await page.find('.switch input[aria-label="Stop on Sleep"]').setValue(false);
    await flushPromises();
    await first.args;
    const sent = () => page.bridge.invocations.filter((call) => call.command === "settings_save");
    expect(sent()).toHaveLength(1);
    expect(page.text(".auto-saved")).toBeNull();
    first.resolve(null);
    await flushPromises();
    expect(sent()).toHaveLength(2);
    // Each carries the settings as they stood at its edit.
    expect(sent()[0].args.settings).toMatchObject({ optional_task_database_id: "db-tasks", stop_on_sleep: true });
    expect(sent()[1].args.settings).toMatchObject({ optional_task_database_id: "db-tasks", stop_on_sleep: false });
    expect(page.text(".auto-saved")).toBe("Saved!");
  });

  it("a failed save shows the core's error until a save succeeds, and keeps the edit for it", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    failSaves("Permission denied: settings.json");
    await page.choose(".task-source-card select", "db-tasks");
    expect(page.text(".save-error")).toBe("Permission denied: settings.json");
    expect(page.find(".auto-saved").exists()).toBe(false);
    // Another edit that fails too leaves the error standing.
    await page.find('.switch input[aria-label="Stop on Lock Screen"]').setValue(false);
    await flushPromises();
    expect(page.text(".save-error")).toBe("Permission denied: settings.json");

    page.bridge.handle("settings_save", () => null);
    await page.find('.switch input[aria-label="Stop on Sleep"]').setValue(false);
    await flushPromises();
    expect(page.find(".save-error").exists()).toBe(false);
    expect(page.text(".auto-saved")).toBe("Saved!");
    expect(page.bridge.invocations.at(-1).args.settings).toMatchObject({
      optional_task_database_id: "db-tasks",
      stop_on_lock: false,
      stop_on_sleep: false,
    });
  });
});

describe("saves of other windows", () => {
  it("a key another window saved is kept by the page's next save; the page's own edits stay", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    // The onboarding's last step stores its flag while this page holds an unsaved title edit.
    await page.find("#default-title").setValue("Half typed");
    page.bridge.handle("settings_load", () => ({ ...CONNECTED_STORE, has_completed_onboarding: true }));
    page.bridge.emit("settings-updated", null);
    await flushPromises();
    expect(page.saved).toHaveLength(0);

    await page.find('.switch input[aria-label="Show Seconds in Menu Bar"]').setValue(false);
    await flushPromises();
    expect(page.lastSaved()).toMatchObject({
      has_completed_onboarding: true,
      default_entry_title: "Half typed",
      show_seconds_in_menu_bar: false,
      notion_api_token: "secret_token",
    });
  });

  // The reload was asked for before the switch's save and answers after it, with the store as it
  // was read before: the switch must not flip back, nor its old value go with the next save.
  it("a reload answered after a later save of the page's own keeps that edit, and takes in the rest", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const reload = page.bridge.pending("settings_load");
    page.bridge.emit("settings-updated", null);
    await reload.args;
    const sleep = page.find('.switch input[aria-label="Stop on Sleep"]');
    await sleep.setValue(false);
    await flushPromises();
    expect(page.lastSaved().stop_on_sleep).toBe(false);
    reload.resolve({ ...CONNECTED_STORE, has_completed_onboarding: true });
    await flushPromises();
    expect(sleep.element.checked).toBe(false);

    await page.find('.switch input[aria-label="Stop on Lock Screen"]').setValue(false);
    await flushPromises();
    expect(page.lastSaved()).toMatchObject({ stop_on_sleep: false, stop_on_lock: false, has_completed_onboarding: true });
  });

  it("the echo of the page's own save changes nothing it shows", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const title = page.find("#default-title");
    await title.setValue("Focus work");
    await title.trigger("blur");
    await flushPromises();
    const stored = page.lastSaved();
    page.bridge.handle("settings_load", () => structuredClone(stored));
    await title.setValue("Focus work, then more");
    page.bridge.emit("settings-updated", null);
    await flushPromises();
    expect(title.element.value).toBe("Focus work, then more");
  });
});

describe("Save Settings and the close button", () => {
  it("saves, hides the window and toggles the popup, in this order", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const before = page.commands().length;
    await page.click(".save-btn");
    expect(page.bridge.invocations.slice(before)).toEqual([
      { command: "settings_save", args: { settings: expect.objectContaining({ selected_database_id: "db-time" }) } },
      { command: "close_window", args: { label: "settings" } },
      { command: "toggle_popup", args: {} },
    ]);
  });

  it("keeps the window open with the error when its save fails", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    failSaves("No space left on device");
    await page.click(".save-btn");
    expect(page.commands()).not.toContain("close_window");
    expect(page.commands()).not.toContain("toggle_popup");
    expect(page.text(".save-error")).toBe("No space left on device");
  });

  it("does not toggle the popup when the window could not be hidden", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    page.bridge.handle("close_window", () => {
      throw "the event loop has ended";
    });
    await page.click(".save-btn");
    expect(page.commands()).toContain("close_window");
    expect(page.commands()).not.toContain("toggle_popup");
  });

  it.each([
    ["the token", { notion_api_token: "" }],
    ["the database", { selected_database_id: null }],
    ["the start time", { start_time_prop: "" }],
  ])("is disabled without %s, and the footer says so", async (_, missing) => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, ...missing } });
    expect(page.text(".validation-msg")).toBe("Please complete all required fields");
    expect(page.find(".save-btn").element.disabled).toBe(true);
    const before = page.commands().length;
    await page.click(".save-btn");
    expect(page.commands().length).toBe(before);
  });

  it("the close button only hides the window", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const before = page.commands().length;
    await page.click(".close-btn");
    expect(page.bridge.invocations.slice(before)).toEqual([{ command: "close_window", args: { label: "settings" } }]);
  });

  // The shell's drag cancels the press, so the field keeps the focus and would not save on blur.
  it("a press on the header saves the focused field's edit, as leaving it does", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const title = page.find("#default-title");
    title.element.focus();
    await title.setValue("Dragged away");
    await page.find(".header h1").trigger("mousedown");
    await flushPromises();
    expect(page.saved).toHaveLength(1);
    expect(page.lastSaved().default_entry_title).toBe("Dragged away");
    expect(document.activeElement).not.toBe(title.element);
  });

  it("marks the header as the window's drag region", async () => {
    page = await mountSettings();
    expect(page.find(".header").attributes()).toHaveProperty("data-kelvado-drag-region");
    expect(page.find(".close-btn").attributes()).not.toHaveProperty("data-kelvado-drag-region");
  });
});
