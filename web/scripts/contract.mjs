// Writes the page's side of the page contract, src/contract.ts, from protocol.json (the
// core's side is platform/page_contract.h, written by CMake from the same file): every
// event name with its payload's type, every setting with its type, default and range, and
// the bound of the events held for a page. Run before every type check, test and build;
// the file is written only when it changes, and is not kept in the repository.
//   node scripts/contract.mjs
import { readFileSync, writeFileSync } from "node:fs";

const protocolUrl = new URL("../protocol.json", import.meta.url);
const outputUrl = new URL("../src/contract.ts", import.meta.url);
const protocol = JSON.parse(readFileSync(protocolUrl, "utf8"));

const quote = (text) => JSON.stringify(text);

/** The TypeScript type of a payload or member type in the contract's notation. */
function typeOf(type) {
  if (type === null) return "null";
  if (typeof type === "object") {
    return `{ ${Object.entries(type)
      .map(([member, inner]) => `${member}: ${typeOf(inner)}`)
      .join("; ")} }`;
  }
  if (type === "settings") return "AppSettings";
  if (type === "string[]") return "string[]";
  if (["string", "number", "boolean"].includes(type)) return type;
  throw new Error(`protocol.json: unknown type ${quote(type)}`);
}

function settingType(setting) {
  // A stored value reaches the views unchecked: a choice of strings stays open to others.
  if (setting.values) return [...setting.values.map(quote), "string"].join(" | ");
  return typeOf(setting.type);
}

const lines = [
  "// The page contract, written by scripts/contract.mjs from protocol.json: edit that file,",
  "// not this one.",
  "",
  "/** Every event a page receives or sends, by its key. */",
  "export const EVENTS = {",
  ...protocol.events.map((event) => `  ${event.key}: ${quote(event.event)},`),
  "} as const;",
  "",
  "export type EventName = (typeof EVENTS)[keyof typeof EVENTS];",
  "",
  "/** The payload of each event as the contract states it. */",
  "export interface EventPayloads {",
  ...protocol.events.map(
    (event) => `  ${quote(event.event)}: ${typeOf(event.payload)}${event.nullable ? " | null" : ""};`,
  ),
  "}",
  "",
  '/** The members of "settings.json". */',
  "export interface AppSettings {",
  ...protocol.settings.map((setting) => `  ${setting.key}: ${settingType(setting)};`),
  "}",
  "",
  "export type SettingKey = keyof AppSettings;",
  "",
  "/** Each setting's default where the platform does not change it. */",
  "export const SETTING_DEFAULTS: AppSettings = {",
  ...protocol.settings.map((setting) => `  ${setting.key}: ${quote(setting.default)},`),
  "};",
  "",
  "/** Defaults that differ on Linux. */",
  "export const LINUX_SETTING_DEFAULTS: Partial<AppSettings> = {",
  ...protocol.settings.filter((setting) => "linux" in setting).map((s) => `  ${s.key}: ${quote(s.linux)},`),
  "};",
  "",
  '/** Every setting\'s default on a platform ("linux", "mac", "windows"). */',
  "export function defaultSettings(kind: string): AppSettings {",
  '  return kind === "linux" ? { ...SETTING_DEFAULTS, ...LINUX_SETTING_DEFAULTS } : { ...SETTING_DEFAULTS };',
  "}",
  "",
  "/** The range the settings window offers for each number setting. */",
  "export const SETTING_RANGES = {",
  ...protocol.settings
    .filter((setting) => "min" in setting)
    .map((setting) => `  ${setting.key}: { min: ${setting.min}, max: ${setting.max} },`),
  "} as const;",
  "",
  "/** Events a page's views do not listen for yet wait; beyond this many the oldest go first. */",
  `export const HELD_EVENTS_LIMIT = ${protocol.held_events.limit};`,
  "",
];
const text = lines.join("\n");

let current = "";
try {
  current = readFileSync(outputUrl, "utf8");
} catch {
  // not written yet
}
if (current !== text) writeFileSync(outputUrl, text);
