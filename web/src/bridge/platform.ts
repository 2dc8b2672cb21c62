// Platform values the page derives from the browser's platform string.

import { SETTING_DEFAULTS } from "../contract";

export type PlatformKind = "mac" | "windows" | "linux";

export function platformKindOf(platformString: string): PlatformKind {
  const lower = platformString.toLowerCase();
  if (lower.includes("mac")) return "mac";
  if (lower.includes("win")) return "windows";
  return "linux";
}

export function fileManagerNameFor(kind: PlatformKind): string {
  switch (kind) {
    case "mac":
      return "Finder";
    case "windows":
      return "Explorer";
    default:
      return "file manager";
  }
}

export const DEFAULT_ACCELERATOR = SETTING_DEFAULTS.hotkey;

// A stored hotkey of the wrong kind (a hand-edited settings file) must not stop
// a window from rendering: such a value is shown as the default.
export function usableAccelerator(value: unknown): string {
  return typeof value === "string" ? value : DEFAULT_ACCELERATOR;
}

const COMMAND_OR_CONTROL = /CommandOrControl|CommandOrCtrl|CmdOrControl|CmdOrCtrl/gi;

// "Whole word" means bounded by characters that are not letters, digits or "_".
function wholeWord(words: string[]): RegExp {
  return new RegExp(`(?<![A-Za-z0-9_])(?:${words.join("|")})(?![A-Za-z0-9_])`, "gi");
}

const MAC_COMMAND = wholeWord(["Command", "Cmd", "Super"]);
const MAC_CONTROL = wholeWord(["Control", "Ctrl"]);
const MAC_SHIFT = wholeWord(["Shift"]);
const MAC_OPTION = wholeWord(["Option", "Alt"]);
const SUPER = wholeWord(["Super"]);

export function formatAccelerator(accelerator: string, kind: PlatformKind): string {
  if (kind === "mac") {
    return accelerator
      .replace(COMMAND_OR_CONTROL, "\u2318")
      .replace(MAC_COMMAND, "\u2318")
      .replace(MAC_CONTROL, "\u2303")
      .replace(MAC_SHIFT, "\u21E7")
      .replace(MAC_OPTION, "\u2325")
      .replace(/\+/g, "");
  }
  return accelerator.replace(COMMAND_OR_CONTROL, "Ctrl").replace(SUPER, "Win");
}
