// The shared page module: commands, settings, themes and texts for every page.
// Each page gets its own instance, with its own copy of the settings and its own language.

// The texts of the current language; a key without a text stands for itself.
const texts = {};

// The text for `key` in the current language, or the key itself when there is none.
export function t(key) {
  return Object.hasOwn(texts, key) ? texts[key] : key;
}
