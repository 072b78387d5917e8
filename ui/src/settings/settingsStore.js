// The settings page's state and the routines its cards share: the page's editable copy of the
// settings, what Notion listed for it, the connect, the automatic save and the shortcut
// recording. One instance per page: the page loads this module once.
import { computed, reactive, ref } from "vue";
import {
  applyTheme,
  invokeCommand,
  listenCoreEvent,
  loadSettings,
  openUrl,
  platformName,
  quoted,
  saveSettings,
  setLanguage,
  t,
} from "../localization.js";
import { movesFocus, pressedInTextField, recordedShortcut, shortcutNeedsModifier } from "./shortcutKeys.js";

// A key counts as set when it holds neither null nor the empty text.
export const isSet = (value) => value !== null && value !== undefined && value !== "";

// Settings are JSON: a copy through JSON shares nothing with the page's reactive object.
const copyOf = (value) => JSON.parse(JSON.stringify(value));

// A command's failure as the text to show: the core sends its error as text.
const errorText = (error) => {
  if (error === null || error === undefined) return "";
  return error instanceof Error ? error.message : String(error);
};

const DATE_TYPES = ["date", "created_time", "last_edited_time"];
const PEOPLE_TYPES = ["people", "created_by", "last_edited_by"];

// The five property mappings, in the order the page shows them. `accepted` is both the filter of
// the mapping's list and what its check names.
export const MAPPINGS = Object.freeze([
  { label: "start_time", key: "start_time_prop", required: true, offered: "date", accepted: DATE_TYPES, types: "start_time_types" },
  { label: "end_time", key: "end_time_prop", required: false, offered: "date", accepted: DATE_TYPES, types: "end_time_types" },
  { label: "person", key: "person_prop", required: false, offered: "people", accepted: PEOPLE_TYPES, types: "person_types" },
  { label: "task", key: "task_prop", required: false, offered: "relation", accepted: ["relation"], types: "task_types" },
  { label: "status", key: "status_prop", required: false, offered: "status", accepted: ["status", "select"], types: "status_types" },
]);

const SAVED_NOTICE_MS = 2000;

// ---- state -------------------------------------------------------------------------------------

// The page shows nothing until the settings have been loaded into this copy.
export const pageSettings = ref(null);
export const databases = ref([]);
export const properties = ref([]);
export const users = ref([]);
export const connectionState = ref("idle"); // "idle" | "loading" | "success" | "error"
export const connectionError = ref("");
export const connecting = ref(false);
export const saveState = ref("idle"); // "idle" | "saving" | "saved"
// The core's error text of the last failed save, until a save succeeds.
export const saveError = ref("");
export const showToken = ref(false);
export const recordingTarget = ref(null); // null | "start"
// The error of the last refused shortcut registration, shown under the recorder.
export const shortcutError = ref("");
export const registeringShortcut = ref(false);

// ---- derived values ----------------------------------------------------------------------------

const ofTypes = (types) => computed(() => properties.value.filter((property) => types.includes(property.type)));

export const sortedDatabases = computed(() =>
  [...databases.value].sort((a, b) => String(a.title).localeCompare(String(b.title))),
);
export const offeredProperties = reactive({
  date: ofTypes(DATE_TYPES),
  people: ofTypes(PEOPLE_TYPES),
  relation: ofTypes(["relation"]),
  status: ofTypes(["select", "status"]),
});

export const connectionComplete = computed(
  () => pageSettings.value !== null && isSet(pageSettings.value.notion_api_token) && connectionState.value === "success",
);
export const databaseComplete = computed(
  () => pageSettings.value !== null && isSet(pageSettings.value.selected_database_id) && isSet(pageSettings.value.start_time_prop),
);

export const requiredFieldsMessage = computed(() => {
  const settings = pageSettings.value;
  if (settings === null) return "";
  const complete = ["notion_api_token", "selected_database_id", "start_time_prop"].every((key) => isSet(settings[key]));
  return complete ? "" : t("complete_required_fields");
});

// The loaded property that the status mapping names, if any.
const mappedStatusProperty = () =>
  offeredProperties.status.find((property) => property.name === pageSettings.value.status_prop);

