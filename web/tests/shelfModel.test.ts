import { describe, expect, it } from "vitest";
import { ShelfModel } from "../src/shelf/shelfModel";
import { ADD_SLICE } from "../src/shelf/store";
import { FakeHost, settle } from "./fakeBridge";

function shelf(platform?: string) {
  const host = new FakeHost();
  const page = host.page("shelf-0", platform);
  return { host, page, model: new ShelfModel(page.bridge) };
}

describe("addPaths", () => {
  it("adds new paths once, against the list and within one call", () => {
    const { model } = shelf();
    expect(model.addPaths(["/a", "/b/", "/a"])).toBe(true);
    expect(model.addPaths(["/b/", "/c.png"])).toBe(true);
    expect(model.items.map((item) => [item.name, item.kind])).toEqual([
      ["a", "file"],
      ["/b/", "file"],
      ["c.png", "image"],
    ]);
  });

  it("keeps the same list when every path is already there", () => {
    const { model } = shelf();
    model.addPaths(["/a"]);
    const before = model.items;
    expect(model.addPaths(["/a"])).toBe(true);
    expect(model.items).toBe(before);
  });

  it("compares without case only on windows", () => {
    const linux = shelf().model;
    linux.addPaths(["/A", "/a"]);
    expect(linux.items).toHaveLength(2);
    const windows = shelf("Win32").model;
    windows.addPaths(["C:\\A", "c:\\a"]);
    expect(windows.items).toHaveLength(1);
  });

  it("refuses while busy", () => {
    const { model } = shelf();
    model.setBusy(true);
    expect(model.addPaths(["/a"])).toBe(false);
    expect(model.items).toEqual([]);
  });
  it("works through a large drop a slice per task, then appends it in one change with one existence check", async () => {
    const { host, model } = shelf();
    const paths = Array.from({ length: 2 * ADD_SLICE + 10 }, (_, n) => `/drop/${n % (2 * ADD_SLICE)}.txt`);
    const lists: number[] = [];
    const adding: number[] = [];
    model.subscribe(() => {
      const state = model.getState();
      if (lists.at(-1) !== state.items.length) lists.push(state.items.length);
      if (adding.at(-1) !== state.adding) adding.push(state.adding);
    });
    expect(model.addPaths(paths)).toBe(true);
    // A small drop made meanwhile waits its turn, so the order of drops is kept.
    model.addPaths(["/later.txt", "/drop/3.txt"]);
    expect(model.items).toEqual([]);
    await model.addsSettled();
    await settle();
    expect(adding).toEqual([paths.length, paths.length + 2, paths.length + 2 - ADD_SLICE, 12, 2, 0]);
    expect(lists).toEqual([0, 2 * ADD_SLICE, 2 * ADD_SLICE + 1]);
    expect(model.items.map((item) => item.name).slice(-2)).toEqual([`${2 * ADD_SLICE - 1}.txt`, "later.txt"]);
    expect(host.callsOf("paths_exist")).toHaveLength(2);
    expect(host.callsOf("paths_exist")[0].args.paths).toHaveLength(2 * ADD_SLICE);
  });

  it("appends nothing of a large drop once the view became busy while it was worked through", async () => {
    const { model } = shelf();
    model.addPaths(Array.from({ length: ADD_SLICE + 1 }, (_, n) => `/drop/${n}`));
    model.setBusy(true);
    await model.addsSettled();
    expect(model.getState()).toMatchObject({ items: [], adding: 0 });
  });
});

describe("stashText", () => {
  it.each([
    ["  https://example.org/a  \n", "url", "desktop", "https://example.org/a", "https://example.org/a"],
    ["HTTPS://EXAMPLE.ORG", "url", "desktop", "HTTPS://EXAMPLE.ORG", "HTTPS://EXAMPLE.ORG"],
    ["https://example.org/a b", "text", "txt", "https://example.org/a b", "https://example.org/a b"],
    [
      "look: https://example.org\nhttps://example.com",
      "text",
      "txt",
      "look: https://example.org",
      "look: https://example.org\nhttps://example.com",
    ],
    ["   \n  ", "text", "txt", "snippet", ""],
    ["x".repeat(50) + "\nmore", "text", "txt", "x".repeat(40), "x".repeat(50) + "\nmore"],
  ])("stores %j as a %s item", async (text, kind, ext, name, display) => {
    const { host, model } = shelf();
    await model.stashText(text);
    const sent = host.callsOf("stash_text")[0].args;
    expect(sent.ext).toBe(ext);
    expect(sent.name).toBe(name);
    expect(sent.text).toBe(
      kind === "url" ? `[Desktop Entry]\nType=Link\nName=Vantorelk Link\nURL=${display}\nIcon=text-html\n` : text,
    );
    expect(model.items).toMatchObject([{ kind, name, display, path: `/tmp/vantorelk/${name}.${ext}` }]);
  });

  it("never de-duplicates text", async () => {
    const { model } = shelf();
    await model.stashText("same");
    await model.stashText("same");
    expect(model.items).toHaveLength(2);
  });

  it("adds nothing when the view became busy while the core wrote the file", async () => {
    const { host, model } = shelf();
    host.hold("stash_text");
    const stash = model.stashText("note");
    await settle();
    model.setBusy(true);
    host.pending("stash_text")[0].resolve("/tmp/vantorelk/note.txt");
    await stash;
    expect(model.items).toEqual([]);
  });
});

