import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises } from "@vue/test-utils";
import { CONNECTED_STORE, EMPTY_STORE, mountSettings } from "./settings_fixture.js";

let page;
afterEach(() => {
  page?.unmount();
  page = undefined;
  vi.restoreAllMocks();
});

describe("language and theme", () => {
  it('"Deutsch" turns every text German at once, check texts included, and saves the language', async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, end_time_prop: "Gone" } });
    await page.click(".lang-btn:nth-child(2)");
    expect(page.lastSaved().language).toBe("de");
    expect(page.find(".lang-btn:nth-child(2)").classes()).toContain("active");
    expect(page.find(".lang-btn:nth-child(1)").classes()).not.toContain("active");
    expect(page.text("h1")).toBe("kelvado Einstellungen");
    expect(page.text(".save-btn")).toBe("Einstellungen speichern");
    expect(page.mapping("end_time_prop").querySelector(".field-error-text").textContent).toBe(
      'Eigenschaft "Gone" nicht gefunden — wurde sie umbenannt oder gelöscht?',
    );
    // The count word stays English; the theme names follow the language.
    expect(page.text(".banner.success")).toBe("Erfolgreich verbunden! (3 databases)");
    expect(page.find(".theme-dot[data-theme=ocean]").attributes("title")).toBe("Ozean");
    await page.click(".lang-btn:nth-child(1)");
    expect(page.text("h1")).toBe("kelvado Settings");
    expect(page.find(".theme-dot[data-theme=ocean]").attributes("title")).toBe("Ocean");
  });

  it("a theme dot recolours the accent at once, before its save has been answered, and saves the theme", async () => {
    page = await mountSettings();
    const save = page.bridge.pending("settings_save");
    await page.click(".theme-dot[data-theme=forest]");
    const root = document.documentElement.style;
    expect(root.getPropertyValue("--primary")).toBe("#30d158");
    expect(page.find(".theme-dot[data-theme=forest]").classes()).toContain("active");
    expect(page.find(".theme-dot[data-theme=default]").classes()).not.toContain("active");
    expect((await save.args).settings.theme).toBe("forest");
    save.resolve(null);
  });

  it("paints every dot in its own theme's colour", async () => {
    page = await mountSettings({ store: { ...EMPTY_STORE, theme: "midnight" } });
    const fills = page.findAll(".theme-dot-inner").map((inner) => inner.attributes("style"));
    expect(fills).toHaveLength(5);
    expect(fills[0]).toContain("#cb8f00cc");
    expect(fills[0]).toContain("#cb8f0044");
    expect(fills[2]).toContain("#0a84ffcc");
    expect(page.findAll(".theme-dot").map((dot) => dot.attributes("data-theme"))).toEqual([
      "default",
      "sunset",
      "ocean",
      "forest",
      "midnight",
    ]);
  });

  it("the template button hands the template page to the opener", async () => {
    page = await mountSettings();
    await page.click(".template-card .action-btn");
    expect(page.bridge.opened).toHaveLength(1);
    expect(page.bridge.opened[0]).toMatch(/^https:\/\/\w/);
    expect(page.find(".template-card .status-dot").classes()).not.toContain("complete");
  });
});