// The values offered for "Running" and "Stopped": the mapped status property's options.
export const statusOptions = computed(() => {
  if (pageSettings.value === null) return [];
  return mappedStatusProperty()?.options ?? [];
});

// The check text under a mapping: its stored property is gone from the database, or has a type
// the mapping cannot write. Only stored values can fail it, as the lists offer compatible ones.
export function validateProperty(name, accepted) {
  if (!isSet(name) || properties.value.length === 0) return "";
  const found = properties.value.find((property) => property.name === name);
  if (found === undefined) return quoted(t("property_not_found_before"), name, t("mapped_property_gone_after"));
  if (!accepted.includes(found.type)) {
    const expected = accepted.join(", ");
    return `${quoted(t("mapped_property_type_before"), found.type, t("mapped_property_type_after"))} ${expected}`;
  }
  return "";
}

// ---- saving ------------------------------------------------------------------------------------

// Saves go to the core one after another, in the order of the edits: each waits for the one
// before, so a slow save can never land after (and overwrite) a later one.
let lastSave = Promise.resolve();
let savesUnderWay = 0;
// What this page last knows to be in the store, key by key: the load, then each of its own saves.
// Another window's save (the onboarding's last step) is told apart from the page's own edits by it.
let lastStored = null;
// The page's saves are numbered as they are started; for each key, the number of the last save
// that changed it. A reload's answer may have been read from the store before a later save of the
// page's own landed: for a key that such a save changed, the page holds the newer value.
let savesStarted = 0;
let lastSent = null;
const keyLastSavedBy = new Map();

const sameValue = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function countSave(snapshot) {
  savesStarted += 1;
  for (const key of Object.keys(snapshot)) {
    if (lastSent === null || !sameValue(snapshot[key], lastSent[key])) keyLastSavedBy.set(key, savesStarted);
  }
  lastSent = snapshot;
}

// Saves the page's copy as it stands now. Resolves true once the core has stored it, false when
// the save failed (its error then stands in the footer until a save succeeds).
export function autoSave() {
  if (pageSettings.value === null) return Promise.resolve(false);
  const snapshot = copyOf(pageSettings.value);
  countSave(snapshot);
  saveState.value = "saving";
  savesUnderWay += 1;
  const done = lastSave.then(() =>
    saveSettings(snapshot).then(
      () => {
        savesUnderWay -= 1;
        lastStored = snapshot;
        saveError.value = "";
        if (savesUnderWay === 0) {
          saveState.value = "saved";
          setTimeout(() => {
            if (saveState.value === "saved") saveState.value = "idle";
          }, SAVED_NOTICE_MS);
        }
        return true;
      },
      (error) => {
        savesUnderWay -= 1;
        saveError.value = errorText(error) || "Unknown error";
        if (savesUnderWay === 0) saveState.value = "idle";
        return false;
      },
    ),
  );
  lastSave = done;
  return done;
}

// The change handler of most lists and switches: keeps the stored status type in step with the
// status mapping, then saves.
export function onFieldChange() {
  const settings = pageSettings.value;
  if (settings === null) return Promise.resolve(false);
  if (!isSet(settings.status_prop)) {
    settings.status_prop_type = null;
  } else {
    // Only a loaded property tells the type; without it (offline, a failed listing) the stored
    // type stays, or the next start would write the status in the wrong form.
    const mapped = mappedStatusProperty();
    if (mapped !== undefined) settings.status_prop_type = mapped.type;
  }
  return autoSave();
}

// ---- Notion ------------------------------------------------------------------------------------

// Only the answer to the latest listing is kept: a slow reply for a database the user has since
// left must not replace the list of the one now chosen.
let propertiesRequest = 0;

export async function loadProperties(databaseId) {
  const request = ++propertiesRequest;
  let listed;
  try {
    listed = await invokeCommand("notion_fetch_properties", { databaseId });
  } catch {
    listed = [];
  }
  if (request === propertiesRequest) properties.value = Array.isArray(listed) ? listed : [];
}

