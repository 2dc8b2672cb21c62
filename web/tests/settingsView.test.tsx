import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../src/settings/settings";
import {
  alertText,
  click,
  closeButton,
  content,
  expectUsable,
  hotkeyField,
  LINUX,
  MAC,
  openSettings,
  sliderNamed,
  step,
  switchNamed,
  type SettingsWindow,
} from "./settingsHarness";
import { FakeHost } from "./fakeBridge";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const stored = (win: SettingsWindow) => win.host.store("settings.json");

describe("SettingsView layout", () => {
  it.each([
    [
      LINUX,
      "Glass needs a compositing desktop",
      "Unavailable on Linux until the GTK drag backend can complete moves safely",
      true,
    ],
    [
      MAC,
      "Glass uses the system blur",
      "Uses the OS move operation; originals stay unless the destination moves them",
      false,
    ],
    [
      "Win32",
      "Glass uses the system blur",
      "Uses the OS move operation; originals stay unless the destination moves them",
      false,
    ],
  ])("on %s shows every section, row and the platform's hints", async (platform, glassHelp, moveHelp, linux) => {
    await openSettings({ platform });
    expect(screen.getByText("Vantorelk Settings")).toBeTruthy();
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual([
      "Appearance",
      "Shelf",
      "Drag-out",
      "System",
    ]);
    const rows = [...document.querySelectorAll("[data-settings-row]")];
    expect(rows.map((row) => row.getAttribute("aria-label"))).toEqual([
      "Accent color",
      "Background",
      "Corner radius",
      "Default width",
      "Default height",
      "Always on top",
      "Show on all desktops",
      "Clear item after dragging out",
      "Move files at destination",
      "Persist shelves across restarts",
      "Global hotkey",
      "Launch at login",
    ]);
    const dragOut = screen.getByRole("region", { name: "Drag-out" });
    expect(dragOut.querySelector('[aria-label="Persist shelves across restarts"]')).not.toBeNull();
    expect(screen.getByText(glassHelp)).toBeTruthy();
    expect(screen.getByText(moveHelp)).toBeTruthy();
    expect(screen.queryByText("Support varies by desktop session") !== null).toBe(linux);
    expect(screen.getByText("6px")).toBeTruthy();
    expect(screen.getByText("340px")).toBeTruthy();
    expect(screen.getByText("260px")).toBeTruthy();
    expect(switchNamed("Move files at destination").disabled).toBe(linux);
  });

  it.each([
    [MAC, "first"],
    [LINUX, "last"],
  ])("on %s puts the close control %s in the title bar", async (platform, place) => {
    await openSettings({ platform });
    const bar = closeButton().closest("[data-drag-region]")!;
    expect(bar.querySelector("[data-drag-region]")!.textContent).toBe("Vantorelk Settings");
    expect(getComputedStyle(bar).justifyContent).toBe(place === "first" ? "flex-start" : "flex-end");
    expect(closeButton().textContent).toBe(platform === MAC ? "\u00D7" : "");
  });

  it("is dimmed and inert until the settings have loaded", async () => {
    const host = new FakeHost();
    host.hold("plugin:store|load");
    await openSettings({ host });
    expectUsable(false);
    expect(getComputedStyle(content()).opacity).toBe("0.65");
    expect((screen.getByRole("button", { name: "Reset to defaults" }) as HTMLButtonElement).disabled).toBe(true);
    expect(switchNamed("Launch at login").disabled).toBe(true);
    // A keyboard change before the load is refused with the provider's message.
    await step(() => void fireEvent.click(switchNamed("Always on top")));
    expect(alertText()).toBe("Settings are still loading");
    host.release("plugin:store|load");
    await step(() => host.pending("plugin:store|load").forEach((call) => call.resolve()));
    expectUsable(true);
    expect(getComputedStyle(content()).opacity).toBe("1");
  });

  it("hides the error after 5,000 ms, and closing it clears the message", async () => {
    const host = new FakeHost();
    host.fail("apply_always_on_top", "no shelf window");
    await openSettings({ host });
    // The snackbar's timer starts when it opens, so timers are faked from here on.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
    await act(async () => {
      fireEvent.click(switchNamed("Always on top"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(alertText()).toBe("no shelf window");
    await advance(4900);
    expect(alertText()).toBe("no shelf window");
    await advance(200);
    expect(alertText()).toBeNull();

    await act(async () => {
      fireEvent.click(switchNamed("Always on top"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(alertText()).toBe("no shelf window");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await advance(0);
    expect(alertText()).toBeNull();
  });
});

describe("SettingsView controls", () => {
  // [control, how it is used, the key it changes, the stored value, the command it calls]
  it.each<[string, (win: SettingsWindow) => void, string, unknown, string | null, Record<string, unknown>?]>([
    [
      "accent preset",
      () => fireEvent.click(screen.getByRole("button", { name: "Accent color #E668A7" })),
      "accent",
      "#E668A7",
      null,
    ],
    [
      "custom accent",
      () =>
        fireEvent.change(screen.getByLabelText("Custom accent color").querySelector("input")!, {
          target: { value: "#123456" },
        }),
      "accent",
      "#123456",
      null,
    ],
    [
      "background toggle",
      () => fireEvent.click(screen.getByRole("button", { name: "Glass" })),
      "background",
      "glass",
      null,
    ],
    [
      "corner radius",
      () => fireEvent.change(sliderNamed("Corner radius"), { target: { value: "11" } }),
      "radius",
      11,
      null,
    ],
    [
      "default width",
      () => fireEvent.change(sliderNamed("Default width"), { target: { value: "512" } }),
      "shelfWidth",
      512,
      null,
    ],
    [
      "default height",
      () => fireEvent.change(sliderNamed("Default height"), { target: { value: "150" } }),
      "shelfHeight",
      150,
      null,
    ],
    [
      "always on top",
      () => fireEvent.click(switchNamed("Always on top")),
      "alwaysOnTop",
      false,
      "apply_always_on_top",
      { value: false },
    ],
    [
      "all desktops",
      () => fireEvent.click(switchNamed("Show on all desktops")),
      "allWorkspaces",
      false,
      "apply_all_workspaces",
      { value: false },
    ],
    [
      "always on top by its label",
      () => fireEvent.click(screen.getByText("Always on top", { selector: "label" })),
      "alwaysOnTop",
      false,
      "apply_always_on_top",
      { value: false },
    ],
    [
      "clear after drag-out",
      () => fireEvent.click(switchNamed("Clear item after dragging out")),
      "clearOnDragOut",
      false,
      null,
    ],
    [
      "persist shelves on",
      () => fireEvent.click(switchNamed("Persist shelves across restarts")),
      "persistShelves",
      true,
      null,
    ],
    [
      "launch at login",
      () => fireEvent.click(switchNamed("Launch at login")),
      "launchAtLogin",
      true,
      "plugin:autostart|enable",
      {},
    ],
  ])(
    "%s stores its one key, calls its command and reaches the other window",
    async (_name, use, key, value, command, args) => {
      const win = await openSettings();
      const before = win.host.calls.length;
      await step(() => use(win));
      const sets = win.host.calls.slice(before).filter((c) => c.cmd === "plugin:store|set");
      expect(sets.map((c) => [c.args.key, c.args.value])).toEqual([[key, value]]);
      expect(stored(win).saved).toEqual({ [key]: value });
      const commands = win.host.calls
        .slice(before)
        .filter((c) => !c.cmd.startsWith("plugin:store|") && !c.cmd.startsWith("plugin:event|"));
      expect(commands.map((c) => [c.cmd, c.args])).toEqual(command ? [[command, args]] : []);
      expect(win.other()[key as keyof ReturnType<typeof win.other>]).toEqual(value);
      expect(alertText()).toBeNull();
    },
  );

  it("turning persist shelves off forgets every saved shelf", async () => {
    const win = await openSettings({ stored: { persistShelves: true } });
    await click(switchNamed("Persist shelves across restarts"));
    expect(stored(win).data.get("persistShelves")).toBe(false);
    expect(win.host.callsOf("forget_all_shelves")).toHaveLength(1);
  });

  it("pressing the selected background again sends nothing", async () => {
    const win = await openSettings();
    await click(screen.getByRole("button", { name: "Solid" }));
    expect(win.host.callsOf("plugin:store|set")).toHaveLength(0);
  });

  it("a slider takes shift steps of 10 and sends one change per value", async () => {
    const win = await openSettings();
    await step(() => void fireEvent.keyDown(sliderNamed("Default width"), { key: "ArrowRight", shiftKey: true }));
    expect(win.other().shelfWidth).toBe(350);
    await step(() => void fireEvent.change(sliderNamed("Default width"), { target: { value: "351" } }));
    expect(win.other().shelfWidth).toBe(351);
    expect(win.host.callsOf("plugin:store|save")).toHaveLength(2);
  });

  it("with move mode in force shows clear on and locked; on linux move is off and locked", async () => {
    await openSettings({ platform: MAC, stored: { moveOnDragOut: true, clearOnDragOut: false } });
    expect(switchNamed("Clear item after dragging out").checked).toBe(true);
    expect(switchNamed("Clear item after dragging out").disabled).toBe(true);
    expect(switchNamed("Move files at destination").checked).toBe(true);
    expect(switchNamed("Move files at destination").disabled).toBe(false);
    cleanup();
    await openSettings({ platform: LINUX, stored: { moveOnDragOut: true, clearOnDragOut: false } });
    expect(switchNamed("Clear item after dragging out").checked).toBe(false);
    expect(switchNamed("Clear item after dragging out").disabled).toBe(false);
    expect(switchNamed("Move files at destination").checked).toBe(false);
    expect(switchNamed("Move files at destination").disabled).toBe(true);
  });

  it("move files at destination on mac stores moveOnDragOut", async () => {
    const win = await openSettings({ platform: MAC });
    await click(switchNamed("Move files at destination"));
    expect(stored(win).data.get("moveOnDragOut")).toBe(true);
    expect(switchNamed("Clear item after dragging out").disabled).toBe(true);
  });

  it("shows the failure of a change and the provider's rollback", async () => {
    const host = new FakeHost();
    host.fail("apply_all_workspaces", "");
    const win = await openSettings({ host });
    await click(switchNamed("Show on all desktops"));
    expect(alertText()).toBe("Could not apply that setting");
    expect(switchNamed("Show on all desktops").checked).toBe(true);
    expect(win.other().allWorkspaces).toBe(true);
  });

  it("resets all twelve keys to the defaults", async () => {
    const host = new FakeHost();
    host.respond("plugin:autostart|is_enabled", () => true);
    const win = await openSettings({
      host,
      stored: {
        hotkey: "Ctrl+Alt+K",
        accent: "#5FBF77",
        background: "glass",
        radius: 0,
        shelfWidth: 800,
        shelfHeight: 700,
        alwaysOnTop: false,
        allWorkspaces: false,
        persistShelves: true,
        clearOnDragOut: false,
        moveOnDragOut: true,
        launchAtLogin: true,
      },
    });
    expect(host.calls.filter((c) => c.cmd.startsWith("plugin:autostart|") && !c.cmd.endsWith("is_enabled"))).toEqual(
      [],
    );
    await click(screen.getByRole("button", { name: "Reset to defaults" }));
    const defaults = defaultSettings("linux");
    expect(win.other()).toEqual(defaults);
    const { hotkey: _hotkey, ...storedDefaults } = defaults;
    // The page leaves the hotkey to the core, which the fake does not emulate.
    expect(stored(win).saved).toEqual({ ...storedDefaults, hotkey: "Ctrl+Alt+K" });
    expect(win.host.callsOf("set_hotkey").map((c) => c.args)).toEqual([{ accelerator: "CmdOrCtrl+Shift+D" }]);
    expect(win.host.callsOf("apply_always_on_top").map((c) => c.args)).toEqual([{ value: true }]);
    expect(win.host.callsOf("apply_all_workspaces").map((c) => c.args)).toEqual([{ value: true }]);
    expect(win.host.callsOf("plugin:autostart|disable")).toHaveLength(1);
    expect(win.host.callsOf("forget_all_shelves")).toHaveLength(1);
    expect(hotkeyField().textContent).toBe("Ctrl+Shift+D");
  });

  it("locks reset and the launch switch while a launch change is applied", async () => {
    const host = new FakeHost();
    host.hold("plugin:autostart|enable");
    await openSettings({ host });
    await click(switchNamed("Launch at login"));
    expect(switchNamed("Launch at login").disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Reset to defaults" }) as HTMLButtonElement).disabled).toBe(true);
    host.release("plugin:autostart|enable");
    await step(() => host.pending("plugin:autostart|enable")[0].resolve());
    expect(switchNamed("Launch at login").disabled).toBe(false);
    expect(switchNamed("Launch at login").checked).toBe(true);
    expect((screen.getByRole("button", { name: "Reset to defaults" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("AccentPicker", () => {
  const selected = () =>
    [...screen.getByRole("group", { name: "Accent color" }).querySelectorAll("[data-selected=true]")].map((e) =>
      e.getAttribute("aria-label"),
    );

  it.each<[unknown, string]>([
    ["#5B8DEF", "Accent color #5B8DEF"],
    ["#e668a7", "Accent color #E668A7"],
    ["#123456", "Custom accent color"],
    // A value that cannot be used themes with the default: the default's preset is in effect.
    [5, "Accent color #5B8DEF"],
    ["#12345", "Accent color #5B8DEF"],
    ["rgb(1, 2, 3)", "Custom accent color"],
  ])("a stored accent %o rings %s only", async (accent, ring) => {
    const win = await openSettings({ stored: { accent } });
    expect(screen.getAllByRole("button", { name: /^Accent color #/ })).toHaveLength(8);
    expect(selected()).toEqual([ring]);
    // The stored value stays as it is.
    expect(win.other().accent).toBe(accent);
    expect(win.host.callsOf("plugin:store|set")).toHaveLength(0);
  });

  it("a custom colour equal to a preset in another case rings that preset", async () => {
    await openSettings();
    await step(
      () =>
        void fireEvent.change(screen.getByLabelText("Custom accent color").querySelector("input")!, {
          target: { value: "#f6c453" },
        }),
    );
    expect(selected()).toEqual(["Accent color #F6C453"]);
  });
});

describe("HotkeyField", () => {
  const record = async () => click(hotkeyField());
  const keyDown = (init: KeyboardEventInit) => step(() => void fireEvent.keyDown(window, init));

  it.each([
    [LINUX, "Super+Shift+K", "Win+Shift+K"],
    [MAC, "Cmd+Shift+K", "\u2318\u21E7K"],
  ])("on %s the command key, shift and K record %s, shown as %s", async (platform, accelerator, shown) => {
    const win = await openSettings({ platform });
    await record();
    expect(hotkeyField().textContent).toBe("Press keys\u2026");
    await keyDown({ key: "K", code: "KeyK", metaKey: true, shiftKey: true });
    expect(win.host.callsOf("set_hotkey").map((c) => c.args)).toEqual([{ accelerator }]);
    expect(hotkeyField().textContent).toBe(shown);
    expect(win.other().hotkey).toBe(accelerator);
    // The core stores the hotkey; the page never writes it.
    expect(win.host.callsOf("plugin:store|set").filter((c) => c.args.key === "hotkey")).toHaveLength(0);
  });

  it("keeps recording through keys that give no accelerator, and never lets them reach the page", async () => {
    const win = await openSettings();
    const reached = vi.fn();
    document.addEventListener("keydown", reached);
    try {
      await record();
      for (const init of [
        { key: "k", code: "KeyK" },
        { key: "Shift", code: "ShiftLeft", shiftKey: true },
        { key: "Enter", code: "Enter", ctrlKey: true },
      ]) {
        const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
        await step(() => void window.dispatchEvent(event));
        expect(event.defaultPrevented).toBe(true);
      }
      await step(() => void fireEvent.keyDown(document.body, { key: "F", code: "KeyF", ctrlKey: true }));
      expect(reached).not.toHaveBeenCalled();
      expect(win.host.callsOf("set_hotkey").map((c) => c.args.accelerator)).toEqual(["Ctrl+F"]);
      // Once stopped, keys reach the page again.
      await step(() => void fireEvent.keyDown(document.body, { key: "G", code: "KeyG", ctrlKey: true }));
      expect(reached).toHaveBeenCalledTimes(1);
      expect(win.host.callsOf("set_hotkey")).toHaveLength(1);
    } finally {
      document.removeEventListener("keydown", reached);
    }
  });

  it("Escape or a second click stops recording without a change", async () => {
    const win = await openSettings({ stored: { hotkey: "Ctrl+Alt+K" } });
    await record();
    await keyDown({ key: "Escape", code: "Escape" });
    expect(hotkeyField().textContent).toBe("Ctrl+Alt+K");
    await record();
    await record();
    expect(hotkeyField().textContent).toBe("Ctrl+Alt+K");
    await keyDown({ key: "J", code: "KeyJ", ctrlKey: true });
    expect(win.host.callsOf("set_hotkey")).toHaveLength(0);
  });

  it("a hotkey the core refuses shows its message and the previous accelerator again", async () => {
    const host = new FakeHost();
    host.respond("set_hotkey", (args) => {
      if (args.accelerator === "Super+Space") throw new Error("Super+Space is already taken by the system");
      return null;
    });
    const win = await openSettings({ host, stored: { hotkey: "Ctrl+Alt+K" } });
    await record();
    await keyDown({ key: " ", code: "Space", metaKey: true });
    expect(alertText()).toBe("Super+Space is already taken by the system");
    expect(hotkeyField().textContent).toBe("Ctrl+Alt+K");
    expect(win.host.callsOf("set_hotkey").map((c) => c.args.accelerator)).toEqual(["Super+Space", "Ctrl+Alt+K"]);
    expect(win.other().hotkey).toBe("Ctrl+Alt+K");
  });

  it("shows an unusable stored hotkey as the default and keeps the value", async () => {
    const win = await openSettings({ stored: { hotkey: 7 } });
    expect(hotkeyField().textContent).toBe("Ctrl+Shift+D");
    expect(win.other().hotkey).toBe(7);
  });
});

describe("launch-at-login sync", () => {
  it("adopts a login item that is on while the setting says off, touching nothing else", async () => {
    const host = new FakeHost();
    host.respond("plugin:autostart|is_enabled", () => true);
    const win = await openSettings({ host, stored: { launchAtLogin: false, radius: 3 } });
    expect(switchNamed("Launch at login").checked).toBe(true);
    expect(win.host.callsOf("plugin:store|set").map((c) => [c.args.key, c.args.value])).toEqual([
      ["launchAtLogin", true],
    ]);
    expect(win.host.callsOf("plugin:autostart|enable")).toHaveLength(1);
    expect(win.other()).toEqual({ ...defaultSettings("linux"), radius: 3, launchAtLogin: true });
    // Read once: a settled sync is not repeated.
    await step();
    expect(win.host.callsOf("plugin:autostart|is_enabled")).toHaveLength(1);
  });

  it("changes nothing when the system agrees", async () => {
    const win = await openSettings({ stored: { launchAtLogin: false } });
    expect(win.host.callsOf("plugin:autostart|is_enabled")).toHaveLength(1);
    expect(win.host.callsOf("plugin:store|set")).toHaveLength(0);
  });

  it("waits for the load before reading the system", async () => {
    const host = new FakeHost();
    host.hold("plugin:store|load");
    await openSettings({ host });
    expect(host.callsOf("plugin:autostart|is_enabled")).toHaveLength(0);
    host.release("plugin:store|load");
    await step(() => host.pending("plugin:store|load").forEach((call) => call.resolve()));
    expect(host.callsOf("plugin:autostart|is_enabled")).toHaveLength(1);
  });

  it.each([
    ["a message", "no autostart directory", "no autostart directory"],
    ["an empty message", "", "Could not read the launch-at-login setting"],
  ])("a failed read with %s shows %s", async (_case, message, shown) => {
    const host = new FakeHost();
    host.fail("plugin:autostart|is_enabled", message);
    await openSettings({ host });
    expect(alertText()).toBe(shown);
    expect(host.callsOf("plugin:autostart|is_enabled")).toHaveLength(1);
  });

  it("a failed launch change reads the system again", async () => {
    const host = new FakeHost();
    host.fail("plugin:autostart|enable", "autostart entry is read-only");
    await openSettings({ host });
    await click(switchNamed("Launch at login"));
    expect(alertText()).toBe("autostart entry is read-only");
    expect(switchNamed("Launch at login").checked).toBe(false);
    expect(host.callsOf("plugin:autostart|is_enabled")).toHaveLength(2);
  });

  it("a read overtaken by a user's change is dropped", async () => {
    const host = new FakeHost();
    host.hold("plugin:autostart|is_enabled");
    const win = await openSettings({ host });
    await click(switchNamed("Launch at login"));
    // The first read answers "off" late; the user's "on" stands.
    host.release("plugin:autostart|is_enabled");
    await step(() => host.pending("plugin:autostart|is_enabled")[0].resolve(false));
    await step(() => host.pending("plugin:autostart|is_enabled").forEach((call) => call.resolve(true)));
    expect(switchNamed("Launch at login").checked).toBe(true);
    expect(win.host.callsOf("plugin:autostart|disable")).toHaveLength(0);
  });
});

describe("exit handshake", () => {
  const request = (win: SettingsWindow, event: string, payload: unknown) =>
    step(() => win.page.deliver(event, payload));
  const finishes = (win: SettingsWindow) => win.host.callsOf("finish_settings").map((c) => c.args);

  it("reports settings_ready once the listeners are registered, before the settings load", async () => {
    const host = new FakeHost();
    host.hold("plugin:store|load");
    await openSettings({ host });
    expect(host.callsOf("settings_ready")).toHaveLength(1);
    const order = host.calls
      .map((c) => c.cmd)
      .filter((c) => c === "plugin:window|intercept_close" || c === "settings_ready");
    expect(order).toEqual(["plugin:window|intercept_close", "settings_ready"]);
  });

  it("does not report ready and removes its listeners when the view goes away first", async () => {
    const host = new FakeHost();
    host.hold("plugin:window|intercept_close");
    const win = await openSettings({ host });
    cleanup();
    host.release("plugin:window|intercept_close");
    await step(() => host.pending("plugin:window|intercept_close").forEach((call) => call.resolve()));
    expect(host.callsOf("settings_ready")).toHaveLength(0);
    await request(win, "app:request-quit", { generation: 1 });
    expect(host.callsOf("finish_settings")).toHaveLength(0);
  });

  it.each([
    ["settings_ready", "Could not initialize settings lifecycle handling"],
    ["plugin:window|intercept_close", "Could not initialize settings lifecycle handling"],
  ])("a failing %s shows %s", async (cmd, shown) => {
    const host = new FakeHost();
    host.fail(cmd, "window is gone");
    await openSettings({ host });
    expect(alertText()).toBe(shown);
  });

  it.each([
    ["app:request-quit", "quit"],
    ["app:request-update-install", "install"],
  ])("%s saves the queued changes, then answers %s with its generation", async (event, action) => {
    const host = new FakeHost();
    const win = await openSettings({ host });
    host.hold("apply_always_on_top");
    await click(switchNamed("Always on top"));
    await request(win, event, { generation: 4 });
    expect(finishes(win)).toEqual([]);
    expectUsable(false);
    expect(closeButton().disabled).toBe(true);
    host.release("apply_always_on_top");
    await step(() => host.pending("apply_always_on_top")[0].resolve());
    expect(finishes(win)).toEqual([{ action, generation: 4 }]);
    const cmds = host.calls.map((c) => c.cmd);
    expect(cmds.lastIndexOf("plugin:store|save")).toBeLessThan(cmds.indexOf("finish_settings"));
    // A successful finish leaves the view inert.
    expectUsable(false);
  });

  it("a request without a generation shows that it is missing and answers nothing", async () => {
    const win = await openSettings();
    await request(win, "app:request-quit", {});
    expect(alertText()).toBe("Lifecycle generation is missing");
    expect(finishes(win)).toEqual([]);
    expectUsable(true);
  });

  it("lifecycle-starting alone leaves the view usable", async () => {
    const win = await openSettings();
    await request(win, "app:lifecycle-starting", { generation: 2 });
    expectUsable(true);
    expect(finishes(win)).toEqual([]);
  });

  it("a cancellation of the pending generation makes the view usable again; another does not", async () => {
    const win = await openSettings();
    await request(win, "app:request-quit", { generation: 6 });
    await request(win, "app:lifecycle-cancelled", { generation: 5 });
    expectUsable(false);
    await request(win, "app:lifecycle-cancelled", { generation: 6 });
    expectUsable(true);
    expect(closeButton().disabled).toBe(false);
    // Usable again means a later request is answered afresh.
    await request(win, "app:request-quit", { generation: 7 });
    expect(finishes(win)).toEqual([
      { action: "quit", generation: 6 },
      { action: "quit", generation: 7 },
    ]);
  });

  it("a Close made during a phase is released when that phase is cancelled", async () => {
    const win = await openSettings();
    await click(closeButton());
    expect(finishes(win)).toEqual([{ action: "close" }]);
    // The core keeps the window while its quit phase runs, then cancels the phase.
    expectUsable(false);
    expect(closeButton().disabled).toBe(true);
    await request(win, "app:lifecycle-cancelled", { generation: 3 });
    expectUsable(true);
    expect(closeButton().disabled).toBe(false);
  });

  it("a newer request during a finish retargets it; cancelling the older one does not release the view", async () => {
    const host = new FakeHost();
    const win = await openSettings({ host });
    host.hold("apply_always_on_top");
    await click(switchNamed("Always on top"));
    await request(win, "app:request-quit", { generation: 1 });
    await request(win, "app:request-quit", { generation: 2 });
    await request(win, "app:lifecycle-cancelled", { generation: 1 });
    expectUsable(false);
    host.release("apply_always_on_top");
    await step(() => host.pending("apply_always_on_top")[0].resolve());
    expect(finishes(win)).toEqual([{ action: "quit", generation: 2 }]);
    expectUsable(false);
  });

  it("a newer request while the answer is under way is answered as well", async () => {
    const host = new FakeHost();
    const win = await openSettings({ host });
    host.hold("finish_settings");
    await request(win, "app:request-quit", { generation: 1 });
    await request(win, "app:request-update-install", { generation: 2 });
    host.release("finish_settings");
    await step(() => host.pending("finish_settings")[0].resolve());
    expect(finishes(win)).toEqual([
      { action: "quit", generation: 1 },
      { action: "quit", generation: 2 },
    ]);
  });

  it.each([
    [null, "Could not finish saving settings"],
    [
      "lifecycle state is unavailable",
      "Could not finish saving settings. Could not cancel the pending lifecycle action: unknown lifecycle cancellation error",
    ],
  ])("a failed finish cancels the phase (cancel failing: %s) and shows %s", async (cancelFailure, shown) => {
    const host = new FakeHost();
    host.fail("finish_settings", "lifecycle generation is required");
    if (cancelFailure) host.fail("cancel_lifecycle", cancelFailure);
    const win = await openSettings({ host });
    await request(win, "app:request-update-install", { generation: 9 });
    expect(host.callsOf("cancel_lifecycle").map((c) => c.args)).toEqual([{ generation: 9 }]);
    expect(alertText()).toBe(shown);
    expectUsable(true);
  });

  it("the window's close request is held, the changes saved, and the core's close then passes", async () => {
    const host = new FakeHost();
    const win = await openSettings({ host });
    // The core answers a close by asking the window to close again.
    host.respond("finish_settings", (args, page) => {
      if (args.action === "close") queueMicrotask(() => page.deliver("window:close-requested", null));
      return null;
    });
    host.hold("plugin:store|save");
    await click(switchNamed("Persist shelves across restarts"));
    await step(() => win.page.deliver("window:close-requested", null));
    expect(host.callsOf("plugin:window|destroy")).toHaveLength(0);
    expect(finishes(win)).toEqual([]);
    expectUsable(false);
    host.release("plugin:store|save");
    await step(() => host.pending("plugin:store|save")[0].resolve());
    expect(finishes(win)).toEqual([{ action: "close" }]);
    expect(host.callsOf("plugin:window|destroy")).toHaveLength(1);
    expect(host.calls.map((c) => c.cmd).slice(-2)).toEqual(["finish_settings", "plugin:window|destroy"]);
  });

  it("the close button finishes with close, without a generation", async () => {
    const win = await openSettings();
    await click(closeButton());
    expect(finishes(win)).toEqual([{ action: "close" }]);
    expect(closeButton().disabled).toBe(true);
    expect(win.host.callsOf("cancel_lifecycle")).toHaveLength(0);
  });

  it("a failed close shows the message, makes the view usable and holds the next close again", async () => {
    const host = new FakeHost();
    host.fail("finish_settings", "the window could not be closed");
    const win = await openSettings({ host });
    await step(() => win.page.deliver("window:close-requested", null));
    expect(alertText()).toBe("Could not finish saving settings");
    expect(host.callsOf("cancel_lifecycle")).toHaveLength(0);
    expectUsable(true);
    await step(() => win.page.deliver("window:close-requested", null));
    expect(host.callsOf("plugin:window|destroy")).toHaveLength(0);
    expect(finishes(win)).toEqual([{ action: "close" }, { action: "close" }]);
  });

  it("a quit request during a running close only records its generation", async () => {
    const host = new FakeHost();
    const win = await openSettings({ host });
    host.hold("finish_settings");
    await click(closeButton());
    await request(win, "app:request-quit", { generation: 3 });
    host.release("finish_settings");
    await step(() => host.pending("finish_settings")[0].resolve());
    expect(finishes(win)).toEqual([{ action: "close" }]);
    await request(win, "app:lifecycle-cancelled", { generation: 3 });
    expectUsable(true);
  });
});
