// Whether the focus came from the keyboard. WebKit matches :focus-visible for
// focus it moved itself (Tab) but not for focus a key handler moved (the grid's
// arrow keys, the menus), so the page keeps the last input modality on <html>
// and its focus rings follow that instead.

export const KEYBOARD_FOCUS_ATTRIBUTE = "data-keyboard-focus";

/** A style key for an element focused from the keyboard (nested under its own selector). */
export const KEYBOARD_FOCUSED = `html[${KEYBOARD_FOCUS_ATTRIBUTE}] &:focus`;

/** The same for an element holding a focused control (a label around an input). */
export const KEYBOARD_FOCUS_WITHIN = `html[${KEYBOARD_FOCUS_ATTRIBUTE}] &:focus-within`;

const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "OS"]);

/** True for a key press that moves or uses the focus; shortcuts and lone modifiers are not. */
export function isNavigationKey(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">): boolean {
  if (MODIFIER_KEYS.has(event.key)) return false;
  return !(event.ctrlKey || event.metaKey || event.altKey);
}

/** Keeps the attribute in step with the last key press or pointer press; returns the remover. */
export function trackFocusModality(target: Window): () => void {
  const root = target.document.documentElement;
  const onKey = (event: KeyboardEvent) => {
    if (isNavigationKey(event)) root.setAttribute(KEYBOARD_FOCUS_ATTRIBUTE, "");
  };
  const onPointer = () => root.removeAttribute(KEYBOARD_FOCUS_ATTRIBUTE);
  target.addEventListener("keydown", onKey, true);
  target.addEventListener("mousedown", onPointer, true);
  target.addEventListener("pointerdown", onPointer, true);
  return () => {
    target.removeEventListener("keydown", onKey, true);
    target.removeEventListener("mousedown", onPointer, true);
    target.removeEventListener("pointerdown", onPointer, true);
    root.removeAttribute(KEYBOARD_FOCUS_ATTRIBUTE);
  };
}