// Hands the token to the core, tests it and lists the databases and people (the Load Databases
// button). A failure of the first three steps shows its text and keeps the lists as they were.
export async function connectNotion() {
  const settings = pageSettings.value;
  if (settings === null || settings.notion_api_token === "") return;
  connectionState.value = "loading";
  connecting.value = true;
  connectionError.value = "";
  try {
    await invokeCommand("notion_update_token", { token: settings.notion_api_token });
    await invokeCommand("notion_test_connection");
    const listed = await invokeCommand("notion_fetch_databases");
    databases.value = Array.isArray(listed) ? listed : [];
    try {
      const people = await invokeCommand("notion_fetch_users");
      users.value = Array.isArray(people) ? people : [];
    } catch {
      // Notion busy or out of reach: the people listed stay.
    }
    if (isSet(settings.selected_database_id)) await loadProperties(settings.selected_database_id);
    connectionState.value = "success";
  } catch (error) {
    connectionState.value = "error";
    connectionError.value = errorText(error);
  } finally {
    connecting.value = false;
  }
}

// The Database card's list has written the new id already.
export async function onDatabaseChange() {
  const id = pageSettings.value?.selected_database_id;
  if (isSet(id)) await loadProperties(id);
  return autoSave();
}

export function onShowSecondsChange() {
  // The tray follows at once; the switch is saved whatever the tracker answers.
  invokeCommand("timer_update_show_seconds", { showSeconds: pageSettings.value.show_seconds_in_menu_bar }).catch(() => {});
  return onFieldChange();
}

// ---- language and theme ------------------------------------------------------------------------

export function selectLanguage(code) {
  pageSettings.value.language = code;
  setLanguage(code);
  return autoSave();
}

export function selectTheme(name) {
  pageSettings.value.theme = name;
  applyTheme(name);
  return autoSave();
}

// ---- the shortcut recorder ---------------------------------------------------------------------

// The listeners of the recording under way: the key presses, and everything that ends it.
let recording = null;

// Ends recording without taking anything; also when the recorder leaves the page.
export function stopRecording() {
  if (recording !== null) {
    window.removeEventListener("keydown", recording.onKey, true);
    window.removeEventListener("blur", recording.onLeave);
    document.removeEventListener("visibilitychange", recording.onHidden);
    recording.recorder?.removeEventListener("blur", recording.onLeave);
  }
  recording = null;
  recordingTarget.value = null;
}

// Registers a recorded shortcut and, once the core holds it, stores and shows it. A refused one
// shows the core's error and leaves the one in force: the core let go of the old keys before it
// tried the new ones, so they are registered again.
async function takeShortcut(shortcut) {
  const previous = pageSettings.value.start_tracking_shortcut;
  registeringShortcut.value = true;
  try {
    await invokeCommand("update_global_shortcut", shortcut);
  } catch (error) {
    const text = errorText(error) || "Failed to register shortcut";
    console.warn("Failed to register shortcut:", text);
    shortcutError.value = text;
    if (previous !== null && typeof previous === "object") {
      await invokeCommand("update_global_shortcut", { key: previous.key, modifiers: previous.modifiers }).catch(() => {});
    }
    return false;
  } finally {
    registeringShortcut.value = false;
  }
  console.info("Shortcut registered:", [...shortcut.modifiers, shortcut.key].join("+"));
  pageSettings.value.start_tracking_shortcut = shortcut;
  await autoSave();
  return true;
}

