import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../src/bridge/BridgeContext";
import {
  defaultSettings,
  loadSettings,
  SettingsProvider,
  useSettings,
  type AppSettings,
  type SettingsContextValue,
} from "../src/settings/settings";
import { FakeHost, settle, type FakePage } from "./fakeBridge";

afterEach(cleanup);

const LINUX_DEFAULTS = defaultSettings("linux");
const KEYS = Object.keys(LINUX_DEFAULTS);

describe("loadSettings", () => {
  it("lays stored values over the defaults unchanged, nulls counting as absent", async () => {
    const host = new FakeHost();
    host.store("settings.json", { radius: "12", accent: null, hotkey: 7, persistShelves: true, stray: 1 });
    const loaded = await loadSettings(host.page("shelf-0").bridge);
    expect(loaded).toEqual({ ...LINUX_DEFAULTS, radius: "12", hotkey: 7, persistShelves: true });
    expect(Object.keys(loaded)).toEqual(KEYS);
  });

  it.each([
    ["linux", "Linux x86_64", "solid"],
    ["mac", "MacIntel", "glass"],
    ["windows", "Win32", "glass"],
  ])("defaults the background on %s to %s", async (_kind, platform, background) => {
    const host = new FakeHost();
    expect((await loadSettings(host.page("shelf-0", platform).bridge)).background).toBe(background);
  });

  it.each<[string, (host: FakeHost) => void]>([
    ["the store cannot be loaded", (host) => (host.store("settings.json").failLoad = "permission denied")],
    ["one key cannot be read", (host) => host.store("settings.json").failGet.set("radius", "bad read")],
  ])("gives the defaults when %s", async (_case, inject) => {
    const host = new FakeHost();
    host.store("settings.json", { accent: "#7A6FF0" });
    inject(host);
    expect(await loadSettings(host.page("shelf-0").bridge)).toEqual(LINUX_DEFAULTS);
  });
});

interface Mounted {
  page: FakePage;
  current(): SettingsContextValue;
  renders(): number;
}

function mount(page: FakePage): Mounted {
  const box: { value?: SettingsContextValue; renders: number } = { renders: 0 };
  function Probe() {
    box.value = useSettings();
    box.renders++;
    return null;
  }
  render(
    <BridgeProvider bridge={page.bridge}>
      <SettingsProvider>
        <Probe />
      </SettingsProvider>
    </BridgeProvider>,
  );
  return { page, current: () => box.value!, renders: () => box.renders };
}

async function loaded(host: FakeHost, label = "settings", platform?: string): Promise<Mounted> {
  const mounted = mount(host.page(label, platform));
  await act(settle);
  expect(mounted.current().isLoaded).toBe(true);
  return mounted;
}

async function update(mounted: Mounted, patch: Partial<AppSettings>): Promise<unknown> {
  let outcome: unknown = "resolved";
  await act(async () => {
    await mounted
      .current()
      .update(patch)
      .catch((error: unknown) => (outcome = error));
    await settle();
  });
  return outcome;
}

