// Whether the user can see the popup now: its window is shown and the page has been painted
// since. The window is hidden most of the time, and on a busy machine a page shown again may take
// seconds to paint; what must be read counts its time from here, not from when it was told.
//
// A shown window's page is visible to the document (the web view reports its window's hiding
// and showing); the second animation frame after that runs once the first one has been painted.

const shownHandlers = [];
const hiddenHandlers = [];
let painted = false;
// Counts the showings, so that a paint that comes after the window was hidden again counts for
// nothing.
let showing = 0;
let started = false;

const windowShown = () => document.visibilityState !== "hidden";

function nextFrame(run) {
  if (typeof window.requestAnimationFrame === "function") {
    window.requestAnimationFrame(run);
  } else {
    setTimeout(run, 16);
  }
}

function waitForPaint() {
  const mine = showing;
  nextFrame(() =>
    nextFrame(() => {
      if (mine !== showing || !windowShown() || painted) return;
      painted = true;
      for (const handler of [...shownHandlers]) handler();
    }),
  );
}

function onVisibilityChange() {
  showing += 1;
  if (windowShown()) {
    waitForPaint();
    return;
  }
  if (!painted) return;
  painted = false;
  for (const handler of [...hiddenHandlers]) handler();
}

function start() {
  if (started) return;
  started = true;
  document.addEventListener("visibilitychange", onVisibilityChange);
  if (windowShown()) waitForPaint();
}

// True while the window is shown and has been painted since it was shown.
export function onScreen() {
  start();
  return painted;
}

// Calls `handler` each time the window has been shown and painted; `hidden`, when given, each
// time it leaves the screen after that.
export function whileOnScreen(handler, hidden) {
  start();
  shownHandlers.push(handler);
  if (hidden) hiddenHandlers.push(hidden);
}
