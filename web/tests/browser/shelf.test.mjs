// The built page in headless Chromium at the default shelf size and at the
// smallest one, behind a stand-in native side and the host's own injected
// script. Screenshots go to test-output/ for a person to look at.
//
//   npm run build && npm run test:browser      (CHROMIUM=/path overrides /usr/bin/chromium)

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const webRoot = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const dist = pageFolder();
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

/**
 * The built page: VT_PAGE_DIR when set, else the newer of `npm run build`'s dist/ and the
 * page the program's build embeds (build/config/page).
 */
function pageFolder() {
  if (process.env.VT_PAGE_DIR) return process.env.VT_PAGE_DIR;
  const built = (folder) => {
    try {
      return statSync(join(folder, "index.html")).mtimeMs;
    } catch {
      return -1;
    }
  };
  const candidates = [join(webRoot, "dist"), join(webRoot, "..", "build", "config", "page")];
  return candidates.reduce((newest, folder) => (built(folder) > built(newest) ? folder : newest));
}

/** The host's script as the Linux backend injects it: the file it embeds, placeholders filled. */
function hostScript(label) {
  const template = readFileSync(join(webRoot, "..", "platform", "linux", "host_script.js"), "utf8");
  return template
    .replaceAll("__HANDLER__", JSON.stringify("vantorelk"))
    .replaceAll("__LABEL__", JSON.stringify(label))
    .replaceAll("__ASSET_BASE__", JSON.stringify("asset://localhost/"))
    .replaceAll("__DRAG_ATTRIBUTE__", JSON.stringify("data-drag-region"));
}

/**
 * A stand-in native side: records every message and answers like the core; `seed` fills its
 * stores, `storeDelays` holds back the reads of a store by a number of milliseconds.
 * `__listening` keeps the event names the page says it listens for: a test sends an event
 * only once the page listens for it, as the backend holds it until then.
 */
