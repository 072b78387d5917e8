// Starting the clock from the popup: the property check before a GO start, the arguments of
// "timer_start" (the same for GO and for a restart from the history), and the start itself.
import { ref } from "vue";
import { invokeCommand, quoted, t } from "../localization.js";
import { isSet, orNull, setOrNull } from "./settingValues.js";
import { useTimerStore } from "./timerStore.js";
import { showToast } from "./toasts.js";

const START_TIME_TYPES = ["date", "created_time", "last_edited_time"];
const STATUS_TYPES = ["status", "select"];

// True from a start's invocation until its reply. The core learns of a start before the page
// hears "tracking"; a second start in that gap would be refused and take the task line of
// the clock that did start with it.
export const startInFlight = ref(false);

// The configuration warning under the start row, or the empty text.
export function configurationWarning(settings) {
  if (!isSet(settings.status_prop)) return "";
  if (!isSet(settings.status_running)) return t("status_running_unset");
  if (!isSet(settings.status_stopped)) return t("status_stopped_unset");
  return "";
}

// The problems of the property mapping against the database's properties, in the order the
// user fixes them: the start time first, then the status. Records a status property's actual
// type in `settings` (in memory only), so that the start sends the type Notion has.
export function propertyProblems(settings, properties) {
  const problems = [];
  const notFound = (name) => quoted(t("property_not_found_before"), name, t("property_not_found_after"));
  const byName = (name) => properties.find((property) => property && property.name === name);

  const startTime = byName(settings.start_time_prop);
  if (!startTime) problems.push(notFound(settings.start_time_prop));
  else if (!START_TIME_TYPES.includes(startTime.type)) {
    problems.push(quoted(t("start_time_type_before"), startTime.type, t("start_time_type_after")));
  }

  if (isSet(settings.status_prop)) {
    const status = byName(settings.status_prop);
    if (!status) {
      problems.push(notFound(settings.status_prop));
    } else if (!STATUS_TYPES.includes(status.type)) {
      problems.push(quoted(t("status_type_before"), status.type, t("status_type_after")));
    } else {
      settings.status_prop_type = status.type;
      const options = Array.isArray(status.options) ? status.options : [];
      if (options.length > 0) {
        for (const value of [settings.status_running, settings.status_stopped]) {
          if (isSet(value) && !options.includes(value)) {
            problems.push(quoted(t("status_value_not_in_notion_before"), value, t("status_value_not_in_notion_after")));
          }
        }
      }
    }
  }
  return problems;
}

// The 13 arguments of "timer_start".
export function startArguments(settings, task, description) {
  return {
    task: task ?? null,
    description,
    defaultTitle: isSet(settings.default_entry_title) ? settings.default_entry_title : t("default_title_placeholder"),
    databaseId: settings.selected_database_id,
    startTimeProp: settings.start_time_prop,
    taskProp: orNull(settings.task_prop),
    personProp: orNull(settings.person_prop),
    personId: setOrNull(settings.track_as_person_id),
    statusProp: orNull(settings.status_prop),
    statusPropType: orNull(settings.status_prop_type),
    statusRunning: orNull(settings.status_running),
    statusStopped: orNull(settings.status_stopped),
    showSecondsInMenuBar: settings.show_seconds_in_menu_bar,
  };
}

// Starts the clock for `task` and `description`; true when the core took the start. On a
// refusal the task line is cleared and the notion_error notice shown; `onRefused` may add more.
export async function startClock(settings, task, description, onRefused = () => {}) {
  const timer = useTimerStore();
  timer.currentTask = task ?? null;
  timer.currentDescription = description;
  startInFlight.value = true;
  try {
    await invokeCommand("timer_start", startArguments(settings, task, description));
    return true;
  } catch (error) {
    timer.currentTask = null;
    timer.currentDescription = null;
    showToast(t("notion_error"));
    onRefused(error);
    return false;
  } finally {
    startInFlight.value = false;
  }
}

// The text of a refused start: the core's text, else the error's message, else "Unknown error".
export function startErrorText(error) {
  if (typeof error === "string" && error !== "") return error;
  if (error && typeof error.message === "string" && error.message !== "") return error.message;
  return "Unknown error";
}
