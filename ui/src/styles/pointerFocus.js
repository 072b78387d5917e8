// Marks the document while the focus was last moved by the pointer. The browser gives
// :focus-visible to a text field however it got the focus (one types into it next), so a click
// into a field would draw the keyboard's ring; the base sheet leaves the ring out under this mark,
// and the field shows its own focus border as before. Only Tab takes the mark away: keys typed
// into a clicked field do not bring the ring either. Every page's entry loads it with the sheet.
const root = document.documentElement;
const MARK = "data-pointer-focus";

window.addEventListener("pointerdown", () => root.setAttribute(MARK, ""), true);
window.addEventListener(
  "keydown",
  (event) => {
    if (event.key === "Tab") root.removeAttribute(MARK);
  },
  true,
);
