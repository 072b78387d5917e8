import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, nextTick } from "vue";
import { mount } from "@vue/test-utils";
import { installFakeBridge } from "./fake_bridge.js";
import { EMPTY_STORE } from "./stored_settings.js";

const PAGE_DEFAULTS = {
  ...EMPTY_STORE,
  start_tracking_shortcut: { key: "S", modifiers: ["CmdOrCtrl", "Shift"] },
  stop_tracking_shortcut: { key: "D", modifiers: ["CmdOrCtrl", "Shift"] },
  open_settings_shortcut: { key: ",", modifiers: ["CmdOrCtrl"] },
};

const STORED = {
  ...EMPTY_STORE,
  notion_api_token: "secret_stored",
  selected_database_id: "db-1",
  theme: "forest",
  language: "de",
  stop_on_lock: false,
  start_tracking_shortcut: { key: "K", modifiers: ["Alt"] },
};

const HEADER = [
  "--header-gradient",
  "--header-text",
  "--header-text-secondary",
  "--header-btn-bg",
  "--header-btn-hover",
];

const rootStyle = () => document.documentElement.style;
const rootProperties = () =>
  Object.fromEntries(
    ["--primary", "--primary-rgb", "--shadow-button", ...HEADER].map((p) => [p, rootStyle().getPropertyValue(p)]),
  );
const plain = (value) => JSON.parse(JSON.stringify(value));

let bridge;
let page;

beforeEach(async () => {
  document.documentElement.removeAttribute("style");
  vi.resetModules();
  bridge = installFakeBridge({ label: "settings" });
  page = await import("../src/localization.js");
});

afterEach(() => bridge.uninstall());

describe("invokeCommand", () => {
  it("hands name and arguments to the bridge and resolves with the result", async () => {
    bridge.handle("notion_search_databases", (args) => [{ id: "db", asked: args }]);
    await expect(page.invokeCommand("notion_search_databases", { query: "x", cursor: null })).resolves.toEqual([
      { id: "db", asked: { query: "x", cursor: null } },
    ]);
    await expect(page.invokeCommand("timer_stop")).resolves.toBeNull();
    expect(bridge.invocations.at(-1)).toEqual({ command: "timer_stop", args: {} });
  });

  it("rejects with the command's error text", async () => {
    bridge.handle("timer_start", () => {
      throw "No database selected";
    });
    await expect(page.invokeCommand("timer_start", {})).rejects.toBe("No database selected");
  });
});

describe("loadSettings", () => {
  it("an empty store overwrites the page defaults, shortcut keys included", async () => {
    bridge.handle("settings_load", () => EMPTY_STORE);
    expect(plain(page.getSettings())).toEqual(PAGE_DEFAULTS);
    const loaded = await page.loadSettings();
    expect(loaded).toBe(page.getSettings());
    expect(plain(loaded)).toEqual(EMPTY_STORE);
    expect(Object.keys(loaded)).toHaveLength(24);
    expect(rootStyle().getPropertyValue("--primary")).toBe("#cb8f00");
    expect(bridge.invocations).toEqual([{ command: "settings_load", args: {} }]);
  });

  it("applies the stored theme but leaves the language to the page", async () => {
    bridge.handle("settings_load", () => STORED);
    const loaded = await page.loadSettings();
    expect(plain(loaded)).toEqual(STORED);
    expect(rootStyle().getPropertyValue("--primary")).toBe("#30d158");
    expect(page.currentLanguage.value).toBe("en");
  });

  it("a failed load goes back to the page defaults silently and keeps the theme", async () => {
    bridge.handleOnce("settings_load", () => STORED);
    await page.loadSettings();
    const themed = rootProperties();
    bridge.handle("settings_load", () => {
      throw "could not open settings.json";
    });
    const loaded = await page.loadSettings();
    expect(plain(loaded)).toEqual(PAGE_DEFAULTS);
    expect(rootProperties()).toEqual(themed);
    expect(themed["--primary"]).toBe("#30d158");
  });

  it("a key the reply lacks keeps its value", async () => {
    bridge.handle("settings_load", () => ({ theme: "ocean" }));
    const loaded = await page.loadSettings();
    expect(plain(loaded)).toEqual({ ...PAGE_DEFAULTS, theme: "ocean" });
  });
});