describe("SettingsProvider", () => {
  it("refuses an update before the first load, with an error object", async () => {
    const host = new FakeHost();
    host.hold("plugin:store|load");
    const mounted = mount(host.page("settings"));
    await act(settle);
    expect(mounted.current().isLoaded).toBe(false);
    const failure = await mounted
      .current()
      .update({ radius: 3 })
      .catch((e: unknown) => e);
    expect(failure).toEqual(new Error("Settings are still loading"));
    expect(host.callsOf("plugin:store|set")).toHaveLength(0);
  });

  it("applies, stores, saves and broadcasts a change", async () => {
    const host = new FakeHost();
    const mounted = await loaded(host);
    expect(await update(mounted, { alwaysOnTop: false, radius: 9 })).toBe("resolved");
    const cmds = host.calls.map((c) => c.cmd).filter((c) => !c.endsWith("|get") && !c.endsWith("|load"));
    expect(cmds).toEqual([
      "apply_always_on_top",
      "plugin:store|set",
      "plugin:store|set",
      "plugin:store|save",
      "plugin:event|emit",
    ]);
    expect(host.store("settings.json").saved).toEqual({ alwaysOnTop: false, radius: 9 });
    const emitted = host.callsOf("plugin:event|emit")[0].args as { event: string; payload: { settings: AppSettings } };
    expect(emitted.event).toBe("settings:changed");
    expect(emitted.payload.settings).toEqual({ ...LINUX_DEFAULTS, alwaysOnTop: false, radius: 9 });
  });

  it("resets to defaults with every apply step, eleven stored keys, one save, one broadcast", async () => {
    const host = new FakeHost();
    host.store("settings.json", { hotkey: "Ctrl+K", launchAtLogin: true, persistShelves: false });
    const mounted = await loaded(host);
    await update(mounted, LINUX_DEFAULTS);
    const cmds = host.calls.map((c) => c.cmd).filter((c) => !c.endsWith("|get") && !c.endsWith("|load"));
    expect(cmds).toEqual([
      "set_hotkey",
      "apply_always_on_top",
      "apply_all_workspaces",
      "plugin:autostart|disable",
      ...Array(11).fill("plugin:store|set"),
      "plugin:store|save",
      "plugin:event|emit",
      "forget_all_shelves",
    ]);
    expect(host.callsOf("set_hotkey")[0].args).toEqual({ accelerator: "CmdOrCtrl+Shift+D" });
  });

  it.each([
    [true, 0],
    [false, 1],
  ])("turning persistShelves to %s invokes forget_all_shelves %i times", async (value, times) => {
    const host = new FakeHost();
    const mounted = await loaded(host);
    await update(mounted, { persistShelves: value });
    expect(host.callsOf("forget_all_shelves")).toHaveLength(times);
  });

  it("fails a change whose forget_all_shelves fails, without a rollback", async () => {
    const host = new FakeHost();
    host.store("settings.json", { persistShelves: true });
    host.fail("forget_all_shelves", "shelves.json is read-only");
    const mounted = await loaded(host);
    expect(await update(mounted, { persistShelves: false })).toBe("shelves.json is read-only");
    expect(mounted.current().settings.persistShelves).toBe(false);
    expect(host.store("settings.json").data.get("persistShelves")).toBe(false);
  });

  it("rolls back every key of a refused hotkey change and reports the core's text", async () => {
    const host = new FakeHost();
    host.store("settings.json", { hotkey: "Ctrl+K", radius: 4 });
    host.respond("set_hotkey", (args) => {
      if (args.accelerator === "Super+J") throw new Error("Super+J is taken by the system");
      return null;
    });
    host.hold("set_hotkey");
    const mounted = await loaded(host);
    let outcome: Promise<unknown> = Promise.resolve();
    await act(async () => {
      outcome = mounted
        .current()
        .update({ hotkey: "Super+J", radius: 11 })
        .catch((error: unknown) => error);
      await settle();
    });
    // Shown at once, before the core has answered.
    expect(mounted.current().settings).toMatchObject({ hotkey: "Super+J", radius: 11 });
    host.release("set_hotkey");
    await act(async () => {
      host.pending("set_hotkey")[0].resolve();
      await settle();
    });
    expect(await outcome).toBe("Super+J is taken by the system");
    expect(mounted.current().settings).toMatchObject({ hotkey: "Ctrl+K", radius: 4 });
    // The rollback puts the committed hotkey back through the core and stores the other key.
    expect(host.callsOf("set_hotkey").map((c) => c.args.accelerator)).toEqual(["Super+J", "Ctrl+K"]);
    expect(host.store("settings.json").saved).toMatchObject({ radius: 4 });
    expect(host.callsOf("plugin:event|emit")).toHaveLength(1);
  });

  it("keeps a later change's value for a key both changes name", async () => {
    const host = new FakeHost();
    host.hold("plugin:store|save");
    const mounted = await loaded(host);
    let first: unknown;
    let second: unknown;
    await act(async () => {
      mounted
        .current()
        .update({ accent: "#E668A7" })
        .then(
          () => (first = "ok"),
          (e: unknown) => (first = e),
        );
      mounted
        .current()
        .update({ accent: "#5FBF77" })
        .then(
          () => (second = "ok"),
          (e: unknown) => (second = e),
        );
      await settle();
    });
    host.pending("plugin:store|save")[0].reject("disk full");
    await act(settle);
    host.release("plugin:store|save");
    host.pending("plugin:store|save")[0].resolve();
    await act(settle);
    expect(first).toBe("disk full");
    expect(second).toBe("ok");
    expect(mounted.current().settings.accent).toBe("#5FBF77");
    expect(host.store("settings.json").saved).toEqual({ accent: "#5FBF77" });
  });

  it("runs changes one after another and flush waits for both, whatever their outcome", async () => {
    const host = new FakeHost();
    host.hold("apply_always_on_top");
    const mounted = await loaded(host);
    let flushed = false;
    await act(async () => {
      mounted
        .current()
        .update({ alwaysOnTop: false })
        .catch(() => undefined);
      mounted
        .current()
        .update({ radius: 2 })
        .catch(() => undefined);
      mounted
        .current()
        .flush()
        .then(() => (flushed = true));
      await settle();
    });
    // The second change waits for the first: nothing is stored yet.
    expect(host.callsOf("plugin:store|set")).toHaveLength(0);
    expect(flushed).toBe(false);
    host.release("apply_always_on_top");
    host.pending("apply_always_on_top")[0].reject("window gone");
    await act(settle);
    expect(flushed).toBe(true);
    expect(host.callsOf("plugin:store|set").map((c) => c.args.key)).toEqual(["alwaysOnTop", "radius"]);
    expect(mounted.current().settings).toMatchObject({ alwaysOnTop: true, radius: 2 });
  });

  it("rolls back a failed launch-at-login switch", async () => {
    const host = new FakeHost();
    host.fail("plugin:autostart|enable", "no autostart folder");
    const mounted = await loaded(host);
    expect(await update(mounted, { launchAtLogin: true })).toBe("no autostart folder");
    expect(mounted.current().settings.launchAtLogin).toBe(false);
    expect(host.callsOf("plugin:autostart|disable")).toHaveLength(1);
  });

  it("keeps two windows in step with settings:changed, ignoring its own broadcast", async () => {
    const host = new FakeHost();
    const settingsWindow = await loaded(host, "settings");
    const shelf = await loaded(host, "shelf-0");
    const rendersBefore = settingsWindow.renders();
    await update(settingsWindow, { accent: "#F2903D", background: "glass" });
    expect(shelf.current().settings).toEqual({ ...LINUX_DEFAULTS, accent: "#F2903D", background: "glass" });
    // The sender shows the change once (optimistic) and does not adopt its own echo.
    expect(settingsWindow.renders() - rendersBefore).toBe(1);
  });

  it("adopts another window's settings whole, and that counts as loaded", async () => {
    const host = new FakeHost();
    host.hold("plugin:store|get");
    const shelf = mount(host.page("shelf-0"));
    await act(settle);
    expect(shelf.current().isLoaded).toBe(false);
    const sent = { ...LINUX_DEFAULTS, radius: 14, accent: 5 };
    await act(async () => {
      host.emitFromCore("settings:changed", { source: "other-page", settings: sent });
      await settle();
    });
    expect(shelf.current()).toMatchObject({ isLoaded: true, settings: sent });
    // The late load is dropped: it was overtaken by the adopted event.
    host.release("plugin:store|get");
    for (const call of host.pending("plugin:store|get")) call.resolve({ exists: false, value: null });
    await act(settle);
    expect(shelf.current().settings).toEqual(sent);
  });

  it("logs a failed broadcast and still commits the change", async () => {
    const host = new FakeHost();
    host.fail("plugin:event|emit", "bus closed");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const mounted = await loaded(host);
    expect(await update(mounted, { radius: 1 })).toBe("resolved");
    expect(errors).toHaveBeenCalledWith("Could not broadcast settings:", "bus closed");
    errors.mockRestore();
  });

  it("outside a provider holds the defaults and does nothing", async () => {
    let value: SettingsContextValue | undefined;
    function Probe() {
      value = useSettings();
      return null;
    }
    render(<Probe />);
    expect(value!.isLoaded).toBe(false);
    await expect(value!.update({ radius: 1 })).resolves.toBeUndefined();
    await expect(value!.flush()).resolves.toBeUndefined();
  });
});
