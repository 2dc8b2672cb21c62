// @vitest-environment node
// The page protocol's one list of commands (protocol.json) against the page's side of it:
// the commands the page's source sends, the host script's, and PROTOCOL.md, whose command
// tables are written from the list. The native side checks the same list in its tests.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

interface Entry {
  command: string;
  windows?: string[];
  args: string;
  answer: string;
  page?: string;
}

const web = fileURLToPath(new URL("..", import.meta.url));
const protocol = JSON.parse(readFileSync(join(web, "protocol.json"), "utf8")) as {
  platform: Entry[];
  listening: Entry[];
  application: Entry[];
};
const all = [...protocol.platform, ...protocol.listening, ...protocol.application];

function sourcesUnder(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourcesUnder(path);
    return /\.tsx?$/.test(name) ? [readFileSync(path, "utf8")] : [];
  });
}

/** Command names a source sends: quoted platform names, and the names given to invoke or to a store handle. */
function sentCommands(source: string): Set<string> {
  const sent = new Set<string>();
  for (const [, name] of source.matchAll(/["'`](plugin:[a-z-]+\|[a-z_]+)["'`]/g)) sent.add(name);
  for (const [, name] of source.matchAll(/invoke(?:<[^>]*>)?\(\s*"([a-z_]+)"/g)) sent.add(name);
  // The store handle sends `plugin:store|${command}` for each of its calls.
  for (const [, name] of source.matchAll(/\bcall(?:<[^>]*>)?\(\s*"([a-z_]+)"/g)) sent.add(`plugin:store|${name}`);
  return sent;
}

const bridge = sentCommands(sourcesUnder(join(web, "src")).join("\n"));
const host = sentCommands(readFileSync(join(web, "..", "platform", "linux", "host_script.js"), "utf8"));

describe("the protocol list", () => {
  it("holds every command the page sends", () => {
    const listed = new Set(all.map((entry) => entry.command));
    expect([...bridge, ...host].filter((name) => !listed.has(name))).toEqual([]);
  });

  it("says where each command is sent from", () => {
    for (const entry of all) {
      const from = (entry.page ?? "").split(", ").filter(Boolean).sort();
      const found = [bridge.has(entry.command) ? "bridge" : "", host.has(entry.command) ? "host" : ""];
      expect(found.filter(Boolean), entry.command).toEqual(from);
    }
  });

  it("names each command once", () => {
    const names = all.map((entry) => entry.command);
    expect(names.length).toBe(new Set(names).size);
  });
});

/** The section of PROTOCOL.md between `<!-- NAME -->` and `<!-- /NAME -->`. */
function documented(name: string): string {
  const text = readFileSync(join(web, "PROTOCOL.md"), "utf8");
  const opening = `<!-- ${name} -->\n`;
  const start = text.indexOf(opening);
  expect(start, `PROTOCOL.md has no ${opening.trim()} section`).toBeGreaterThanOrEqual(0);
  return text.slice(start + opening.length, text.indexOf(`<!-- /${name} -->`));
}

function windowsOf(entry: Entry): string {
  const windows = entry.windows ?? [];
  return windows.length === 0 ? "none (refused)" : windows.join(", ");
}

describe("PROTOCOL.md", () => {
  it("lists the platform commands as the list holds them", () => {
    const rows = protocol.platform.map(
      (entry) =>
        `| \`${entry.command.replace("|", "\\|")}\` | ${windowsOf(entry)} | ${entry.args} | ${entry.answer} |\n`,
    );
    const table = "| command | windows | args | result |\n|---|---|---|---|\n" + rows.join("");
    expect(documented("platform-commands")).toBe(table);
  });

  it("lists the application commands the page sends as the list holds them", () => {
    const sent = protocol.application.filter((entry) => entry.page);
    const items = sent.map(
      (entry) => `\`${entry.command}\` ${entry.args}${entry.answer === "none" ? "" : ` → ${entry.answer}`}`,
    );
    expect(documented("application-commands")).toBe(items.join(",\n") + ".\n");
  });
});