function fakeNative(seed = {}, storeDelays = {}) {
  window.__posted = [];
  window.__listening = [];
  const stores = structuredClone(seed);
  window.webkit = {
    messageHandlers: {
      vantorelk: {
        async postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          window.__posted.push(cmd);
          if (cmd === "plugin:event|listen") window.__listening.push(args.event);
          const store = () => (stores[args.path] ??= {});
          switch (cmd) {
            case "plugin:store|get":
              await new Promise((resolve) => setTimeout(resolve, storeDelays[args.path] ?? 0));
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

/** A page of the window `label`; `watch` runs in it before any of the page's own scripts. */
async function openPage(width, height, label, seed = {}, { storeDelays = {}, watch } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, deviceScaleFactor: 1 });
  await page.evaluateOnNewDocument(fakeNative, seed, storeDelays);
  if (watch) await page.evaluateOnNewDocument(watch);
  await page.evaluateOnNewDocument(hostScript(label));
  await page.goto(base, { waitUntil: "load" });
  await page.waitForFunction(() => typeof window.__vantorelk?.dispatch === "function");
  if (label.startsWith("shelf-")) {
    await page.waitForFunction(() => window.__listening.includes("webview:drag-drop"));
  }
  return page;
}

/** Files dropped onto the window, as the native side reports them. */
function dropFiles(page, paths) {
  return page.evaluate((dropped) => {
    window.__vantorelk.dispatch("webview:drag-drop", JSON.stringify({ paths: dropped, position: { x: 10, y: 10 } }));
  }, paths);
}

async function openShelf(width, height) {
  const page = await openPage(width, height, "shelf-0");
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

/**
 * A menu too tall for the window: wholly inside it, below the header, in one
 * column that scrolls, every entry reachable and then shown whole and uncovered.
 */
async function scrollingMenuInView(page, name) {
  return page.evaluate((label) => {
    const menu = document.querySelector(`[role=menu][aria-label="${label}"]`);
    const header = document.querySelector('[data-testid="shelf-header"]').getBoundingClientRect();
    const box = menu.parentElement.getBoundingClientRect();
    const entries = [...menu.querySelectorAll("[role=menuitem]")];
    const hidden = [];
    for (const entry of entries) {
      entry.scrollIntoView({ block: "nearest" });
      const at = entry.getBoundingClientRect();
      const shown = document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2);
      const whole = at.top >= box.top && at.bottom <= box.bottom + 0.5 && entry.scrollWidth <= entry.clientWidth + 1;
      if (!whole || !(shown === entry || entry.contains(shown))) hidden.push(entry.textContent);
    }
    return {
      inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
      belowHeader: box.top >= header.bottom - 0.5,
      columns: new Set(entries.map((entry) => Math.round(entry.getBoundingClientRect().left))).size,
      scrolls: menu.scrollHeight > menu.clientHeight + 1,
      hidden,
    };
  }, name);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Rests the pointer on an element until its tooltip shows; the tooltip's and the arrow's boxes, and the anchor's. */
async function tooltipOf(page, selector, index = 0) {
  const anchor = (await page.$$(selector))[index];
  await anchor.evaluate((element) => element.scrollIntoView({ block: "nearest" }));
  await page.mouse.move(0, 0);
  const box = await anchor.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 2 });
  await page.waitForSelector("[role=tooltip]", { visible: true, timeout: 3000 });
  await pause(50);
  return page.evaluate((anchorBox) => {
    const tip = document.querySelector("[role=tooltip]");
    const rect = (element) => {
      const { left, top, right, bottom, width, height } = element.getBoundingClientRect();
      return { left, top, right, bottom, width, height };
    };
    // Its width when nothing limits it but the window.
    const probe = tip.cloneNode(true);
    Object.assign(probe.style, { whiteSpace: "nowrap", maxWidth: "none", visibility: "hidden" });
    document.body.append(probe);
    const natural = probe.getBoundingClientRect().width;
    probe.remove();
    return {
      text: tip.textContent,
      tip: rect(tip),
      arrow: rect(tip.querySelector('[data-testid="tooltip-arrow"]')),
      anchor: anchorBox,
      natural,
      lineHeight: parseFloat(getComputedStyle(tip).lineHeight),
      view: { width: innerWidth, height: innerHeight },
    };
  }, box);
}

function assertTooltipFits(shown) {
  const { tip, arrow, anchor, view, text } = shown;
  const inside = (r) => r.left >= 0 && r.top >= 0 && r.right <= view.width + 0.5 && r.bottom <= view.height + 0.5;
  assert.ok(inside(tip), `"${text}" lies outside the window: ${JSON.stringify(tip)}`);
  assert.ok(inside(arrow), `the arrow of "${text}" lies outside the window`);
  const arrowX = arrow.left + arrow.width / 2;
  assert.ok(
    arrowX >= anchor.x - 0.5 && arrowX <= anchor.x + anchor.width + 0.5,
    `the arrow of "${text}" misses its element`,
  );
  // As wide as its text needs, up to what the window (or the tooltip's own limit) allows.
  const allowed = Math.min(shown.natural, view.width - 8, 300);
  assert.ok(tip.width >= allowed - 1, `"${text}" is ${tip.width} px wide, its text needs ${shown.natural}`);
  if (shown.natural <= allowed) assert.ok(tip.height < 2 * shown.lineHeight + 8, `"${text}" wraps`);
}

/** The box-shadow and border colour of the focused element. */
const focusedLook = (page) =>
  page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    return {
      shadow: style.boxShadow,
      border: style.borderTopColor,
      tile: document.activeElement.hasAttribute("data-tile"),
    };
  });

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

    it(
      width === 340
        ? "shows every entry of the Actions menu without scrolling"
        : "shows the Actions menu below the header, in one column that scrolls to every entry",
      async () => {
        const page = await openShelf(width, height);
        await page.click('button[aria-label="Actions"]');
        await page.waitForSelector('[role=menu][aria-label="Shelf actions"]', { visible: true });
        await page.screenshot({ path: join(output, `actions-menu-${width}x${height}.png`) });
        if (width === 340) {
          const fit = await menuFits(page, "Shelf actions");
          assert.deepEqual(fit, { open: true, entries: 10, hidden: [], scrolls: false });
        } else {
          const fit = await scrollingMenuInView(page, "Shelf actions");
          assert.deepEqual(fit, { inside: true, belowHeader: true, columns: 1, scrolls: true, hidden: [] });
          // The keyboard reaches the last entry, which scrolls into view.
          await page.keyboard.press("End");
          const last = await page.evaluate(() => {
            const entry = document.activeElement;
            const box = entry.getBoundingClientRect();
            const list = entry.closest("[role=menu]").getBoundingClientRect();
            return { text: entry.textContent, inView: box.top >= list.top && box.bottom <= list.bottom + 0.5 };
          });
          assert.deepEqual(last, { text: "Settings\u2026", inView: true });
          await page.screenshot({ path: join(output, `actions-menu-end-${width}x${height}.png`) });
        }
        await page.close();
      },
    );

    it("keeps every tooltip inside the window, one line when it fits, its arrow on its element", async () => {
      const page = await openShelf(width, height);
      const columns = await page.evaluate(() => {
        const tiles = [...document.querySelectorAll("[data-tile]")];
        return tiles.filter((tile) => tile.offsetTop === tiles[0].offsetTop).length;
      });
      const anchors = [
        ['[data-testid="item-count"]', 0],
        ['button[aria-label="Actions"]', 0],
        ['button[aria-label="Close"]', 0],
        ["[data-tile]", 0],
        ["[data-tile]", columns - 1],
        ["[data-tile]", FILES.length - 1],
      ];
      for (const [selector, index] of anchors) {
        // Only the rows in view and near it are mounted: the last tile is reached by scrolling to it.
        if (index === FILES.length - 1) {
          await page.evaluate(() => {
            const grid = document.querySelector("[role=listbox]");
            grid.scrollTop = grid.scrollHeight;
          });
          await pause(100);
        }
        // A tile by its place in the list (data-index), not by its place among the mounted ones.
        const shown = await (selector === "[data-tile]"
          ? tooltipOf(page, `[data-tile][data-index="${index}"]`)
          : tooltipOf(page, selector, index));
        if (selector.includes("Close"))
          await page.screenshot({ path: join(output, `tooltip-close-${width}x${height}.png`) });
        if (index === FILES.length - 1)
          await page.screenshot({ path: join(output, `tooltip-last-tile-${width}x${height}.png`) });
        assertTooltipFits(shown);
      }
      await page.close();
    });

    it("shows a focus ring after an arrow key, also when a click focused the tile before", async () => {
      const page = await openShelf(width, height);
      const first = await centre(page, "[data-tile]");
      await page.mouse.click(first.x, first.y);
      const clicked = await focusedLook(page);
      assert.equal(clicked.tile, true);
      assert.equal(clicked.shadow, "none", "a click shows no ring");
      await page.keyboard.press("ArrowRight");
      const moved = await focusedLook(page);
      assert.equal(moved.tile, true);
      assert.match(moved.shadow, /2px/, `ring after an arrow key: ${moved.shadow}`);
      await page.screenshot({ path: join(output, `focus-ring-${width}x${height}.png`) });
      // A press ends the keyboard's turn: the next click shows no ring.
      await page.mouse.click(first.x, first.y);
      assert.equal((await focusedLook(page)).shadow, "none");
      // In a menu the entry the arrow keys reach is marked too.
      await page.click('button[aria-label="Actions"]');
      await page.waitForSelector('[role=menu][aria-label="Shelf actions"]', { visible: true });
      await page.keyboard.press("ArrowDown");
      const entry = await page.evaluate(() => getComputedStyle(document.activeElement).backgroundColor);
      assert.notEqual(entry, "rgba(0, 0, 0, 0)", "the focused entry is highlighted");
      await page.close();
    });

    it("drops the hover look when the window loses the pointer's trace, until the pointer moves", async () => {
      const page = await openShelf(width, height);
      const removeShown = () =>
        page.evaluate(
          () =>
            [...document.querySelectorAll(".tile-remove")].filter((button) => getComputedStyle(button).opacity === "1")
              .length,
        );
      const first = await centre(page, "[data-tile]");
      const triggers = {
        "the window loses the focus": () => page.evaluate(() => window.dispatchEvent(new FocusEvent("blur"))),
        "the pointer leaves the window": () =>
          page.evaluate(() =>
            document
              .querySelector("[data-tile]")
              .dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: null })),
          ),
        // The native drag takes the pointer: no pointer event reaches the page until it ends.
        "a drag-out ends": async () => {
          await page.evaluate(() =>
            document
              .querySelector("[data-tile]")
              .dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true })),
          );
          await page.waitForFunction(() => window.__posted.includes("plugin:drag|start_drag"));
          await pause(200);
        },
      };
      for (const [name, trigger] of Object.entries(triggers)) {
        await page.mouse.move(first.x + 2, first.y + 2);
        await page.mouse.move(first.x, first.y);
        await pause(100);
        assert.equal(await removeShown(page), 1, `hovered before: ${name}`);
        await trigger();
        await pause(100);
        assert.equal(await removeShown(page), 0, `no hover look after: ${name}`);
        assert.equal(await page.$("[role=tooltip]"), null);
      }
      await page.mouse.move(first.x + 3, first.y + 3);
      await pause(100);
      assert.equal(await removeShown(page), 1, "the hover look is back once the pointer moves");
      await page.close();
    });

    it("moves the window from every empty part of the header, never from its controls", async () => {
      const page = await openShelf(width, height);
      const spots = await page.evaluate(() => {
        const header = document.querySelector('[data-testid="shelf-header"]').getBoundingClientRect();
        const box = (selector) => document.querySelector(selector).getBoundingClientRect();
        const chip = box('[data-testid="item-count"]');
        const title = [...document.querySelectorAll("[data-drag-region]")].find((e) => e.textContent === "Vantorelk");
        const titleBox = title.getBoundingClientRect();
        const actions = box('button[aria-label="Actions"]');
        const close = box('button[aria-label="Close"]');
        const middle = (r) => r.top + r.height / 2;
        return {
          empty: [
            ["3 px from the top, over the chip", chip.left + chip.width / 2, header.top + 3],
            ["3 px from the top, over a button", close.left + close.width / 2, header.top + 3],
            ["the left band", header.left + 4, middle(chip)],
            ["between the chip and the title", (chip.right + titleBox.left) / 2, middle(chip)],
            ["the title", titleBox.left + titleBox.width / 2, middle(titleBox)],
            ["the spacer", (titleBox.right + actions.left) / 2, middle(actions)],
            ["between the buttons", (actions.right + close.left) / 2, middle(actions)],
            ["the right band", header.right - 3, middle(actions)],
            ["2 px above the header's bottom", header.left + header.width / 2, header.bottom - 2],
          ],
          controls: [
            ["the chip", chip.left + chip.width / 2, middle(chip)],
            ["Actions", actions.left + actions.width / 2, middle(actions)],
            ["Close", close.left + close.width / 2, middle(close)],
          ],
        };
      });
      const presses = async ([, x, y]) => {
        await posted(page);
        await page.mouse.move(x, y);
        await page.mouse.down();
        await pause(30);
        const calls = (await posted(page)).filter((cmd) => cmd === "plugin:window|start_dragging").length;
        await page.mouse.up();
        await page.keyboard.press("Escape");
        return calls;
      };
      for (const spot of spots.empty) assert.equal(await presses(spot), 1, `moves the window: ${spot[0]}`);
      for (const spot of spots.controls) assert.equal(await presses(spot), 0, `moves no window: ${spot[0]}`);
      await page.close();
    });

    it("shows the whole empty-shelf hint with its hotkey line", async () => {
      const page = await openPage(width, height, "shelf-0");
      await page.waitForSelector('[data-testid="hotkey-hint"]');
      await page.screenshot({ path: join(output, `empty-${width}x${height}.png`) });
      const fit = await page.evaluate(() => {
        const header = document.querySelector('[data-testid="shelf-header"]').getBoundingClientRect();
        const hint = document.querySelector('[data-testid="empty-hint"]');
        const range = document.createRange();
        range.selectNodeContents(hint);
        const outside = [...range.getClientRects()].filter(
          (r) =>
            r.width > 0 &&
            (r.top < header.bottom - 0.5 || r.bottom > innerHeight + 0.5 || r.left < 0 || r.right > innerWidth + 0.5),
        ).length;
        const key = document.querySelector('[data-testid="hotkey-hint"]');
        return {
          outside,
          overflows: hint.scrollHeight > hint.clientHeight + 1,
          hotkeyLine: key.textContent.length > 0 && key.getBoundingClientRect().bottom <= innerHeight,
        };
      });
      assert.deepEqual(fit, { outside: 0, overflows: false, hotkeyLine: true });
      await page.close();
    });

    it("opens a restored shelf at its top; an added item is still scrolled into view", async () => {
      const items = Array.from({ length: 206 }, (_, n) => ({
        id: `saved-${n}`,
        path: `/home/user/saved/file-${n}.txt`,
        name: `file-${n}.txt`,
        kind: "file",
      }));
      const page = await openPage(width, height, "shelf-0", {
        "settings.json": { persistShelves: true },
        "shelves.json": { "shelf-0": { items } },
      });
      // Only the rows in view and near it are mounted: the count chip tells the items.
      const counted = (count) =>
        page.waitForFunction((n) => document.querySelector('[data-testid="item-count"]')?.textContent === n, {}, count);
      await counted("206");
      await pause(300);
      const scrollTop = () => page.evaluate(() => document.querySelector("[role=listbox]").scrollTop);
      assert.equal(await scrollTop(), 0);
      await dropFiles(page, ["/home/user/new-arrival.pdf"]);
      await counted("207");
      await pause(300);
      const last = await page.evaluate(() => {
        const grid = document.querySelector("[role=listbox]").getBoundingClientRect();
        const tile = document.querySelector('[data-tile][aria-label="new-arrival.pdf"]');
        const box = tile.getBoundingClientRect();
        return box.top >= grid.top - 0.5 && box.bottom <= grid.bottom + 0.5;
      });
      assert.ok(last, "the new tile is in view");
      await page.close();
    });

    it("keeps the grid where the user scrolled it after a drop, when the window's width changes", async () => {
      const page = await openPage(width, height, "shelf-0");
      await page.waitForSelector('[data-testid="hotkey-hint"]');
      await timedDrop(page, manyPaths(100));
      const scrollTop = () => page.evaluate(() => document.querySelector("[role=listbox]").scrollTop);
      assert.ok((await scrollTop()) > 0, "the drop is scrolled into view");
      await page.evaluate(() => document.querySelector("[role=listbox]").scrollTo(0, 0));
      // The host narrows a settled window by a pixel for a moment, to draw it afresh.
      for (const narrower of [1, 0, 1, 0]) {
        await page.setViewport({ width: width - narrower, height, deviceScaleFactor: 1 });
        await pause(150);
      }
      await pause(300);
      assert.equal(await scrollTop(), 0);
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

/** The colour drawn at a point of the window, as [r, g, b]. */
async function pixelAt(page, x, y) {
  const png = await page.screenshot({ encoding: "base64", clip: { x, y, width: 1, height: 1 } });
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = new OffscreenCanvas(1, 1);
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, png);
}

describe("an open menu over the toast at 340 x 260", () => {
  const tileNames = (page) =>
    page.$$eval("[data-tile]", (tiles) => tiles.map((tile) => tile.getAttribute("aria-label")));
  const cases = [
    {
      menu: "Item menu",
      entry: "Remove from shelf",
      // The lowest whole tile of the first column: its menu opens over the bottom centre, where the toast is.
      open: async (page) => {
        const tile = await page.evaluateHandle(() => {
          const grid = document.querySelector("[role=listbox]").getBoundingClientRect();
          const tiles = [...document.querySelectorAll("[data-tile]")].map((element) => ({
            element,
            box: element.getBoundingClientRect(),
          }));
          const left = Math.min(...tiles.map(({ box }) => box.left));
          const column = tiles.filter(
            ({ box }) => box.left === left && box.top >= grid.top && box.bottom <= grid.bottom,
          );
          return column.sort((a, b) => b.box.top - a.box.top)[0].element;
        });
        const box = await tile.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: "right" });
        return tile.evaluate((element) => element.getAttribute("aria-label"));
      },
      ran: async (page, removed) => {
        const names = await tileNames(page);
        assert.equal(names.length, FILES.length - 1, "one tile less");
        assert.ok(!names.includes(removed), `"${removed}" is still on the shelf`);
      },
    },
    {
      menu: "Shelf actions",
      entry: "Settings\u2026",
      // Opened by a secondary click on the header past its title (a click on the Actions
      // button would dismiss the toast): placed at the pointer, its last entry over the toast.
      open: async (page) => {
        const title = await (await page.$('[data-testid="shelf-header"] .MuiTypography-caption')).boundingBox();
        await page.mouse.click(title.x + title.width + 12, title.y + title.height / 2, { button: "right" });
      },
      ran: async (page) => assert.ok((await posted(page)).includes("open_settings"), "open_settings was not called"),
    },
  ];

  for (const { menu, entry, open, ran } of cases) {
    it(`draws the ${menu} above the toast, and a click on "${entry}" under it runs the entry`, async () => {
      const page = await openShelf(340, 260);
      // Ctrl+Z right after a removal: "Restored 1 item" at the bottom centre.
      const first = await centre(page, "[data-tile]");
      await page.mouse.click(first.x, first.y);
      await page.keyboard.press("Delete");
      await page.keyboard.down("Control");
      await page.keyboard.press("z");
      await page.keyboard.up("Control");
      await page.waitForFunction(() => document.querySelector("[role=alert]")?.textContent === "Restored 1 item");
      // The restored tile is scrolled into view at the grid's end; wait till the grid rests there.
      await page.waitForFunction(async () => {
        const grid = document.querySelector("[role=listbox]");
        const before = grid.scrollTop;
        await new Promise((resolve) => setTimeout(resolve, 150));
        return before > 0 && grid.scrollTop === before;
      });
      const opened = await open(page);
      await page.waitForSelector(`[role=menu][aria-label="${menu}"]`, { visible: true });
      await posted(page);
      const at = await page.evaluate(
        (label, text) => {
          const rect = (element) => {
            const { left, top, right, bottom } = element.getBoundingClientRect();
            return { left, top, right, bottom };
          };
          const list = document.querySelector(`[role=menu][aria-label="${label}"]`);
          const item = [...list.querySelectorAll("[role=menuitem]")].find((one) => one.textContent === text);
          const alert = document.querySelector("[role=alert]");
          return {
            entry: rect(item),
            toast: alert ? rect(alert) : null,
            menuColour: getComputedStyle(list.parentElement).backgroundColor,
          };
        },
        menu,
        entry,
      );
      assert.ok(at.toast, "the toast is still shown");
      const x = (at.entry.left + at.entry.right) / 2;
      const y = (at.entry.top + at.entry.bottom) / 2;
      const under = (px, py) => px > at.toast.left && px < at.toast.right && py > at.toast.top && py < at.toast.bottom;
      assert.ok(under(x, y), `the centre of "${entry}" lies outside the toast ${JSON.stringify(at)}`);
      await page.screenshot({ path: join(output, `menu-over-toast-${menu.replace(/ /g, "-").toLowerCase()}.png`) });
      // The entry's empty right part, where the toast lies under it, shows the menu's own colour.
      const blank = Math.min(at.entry.right, at.toast.right) - 4;
      assert.ok(under(blank, y));
      const drawn = await pixelAt(page, Math.floor(blank), Math.floor(y));
      const menuColour = at.menuColour.match(/\d+/g).slice(0, 3).map(Number);
      assert.ok(
        drawn.every((channel, index) => Math.abs(channel - menuColour[index]) <= 2),
        `the menu shows ${drawn} under the toast, its colour is ${menuColour}`,
      );
      await page.mouse.click(x, y);
      await pause(150);
      await ran(page, opened);
      assert.equal(await page.$(`[role=menu][aria-label="${menu}"]`), null, "the menu closed");
      await page.close();
    });
  }
});

