import { afterEach, describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import { installFakeBridge } from "./fake_bridge.js";

// What a configured system holds: a token, a database, a property mapping, a theme and a
// language other than the page's.
const stored = {
  notion_api_token: "secret_abc123",
  selected_database_id: "db-1",
  start_time_prop: "Start",
  end_time_prop: "End",
  task_prop: "Task",
  person_prop: "Person",
  status_prop: "Status",
  status_prop_type: "status",
  status_running: "Running",
  status_stopped: "Done",
  track_as_person_id: "user-1",
  history_filter_person_id: null,
  optional_task_database_id: "db-2",
  default_entry_title: "Work",
  stop_on_sleep: false,
  stop_on_lock: true,
  show_seconds_in_menu_bar: false,
  auto_hide_on_start: true,
  theme: "ocean",
  language: "en",
  has_completed_onboarding: false,
  start_tracking_shortcut: { key: "K", modifiers: ["CmdOrCtrl", "Alt"] },
  stop_tracking_shortcut: null,
  open_settings_shortcut: null,
};

// The commands the last step sends, in order, for the store above.
const lastStepCommands = [
  { command: "settings_load", args: {} },
  { command: "settings_save", args: { settings: { ...stored, has_completed_onboarding: true } } },
  { command: "close_window", args: { label: "onboarding" } },
  { command: "open_settings_window", args: {} },
];

let bridge;
let wrapper;

// A fresh page, with its own instance of the shared module, over a store holding `stored`.
async function openPage() {
  vi.resetModules();
  bridge = installFakeBridge({ label: "onboarding" });
  bridge.handle("settings_load", () => structuredClone(stored));
  const { default: OnboardingView } = await import("../src/onboarding/OnboardingView.vue");
  wrapper = mount(OnboardingView, { attachTo: document.body });
}

afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  bridge?.uninstall();
});

const left = () => wrapper.get(".nav-buttons .nav-btn.secondary");
const right = () => wrapper.get(".nav-buttons .nav-btn.primary");
const heading = () => wrapper.get(".slide h1").text();

async function goTo(index) {
  for (let i = 0; i < index; i += 1) await right().trigger("click");
}

describe("onboarding slides", () => {
  it.each([
    [0, "👋", "#3b82f6", "Welcome to kelvado", "Powerful Time Tracking", null, "Skip", "Next"],
    [1, "⏱️", "#3b82f6", "Track Time Effortlessly", "Beautiful, intuitive time tracking that stays out of your way",
      "kelvado lives in your menu bar, ready whenever you need it. Start tracking with just one click.", "Previous", "Next"],
    [2, "🔗", "#8b5cf6", "Notion Integration", "Seamlessly sync with your Notion workspace",
      "Connect your Notion database and let kelvado automatically organize your time entries with your tasks and projects.", "Previous", "Next"],
    [3, "⌨️", "#f59e0b", "Global Shortcuts", "Control everything with custom keyboard shortcuts",
      "Set your own shortcuts for starting, stopping, and managing time tracking from anywhere on your Mac.", "Previous", "Next"],
    [4, "🌍", "#22c55e", "Multiple Languages", "Use kelvado in your preferred language",
      "Full support for English and German, with more languages coming soon.", "Previous", "Finish"],
  ])("slide %i shows its icon, texts and buttons", async (index, icon, color, title, subtitle, description, leftText, rightText) => {
    await openPage();
    await goTo(index);

    const icons = wrapper.get(".slide-icon");
    expect(icons.text()).toBe(icon);
    expect(icons.element.style.color).toBe(color);
    expect(heading()).toBe(title);
    expect(wrapper.get(".slide-subtitle").text()).toBe(subtitle);
    const desc = wrapper.find(".slide-desc");
    expect(desc.exists() ? desc.text() : null).toBe(description);
    const languageButtons = wrapper.findAll(".lang-picker .lang-btn").map((button) => button.text());
    expect(languageButtons).toEqual(index === 0 ? ["English", "Deutsch"] : []);
    expect(left().text()).toBe(leftText);
    expect(right().text()).toBe(rightText);

    const segments = wrapper.findAll(".progress-bar .progress-segment");
    expect(segments.map((segment) => segment.classes("filled"))).toEqual([0, 1, 2, 3, 4].map((i) => i <= index));
    // Moving between slides asks nothing of the core.
    expect(bridge.invocations).toEqual([]);
  });

  it("builds the slide anew on Next and on Previous, and Previous brings the slide back", async () => {
    await openPage();
    await goTo(2);
    const onTwo = wrapper.get(".slide").element;
    await right().trigger("click");
    expect(heading()).toBe("Global Shortcuts");
    const onThree = wrapper.get(".slide").element;
    expect(onThree).not.toBe(onTwo);
    await left().trigger("click");
    expect(heading()).toBe("Notion Integration");
    // A new element, so the entrance plays again on the way back as well.
    expect(wrapper.get(".slide").element).not.toBe(onThree);
    expect(wrapper.get(".slide").element).not.toBe(onTwo);
  });

  it("turns the slide and both buttons to German in place, keeps German on the following slides and saves the stored language", async () => {
    await openPage();
    const slide = wrapper.get(".slide").element;
    await wrapper.findAll(".lang-btn")[1].trigger("click");
    expect(heading()).toBe("Willkommen bei kelvado");
    expect(wrapper.get(".slide-subtitle").text()).toBe("Leistungsstarke Zeiterfassung");
    expect(left().text()).toBe("Überspringen");
    expect(right().text()).toBe("Weiter");
    expect(wrapper.get(".slide").element).toBe(slide);
    // The language buttons keep their own names.
    expect(wrapper.findAll(".lang-btn").map((button) => button.text())).toEqual(["English", "Deutsch"]);

    await goTo(1);
    expect(heading()).toBe("Mühelos Zeit erfassen");
    await goTo(3);
    expect(heading()).toBe("Mehrere Sprachen");
    expect(left().text()).toBe("Zurück");
    expect(right().text()).toBe("Fertig");
    expect(bridge.invocations).toEqual([]);

    await right().trigger("click");
    await flushPromises();
    expect(bridge.invocations).toEqual(lastStepCommands);
    expect(bridge.invocations[1].args.settings.language).toBe("en");
    // The page stays in German.
    expect(heading()).toBe("Mehrere Sprachen");

    // Back on the first slide, "English" turns the page back.
    for (let i = 0; i < 4; i += 1) await left().trigger("click");
    expect(heading()).toBe("Willkommen bei kelvado");
    await wrapper.findAll(".lang-btn")[0].trigger("click");
    expect(heading()).toBe("Welcome to kelvado");
    expect(left().text()).toBe("Skip");
  });
});