describe("saveSettings", () => {
  it("sends the whole object, then takes it into the page's copy and applies its theme", async () => {
    const edited = { ...plain(page.getSettings()), theme: "midnight", default_entry_title: "Work" };
    await page.saveSettings(edited);
    expect(bridge.invocations).toEqual([{ command: "settings_save", args: { settings: edited } }]);
    expect(plain(page.getSettings())).toEqual(edited);
    expect(rootStyle().getPropertyValue("--primary")).toBe("#8b5cf6");
    // The page's copy shares nothing with the object the caller goes on editing.
    edited.start_tracking_shortcut.modifiers.push("Alt");
    expect(page.getSettings().start_tracking_shortcut.modifiers).toEqual(["CmdOrCtrl", "Shift"]);
  });

  it("takes what was sent, not edits made while the save was under way", async () => {
    const edited = plain(page.getSettings());
    edited.theme = "sunset";
    const save = bridge.pending("settings_save");
    const done = page.saveSettings(edited);
    await save.args;
    edited.theme = "ocean";
    save.resolve(null);
    await done;
    expect(page.getSettings().theme).toBe("sunset");
    expect(rootStyle().getPropertyValue("--primary")).toBe("#e6553a");
  });

  it("a failed save passes the error on and leaves settings, theme and language as they were", async () => {
    page.applyTheme("ocean");
    page.setLanguage("de");
    const before = plain(page.getSettings());
    const themed = rootProperties();
    bridge.handle("settings_save", () => Promise.reject("disk full"));
    const edited = { ...before, theme: "sunset", language: "en", notion_api_token: "secret_new" };
    await expect(page.saveSettings(edited)).rejects.toBe("disk full");
    expect(plain(page.getSettings())).toEqual(before);
    expect(rootProperties()).toEqual(themed);
    expect(page.currentLanguage.value).toBe("de");
  });
});

describe("applyTheme", () => {
  it("ocean sets accent and header; default then restores the accent and removes the header", () => {
    page.applyTheme("ocean");
    expect(rootProperties()).toEqual({
      "--primary": "#0a84ff",
      "--primary-rgb": "10,132,255",
      "--shadow-button": "0 4px 8px rgba(10,132,255, 0.4)",
      "--header-gradient": "linear-gradient(135deg, rgba(10,50,80,0.6), rgba(10,100,200,0.4))",
      "--header-text": "#ffffff",
      "--header-text-secondary": "rgba(255, 255, 255, 0.7)",
      "--header-btn-bg": "rgba(255, 255, 255, 0.15)",
      "--header-btn-hover": "rgba(255, 255, 255, 0.25)",
    });
    page.applyTheme("default");
    expect(rootProperties()).toEqual({
      "--primary": "#cb8f00",
      "--primary-rgb": "203,143,0",
      "--shadow-button": "0 4px 8px rgba(203,143,0, 0.4)",
      ...Object.fromEntries(HEADER.map((p) => [p, ""])),
    });
  });

  it.each(["", "Ocean", "nonsense", "constructor", "toString", undefined, null])(
    "a name outside the table (%j) takes the default row and still paints the header",
    (name) => {
      page.applyTheme(name);
      expect(rootProperties()).toEqual({
        "--primary": "#cb8f00",
        "--primary-rgb": "203,143,0",
        "--shadow-button": "0 4px 8px rgba(203,143,0, 0.4)",
        "--header-gradient": "linear-gradient(135deg, #1e1e1e, #1e1e1e)",
        "--header-text": "#ffffff",
        "--header-text-secondary": "rgba(255, 255, 255, 0.7)",
        "--header-btn-bg": "rgba(255, 255, 255, 0.15)",
        "--header-btn-hover": "rgba(255, 255, 255, 0.25)",
      });
    },
  );

  it("offers the five themes in the settings page's order", () => {
    expect(Object.keys(page.themes)).toEqual(["default", "sunset", "ocean", "forest", "midnight"]);
    expect(page.themes.midnight).toEqual({
      label: "Midnight",
      labelDe: "Mitternacht",
      gradient: "linear-gradient(135deg, rgba(35,20,80,0.6), rgba(110,70,200,0.4))",
      primary: "#8b5cf6",
      primaryRgb: "139,92,246",
    });
  });
});

describe("t and setLanguage", () => {
  it.each([
    ["en", "save_settings", "Save Settings"],
    ["de", "save_settings", "Einstellungen speichern"],
    ["de", "go", "GO!"],
    ["de", "settings_title", "kelvado Einstellungen"],
    ["en", "template_section", "Get Started"],
    ["de", "template_section", "Erste Schritte"],
    ["de", "get_started", "Los geht's"],
    ["de", "no_such_key", "no_such_key"],
    ["en", "constructor", "constructor"],
    // A language the table lacks reads English rather than showing keys.
    ["fr", "save_settings", "Save Settings"],
    ["fr", "no_such_key", "no_such_key"],
  ])("under %s, %s gives %j", (code, key, text) => {
    page.setLanguage(code);
    expect(page.currentLanguage.value).toBe(code);
    expect(page.t(key)).toBe(text);
  });

  it("starts in English and re-renders texts when the language changes", async () => {
    const View = defineComponent({ render: () => h("p", page.t("history")) });
    const wrapper = mount(View);
    expect(wrapper.text()).toBe("History");
    page.setLanguage("de");
    await nextTick();
    expect(wrapper.text()).toBe("Verlauf");
    wrapper.unmount();
  });

  it("gives each page instance its own language and settings", async () => {
    page.setLanguage("de");
    page.getSettings().theme = "ocean";
    vi.resetModules();
    const other = await import("../src/localization.js");
    expect(other.t("history")).toBe("History");
    expect(other.getSettings().theme).toBe("default");
  });
});