for (const [width, height] of SIZES) {
  describe(`settings window at ${width} x ${height}`, () => {
    it("toggles every switch by a click at its centre and by its label; Space toggles without scrolling", async () => {
      const page = await openPage(width, height, "settings");
      await page.waitForSelector('[data-testid="settings-content"][aria-busy="false"]');
      const names = await page.$$eval("[role=switch]", (switches) => switches.map((s) => s.getAttribute("aria-label")));
      assert.equal(names.length, 6);
      const state = (name) =>
        page.$eval(`[role=switch][aria-label="${name}"]`, (input) => ({
          checked: input.checked,
          disabled: input.disabled,
        }));
      for (const name of names) {
        const before = await state(name);
        const handle = await page.$(`[role=switch][aria-label="${name}"]`);
        await handle.evaluate((input) => input.parentElement.scrollIntoView({ block: "center" }));
        // The switch as drawn (its track and thumb), not the invisible checkbox.
        const drawn = await handle.evaluate((input) => {
          const box = input.parentElement.getBoundingClientRect();
          return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
        });
        await page.mouse.click(drawn.x, drawn.y);
        await pause(150);
        const expected = before.disabled ? before.checked : !before.checked;
        assert.equal((await state(name)).checked, expected, `a click at the centre of "${name}"`);
        if (before.disabled) continue;
        // Two clicks on the thumb's far end and on the label bring it back and forth.
        const label = await page.$(`label[for="${await handle.evaluate((input) => input.id)}"]`);
        assert.ok(label, `"${name}" has a label`);
        await label.click();
        await pause(150);
        assert.equal((await state(name)).checked, before.checked, `a click on the label of "${name}"`);
        const scrolled = await page.$eval('[data-testid="settings-content"]', (content) => content.scrollTop);
        await page.keyboard.press("Space");
        await pause(150);
        assert.equal((await state(name)).checked, !before.checked, `Space on "${name}"`);
        assert.equal(await page.$eval('[data-testid="settings-content"]', (content) => content.scrollTop), scrolled);
      }
      await page.screenshot({ path: join(output, `settings-${width}x${height}.png`) });
      await page.close();
    });

    it("shows a focus ring on a switch reached from the keyboard", async () => {
      const page = await openPage(width, height, "settings");
      await page.waitForSelector('[data-testid="settings-content"][aria-busy="false"]');
      const thumbOutline = (name) =>
        page.$eval(
          `[role=switch][aria-label="${name}"]`,
          (input) => getComputedStyle(input.parentElement.querySelector(".thumb")).outlineStyle,
        );
      const name = "Always on top";
      const drawn = await page.$eval(`[role=switch][aria-label="${name}"]`, (input) => {
        input.parentElement.scrollIntoView({ block: "center" });
        const box = input.parentElement.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      });
      await page.mouse.click(drawn.x, drawn.y);
      assert.equal(await thumbOutline(name), "none", "a click shows no ring");
      await page.keyboard.press("Space");
      assert.equal(await thumbOutline(name), "solid", "a key press shows the ring");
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
    // Help texts keep to one line, cut with an ellipsis when they are longer.
    const helps = await page.$$eval("[data-settings-row] .MuiTypography-caption", (lines) =>
      lines.map((line) => {
        const style = getComputedStyle(line);
        return { height: line.clientHeight, lineHeight: parseFloat(style.lineHeight), ellipsis: style.textOverflow };
      }),
    );
    assert.ok(helps.length >= 5);
    for (const help of helps) assert.deepEqual([help.height <= help.lineHeight + 1, help.ellipsis], [true, "ellipsis"]);
    await page.close();
  });
});

/** Paths of many files of a few types, as a drop of a whole folder brings them. */
const manyPaths = (count) =>
  Array.from({ length: count }, (_, n) => `/home/user/drop/file-${n}.${["pdf", "txt", "odt", "csv"][n % 4]}`);

/**
 * Drops the paths and waits (in the page, frame by frame) until the count chip shows them all and
 * the last one's tile is in view; how long that took and the longest task meanwhile and for half a
 * second after (the existence check and the save of the drop). The drop comes as the native side
 * sends it, its payload as text in a task of its own; the task that hands it over (the harness's)
 * is not counted.
 */
function timedDrop(page, paths, settleMs = 500) {
  const payload = JSON.stringify({ paths, position: { x: 10, y: 10 } });
  const last = paths[paths.length - 1].split("/").pop();
  return page.evaluate(
    async (dropped, count, lastName, settle) => {
      const tasks = [];
      const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries()));
      observer.observe({ type: "longtask" });
      const from = performance.now();
      const start = await new Promise((resolve) =>
        setTimeout(() => {
          resolve(performance.now());
          window.__vantorelk.dispatch("webview:drag-drop", dropped);
        }),
      );
      await new Promise((resolve) => {
        const check = () => {
          const chip = document.querySelector('[data-testid="item-count"]');
          const tile = document.querySelector(`[data-tile][aria-label="${lastName}"]`);
          const grid = document.querySelector("[role=listbox]")?.getBoundingClientRect();
          const box = tile?.getBoundingClientRect();
          if (chip?.textContent === String(count) && box && box.bottom <= grid.bottom + 0.5) resolve();
          else requestAnimationFrame(check);
        };
        check();
      });
      const shown = performance.now() - start;
      await new Promise((resolve) => setTimeout(resolve, settle));
      observer.disconnect();
      const counted = tasks.filter((task) => task.startTime >= from).map((task) => task.duration);
      return { shown, longestTask: Math.max(0, ...counted) };
    },
    payload,
    paths.length,
    last,
    settleMs,
  );
}

