// What the shortcut recorder makes of a key press, and how a recorded shortcut is shown.

// Key presses that are a modifier alone: recording goes on.
const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta"]);

// Code values whose key name is a character or a word of their own.
const KEY_NAMES = Object.freeze({
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Minus: "-",
  Equal: "=",
  Backquote: "`",
  Space: "Space",
  Enter: "Enter",
  Tab: "Tab",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
});

// The names the global-shortcut service can grab: letters, digits, the punctuation above, Space,
// Enter and Tab. Anything else (arrows, function keys, the keypad) it refuses.
const REGISTRABLE = new Set([
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
  ...",./;[]\\-=`",
  "Space",
  "Enter",
  "Tab",
]);

// The key name of a press's physical key (its W3C code value): "KeyS" gives "S", "Digit1"
// gives "1", punctuation its character; any other code stays as it is ("F5", "Numpad1").
export function keyNameFromCode(code) {
  let name = String(code);
  if (name.startsWith("Key")) name = name.slice(3);
  else if (name.startsWith("Digit")) name = name.slice(5);
  return Object.hasOwn(KEY_NAMES, name) ? KEY_NAMES[name] : name;
}

export const isRegistrableKey = (name) => REGISTRABLE.has(name);

// The modifier names of a press, in stored order. Meta and Control both stand for "CmdOrCtrl".
export function modifiersOf(event) {
  const modifiers = [];
  if (event.metaKey || event.ctrlKey) modifiers.push("CmdOrCtrl");
  if (event.shiftKey) modifiers.push("Shift");
  if (event.altKey) modifiers.push("Alt");
  return modifiers;
}

// The shortcut a key press records, or null for a modifier alone or a key that cannot be grabbed.
export function recordedShortcut(event) {
  if (MODIFIER_KEYS.has(event.key)) return null;
  const key = keyNameFromCode(event.code);
  if (!isRegistrableKey(key)) return null;
  return { key, modifiers: modifiersOf(event) };
}

// Whether a shortcut lacks Control, Alt or Meta: Shift alone would take a typed key (a capital
// letter) from every program.
export const shortcutNeedsModifier = (shortcut) =>
  !shortcut.modifiers.includes("CmdOrCtrl") && !shortcut.modifiers.includes("Alt");

// Input types that take no typed text (check boxes, buttons, ranges); every other type does.
const NON_TEXT_INPUTS = new Set(["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"]);

// Whether a key press was aimed at a field that takes text: its keys are editing (Ctrl+V, Ctrl+A),
// never a shortcut.
export function pressedInTextField(event) {
  const target = event.target;
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLTextAreaElement || target.isContentEditable) return true;
  return target instanceof HTMLInputElement && !NON_TEXT_INPUTS.has(target.type);
}

// Whether a key press moves the focus on (Tab, Shift+Tab): the user is leaving the recorder.
export const movesFocus = (event) => event.code === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey;

const MAC_LABELS = Object.freeze({ CmdOrCtrl: "⌘", Cmd: "⌘", Ctrl: "⌃", Shift: "⇧", Alt: "⌥", Option: "⌥" });
const OTHER_LABELS = Object.freeze({ CmdOrCtrl: "Ctrl", Cmd: "Win", Ctrl: "Ctrl", Shift: "Shift", Alt: "Alt", Option: "Alt" });

// How a stored modifier name is shown on a key cap on `platform`.
export function modifierLabel(name, platform) {
  const labels = platform === "macos" ? MAC_LABELS : OTHER_LABELS;
  return Object.hasOwn(labels, name) ? labels[name] : name;
}
