// The popup's notices: a list that every part of the page adds to. A passing notice stays for its
// seconds of being seen: they count only while the popup is on the screen and painted, so a
// notice told while the window is hidden, or while a busy machine is still painting it, waits for
// the user. A lasting notice stands for a condition that puts entries at risk: it has no timer,
// and it comes back at each showing of the popup, even after its close button, until the
// condition it stands for is gone.
import { reactive } from "vue";
import { onScreen, whileOnScreen } from "./onScreen.js";

// Each {id, message, type, lasting}; `message` is a text, or a function that gives the text in
// the language of the moment.
export const toasts = reactive([]);
let nextId = 0;

// The timers of the passing notices: id -> {left (ms of being seen still due), since (when the
// running timer started, or null), timer}.
const clocks = new Map();
// The lasting notices by the key of their condition: key -> {message, closed}.
const lasting = new Map();
let watching = false;

function runClock(id, clock) {
  clock.since = Date.now();
  clock.timer = setTimeout(() => dismissToast(id), clock.left);
}

function pauseClock(clock) {
  if (clock.since === null) return;
  clearTimeout(clock.timer);
  clock.left = Math.max(0, clock.left - (Date.now() - clock.since));
  clock.since = null;
}

function onShown() {
  for (const [id, clock] of clocks) if (clock.since === null) runClock(id, clock);
  for (const [key, notice] of lasting) {
    notice.closed = false;
    place(key, notice);
  }
}

function onHidden() {
  for (const clock of clocks.values()) pauseClock(clock);
}

function watchScreen() {
  if (watching) return;
  watching = true;
  whileOnScreen(onShown, onHidden);
}

// Shows `message` for `duration` ms of being seen (kept until closed when the duration is 0 or
// less).
export function showToast(message, type = "error", duration = 5000) {
  watchScreen();
  // A lasting notice that says the same already stands, and says it for longer.
  if (toasts.some((toast) => toast.lasting !== null && toastText(toast) === toastText({ message }))) return -1;
  const id = nextId++;
  toasts.push({ id, message, type, lasting: null });
  if (duration > 0) {
    const clock = { left: duration, since: null, timer: null };
    clocks.set(id, clock);
    if (onScreen()) runClock(id, clock);
  }
  return id;
}

// Removes a notice at once; one already gone is passed over. A lasting notice closed by the user
// comes back at the next showing while its condition holds.
export function dismissToast(id) {
  const index = toasts.findIndex((toast) => toast.id === id);
  if (index < 0) return;
  const [toast] = toasts.splice(index, 1);
  const clock = clocks.get(id);
  if (clock) clearTimeout(clock.timer);
  clocks.delete(id);
  if (toast.lasting !== null && lasting.has(toast.lasting)) lasting.get(toast.lasting).closed = true;
}

// The lasting notice's place in the list: there unless the user closed it during this showing,
// with the newest text.
function place(key, notice) {
  const shown = toasts.find((toast) => toast.lasting === key);
  if (notice.closed) return;
  // A passing notice of the same words gives way: the user reads them once.
  const text = toastText(notice);
  for (const toast of toasts.filter((other) => other.lasting === null && toastText(other) === text)) {
    dismissToast(toast.id);
  }
  if (shown) {
    shown.message = notice.message;
    return;
  }
  toasts.push({ id: nextId++, message: notice.message, type: "error", lasting: key });
}

// Shows the notice of the condition `key` (or gives it a new text) until endLasting(key).
export function showLasting(key, message) {
  watchScreen();
  const notice = lasting.get(key) ?? { message, closed: false };
  notice.message = message;
  lasting.set(key, notice);
  place(key, notice);
}

// The condition `key` is gone: its notice leaves.
export function endLasting(key) {
  lasting.delete(key);
  const index = toasts.findIndex((toast) => toast.lasting === key);
  if (index >= 0) toasts.splice(index, 1);
}

// The keys of the conditions whose notices stand now, shown or closed for this showing.
export function lastingKeys() {
  return [...lasting.keys()];
}

// A notice's text as it reads now.
export function toastText(toast) {
  return typeof toast.message === "function" ? toast.message() : toast.message;
}