/** Runs `act` in the page and waits frame by frame until `done` holds; the milliseconds between. */
function timed(page, act, done) {
  return page.evaluate(
    async (actText, doneText) => {
      const finished = new Function(`return (${doneText})`);
      const start = performance.now();
      new Function(actText)();
      await new Promise((resolve) => {
        const check = () => (finished() ? resolve() : requestAnimationFrame(check));
        check();
      });
      return performance.now() - start;
    },
    act,
    done,
  );
}

/** The focused tile's list index and whether it lies wholly in the grid's view. */
const focusedIndex = (page) =>
  page.evaluate(() => {
    const tile = document.activeElement;
    if (!tile?.hasAttribute("data-tile")) return null;
    const grid = document.querySelector("[role=listbox]").getBoundingClientRect();
    const box = tile.getBoundingClientRect();
    return { index: Number(tile.dataset.index), inView: box.top >= grid.top - 0.5 && box.bottom <= grid.bottom + 0.5 };
  });

async function shelfWithThousand() {
  const page = await openPage(340, 260, "shelf-0");
  await page.waitForSelector('[data-testid="hotkey-hint"]');
  await timedDrop(page, manyPaths(1_000));
  return page;
}

describe("a large drop onto a shelf at 340 x 260", () => {
  for (const [count, within] of [
    [1_000, 1_000],
    [10_000, 3_000],
  ]) {
    it(`shows ${count.toLocaleString("en")} dropped paths within ${within} ms, no task over 100 ms meanwhile`, async () => {
      const page = await openPage(340, 260, "shelf-0");
      await page.waitForSelector('[data-testid="hotkey-hint"]');
      const { shown, longestTask } = await timedDrop(page, manyPaths(count));
      console.log(`# a drop of ${count} paths: shown in ${shown.toFixed(0)} ms, longest task ${longestTask} ms`);
      assert.ok(shown < within, `the drop was shown after ${shown} ms`);
      assert.ok(longestTask <= 100, `a task took ${longestTask} ms`);
      await page.close();
    });
  }
});

