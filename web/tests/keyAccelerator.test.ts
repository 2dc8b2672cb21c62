import { describe, expect, it } from "vitest";
import { formatAccelerator } from "../src/bridge/platform";
import { acceleratorFromKeyEvent, type AcceleratorKeyEvent } from "../src/settings/keyAccelerator";

type Mods = Partial<Omit<AcceleratorKeyEvent, "code">>;
const press = (code: string, mods: Mods = {}): AcceleratorKeyEvent => ({
  code,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("acceleratorFromKeyEvent", () => {
  // [modifiers held, code, on "mac", on "linux"/"windows"]
  it.each<[Mods, string, string, string]>([
    [{ metaKey: true }, "KeyK", "Cmd+K", "Super+K"],
    [{ ctrlKey: true }, "KeyK", "Ctrl+K", "Ctrl+K"],
    [{ altKey: true }, "KeyK", "Alt+K", "Alt+K"],
    [{ shiftKey: true }, "KeyK", "Shift+K", "Shift+K"],
    [{ metaKey: true, shiftKey: true }, "KeyK", "Cmd+Shift+K", "Super+Shift+K"],
    [{ ctrlKey: true, altKey: true }, "KeyA", "Ctrl+Alt+A", "Ctrl+Alt+A"],
    [{ ctrlKey: true, shiftKey: true }, "KeyZ", "Ctrl+Shift+Z", "Ctrl+Shift+Z"],
    [{ altKey: true, shiftKey: true }, "Digit7", "Alt+Shift+7", "Alt+Shift+7"],
    [{ metaKey: true, ctrlKey: true }, "Digit0", "Cmd+Ctrl+0", "Super+Ctrl+0"],
    [{ metaKey: true, altKey: true }, "F5", "Cmd+Alt+F5", "Super+Alt+F5"],
    [
      { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true },
      "F12",
      "Cmd+Ctrl+Alt+Shift+F12",
      "Super+Ctrl+Alt+Shift+F12",
    ],
    [{ ctrlKey: true }, "Space", "Ctrl+Space", "Ctrl+Space"],
    [{ ctrlKey: true, shiftKey: true }, "ArrowUp", "Ctrl+Shift+Up", "Ctrl+Shift+Up"],
    [{ altKey: true }, "ArrowDown", "Alt+Down", "Alt+Down"],
    [{ metaKey: true }, "ArrowLeft", "Cmd+Left", "Super+Left"],
    [{ shiftKey: true }, "ArrowRight", "Shift+Right", "Shift+Right"],
  ])("%o with %s records %s on mac and %s elsewhere", (mods, code, mac, other) => {
    expect(acceleratorFromKeyEvent(press(code, mods), "mac")).toBe(mac);
    expect(acceleratorFromKeyEvent(press(code, mods), "linux")).toBe(other);
    expect(acceleratorFromKeyEvent(press(code, mods), "windows")).toBe(other);
  });

  it.each<[string, string, Mods]>([
    ["a letter alone", "KeyK", {}],
    ["a function key alone", "F5", {}],
    ["shift alone", "ShiftLeft", { shiftKey: true }],
    ["control alone", "ControlRight", { ctrlKey: true }],
    ["the command key alone", "MetaLeft", { metaKey: true }],
    ["control with Enter", "Enter", { ctrlKey: true }],
    ["control with Tab", "Tab", { ctrlKey: true }],
    ["control with Escape", "Escape", { ctrlKey: true }],
    ["a punctuation key", "Minus", { ctrlKey: true }],
    ["a keypad digit", "Numpad1", { ctrlKey: true }],
    ["an F key with three digits", "F100", { ctrlKey: true }],
    ["a lower-case code", "Keyk", { ctrlKey: true }],
    ["an empty code", "", { ctrlKey: true }],
  ])("gives nothing for %s", (_case, code, mods) => {
    expect(acceleratorFromKeyEvent(press(code, mods), "linux")).toBeNull();
    expect(acceleratorFromKeyEvent(press(code, mods), "mac")).toBeNull();
  });

  it("takes the physical key, not the typed character", () => {
    // Shift+Digit1 types "!" and Alt+KeyK on a mac types a special character.
    expect(acceleratorFromKeyEvent(press("Digit1", { ctrlKey: true, shiftKey: true }), "linux")).toBe("Ctrl+Shift+1");
    expect(acceleratorFromKeyEvent(press("KeyK", { altKey: true }), "mac")).toBe("Alt+K");
  });

  it("records texts that display in the platform's form", () => {
    const recorded = acceleratorFromKeyEvent(press("KeyK", { metaKey: true, shiftKey: true }), "mac")!;
    expect(formatAccelerator(recorded, "mac")).toBe("\u2318\u21E7K");
    const linux = acceleratorFromKeyEvent(press("KeyK", { metaKey: true, altKey: true }), "linux")!;
    expect(formatAccelerator(linux, "linux")).toBe("Win+Alt+K");
  });
});
