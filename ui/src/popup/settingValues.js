// How the popup reads its settings: a setting is unset when it is null or the empty text.

export function isSet(value) {
  return value !== null && value !== undefined && value !== "";
}

// The setting's value as it stands, or null when it holds none.
export function orNull(value) {
  return value === undefined ? null : value;
}

// The setting's value when it is set, else null.
export function setOrNull(value) {
  return isSet(value) ? value : null;
}