// Starts recording the popup's shortcut on the `recorder` button: the next key press that makes
// a registrable combination is taken; every press goes to the recorder alone while it listens.
// Recording lasts only while the recorder has the focus: a user who has moved on (a click
// elsewhere, Tab, the window hidden or left) is typing for something else, and an everyday key
// such as Ctrl+V must not become a shortcut taken from every program. Ending changes nothing.
export function recordShortcut(target = "start", recorder = null) {
  if (pageSettings.value === null || recordingTarget.value !== null || registeringShortcut.value) return;
  shortcutError.value = "";
  recorder?.focus();
  const onKey = (event) => {
    // A key meant for a text field (a paste into the token field) goes to the field.
    if (pressedInTextField(event) || movesFocus(event)) {
      stopRecording();
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    if (event.key === "Escape" || event.code === "Escape") {
      stopRecording();
      return;
    }
    const shortcut = recordedShortcut(event);
    // A modifier alone, a key the shortcut service cannot grab, or one without Control, Alt or
    // the Meta key (which would take the key from every program): keep listening.
    if (shortcut === null || shortcutNeedsModifier(shortcut)) return;
    stopRecording();
    takeShortcut(shortcut);
  };
  const onLeave = () => stopRecording();
  const onHidden = () => {
    if (document.visibilityState === "hidden") stopRecording();
  };
  recording = { onKey, onLeave, onHidden, recorder };
  recordingTarget.value = target;
  window.addEventListener("keydown", onKey, true);
  // Not in the capture phase: only the window's own blur, not that of an element inside it.
  window.addEventListener("blur", onLeave);
  document.addEventListener("visibilitychange", onHidden);
  recorder?.addEventListener("blur", onLeave);
}

// ---- the page's frame --------------------------------------------------------------------------

// Loads the settings, sets their language and, with a stored token, connects and lists the
// chosen database's properties. A refused token hand-over ends the sequence; the page stays usable.
export async function loadPage() {
  const loaded = await loadSettings();
  pageSettings.value = copyOf(loaded);
  lastStored = copyOf(loaded);
  lastSent = copyOf(loaded);
  listenForOtherSaves();
  setLanguage(pageSettings.value.language);
  const settings = pageSettings.value;
  if (settings.notion_api_token !== "") {
    try {
      await invokeCommand("notion_update_token", { token: settings.notion_api_token });
    } catch {
      return;
    }
    await connectNotion();
  }
  if (isSet(settings.selected_database_id)) await loadProperties(settings.selected_database_id);
}

// The page loads once, but its window stays alive while hidden: a key that another window saved
// meanwhile (the onboarding's `has_completed_onboarding`) would be written back to its old value
// by the page's next save. So after every save in any window, keys whose stored value moved away
// from what this page last stored are taken into its copy; the page's own edits stay. A save of the
// page's own under way when the reload would be asked for answers with an event of its own, which
// reloads then; a key the page saved after the reload was asked for is never taken from it.
export async function adoptOtherSaves() {
  if (pageSettings.value === null || lastStored === null || savesUnderWay > 0) return;
  const asked = savesStarted;
  let stored;
  try {
    stored = await invokeCommand("settings_load");
  } catch {
    return;
  }
  if (stored === null || typeof stored !== "object") return;
  for (const key of Object.keys(stored)) {
    if ((keyLastSavedBy.get(key) ?? 0) > asked) continue;
    if (sameValue(stored[key], lastStored[key])) continue;
    pageSettings.value[key] = copyOf(stored[key]);
    lastStored[key] = copyOf(stored[key]);
  }
}

let listeningForOtherSaves = false;
function listenForOtherSaves() {
  if (listeningForOtherSaves) return;
  listeningForOtherSaves = true;
  listenCoreEvent("settings-updated", () => adoptOtherSaves());
}

// The Save button: saves once more, then hides the window and toggles the popup. A save that
// failed keeps the window open with its error in the footer.
export async function saveAndClose() {
  if (pageSettings.value === null || requiredFieldsMessage.value !== "") return;
  if (!(await autoSave())) return;
  try {
    await invokeCommand("close_window", { label: "settings" });
  } catch {
    return;
  }
  await invokeCommand("toggle_popup").catch(() => {});
}

// The header's close button: every edit has been saved already.
export function closeSettings() {
  return invokeCommand("close_window", { label: "settings" }).catch(() => {});
}

// The template card's button: the maker's template page, in the desktop's browser.
export const TEMPLATE_ADDRESS = "https://ostrel.com/kelvado/notion-template";

export function openTemplate() {
  openUrl(TEMPLATE_ADDRESS);
}

// The platform name the shell gives the page, read once.
export const platform = platformName();

// A database as its lists show it: its icon (nothing when it has none), a blank and its title.
export const databaseLabel = (database) => `${database.icon ?? ""} ${database.title}`;
