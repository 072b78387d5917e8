// The shared page module: the command call to the core, the page's copy of the settings, the
// colour themes and the page texts. Every page loads its own instance, so each has its own
// settings copy and its own language; pages share nothing except through the core. Nothing here
// is kept in browser storage: settings reach disk only through `settings_save`.
import { getCurrentInstance, onUnmounted, reactive, readonly, ref } from "vue";
import emptyStoreSettings from "./generated/settingsDefaults.json";
import { translations } from "./translations.js";

export { translations };

// What the page works with until a settings load succeeds (and again after one fails): what the
// core gives for an empty store, written into the page build from the program's settings table,
// except for the three shortcut keys, which the pages give defaults of their own.
const defaultSettings = Object.freeze({
  ...emptyStoreSettings,
  start_tracking_shortcut: Object.freeze({ key: "S", modifiers: Object.freeze(["CmdOrCtrl", "Shift"]) }),
  stop_tracking_shortcut: Object.freeze({ key: "D", modifiers: Object.freeze(["CmdOrCtrl", "Shift"]) }),
  open_settings_shortcut: Object.freeze({ key: ",", modifiers: Object.freeze(["CmdOrCtrl"]) }),
});

// Settings are JSON through and through; copying through JSON gives values that share nothing
// with their source (no nested object of a page's edited copy ends up inside the page's state).
const copyOf = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

function mergeInto(target, source) {
  for (const key of Object.keys(source)) target[key] = copyOf(source[key]);
}

const settingsState = reactive(copyOf(defaultSettings));

const language = ref("en");

// The language under which `t` looks texts up; changed only through `setLanguage`.
export const currentLanguage = readonly(language);

// The colour themes, in the order the settings page offers them.
export const themes = Object.freeze({
  default: Object.freeze({
    label: "Default",
    labelDe: "Standard",
    gradient: "linear-gradient(135deg, #1e1e1e, #1e1e1e)",
    primary: "#cb8f00",
    primaryRgb: "203,143,0",
  }),
  sunset: Object.freeze({
    label: "Sunset",
    labelDe: "Sonnenuntergang",
    gradient: "linear-gradient(135deg, rgba(139,44,14,0.6), rgba(180,70,40,0.45))",
    primary: "#e6553a",
    primaryRgb: "230,85,58",
  }),
  ocean: Object.freeze({
    label: "Ocean",
    labelDe: "Ozean",
    gradient: "linear-gradient(135deg, rgba(10,50,80,0.6), rgba(10,100,200,0.4))",
    primary: "#0a84ff",
    primaryRgb: "10,132,255",
  }),
  forest: Object.freeze({
    label: "Forest",
    labelDe: "Wald",
    gradient: "linear-gradient(135deg, rgba(16,55,38,0.6), rgba(40,160,70,0.35))",
    primary: "#30d158",
    primaryRgb: "48,209,88",
  }),
  midnight: Object.freeze({
    label: "Midnight",
    labelDe: "Mitternacht",
    gradient: "linear-gradient(135deg, rgba(35,20,80,0.6), rgba(110,70,200,0.4))",
    primary: "#8b5cf6",
    primaryRgb: "139,92,246",
  }),
});

const HEADER_PROPERTIES = [
  "--header-gradient",
  "--header-text",
  "--header-text-secondary",
  "--header-btn-bg",
  "--header-btn-hover",
];

// The bridge the shell injects, looked up at each call so that a page never holds on to a
// stale one; undefined outside the program.
function bridge() {
  return window.__KELVADO__;
}

// Calls `operation(bridge)` once the bridge is there; a promise of its result that rejects with
// the bridge's error, or with a text of its own where there is no bridge.
function throughBridge(operation) {
  return Promise.resolve().then(() => {
    const shell = bridge();
    if (shell === undefined) return Promise.reject("The shell bridge is not available");
    return operation(shell);
  });
}

// Calls a command of the core through the shell's bridge. Resolves with the command's JSON
// result (null when it replies nothing) and rejects with its error text. No time-out, no retry.
export function invokeCommand(command, args = {}) {
  const shell = bridge();
  if (shell === undefined) return Promise.reject("The shell bridge is not available");
  return shell.invoke(command, args);
}

// Subscribes `handler` to the core's event `name` for as long as the page lives; the handler
// gets the event's payload. A promise of the unlisten function, or of null when the shell
// refused the subscription (said on the console, not fatal).
export function listenCoreEvent(name, handler) {
  return throughBridge((shell) => shell.event.listen(name, (event) => handler(event ? event.payload : undefined))).catch(
    (error) => {
      console.error(`Could not listen to ${name}:`, error);
      return null;
    },
  );
}

// Undoes a subscription once the calling component unmounts, also one that comes into place
// only after it has. `subscription` is a promise of an unlisten function (or of null).
function endWithComponent(subscription) {
  if (getCurrentInstance() === null) return;
  let unmounted = false;
  let unlisten = null;
  subscription.then((stop) => {
    if (typeof stop !== "function") return;
    if (unmounted) stop();
    else unlisten = stop;
  });
  onUnmounted(() => {
    unmounted = true;
    if (unlisten !== null) unlisten();
  });
}