describe("the last step", () => {
  it.each([
    ["Skip on the first slide", 0, () => left()],
    ["Finish on the last slide", 4, () => right()],
  ])("%s saves the stored settings, only marked done, then hides the window and opens the settings", async (name, index, button) => {
    await openPage();
    await goTo(index);
    await button().trigger("click");
    await flushPromises();
    expect(bridge.invocations).toEqual(lastStepCommands);
    expect(wrapper.find(".step-error").exists()).toBe(false);
    // Hidden, not closed: shown again, the page is where it was.
    expect(wrapper.findAll(".progress-segment.filled")).toHaveLength(index + 1);
    expect(button().text()).toBe(index === 0 ? "Skip" : "Finish");
  });

  it.each([
    ["settings_save", "Failed to write settings.json: No space left on device", ["settings_load", "settings_save"]],
    ["close_window", "the window cannot be hidden", ["settings_load", "settings_save", "close_window"]],
  ])("a failing %s ends the step there and shows its error; the next click tries again", async (failing, text, sent) => {
    await openPage();
    await goTo(4);
    bridge.handleOnce(failing, () => {
      throw text;
    });
    await right().trigger("click");
    await flushPromises();
    expect(bridge.invocations.map((call) => call.command)).toEqual(sent);
    expect(wrapper.get(".step-error").text()).toBe(text);
    expect(heading()).toBe("Multiple Languages");
    expect(right().text()).toBe("Finish");

    const before = bridge.invocations.length;
    await right().trigger("click");
    expect(wrapper.find(".step-error").exists()).toBe(false);
    await flushPromises();
    expect(bridge.invocations.slice(before)).toEqual(lastStepCommands);
    expect(wrapper.find(".step-error").exists()).toBe(false);
  });

  it("starts no second run while one is under way", async () => {
    await openPage();
    const save = bridge.pending("settings_save");
    await left().trigger("click");
    await flushPromises();
    await left().trigger("click");
    await left().trigger("click");
    await flushPromises();
    expect(bridge.invocations.map((call) => call.command)).toEqual(["settings_load", "settings_save"]);

    save.resolve(null);
    await flushPromises();
    expect(bridge.invocations).toEqual(lastStepCommands);
    // Once it is over, Skip runs the step again.
    await left().trigger("click");
    await flushPromises();
    expect(bridge.invocations).toEqual([...lastStepCommands, ...lastStepCommands]);
  });
});