describe("the shortcut recorder", () => {
  beforeEach(() => {
    vi.spyOn(console, "info").mockImplementation(() => {});
  });
  const recorder = () => page.find(".shortcut-recorder");
  const keys = () => page.findAll(".shortcut-keys kbd").map((key) => key.text());
  const registrations = () => page.bridge.invocations.filter((call) => call.command === "update_global_shortcut");

  it("shows the stored shortcut with the modifiers in stored order and the key upper-cased", async () => {
    page = await mountSettings({ store: { ...EMPTY_STORE, start_tracking_shortcut: { key: "k", modifiers: ["Shift", "CmdOrCtrl", "Alt"] } } });
    expect(keys()).toEqual(["Shift", "Ctrl", "Alt", "K"]);
    expect(page.text(".shortcut-label")).toBe("Open App");
  });

  it.each([
    [{ code: "KeyK", key: "K", ctrlKey: true, shiftKey: true }, "K", ["CmdOrCtrl", "Shift"], ["Ctrl", "Shift", "K"]],
    [{ code: "Digit1", key: "1", ctrlKey: true, altKey: true }, "1", ["CmdOrCtrl", "Alt"], ["Ctrl", "Alt", "1"]],
    [{ code: "KeyJ", key: "j", metaKey: true }, "J", ["CmdOrCtrl"], ["Ctrl", "J"]],
    [{ code: "KeyJ", key: "j", metaKey: true, ctrlKey: true }, "J", ["CmdOrCtrl"], ["Ctrl", "J"]],
    [{ code: "Comma", key: ",", altKey: true }, ",", ["Alt"], ["Alt", ","]],
    [{ code: "Space", key: " ", ctrlKey: true, altKey: true }, "Space", ["CmdOrCtrl", "Alt"], ["Ctrl", "Alt", "SPACE"]],
    [{ code: "Backquote", key: "`", ctrlKey: true }, "`", ["CmdOrCtrl"], ["Ctrl", "`"]],
  ])("records %j as %s with %j once the core has registered it", async (press, key, modifiers, shown) => {
    page = await mountSettings({ store: CONNECTED_STORE });
    await recorder().trigger("click");
    expect(recorder().classes()).toContain("recording");
    expect(page.text(".recording-text")).toBe("Click to record shortcut...");
    const before = page.commands().length;
    await page.press(press);
    // Registered first, then saved.
    expect(page.bridge.invocations.slice(before)).toEqual([
      { command: "update_global_shortcut", args: { key, modifiers } },
      { command: "settings_save", args: { settings: expect.objectContaining({ start_tracking_shortcut: { key, modifiers } }) } },
    ]);
    expect(recorder().classes()).not.toContain("recording");
    expect(keys()).toEqual(shown);
  });

  // Nothing of these can be grabbed without taking typing from every program, or the shortcut
  // service refuses the key: recording goes on.
  it.each([
    ["Shift alone", { code: "ShiftLeft", key: "Shift", shiftKey: true }],
    ["Control alone", { code: "ControlLeft", key: "Control", ctrlKey: true }],
    ["a bare letter", { code: "KeyK", key: "k" }],
    ["Shift and a letter", { code: "KeyK", key: "K", shiftKey: true }],
    ["a bare function key", { code: "F5", key: "F5" }],
    ["a function key with Control", { code: "F5", key: "F5", ctrlKey: true }],
    ["an arrow with Control", { code: "ArrowUp", key: "ArrowUp", ctrlKey: true }],
    ["a keypad digit with Alt", { code: "Numpad1", key: "1", altKey: true }],
    ["Backspace with Control", { code: "Backspace", key: "Backspace", ctrlKey: true }],
  ])("ignores %s and goes on recording", async (_, press) => {
    page = await mountSettings({ store: CONNECTED_STORE });
    await recorder().trigger("click");
    const event = await page.press(press);
    expect(event.defaultPrevented).toBe(true);
    expect(recorder().classes()).toContain("recording");
    expect(registrations()).toHaveLength(0);
    // The next acceptable press is taken.
    await page.press({ code: "KeyL", key: "l", ctrlKey: true });
    expect(registrations()).toEqual([{ command: "update_global_shortcut", args: { key: "L", modifiers: ["CmdOrCtrl"] } }]);
  });

  it("Escape ends recording and changes nothing", async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, start_tracking_shortcut: { key: "S", modifiers: ["CmdOrCtrl", "Shift"] } } });
    await recorder().trigger("click");
    const saves = page.saved.length;
    await page.press({ code: "Escape", key: "Escape", ctrlKey: true });
    expect(recorder().classes()).not.toContain("recording");
    expect(registrations()).toHaveLength(0);
    expect(page.saved).toHaveLength(saves);
    expect(keys()).toEqual(["Ctrl", "Shift", "S"]);
    // The listener is gone: later presses record nothing.
    await page.press({ code: "KeyL", key: "l", ctrlKey: true });
    expect(registrations()).toHaveLength(0);
  });

  it("keeps every press from the page while recording", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const heard = vi.fn();
    window.addEventListener("keydown", heard);
    await recorder().trigger("click");
    expect(document.activeElement).toBe(recorder().element);
    await page.press({ code: "KeyA", key: "a" }, recorder().element);
    expect(heard).not.toHaveBeenCalled();
    await page.press({ code: "KeyJ", key: "j", ctrlKey: true }, recorder().element);
    expect(heard).not.toHaveBeenCalled();
    // Once recorded, keys reach the page again.
    await page.press({ code: "KeyB", key: "b" }, recorder().element);
    expect(heard).toHaveBeenCalledTimes(1);
    window.removeEventListener("keydown", heard);
  });

  // The user has moved on: the next keys are meant for something else. Recording ends as Escape
  // ends it, and a later press records nothing.
  it.each([
    ["the focus moves to a field (a click on it)", () => page.find("#notion-token").element.focus()],
    ["the recorder loses the focus", () => recorder().element.blur()],
    ["a press on the header, which the shell's drag takes over", () => page.find(".header h1").trigger("mousedown")],
    ["Tab", () => page.press({ code: "Tab", key: "Tab" }, recorder().element)],
    ["Shift+Tab", () => page.press({ code: "Tab", key: "Tab", shiftKey: true }, recorder().element)],
    ["the window loses the focus", () => window.dispatchEvent(new Event("blur"))],
    [
      "the window is hidden",
      () => {
        Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("ends recording, changing nothing, when %s", async (_, leave) => {
    const stored = { key: "S", modifiers: ["CmdOrCtrl", "Shift"] };
    page = await mountSettings({ store: { ...CONNECTED_STORE, start_tracking_shortcut: stored } });
    await recorder().trigger("click");
    const saves = page.saved.length;
    try {
      await leave();
      await flushPromises();
    } finally {
      delete document.visibilityState;
    }
    expect(recorder().classes()).not.toContain("recording");
    expect(keys()).toEqual(["Ctrl", "Shift", "S"]);
    await page.press({ code: "KeyV", key: "v", ctrlKey: true });
    expect(registrations()).toHaveLength(0);
    expect(page.saved).toHaveLength(saves);
    // Recording starts again on the next click.
    await recorder().trigger("click");
    expect(recorder().classes()).toContain("recording");
  });

  // Editing keys typed into the token field must never become a shortcut taken from every program.
  it.each(["KeyV", "KeyA", "KeyC", "KeyX", "KeyZ"])("leaves Ctrl+%s in a text field to the field and records nothing", async (code) => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const field = page.find("#notion-token").element;
    const heard = vi.fn();
    field.addEventListener("keydown", heard);
    await recorder().trigger("click");
    const event = await page.press({ code, key: code.slice(3).toLowerCase(), ctrlKey: true }, field);
    expect(event.defaultPrevented).toBe(false);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(recorder().classes()).not.toContain("recording");
    expect(registrations()).toHaveLength(0);
    expect(page.find(".no-shortcut").exists()).toBe(true);
  });

  it("a refused registration shows its error, keeps the shortcut in force and saves nothing", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const stored = { key: "S", modifiers: ["CmdOrCtrl", "Shift"] };
    page = await mountSettings({ store: { ...CONNECTED_STORE, start_tracking_shortcut: stored } });
    page.bridge.handleOnce("update_global_shortcut", () => {
      throw "Ctrl+Alt+J is already taken by another program";
    });
    const saves = page.saved.length;
    await recorder().trigger("click");
    await page.press({ code: "KeyJ", key: "j", ctrlKey: true, altKey: true });
    expect(page.text(".shortcut-error")).toBe("Ctrl+Alt+J is already taken by another program");
    expect(keys()).toEqual(["Ctrl", "Shift", "S"]);
    expect(page.saved).toHaveLength(saves);
    // The core gave up the old keys when it tried the new ones: they are registered again.
    expect(registrations().map((call) => call.args)).toEqual([
      { key: "J", modifiers: ["CmdOrCtrl", "Alt"] },
      stored,
    ]);
    // A later success clears the error.
    await recorder().trigger("click");
    expect(page.find(".shortcut-error").exists()).toBe(false);
    await page.press({ code: "KeyK", key: "k", ctrlKey: true, altKey: true });
    expect(keys()).toEqual(["Ctrl", "Alt", "K"]);
    expect(page.lastSaved().start_tracking_shortcut).toEqual({ key: "K", modifiers: ["CmdOrCtrl", "Alt"] });
  });

  it("takes no second recording while a registration is under way", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const registering = page.bridge.pending("update_global_shortcut");
    await recorder().trigger("click");
    await page.press({ code: "KeyJ", key: "j", ctrlKey: true });
    await recorder().trigger("click");
    expect(recorder().classes()).not.toContain("recording");
    registering.resolve(null);
    await flushPromises();
    expect(keys()).toEqual(["Ctrl", "J"]);
    await recorder().trigger("click");
    expect(recorder().classes()).toContain("recording");
  });

  it.each([
    ["linux", ["Ctrl", "Win", "Shift", "Alt", "Alt"]],
    ["macos", ["⌘", "⌘", "⇧", "⌥", "⌥"]],
  ])("labels the modifiers for %s", async (platform, labels) => {
    const { modifierLabel } = await import("../src/settings/shortcutKeys.js");
    expect(["CmdOrCtrl", "Cmd", "Shift", "Alt", "Option"].map((name) => modifierLabel(name, platform))).toEqual(labels);
    expect(modifierLabel("Hyper", platform)).toBe("Hyper");
  });
});
