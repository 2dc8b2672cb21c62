// Turns a key press into an accelerator text the core's shortcut parser accepts.

import type { PlatformKind } from "../bridge/platform";

export interface AcceleratorKeyEvent {
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const ARROWS: Record<string, string> = { ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right" };

// The physical key, so a shifted or alternative layout still names the same key.
function keyOfCode(code: string): string | null {
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  if (/^F[0-9]{1,2}$/.test(code)) return code;
  if (code === "Space") return "Space";
  return ARROWS[code] ?? null;
}

/** The accelerator for a key-down, or null for a lone modifier, an unmodified key or an unnamed key. */
export function acceleratorFromKeyEvent(event: AcceleratorKeyEvent, kind: PlatformKind): string | null {
  const parts: string[] = [];
  if (event.metaKey) parts.push(kind === "mac" ? "Cmd" : "Super");
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  const key = keyOfCode(event.code);
  if (key === null || parts.length === 0) return null;
  return [...parts, key].join("+");
}
