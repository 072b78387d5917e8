// Mounts a fresh settings page against the fake bridge, with a store and a Notion workspace that
// a test can shape, and a few ways to look at and act on the page.
import { vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import { installFakeBridge } from "./fake_bridge.js";
import { EMPTY_STORE } from "./stored_settings.js";

export { EMPTY_STORE };

// The page's first compilation takes a while on a busy machine: have it done while the test file
// is collected, not inside the first test's time limit.
await import("../src/settings/SettingsView.vue");

// A connected store: token, database and the start time mapped.
export const CONNECTED_STORE = Object.freeze({
  ...EMPTY_STORE,
  notion_api_token: "secret_token",
  selected_database_id: "db-time",
  start_time_prop: "Start",
});

export const DATABASES = [
  { id: "db-time", title: "Time entries", icon: "⏱" },
  { id: "db-tasks", title: "tasks", icon: null },
  { id: "db-archive", title: "Archive", icon: "📦" },
];

export const PROPERTIES = [
  { id: "Billable", name: "Billable", type: "checkbox", options: [] },
  { id: "Created", name: "Created", type: "created_time", options: [] },
  { id: "End", name: "End", type: "date", options: [] },
  { id: "Name", name: "Name", type: "title", options: [] },
  { id: "Owner", name: "Owner", type: "created_by", options: [] },
  { id: "Person", name: "Person", type: "people", options: [] },
  { id: "Phase", name: "Phase", type: "select", options: ["Doing", "Done"] },
  { id: "Start", name: "Start", type: "date", options: [] },
  { id: "State", name: "State", type: "status", options: ["Not started", "In progress", "Done"] },
  { id: "Task", name: "Task", type: "relation", options: [] },
];

export const USERS = [
  { id: "u-ada", name: "Ada", email: "ada@example.com" },
  { id: "u-bo", name: "Bo", email: null },
];

// Mounts the page with `store` as the stored settings. `workspace` gives the Notion commands'
// answers (databases, properties, users); `setup(bridge)` can install more handlers first.
export async function mountSettings({ store = EMPTY_STORE, workspace = {}, setup } = {}) {
  vi.resetModules();
  document.documentElement.removeAttribute("style");
  document.body.innerHTML = '<div id="app"></div>';
  const bridge = installFakeBridge({ label: "settings" });
  const saved = [];
  bridge.handle("settings_load", () => structuredClone(store));
  bridge.handle("settings_save", ({ settings }) => {
    saved.push(settings);
    return null;
  });
  bridge.handle("notion_test_connection", () => true);
  bridge.handle("notion_fetch_databases", () => workspace.databases ?? DATABASES);
  bridge.handle("notion_fetch_users", () => workspace.users ?? USERS);
  bridge.handle("notion_fetch_properties", () => workspace.properties ?? PROPERTIES);
  if (setup) setup(bridge);
  const { default: SettingsView } = await import("../src/settings/SettingsView.vue");
  const wrapper = mount(SettingsView, { attachTo: "#app" });
  await flushPromises();
  return new SettingsPage(bridge, wrapper, saved);
}

class SettingsPage {
  constructor(bridge, wrapper, saved) {
    this.bridge = bridge;
    this.wrapper = wrapper;
    this.saved = saved; // every settings object settings_save received, in order
  }

  commands() {
    return this.bridge.invocations.map((invocation) => invocation.command);
  }

  // The invocations of the page's own sequences, without the one notices_load that the page
  // sends beside them at its load (whenever its listener is in place).
  ownInvocations() {
    return this.bridge.invocations.filter((invocation) => invocation.command !== "notices_load");
  }

  ownCommands() {
    return this.ownInvocations().map((invocation) => invocation.command);
  }

  lastSaved() {
    return this.saved[this.saved.length - 1];
  }

  find(selector) {
    return this.wrapper.find(selector);
  }

  findAll(selector) {
    return this.wrapper.findAll(selector);
  }

  text(selector) {
    const found = this.wrapper.find(selector);
    return found.exists() ? found.text() : null;
  }

  // The prop-item of a mapping, by the id of its list ("start_time_prop", "status_running").
  mapping(key) {
    const list = this.wrapper.find(`#mapping-${key}, #status-${key}`);
    return list.exists() ? list.element.closest(".prop-item") : null;
  }

  // The texts of a list's options.
  options(selector) {
    return this.wrapper.findAll(`${selector} option`).map((option) => option.text());
  }

  // Chooses the option with `value` (null for the first, empty option) as a user would.
  async choose(selector, value) {
    const list = this.wrapper.find(selector);
    const options = list.findAll("option");
    const index = options.findIndex((option) => option.element._value === value);
    if (index < 0) throw new Error(`${selector} has no option ${value}`);
    list.element.selectedIndex = index;
    await list.trigger("change");
    await flushPromises();
  }

  async click(selector) {
    await this.wrapper.find(selector).trigger("click");
    await flushPromises();
  }

  // A key press on the page's window, as the browser delivers it.
  async press(init, target = window) {
    const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    await flushPromises();
    return event;
  }

  unmount() {
    this.wrapper.unmount();
    this.bridge.uninstall();
  }
}
