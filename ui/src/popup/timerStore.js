// The popup's view of the clock. The core's events are its only source for the clock itself;
// the task and the description come from this page's own starts, since the events carry neither.
import { reactive } from "vue";
import { listenCoreEvent } from "../localization.js";

const initial = () => ({
  elapsedSeconds: 0,
  formattedTime: "00:00:00",
  isTracking: false,
  isPaused: false,
  currentTask: null,
  currentDescription: null,
});

const store = reactive(initial());
let subscribed = false;

function onTick(tick) {
  if (!tick || typeof tick !== "object") return;
  store.elapsedSeconds = tick.elapsed_seconds;
  store.formattedTime = tick.formatted_time;
  store.isTracking = tick.is_tracking;
  store.isPaused = tick.is_paused;
}

function onStateChanged(change) {
  const state = change && change.state;
  if (state === "tracking") {
    store.isTracking = true;
    store.isPaused = false;
  } else if (state === "idle") {
    Object.assign(store, initial());
  }
}

// The page's one store; its two listeners are registered the first time any part asks for it.
export function useTimerStore() {
  if (!subscribed) {
    subscribed = true;
    listenCoreEvent("timer-tick", onTick);
    listenCoreEvent("timer-state-changed", onStateChanged);
  }
  return store;
}
