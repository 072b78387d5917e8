// Where the keyboard's focus can be seen. Two rules for every page:
// - Tab from the last control goes on to the first, and Shift+Tab from the first to the last:
//   without that, the web view counts the document itself as one more stop, where no control
//   shows a ring and the next key goes nowhere the user can see.
// - A page that scrolls under a fixed header or footer keeps the focused control, its ring
//   included, clear of them (keepFocusInView).

// The ring drawn around a focused control (app.css: a 2 px outline 2 px away).
const RING = 4;
// Free space left between the ring and the edge of what is seen.
const SPACE = 12;

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

// The controls that Tab stops at, in document order: enabled, rendered, not taken out of the
// order.
function tabStops() {
  return [...document.querySelectorAll(TABBABLE)].filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0 && !element.closest("[inert]"),
  );
}

function onKeyDown(event) {
  if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const focused = document.activeElement;
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!event.shiftKey && focused === last) {
    event.preventDefault();
    first.focus();
  } else if (event.shiftKey && focused === first) {
    event.preventDefault();
    last.focus();
  }
}

window.addEventListener("keydown", onKeyDown);

// The part of the scroller's box in which a control is seen: its inner box, less what the
// covering elements take of it at its top and its bottom.
function seenBand(scroller, covers) {
  const box = scroller.getBoundingClientRect();
  let top = box.top + scroller.clientTop;
  let bottom = top + scroller.clientHeight;
  for (const cover of covers) {
    const rect = cover.getBoundingClientRect();
    if (rect.height === 0 || rect.bottom <= top || rect.top >= bottom) continue;
    // A cover reaching into the band from above takes its top, one from below its bottom.
    if (rect.top <= top) top = Math.max(top, rect.bottom);
    else bottom = Math.min(bottom, rect.top);
  }
  return { top, bottom };
}

// Scrolls `scroller` so that `element` and its ring stand fully in the band, with some space
// around them when there is room for it; a control taller than the band shows its top.
function reveal(scroller, covers, element) {
  const band = seenBand(scroller, covers);
  const rect = element.getBoundingClientRect();
  const room = band.bottom - band.top;
  const space = Math.max(0, Math.min(SPACE, (room - rect.height - 2 * RING) / 2));
  const top = rect.top - RING - space;
  const bottom = rect.bottom + RING + space;
  let by = 0;
  if (bottom - top > room || top < band.top) by = top - band.top;
  else if (bottom > band.bottom) by = bottom - band.bottom;
  if (by !== 0) scroller.scrollTop += by;
}

// Keeps every control that the keyboard focuses inside the element of `scrollerSelector` clear of
// the elements of `coverSelectors` (a header and a footer that stay where they are while it
// scrolls) and of its own edges. A control the pointer focused stays where the user clicked it
// (pointerFocus.js marks that). The elements are looked up at each focus: a page may render them
// late.
export function keepFocusInView(scrollerSelector, coverSelectors = []) {
  document.addEventListener("focusin", (event) => {
    if (document.documentElement.hasAttribute("data-pointer-focus")) return;
    const scroller = document.querySelector(scrollerSelector);
    const element = event.target;
    if (!scroller || !(element instanceof Element) || !scroller.contains(element) || element === scroller) return;
    const covers = coverSelectors.map((selector) => document.querySelector(selector)).filter((cover) => cover !== null);
    reveal(scroller, covers, element);
    // The web view may scroll the control into view itself after this; once it has, look again.
    requestAnimationFrame(() => {
      if (document.activeElement === element) reveal(scroller, covers, element);
    });
  });
}
