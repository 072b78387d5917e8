// The popup's notices: a list that every part of the page adds to; each leaves on its own timer.
import { reactive } from "vue";

export const toasts = reactive([]);
let nextId = 0;

// Shows `message` for `duration` ms (kept until closed when the duration is 0 or less).
export function showToast(message, type = "error", duration = 5000) {
  const id = nextId++;
  toasts.push({ id, message, type });
  if (duration > 0) setTimeout(() => dismissToast(id), duration);
  return id;
}

// Removes a notice at once; one already gone is passed over.
export function dismissToast(id) {
  const index = toasts.findIndex((toast) => toast.id === id);
  if (index >= 0) toasts.splice(index, 1);
}