describe("paste", () => {
  it.each<[string, string | null, string, string | null]>([
    ["text", null, "note", null],
    ["", "/tmp/vantorelk/Clipboard-1.png", "Clipboard-1.png", null],
    ["", null, "", null],
  ])("pasting %j with clipboard image %j", async (text, image, name, toast) => {
    const { host, model } = shelf();
    host.respond("stash_clipboard_image", () => image);
    await model.paste(text === "text" ? "note" : text);
    expect(model.items.map((item) => item.name)).toEqual(name ? [name] : []);
    expect(model.getState().toast?.text ?? null).toBe(toast);
  });

  it.each([
    ["stash_text", "some text", "Could not stash clipboard text"],
    ["stash_clipboard_image", "", "Could not read the clipboard image"],
  ])("a failing %s shows %s", async (cmd, text, toast) => {
    const { host, model } = shelf();
    host.fail(cmd, "core says no");
    await model.paste(text);
    expect(model.getState().toast).toMatchObject({ text: toast, error: true });
  });

  it("stores a multi-line paste holding a URL as text", async () => {
    const { model } = shelf();
    await model.paste("https://example.org\nsee above");
    expect(model.items).toMatchObject([
      { kind: "text", name: "https://example.org", display: "https://example.org\nsee above" },
    ]);
  });

  it("is ignored while busy but not while dragging out", async () => {
    const { host, model } = shelf();
    model.setBusy(true);
    await model.paste("one");
    model.setBusy(false);
    model.setDraggingOut(true);
    await model.paste("two");
    expect(host.callsOf("stash_text").map((c) => c.args.text)).toEqual(["two"]);
  });

  it("dropped text is refused while dragging out and reports its own failure", async () => {
    const { host, model } = shelf();
    model.setDraggingOut(true);
    await model.dropText("one");
    model.setDraggingOut(false);
    host.fail("stash_text", "disk full");
    await model.dropText("two");
    expect(model.getState().toast).toMatchObject({ text: "Could not stash dropped text", error: true });
  });
});

describe("removal and undo", () => {
  it("undoes a removed batch with its old ids and flags, and says how many", () => {
    const { model } = shelf();
    model.addPaths(["/a", "/b", "/c"]);
    const [a, b] = model.items;
    model.selectItem(a, false);
    model.selectItem(b, true);
    model.removeSelection();
    expect(model.items.map((item) => item.name)).toEqual(["c"]);
    expect(model.getState().selection.size).toBe(0);
    model.undo();
    expect(model.items.map((item) => item.id)).toEqual([model.items[0].id, a.id, b.id]);
    expect(model.getState().toast).toMatchObject({ text: "Restored 2 items", error: false });
  });

  it("keeps only the last 20 of 21 removals", () => {
    const { model } = shelf();
    model.addPaths(Array.from({ length: 21 }, (_, i) => `/f${i}`));
    for (const item of [...model.items]) model.removeItem(item.id);
    expect(model.getState().undoDepth).toBe(20);
    for (let i = 0; i < 25; i++) model.undo();
    expect(model.items.map((item) => item.name).sort()).toEqual(
      Array.from({ length: 20 }, (_, i) => `f${i + 1}`).sort(),
    );
    expect(model.getState().toast?.text).toBe("Restored 1 item");
  });

  it("clears a full shelf as one batch and an empty one as none", () => {
    const { model, host } = shelf();
    host.emitFromCore("shelf:clear", null);
    model.handleClear();
    expect(model.getState().undoDepth).toBe(0);
    model.addPaths(["/a", "/b"]);
    model.handleClear();
    expect(model.items).toEqual([]);
    model.undo();
    expect(model.items.map((item) => item.name)).toEqual(["a", "b"]);
  });

  it("undo compares ids, so a re-dropped path is listed twice", () => {
    const { model } = shelf();
    model.addPaths(["/a"]);
    model.removeItem(model.items[0].id);
    model.addPaths(["/a"]);
    model.undo();
    expect(model.items.map((item) => item.path)).toEqual(["/a", "/a"]);
  });

  it("removeItems leaves no undo batch", () => {
    const { model } = shelf();
    model.addPaths(["/a", "/b"]);
    model.removeItems([model.items[0]]);
    expect(model.getState().undoDepth).toBe(0);
    expect(model.items.map((item) => item.name)).toEqual(["b"]);
  });
});

describe("checkMissing", () => {
  it("flags by id, leaves pending items alone and keeps the list when nothing changed", async () => {
    const { host, model } = shelf();
    model.addPaths(["/a", "/b", "/c"]);
    await settle();
    model.updateItems((items) => items.map((item) => (item.name === "c" ? { ...item, pending: true } : item)));
    host.respond("paths_exist", () => [true, false, false]);
    await model.checkMissing();
    expect(model.items.map((item) => [item.name, item.missing])).toEqual([
      ["a", undefined],
      ["b", true],
      ["c", undefined],
    ]);
    const before = model.items;
    await model.checkMissing();
    expect(model.items).toBe(before);
    host.respond("paths_exist", () => [true, true, true]);
    await model.checkMissing();
    expect(model.items[1].missing).toBe(false);
  });

  it("leaves items added or removed while it ran", async () => {
    const { host, model } = shelf();
    model.addPaths(["/a", "/b"]);
    await settle();
    host.hold("paths_exist");
    const check = model.checkMissing();
    await settle();
    model.removeItem(model.items[0].id);
    model.addPaths(["/new"]);
    host.release("paths_exist");
    host.pending("paths_exist")[0].resolve([false, false]);
    await check;
    expect(model.items.map((item) => [item.name, item.missing])).toEqual([
      ["b", true],
      ["new", undefined],
    ]);
  });

  it("ignores a failure and runs when the item count changes", async () => {
    const { host, model } = shelf();
    host.fail("paths_exist", "no");
    model.addPaths(["/a"]);
    await settle();
    expect(host.callsOf("paths_exist")).toHaveLength(1);
    expect(model.items[0].missing).toBeUndefined();
  });
});
