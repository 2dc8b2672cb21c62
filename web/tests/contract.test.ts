// @vitest-environment node
// The page contract (protocol.json) against the page's side of it: the generated module
// holds every event and setting as the file states them, the page's own payload types are
// the contract's, and no source outside the generated module spells an event name. The
// native side checks the same file in its tests.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, expectTypeOf, it } from "vitest";
import { EVENTS, HELD_EVENTS_LIMIT, SETTING_RANGES, defaultSettings, type EventPayloads } from "../src/contract";
import type { DragStartPayload, InternalDropPayload } from "../src/shelf/dragProtocol";
import type { FlushRequest } from "../src/shelf/lifecycle";
import type { SettingsChangedPayload } from "../src/settings/settings";
import { DEFAULT_ACCELERATOR } from "../src/bridge/platform";

interface ContractEvent {
  event: string;
  key: string;
  payload: unknown;
  nullable?: boolean;
}
interface ContractSetting {
  key: string;
  type: string;
  default: unknown;
  linux?: unknown;
  min?: number;
  max?: number;
}

const web = fileURLToPath(new URL("..", import.meta.url));
const contract = JSON.parse(readFileSync(join(web, "protocol.json"), "utf8")) as {
  events: ContractEvent[];
  settings: ContractSetting[];
  held_events: { limit: number };
};

describe("the page contract's events", () => {
  it("are the page's event names, by key", () => {
    expect(EVENTS).toEqual(Object.fromEntries(contract.events.map((entry) => [entry.key, entry.event])));
  });

  it("name each event and key once", () => {
    for (const member of ["event", "key"] as const) {
      const names = contract.events.map((entry) => entry[member]);
      expect(names.length, member).toBe(new Set(names).size);
    }
  });

  it("give the page's payload types", () => {
    expectTypeOf<DragStartPayload>().toEqualTypeOf<EventPayloads["shelf:drag-start"]>();
    expectTypeOf<InternalDropPayload>().toEqualTypeOf<EventPayloads["shelf:internal-drop"]>();
    expectTypeOf<FlushRequest>().toEqualTypeOf<EventPayloads["app:request-shelf-flush"]>();
    expectTypeOf<SettingsChangedPayload>().toEqualTypeOf<EventPayloads["settings:changed"]>();
  });

  it("bound the events held for a page", () => {
    expect(HELD_EVENTS_LIMIT).toBe(contract.held_events.limit);
  });
});

describe("the page contract's settings", () => {
  it.each(["linux", "mac", "windows"])("are the page's defaults on %s", (kind) => {
    const stated = contract.settings.map((entry) => [
      entry.key,
      kind === "linux" && "linux" in entry ? entry.linux : entry.default,
    ]);
    expect(defaultSettings(kind)).toEqual(Object.fromEntries(stated));
  });

  it("give the settings window its ranges and the hotkey its default", () => {
    const ranged = contract.settings.filter((entry) => entry.min !== undefined);
    expect(SETTING_RANGES).toEqual(
      Object.fromEntries(ranged.map((entry) => [entry.key, { min: entry.min, max: entry.max }])),
    );
    expect(DEFAULT_ACCELERATOR).toBe(contract.settings.find((entry) => entry.key === "hotkey")?.default);
  });
});

/** Every source file under a folder, by its path from web/. */
function sourcesUnder(folder: string): Array<[string, string]> {
  return readdirSync(folder).flatMap((name): Array<[string, string]> => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourcesUnder(path);
    return /\.tsx?$/.test(name) ? [[relative(web, path), readFileSync(path, "utf8")]] : [];
  });
}

describe("the page's sources", () => {
  it("spell no event name outside the generated module", () => {
    const names = contract.events.map((entry) => entry.event);
    const spelt = sourcesUnder(join(web, "src"))
      .filter(([path]) => path !== join("src", "contract.ts"))
      .flatMap(([path, text]) => {
        // Comments may name an event.
        const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/\/\/.*$/gm, "");
        return names.filter((name) => new RegExp(`["'\`]${name}["'\`]`).test(code)).map((name) => `${path}: ${name}`);
      });
    expect(spelt).toEqual([]);
  });

  it("of the shelf import nothing of the settings window's", () => {
    const imports = sourcesUnder(join(web, "src", "shelf")).flatMap(([path, text]) =>
      [...text.matchAll(/from\s+["']([^"']+)["']/g)]
        .filter(([, from]) => /(^|\/)settings\//.test(from))
        .map(([, from]) => `${path}: ${from}`),
    );
    expect(imports).toEqual([]);
  });
});