/** Clicks the Actions button and waits frame by frame for the menu; the milliseconds between. */
const timedActionsMenu = (page) =>
  timed(
    page,
    `document.querySelector('button[aria-label="Actions"]').click()`,
    `document.querySelector('[role=menu][aria-label="Shelf actions"]')?.getBoundingClientRect().height > 0`,
  );

describe("the Actions menu right after a drop at 340 x 260", () => {
  for (const count of [3, 1_000]) {
    it(`opens within 100 ms right after a drop of ${count.toLocaleString("en")} paths`, async () => {
      const page = await openPage(340, 260, "shelf-0");
      await page.waitForSelector('[data-testid="hotkey-hint"]');
      await timedDrop(page, manyPaths(count), 0);
      const menu = await timedActionsMenu(page);
      console.log(`# the Actions menu right after a drop of ${count} paths: ${menu.toFixed(0)} ms`);
      assert.ok(menu < 100, `the Actions menu took ${menu} ms`);
      await page.close();
    });
  }
});

describe("a restored shelf at 340 x 260", () => {
  it("never shows the empty hint while its 1,000 saved items are read and drawn", async () => {
    const items = Array.from({ length: 1_000 }, (_, n) => ({
      id: `saved-${n}`,
      path: `/home/user/saved/file-${n}.txt`,
      name: `file-${n}.txt`,
      kind: "file",
    }));
    // Every element the page ever adds, however soon it is taken away again.
    const watch = () => {
      window.__hintShown = 0;
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            const hint = '[data-testid="empty-hint"]';
            if (node.nodeType === 1 && (node.matches(hint) || node.querySelector(hint))) window.__hintShown += 1;
          }
        }
      }).observe(document, { childList: true, subtree: true });
    };
    const restored = await openPage(
      340,
      260,
      "shelf-0",
      { "settings.json": { persistShelves: true }, "shelves.json": { "shelf-0": { items } } },
      { storeDelays: { "shelves.json": 400 }, watch },
    );
    await restored.waitForFunction(
      () =>
        document.querySelector('[data-testid="item-count"]')?.textContent === "1000" &&
        document.querySelector("[data-tile]"),
    );
    await pause(300);
    assert.equal(await restored.evaluate(() => window.__hintShown), 0, "the empty hint was shown");
    await restored.close();
  });
});

