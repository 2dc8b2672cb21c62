import { act, cleanup, render, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Page } from "../src/Page";
import { useSettings, type SettingsContextValue } from "../src/settings/settings";
import * as theme from "../src/theme";
import { FakeHost, settle, type FakePage } from "./fakeBridge";

vi.mock("../src/theme", async (importOriginal) => {
  const original = await importOriginal<typeof import("../src/theme")>();
  return { ...original, createShelfTheme: vi.fn(original.createShelfTheme) };
});

afterEach(() => {
  cleanup();
  vi.mocked(theme.createShelfTheme).mockClear();
});

async function mountPage(page: FakePage) {
  const view = render(<Page bridge={page.bridge} />);
  await act(settle);
  return within(view.container);
}

describe("AppRoot", () => {
  it.each([
    ["settings", "settings"],
    ["shelf-0", "shelf"],
    ["shelf-12", "shelf"],
    ["shelf-", "shelf"],
    ["Settings", "shelf"],
    ["about", "shelf"],
  ])("window %s shows the %s view", async (label, view) => {
    const screen = await mountPage(new FakeHost().page(label));
    expect(screen.queryByText("Vantorelk Settings") !== null).toBe(view === "settings");
    expect(screen.queryByText("Drop files here") !== null).toBe(view === "shelf");
  });

  it("shows the hotkey in the empty-shelf hint in the page's platform form", async () => {
    const host = new FakeHost();
    host.store("settings.json", { hotkey: "Super+Alt+K" });
    const linux = await mountPage(host.page("shelf-0"));
    expect(linux.getByTestId("hotkey-hint").textContent).toBe("Win+Alt+K");
    cleanup();
    const mac = await mountPage(host.page("shelf-1", "MacIntel"));
    expect(mac.getByTestId("hotkey-hint").textContent).toBe("\u2318\u2325K");
  });

  it("renders every window from a store holding an unusable accent and hotkey, keeping the values", async () => {
    const host = new FakeHost();
    host.store("settings.json", { accent: 5, hotkey: 7, background: { glass: true }, radius: "12" });
    let seen: SettingsContextValue | undefined;
    function Spy() {
      seen = useSettings();
      return null;
    }
    const shelf = await mountPage(host.page("shelf-0"));
    expect(shelf.getByText("Drop files here")).toBeTruthy();
    expect(shelf.getByTestId("hotkey-hint").textContent).toBe("Ctrl+Shift+D");
    cleanup();
    const settings = await mountPage(host.page("settings"));
    expect(settings.getByText("Vantorelk Settings")).toBeTruthy();
    expect(settings.getByTestId("settings-hotkey").textContent).toBe("Ctrl+Shift+D");

    // The settings record keeps what was stored.
    const { BridgeProvider } = await import("../src/bridge/BridgeContext");
    const { SettingsProvider } = await import("../src/settings/settings");
    render(
      <BridgeProvider bridge={host.page("shelf-5").bridge}>
        <SettingsProvider>
          <Spy />
        </SettingsProvider>
      </BridgeProvider>,
    );
    await act(settle);
    expect(seen!.settings).toMatchObject({ accent: 5, hotkey: 7, background: { glass: true }, radius: "12" });
  });

  it("re-themes another window on settings:changed, and only for accent or background", async () => {
    const host = new FakeHost();
    const shelf = host.page("shelf-0");
    await mountPage(shelf);
    const built = vi.mocked(theme.createShelfTheme);
    const baseline = built.mock.calls.length;
    const send = async (patch: Record<string, unknown>) => {
      await act(async () => {
        host.emitFromCore("settings:changed", {
          source: "settings-page",
          settings: { ...(await import("../src/settings/settings")).defaultSettings("linux"), ...patch },
        });
        await settle();
      });
    };
    await send({ radius: 3 });
    expect(built.mock.calls.length).toBe(baseline);
    await send({ radius: 3, accent: "#E668A7" });
    expect(built.mock.calls.slice(baseline)).toEqual([["#E668A7", "solid", "linux"]]);
    await send({ radius: 3, accent: "#E668A7", background: "glass" });
    expect(built.mock.calls.slice(baseline)).toEqual([
      ["#E668A7", "solid", "linux"],
      ["#E668A7", "glass", "linux"],
    ]);
  });

  it("renders text from outside as text, never as markup", async () => {
    const host = new FakeHost();
    host.store("settings.json", { hotkey: "<img src=x onerror=alert(1)>" });
    const screen = await mountPage(host.page("shelf-0"));
    expect(screen.getByTestId("hotkey-hint").textContent).toBe("<img src=x onerror=alert(1)>");
    expect(screen.getByTestId("hotkey-hint").querySelector("img")).toBeNull();
  });
});
