// Mounts the settings window's page next to a second page that only reads the
// settings, both on one fake native side.

import { act, fireEvent, render, screen } from "@testing-library/react";
import { expect } from "vitest";
import { BridgeProvider } from "../src/bridge/BridgeContext";
import { Page } from "../src/Page";
import { SettingsProvider, useSettings, type AppSettings, type SettingsContextValue } from "../src/settings/settings";
import { FakeHost, settle, type FakePage } from "./fakeBridge";

export const LINUX = "Linux x86_64";
export const MAC = "MacIntel";

export interface SettingsWindow {
  host: FakeHost;
  page: FakePage;
  /** What a second window's provider holds. */
  other(): AppSettings;
}

export async function openSettings(
  options: { stored?: Record<string, unknown>; platform?: string; host?: FakeHost } = {},
): Promise<SettingsWindow> {
  const host = options.host ?? new FakeHost();
  if (options.stored) host.store("settings.json", options.stored);
  const page = host.page("settings", options.platform ?? LINUX);
  const second = host.page("shelf-0", options.platform ?? LINUX);
  const box: { value?: SettingsContextValue } = {};
  function Reader() {
    box.value = useSettings();
    return null;
  }
  render(
    <>
      <Page bridge={page.bridge} />
      <BridgeProvider bridge={second.bridge}>
        <SettingsProvider>
          <Reader />
        </SettingsProvider>
      </BridgeProvider>
    </>,
  );
  await act(settle);
  return { host, page, other: () => box.value!.settings };
}

export async function step(action: () => void | Promise<void> = () => undefined): Promise<void> {
  await act(async () => {
    await action();
    await settle();
  });
}

export const switchNamed = (name: string) => screen.getByRole("switch", { name }) as HTMLInputElement;
export const sliderNamed = (name: string) => screen.getByRole("slider", { name }) as HTMLInputElement;
export const hotkeyField = () => screen.getByTestId("settings-hotkey");
export const content = () => screen.getByTestId("settings-content");
export const closeButton = () => screen.getByRole("button", { name: "Close settings" }) as HTMLButtonElement;
export const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

export async function click(element: Element): Promise<void> {
  await step(() => {
    fireEvent.click(element);
  });
}

export function expectUsable(usable: boolean): void {
  expect(content().getAttribute("aria-busy")).toBe(String(!usable));
  expect(getComputedStyle(content()).pointerEvents).toBe(usable ? "auto" : "none");
}
