// Mounts a fresh popup page (its own shared module, clock store and notices) against the fake
// bridge, with the settings the core would load.
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { mount } from "@vue/test-utils";
import { installFakeBridge } from "./fake_bridge.js";
import { EMPTY_STORE } from "./stored_settings.js";

export { EMPTY_STORE };

// A complete setup: token, database and start-time property.
export const READY = {
  ...EMPTY_STORE,
  notion_api_token: "secret_abc",
  selected_database_id: "db-time",
  start_time_prop: "Start",
};

// The time-tracking database's properties as notion_fetch_properties gives them.
export const PROPERTIES = [
  { id: "Name", name: "Name", type: "title", options: [] },
  { id: "Start", name: "Start", type: "date", options: [] },
];

export const TASKS = [
  { id: "task-1", title: "Write report" },
  { id: "task-2", title: "<img src=x onerror=alert(1)> Review" },
  { id: "task-3", title: "Plan sprint" },
];

// Compiles the page once before the first test of a file: on a busy machine the first
// compilation alone can outlast a test's time limit. Later imports reuse it.
export const COMPILE_TIME_LIMIT_MS = 60000;
export function compilePage() {
  return import("../src/popup/PopupView.vue");
}

// Every page mounted and not yet unmounted; the hooks below unmount them after each test.
const mounted = new Set();

// The hooks every popup test file needs: the page compiled once before the first test, each
// mounted page unmounted after its test, and, with `fakeTimers`, timers the test moves itself.
export function usePopupTests({ fakeTimers = false } = {}) {
  beforeAll(compilePage, COMPILE_TIME_LIMIT_MS);
  if (fakeTimers) beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] }));
  afterEach(() => {
    for (const page of [...mounted]) page.unmount();
    if (fakeTimers) vi.useRealTimers();
  });
}

// Lets every pending promise of the page and of the fake bridge run, and Vue re-render.
export async function settle() {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

// Lets the page paint a frame: the second animation frame from now has passed. A popup counts
// as seen only once it has been painted, and a notice's seconds count from then.
export async function nextPaint() {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await settle();
}

// Mounts the popup. `settings` is what settings_load answers (a function may throw to fail
// it); `handlers` answer other commands before the page mounts.
export async function mountPopup({ settings = READY, handlers = {}, os } = {}) {
  vi.resetModules();
  document.documentElement.removeAttribute("style");
  document.body.innerHTML = '<div id="app"></div>';
  const bridge = installFakeBridge({ label: "popup", os });
  let stored = settings;
  bridge.handle("settings_load", () => (typeof stored === "function" ? stored() : stored));
  bridge.handle("notion_fetch_properties", () => PROPERTIES);
  for (const [name, fn] of Object.entries(handlers)) bridge.handle(name, fn);
  const { default: PopupView } = await import("../src/popup/PopupView.vue");
  const wrapper = mount(PopupView, { attachTo: "#app" });
  await settle();
  await nextPaint();

  const page = {
    bridge,
    wrapper,
    // Replaces what settings_load answers and tells the page the settings changed.
    async saveElsewhere(next) {
      stored = next;
      bridge.emit("settings-updated", null);
      await settle();
    },
    calls: (command) => bridge.invocations.filter((call) => call.command === command),
    find: (selector) => wrapper.find(selector),
    findAll: (selector) => wrapper.findAll(selector),
    text: (selector) => {
      const element = wrapper.find(selector);
      return element.exists() ? element.text() : null;
    },
    toasts: () => wrapper.findAll(".toast .toast-message").map((toast) => toast.text()),
    async tick(elapsed, paused = false) {
      const seconds = Math.floor(elapsed);
      const pad = (n) => String(n).padStart(2, "0");
      bridge.emit("timer-tick", {
        elapsed_seconds: elapsed,
        formatted_time: `${pad(Math.floor(seconds / 3600))}:${pad(Math.floor(seconds / 60) % 60)}:${pad(seconds % 60)}`,
        is_tracking: true,
        is_paused: paused,
      });
      await settle();
    },
    async state(state) {
      bridge.emit("timer-state-changed", { state });
      await settle();
    },
    async type(selector, text) {
      await wrapper.find(selector).setValue(text);
      await settle();
    },
    async click(selector) {
      await wrapper.find(selector).trigger("click");
      await settle();
    },
    async key(selector, key) {
      await wrapper.find(selector).trigger("keydown", { key });
      await settle();
    },
    unmount() {
      if (!mounted.delete(page)) return;
      wrapper.unmount();
      bridge.uninstall();
    },
  };
  mounted.add(page);
  return page;
}
