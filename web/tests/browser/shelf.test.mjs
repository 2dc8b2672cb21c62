// The built page in headless Chromium at the default shelf size and at the
// smallest one, behind a stand-in native side and the host's own injected
// script. Screenshots go to test-output/ for a person to look at.
//
//   npm run build && npm run test:browser      (CHROMIUM=/path overrides /usr/bin/chromium)

import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const webRoot = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const dist = join(webRoot, "dist");
const output = join(webRoot, "test-output");
const SIZES = [
  [340, 260],
  [220, 150],
];
const FILES = [
  "/home/user/Quarterly report 2024 final version.pdf",
  "/home/user/Pictures",
  "/home/user/notes.txt",
  "/home/user/build.sh",
  "/home/user/holiday-photo-0001.jpg",
  "/home/user/Invoice March.pdf",
  "/home/user/archive.tar.gz",
  "/home/user/presentation-final-v3.odp",
  "/home/user/todo.md",
  "/home/user/Music",
  "/home/user/screenshot.png",
  "/home/user/data.csv",
];

/** The host's script as the Linux backend injects it, taken from its source. */
function hostScript(label) {
  const source = readFileSync(join(webRoot, "..", "platform", "linux", "page_scripts.cpp"), "utf8");
  const template = /R"JS\(([\s\S]*?)\)JS"/.exec(source)[1];
  return template
    .replaceAll("__HANDLER__", JSON.stringify("vantorelk"))
    .replaceAll("__LABEL__", JSON.stringify(label))
    .replaceAll("__ASSET_BASE__", JSON.stringify("asset://localhost/"))
    .replaceAll("__DRAG_ATTRIBUTE__", JSON.stringify("data-drag-region"));
}

/** A stand-in native side: records every message and answers like the core. */
function fakeNative() {
  window.__posted = [];
  const stores = {};
  window.webkit = {
    messageHandlers: {
      vantorelk: {
        async postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          window.__posted.push(cmd);
          const store = () => (stores[args.path] ??= {});
          switch (cmd) {
            case "plugin:store|get":
              return JSON.stringify({ exists: args.key in store(), value: store()[args.key] ?? null });
            case "plugin:store|set":
              store()[args.key] = args.value;
              return "null";
            case "paths_exist":
              return JSON.stringify(args.paths.map(() => true));
            case "compress_items":
              return JSON.stringify("/home/user/Archive.zip");
            case "drag_icon_path":
              return JSON.stringify("/tmp/drag.png");
            case "plugin:drag|start_drag":
              return JSON.stringify({ result: "Cancelled" });
            case "file_icon":
              throw new Error("no icon theme here");
            default:
              return "null";
          }
        },
      },
    },
  };
}

