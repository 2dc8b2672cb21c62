// Shelf models on the fake native side, with their settings given directly.

import { vi } from "vitest";
import { defaultSettings, type AppSettings } from "../src/settings/settings";
import { ShelfModel } from "../src/shelf/shelfModel";
import type { FakeHost } from "./fakeBridge";

export function shelfOn(host: FakeHost, label = "shelf-0", platform?: string) {
  const page = host.page(label, platform);
  return { page, model: new ShelfModel(page.bridge) };
}

export function settingsFor(model: ShelfModel, patch: Partial<AppSettings> = {}): AppSettings {
  return { ...defaultSettings(model.bridge.platformKind), ...patch };
}

/** Loads the given settings into the model and registers its listeners. */
export async function startShelf(model: ShelfModel, patch: Partial<AppSettings> = {}) {
  model.setSettings(settingsFor(model, patch), true);
  return model.start();
}

/** Lets fake time pass, running promise callbacks between timers. */
export const elapse = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

export const names = (model: ShelfModel) => model.items.map((item) => item.name);
