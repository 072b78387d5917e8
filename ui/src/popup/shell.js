// The popup's use of the shell's page side: events, its own window and the platform name.
// The bridge is looked up at each call, so the page never holds on to a stale one.

function bridge() {
  return window.__KELVADO__;
}

// Subscribes `handler` to the core's event `name`; the handler gets the event's payload.
// A promise that settles once the subscription is in place (a refused one is not fatal).
export function listen(name, handler) {
  return Promise.resolve()
    .then(() => bridge().event.listen(name, (event) => handler(event ? event.payload : undefined)))
    .catch((error) => console.error(`Could not listen to ${name}:`, error));
}

// Sends an event without a payload to every listener; settles once the shell has taken it.
export function emit(name) {
  return Promise.resolve()
    .then(() => bridge().event.emit(name))
    .catch((error) => console.error(`Could not emit ${name}:`, error));
}

// Hides the popup's own window (no position is stored).
export function hideWindow() {
  Promise.resolve()
    .then(() => bridge().window.hide())
    .catch(() => {});
}

// Lets the pointer move the window while the primary button stays pressed.
export function startDragging() {
  Promise.resolve()
    .then(() => bridge().window.startDragging())
    .catch(() => {});
}

// Calls `handler` with {x, y} (physical pixels) at every move of the popup's window.
export function onWindowMoved(handler) {
  return Promise.resolve()
    .then(() => bridge().window.onMoved((event) => handler(event.payload)))
    .catch((error) => console.error("Could not hear the window's moves:", error));
}

// The operating system's platform name ("linux", "windows", ...), or the empty text.
export function platformName() {
  const os = bridge() && bridge().os;
  return os && typeof os.platform === "string" ? os.platform : "";
}