function serve() {
  const types = { ".html": "text/html", ".js": "text/javascript" };
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://localhost").pathname;
    try {
      const body = readFileSync(join(dist, path === "/" ? "index.html" : path));
      response.writeHead(200, { "content-type": types[extname(path)] ?? "text/html" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let browser;
let server;
let base;

before(async () => {
  mkdirSync(output, { recursive: true });
  server = await serve();
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--font-render-hinting=none",
    ],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function openShelf(width, height) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, deviceScaleFactor: 1 });
  await page.evaluateOnNewDocument(fakeNative);
  await page.evaluateOnNewDocument(hostScript("shelf-0"));
  await page.goto(base, { waitUntil: "load" });
  await page.waitForFunction(() => typeof window.__vantorelk?.dispatch === "function");
  // Files dropped onto the window, as the native side reports them.
  await page.evaluate((paths) => {
    window.__vantorelk.dispatch("webview:drag-drop", JSON.stringify({ paths, position: { x: 10, y: 10 } }));
  }, FILES);
  await page.waitForFunction((count) => document.querySelectorAll("[data-tile]").length === count, {}, FILES.length);
  // Let the tiles' entrance animation end; the drop scrolled to its last tile, go back to the first.
  await new Promise((resolve) => setTimeout(resolve, 400));
  await page.evaluate(() => document.querySelector("[role=listbox]").scrollTo(0, 0));
  return page;
}

const posted = (page) => page.evaluate(() => window.__posted.splice(0));

async function centre(page, selector) {
  const box = await (await page.$(selector)).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

/** Every entry of the open menu lies inside the window, uncovered, with nothing to scroll. */
async function menuFits(page, name) {
  return page.evaluate((label) => {
    const menu = document.querySelector(`[role=menu][aria-label="${label}"]`);
    if (!menu) return { open: false };
    const entries = [...menu.querySelectorAll("[role=menuitem]")];
    const hidden = entries
      .filter((entry) => {
        const box = entry.getBoundingClientRect();
        const inside = box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
        const shown = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return !inside || !(shown === entry || entry.contains(shown)) || entry.scrollWidth > entry.clientWidth + 1;
      })
      .map((entry) => entry.textContent);
    const scrolls = [menu, menu.parentElement].some((box) => box.scrollHeight > box.clientHeight + 1);
    return { open: true, entries: entries.length, hidden, scrolls };
  }, name);
}

for (const [width, height] of SIZES) {
  describe(`shelf at ${width} x ${height}`, () => {
    it("shows every entry of the item menu without scrolling", async () => {
      const page = await openShelf(width, height);
      await page.screenshot({ path: join(output, `shelf-${width}x${height}.png`) });
      const tile = await centre(page, "[data-tile]");
      await page.mouse.click(tile.x, tile.y, { button: "right" });
      await page.waitForSelector('[role=menu][aria-label="Item menu"]', { visible: true });
      await page.screenshot({ path: join(output, `item-menu-${width}x${height}.png`) });
      const fit = await menuFits(page, "Item menu");
      assert.deepEqual(fit, { open: true, entries: 5, hidden: [], scrolls: false });
      // The notice an entry shows is drawn above the tiles.
      await page.evaluate(() =>
        [...document.querySelectorAll("[role=menuitem]")]
          .find((entry) => entry.textContent === "Compress to .zip")
          .click(),
      );
      await page.waitForSelector("[role=alert]", { visible: true });
      await new Promise((resolve) => setTimeout(resolve, 400));
      await page.screenshot({ path: join(output, `notice-${width}x${height}.png`) });
      const onTop = await page.evaluate(() => {
        const alert = document.querySelector("[role=alert]");
        const box = alert.getBoundingClientRect();
        const shown = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return alert.contains(shown);
      });
      assert.ok(onTop, "the notice is not covered");
      await page.close();
    });

    it("shows every entry of the Actions menu without scrolling", async () => {
      const page = await openShelf(width, height);
      await page.click('button[aria-label="Actions"]');
      await page.waitForSelector('[role=menu][aria-label="Shelf actions"]', { visible: true });
      await page.screenshot({ path: join(output, `actions-menu-${width}x${height}.png`) });
      const fit = await menuFits(page, "Shelf actions");
      assert.deepEqual(fit, { open: true, entries: 10, hidden: [], scrolls: false });
      await page.close();
    });

    it("a press on the count chip moves no window and drags the whole shelf out", async () => {
      const page = await openShelf(width, height);
      const chip = await centre(page, '[data-testid="item-count"]');
      await posted(page);
      await page.mouse.move(chip.x, chip.y);
      await page.mouse.down();
      await page.mouse.move(chip.x + 8, chip.y + 8, { steps: 4 });
      await page.mouse.move(chip.x + 30, chip.y + 30, { steps: 6 });
      await page.mouse.up();
      await new Promise((resolve) => setTimeout(resolve, 300));
      const chipCalls = await posted(page);
      assert.ok(!chipCalls.includes("plugin:window|start_dragging"), chipCalls.join(", "));
      assert.ok(chipCalls.includes("plugin:drag|start_drag"), chipCalls.join(", "));
      // The title still moves the window, by exactly one request.
      const title = await page.evaluate(() => {
        const box = [...document.querySelectorAll("[data-drag-region]")][0].getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      });
      await page.mouse.click(title.x, title.y);
      await new Promise((resolve) => setTimeout(resolve, 100));
      const titleCalls = (await posted(page)).filter((cmd) => cmd === "plugin:window|start_dragging");
      assert.equal(titleCalls.length, 1);
      await page.close();
    });

    it("Arrow Down moves one whole row while the pointer rests on the first tile", async () => {
      const page = await openShelf(width, height);
      const first = await centre(page, "[data-tile]");
      await page.mouse.move(first.x, first.y);
      await new Promise((resolve) => setTimeout(resolve, 300));
      await page.keyboard.press("ArrowDown");
      const focusedFirst = await page.evaluate(() => document.activeElement === document.querySelector("[data-tile]"));
      assert.ok(focusedFirst, "the first arrow key focuses the first tile");
      await page.keyboard.press("ArrowDown");
      const moved = await page.evaluate(() => {
        const tiles = [...document.querySelectorAll("[data-tile]")];
        const columns = tiles.filter((tile) => tile.offsetTop === tiles[0].offsetTop).length;
        return { index: tiles.indexOf(document.activeElement), columns };
      });
      assert.ok(moved.columns > 1, `columns: ${moved.columns}`);
      assert.equal(moved.index, moved.columns);
      if (width === 340) assert.equal(moved.columns, 4, "four columns at the default width");
      await page.close();
    });
  });
}

describe("settings window", () => {
  it("renders every section", async () => {
    const page = await browser.newPage();
    await page.setViewport({ width: 420, height: 640, deviceScaleFactor: 1 });
    await page.evaluateOnNewDocument(fakeNative);
    await page.evaluateOnNewDocument(hostScript("settings"));
    await page.goto(base, { waitUntil: "load" });
    await page.waitForSelector('[data-testid="settings-content"][aria-busy="false"]');
    await page.screenshot({ path: join(output, "settings-420x640.png") });
    const sections = await page.$$eval("section h2", (headings) => headings.map((h) => h.textContent));
    assert.deepEqual(sections, ["Appearance", "Shelf", "Drag-out", "System"]);
    await page.close();
  });
});