describe("a shelf with a thousand items at 340 x 260", () => {
  it("opens the Actions menu within 100 ms; Ctrl+A, Delete and Ctrl+Z each within 200 ms", async () => {
    const page = await shelfWithThousand();
    const menu = await timed(
      page,
      `document.querySelector('button[aria-label="Actions"]').click()`,
      `document.querySelector('[role=menu][aria-label="Shelf actions"]')?.getBoundingClientRect().height > 0`,
    );
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector('[role=menu][aria-label="Shelf actions"]'));
    const key = (init) => `window.dispatchEvent(new KeyboardEvent("keydown", ${JSON.stringify(init)}))`;
    const chip = `document.querySelector('[data-testid="item-count"]').textContent`;
    const selectAll = await timed(
      page,
      key({ key: "a", ctrlKey: true, bubbles: true, cancelable: true }),
      `[...document.querySelectorAll("[data-tile]")].every((tile) => tile.getAttribute("aria-selected") === "true")`,
    );
    const remove = await timed(page, key({ key: "Delete", bubbles: true }), `${chip} === "0"`);
    const undo = await timed(
      page,
      key({ key: "z", ctrlKey: true, bubbles: true, cancelable: true }),
      `${chip} === "1000" && document.querySelectorAll("[data-tile]").length > 0`,
    );
    console.log(
      `# 1,000 items: Actions menu ${menu.toFixed(0)} ms, Ctrl+A ${selectAll.toFixed(0)} ms, ` +
        `Delete ${remove.toFixed(0)} ms, Ctrl+Z ${undo.toFixed(0)} ms`,
    );
    assert.ok(menu < 100, `the Actions menu took ${menu} ms`);
    assert.ok(selectAll < 200, `Ctrl+A took ${selectAll} ms`);
    assert.ok(remove < 200, `Delete took ${remove} ms`);
    assert.ok(undo < 200, `Ctrl+Z took ${undo} ms`);
    await page.close();
  });

  it("shows tiles in every frame while it is scrolled as fast as a dragged thumb moves", async () => {
    const page = await shelfWithThousand();
    await page.evaluate(() => document.querySelector("[role=listbox]").scrollTo(0, 0));
    await pause(300);
    // A slower machine: the rows a scroll brings in take longer to render than a frame.
    await page.emulateCPUThrottling(4);
    const { blank, frames } = await page.evaluate(async () => {
      const grid = document.querySelector("[role=listbox]");
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      let blank = 0;
      let frames = 0;
      while (grid.scrollTop + grid.clientHeight < grid.scrollHeight - 1 && frames < 200) {
        grid.scrollTop += 120;
        await frame();
        frames += 1;
        const view = grid.getBoundingClientRect();
        const shown = [...grid.querySelectorAll("[data-tile]")].some((tile) => {
          const box = tile.getBoundingClientRect();
          return box.bottom > view.top + 20 && box.top < view.bottom - 20;
        });
        if (!shown) blank += 1;
      }
      return { blank, frames };
    });
    await page.emulateCPUThrottling(1);
    assert.equal(blank, 0, `${blank} of ${frames} frames showed no tile`);
    await page.close();
  });

  it("moves the focus by arrow keys to tiles that were out of view", async () => {
    const page = await shelfWithThousand();
    // The drop scrolled to its last tile: the first one is not even mounted.
    assert.equal(await page.$('[data-tile][data-index="0"]'), null);
    await page.keyboard.press("ArrowDown");
    assert.deepEqual(await focusedIndex(page), { index: 0, inView: true });
    // Scrolled away, the focused tile keeps the focus; the next row down comes into view.
    const scrollTo = (where) =>
      page.evaluate((fraction) => {
        const grid = document.querySelector("[role=listbox]");
        grid.scrollTop = grid.scrollHeight * fraction;
      }, where);
    await scrollTo(0.5);
    await pause(100);
    assert.equal(await page.$('[data-tile][data-index="4"]'), null);
    await page.keyboard.press("ArrowDown");
    assert.deepEqual(await focusedIndex(page), { index: 4, inView: true });
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(await focusedIndex(page), { index: 5, inView: true });
    // From the last tile up a row.
    await scrollTo(1);
    await pause(100);
    await page.click('[data-tile][data-index="999"]');
    await page.keyboard.press("ArrowUp");
    assert.deepEqual(await focusedIndex(page), { index: 995, inView: true });
    await page.close();
  });
});