// `listenCoreEvent` for a component (call it from its setup): the subscription ends when the
// component unmounts. A promise that settles once the subscription is in place.
export function useCoreEvent(name, handler) {
  const subscription = listenCoreEvent(name, handler);
  endWithComponent(subscription);
  return subscription.then(() => undefined);
}

// Sends an event without a payload to every listener of every page; settles once the shell
// has taken it (a failure is said on the console).
export function emitCoreEvent(name) {
  return throughBridge((shell) => shell.event.emit(name)).catch((error) => console.error(`Could not emit ${name}:`, error));
}

// Hides the page's own window (no position is stored).
export function hideWindow() {
  throughBridge((shell) => shell.window.hide()).catch(() => {});
}

// Lets the pointer move the page's window while the primary button stays pressed.
export function startDragging() {
  throughBridge((shell) => shell.window.startDragging()).catch(() => {});
}

// For a component: calls `handler` with {x, y} (physical pixels) at every move of the page's
// window until the component unmounts.
export function useWindowMoved(handler) {
  const subscription = throughBridge((shell) => shell.window.onMoved((event) => handler(event.payload))).catch((error) => {
    console.error("Could not hear the window's moves:", error);
    return null;
  });
  endWithComponent(subscription);
  return subscription.then(() => undefined);
}

// Opens an address in the desktop's browser (the shell checks it); a failure is dropped.
export function openUrl(address) {
  throughBridge((shell) => shell.opener.openUrl(address)).catch(() => {});
}

// The operating system's platform name ("linux", "windows", ...), or the empty text.
export function platformName() {
  const os = bridge()?.os;
  return os && typeof os.platform === "string" ? os.platform : "";
}

// For a component: `later(fn, ms)` runs `fn` after `ms` unless the component has unmounted by
// then; every timer still waiting is cleared when it does.
export function useTimeouts() {
  const waiting = new Set();
  if (getCurrentInstance() !== null) {
    onUnmounted(() => {
      for (const id of waiting) clearTimeout(id);
      waiting.clear();
    });
  }
  return function later(fn, ms) {
    const id = setTimeout(() => {
      waiting.delete(id);
      fn();
    }, ms);
    waiting.add(id);
    return id;
  };
}

// The page's settings object: the same reactive object on every call.
export function getSettings() {
  return settingsState;
}

// Loads the stored settings into the page's copy and applies their theme. A failed load is
// silent: the page goes on with the defaults and keeps the theme it has.
export async function loadSettings() {
  try {
    const loaded = await invokeCommand("settings_load");
    if (loaded !== null && typeof loaded === "object") mergeInto(settingsState, loaded);
    applyTheme(settingsState.theme);
  } catch {
    mergeInto(settingsState, defaultSettings);
  }
  return settingsState;
}

// Stores a complete settings object; once the core has stored it, the page's copy takes it and
// its theme is applied. A failure is passed on unchanged and leaves the page as it was.
export async function saveSettings(settings) {
  // The page's copy takes exactly what was sent, even if the caller edits its object meanwhile.
  const sent = copyOf(settings);
  await invokeCommand("settings_save", { settings: sent });
  mergeInto(settingsState, sent);
  applyTheme(settingsState.theme);
}

// Writes a theme's accent (and, for every name but "default", its header) as inline custom
// properties on the root element, where they win over the style sheets in both schemes.
// A name outside the table takes the "default" row.
export function applyTheme(name) {
  const row = typeof name === "string" && Object.hasOwn(themes, name) ? themes[name] : themes.default;
  const style = document.documentElement.style;
  style.setProperty("--primary", row.primary);
  style.setProperty("--primary-rgb", row.primaryRgb);
  style.setProperty("--shadow-button", `0 4px 8px rgba(${row.primaryRgb}, 0.4)`);
  if (name === "default") {
    // The sheet's own light and dark header values apply again.
    for (const property of HEADER_PROPERTIES) style.removeProperty(property);
    return;
  }
  style.setProperty("--header-gradient", row.gradient);
  style.setProperty("--header-text", "#ffffff");
  style.setProperty("--header-text-secondary", "rgba(255, 255, 255, 0.7)");
  style.setProperty("--header-btn-bg", "rgba(255, 255, 255, 0.15)");
  style.setProperty("--header-btn-hover", "rgba(255, 255, 255, 0.25)");
}

// Sets the language of `t`, unchecked: the pages set "en", "de" or the stored choice.
export function setLanguage(code) {
  language.value = code;
}

// The text for `key` in the current language, or the key itself when there is none. A language
// the table lacks (a stored value from outside the program) reads the English texts.
export function t(key) {
  const code = language.value;
  const texts = Object.hasOwn(translations, code) ? translations[code] : translations.en;
  return Object.hasOwn(texts, key) ? texts[key] : key;
}

// A message that carries a value: the value in double quotes between two texts, each apart from
// it by a blank (`Property "Begin" not found`).
export function quoted(before, value, after) {
  return `${before} "${value}" ${after}`;
}
