import { describe, expect, it } from "vitest";
import { arrowTarget, gridColumns, revealOffset } from "../src/shelf/gridFocus";
import { FakeHost, settle } from "./fakeBridge";
import { names, shelfOn, startShelf } from "./shelfHarness";

async function shelfWith(paths: string[], platform?: string) {
  const host = new FakeHost();
  const { model } = shelfOn(host, "shelf-1", platform);
  await startShelf(model);
  model.addPaths(paths);
  await settle();
  return { host, model };
}

const FIVE = ["/f/1", "/f/2", "/f/3", "/f/4", "/f/5"];

async function markMissing(host: FakeHost, model: Awaited<ReturnType<typeof shelfWith>>["model"], missing: string[]) {
  host.respond("paths_exist", (args) => (args.paths as string[]).map((path) => !missing.includes(path)));
  await model.checkMissing();
}

describe("Copy to… and Move to…", () => {
  it.each<[string, number[], string[], string[]]>([
    ["two of five selected", [1, 3], [], ["/f/2", "/f/4"]],
    ["none selected, one missing", [], ["/f/5"], ["/f/1", "/f/2", "/f/3", "/f/4"]],
  ])("copies the targets: %s", async (_, selected, missing, expected) => {
    const { host, model } = await shelfWith(FIVE);
    await markMissing(host, model, missing);
    for (const index of selected) model.selectItem(model.items[index], true);
    host.respond("plugin:dialog|open", () => "/dest");
    await model.copyTargets();
    expect(host.callsOf("plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false } });
    expect(host.callsOf("copy_to")[0].args).toEqual({ paths: expected, dest: "/dest" });
    expect(model.getState().toast).toMatchObject({ text: `Copied ${expected.length} items`, error: false });
    expect(model.items).toHaveLength(5);
  });

  it("with only missing targets opens no folder chooser and shows nothing", async () => {
    const { host, model } = await shelfWith(["/f/1"]);
    await markMissing(host, model, ["/f/1"]);
    await model.copyTargets();
    await model.moveTargets();
    expect(host.callsOf("plugin:dialog|open")).toHaveLength(0);
    expect(model.getState().toast).toBeNull();
  });

  it.each<["copy" | "move", string | null | Error, string | null, string | null, boolean]>([
    ["copy", null, null, null, false],
    ["copy", "/dest", null, "Copied 1 item", false],
    ["copy", "/dest", "Destination is full (os error 28)", "Destination is full (os error 28)", true],
    ["copy", "/dest", "", "Copy failed \u2014 check permissions and free space", true],
    ["copy", new Error("dialog broke"), null, null, false],
    ["move", null, null, null, false],
    ["move", "/dest", null, "Moved 1 item", false],
    [
      "move",
      "/dest",
      "Vantorelk is preparing to quit, restart, or install an update",
      "Vantorelk is preparing to quit, restart, or install an update",
      true,
    ],
    ["move", "/dest", "", "Move failed \u2014 check permissions and free space", true],
  ])("%s with folder %j and failure %j shows %j", async (kind, folder, failure, toast, error) => {
    const { host, model } = await shelfWith(["/f/1"]);
    if (folder instanceof Error) host.fail("plugin:dialog|open", folder.message);
    else host.respond("plugin:dialog|open", () => folder);
    const cmd = kind === "copy" ? "copy_to" : "move_to";
    if (typeof failure === "string") host.fail(cmd, failure);
    await (kind === "copy" ? model.copyTargets() : model.moveTargets());
    expect(host.callsOf(cmd)).toHaveLength(typeof folder === "string" ? 1 : 0);
    expect(model.getState().toast?.text ?? null).toBe(toast);
    if (toast) expect(model.getState().toast?.error).toBe(error);
    const moved = kind === "move" && toast === "Moved 1 item";
    expect(names(model)).toEqual(moved ? [] : ["1"]);
  });

  it("a move removes its items without undo", async () => {
    const { host, model } = await shelfWith(["/f/1", "/f/2"]);
    host.respond("plugin:dialog|open", () => "/dest");
    model.selectItem(model.items[0], false);
    await model.moveTargets();
    expect(names(model)).toEqual(["2"]);
    expect(model.getState().undoDepth).toBe(0);
    expect(model.getState().selection.size).toBe(0);
  });
});

describe("the other actions", () => {
  it.each<[string, string | Error, string[], string]>([
    ["an archive", "/tmp/vantorelk/archive.zip", ["1", "2", "archive.zip"], "Archive created"],
    ["a failure", new Error("zip: no space"), ["1", "2"], "Compress failed"],
  ])("compressing with %s", async (_, answer, expected, toast) => {
    const { host, model } = await shelfWith(["/f/1", "/f/2"]);
    if (answer instanceof Error) host.fail("compress_items", answer.message);
    else host.respond("compress_items", () => answer);
    await markMissing(host, model, ["/f/2"]);
    await model.compressToZip(model.actionTargets());
    expect(host.callsOf("compress_items")[0].args).toEqual({ paths: ["/f/1"] });
    expect(names(model)).toEqual(expected);
    expect(model.getState().toast).toMatchObject({ text: toast, error: answer instanceof Error });
  });

  it("reveals every target in one call, missing ones included; a failure shown once", async () => {
    const { host, model } = await shelfWith(["/f/1", "/f/2"]);
    await markMissing(host, model, ["/f/2"]);
    host.fail("plugin:opener|reveal_item_in_dir", "no file manager");
    await model.revealTargets();
    expect(host.callsOf("plugin:opener|reveal_item_in_dir").map((call) => call.args)).toEqual([
      { paths: ["/f/1", "/f/2"] },
    ]);
    expect(model.getState().toast).toMatchObject({ text: "Could not reveal in file manager", error: true });
    expect(model.getState().toast?.serial).toBe(1);
  });

  it("reveals a thousand items with one call, the selection alone when there is one", async () => {
    const paths = Array.from({ length: 1_000 }, (_, n) => `/f/${n}`);
    const { host, model } = await shelfWith(paths);
    await model.revealTargets();
    const calls = host.callsOf("plugin:opener|reveal_item_in_dir");
    expect(calls.map((call) => call.args)).toEqual([{ paths }]);
    model.selectItem(model.items[3], false);
    model.selectItem(model.items[7], true);
    await model.revealTargets();
    expect(
      host
        .callsOf("plugin:opener|reveal_item_in_dir")
        .slice(1)
        .map((call) => call.args),
    ).toEqual([{ paths: ["/f/3", "/f/7"] }]);
  });

  it("names Finder on mac", async () => {
    const { host, model } = await shelfWith(["/f/1"], "MacIntel");
    host.fail("plugin:opener|reveal_item_in_dir", "x");
    await model.revealItem(model.items[0]);
    expect(model.getState().toast?.text).toBe("Could not reveal in Finder");
  });

  it.each<[string, string, string, Record<string, string>]>([
    ["a link", "url", "plugin:opener|open_url", { url: "https://example.org" }],
    ["a text", "text", "plugin:opener|open_path", { path: "/tmp/vantorelk/note.txt" }],
  ])("opens %s by its %s target", async (_, kind, cmd, args) => {
    const { host, model } = await shelfWith([]);
    await model.stashText(kind === "url" ? "https://example.org" : "note");
    if (kind === "url") model.items[0].path = "/tmp/vantorelk/link.desktop";
    await model.openItem(model.items[0]);
    expect(host.callsOf(cmd)[0].args).toEqual(args);
    host.fail(cmd, "cannot");
    await model.openItem(model.items[0]);
    expect(model.getState().toast).toMatchObject({ text: "Could not open", error: true });
  });

  it("copies the display text, else the path; a failure shows nothing", async () => {
    const { host, model } = await shelfWith(["/f/1"]);
    await model.stashText("  words  ");
    await model.copyPath(model.items[0]);
    await model.copyPath(model.items[1]);
    expect(host.callsOf("plugin:clipboard-manager|write_text").map((call) => call.args.text)).toEqual([
      "/f/1",
      "words",
    ]);
    expect(model.getState().toast).toMatchObject({ text: "Path copied", error: false });
    model.clearToast();
    host.fail("plugin:clipboard-manager|write_text", "no clipboard");
    await model.copyPath(model.items[0]);
    expect(model.getState().toast).toBeNull();
  });

  it.each<[string, string | null | Error, string | Error, string[]]>([
    ["a copied image", "/tmp/vantorelk/Clipboard-1.png", "ignored", ["Clipboard-1.png"]],
    ["only text", null, "some words", ["some words"]],
    ["nothing usable", null, "  \n ", []],
    ["a failing image read", new Error("x"), "some words", []],
    ["a failing text read", null, new Error("x"), []],
  ])("adding from the clipboard with %s", async (_, image, text, expected) => {
    const { host, model } = await shelfWith([]);
    if (image instanceof Error) host.fail("stash_clipboard_image", image.message);
    else host.respond("stash_clipboard_image", () => image);
    if (text instanceof Error) host.fail("plugin:clipboard-manager|read_text", text.message);
    else host.respond("plugin:clipboard-manager|read_text", () => text);
    await model.addFromClipboard();
    expect(names(model)).toEqual(expected);
    expect(model.getState().toast).toBeNull();
  });

  it.each<[string, string | null | Error, string[], string | null]>([
    ["a capture", "/tmp/vantorelk/Screenshot-1.png", ["Screenshot-1.png"], "Screenshot stashed"],
    ["a cancelled capture", null, [], null],
    ["a failed capture", new Error("no tool"), [], "Screenshot capture failed"],
  ])("stashing a screenshot: %s", async (_, answer, expected, toast) => {
    const { host, model } = await shelfWith([], "MacIntel");
    if (answer instanceof Error) host.fail("capture_screenshot", answer.message);
    else host.respond("capture_screenshot", () => answer);
    await model.stashScreenshot();
    expect(names(model)).toEqual(expected);
    expect(model.getState().toast?.text ?? null).toBe(toast);
  });

  it("new shelf and settings ignore their results and failures", async () => {
    const { host, model } = await shelfWith([]);
    host.fail("new_shelf", "busy");
    host.fail("open_settings", "busy");
    model.newShelf();
    model.openSettings();
    await settle();
    expect(host.callsOf("new_shelf")).toHaveLength(1);
    expect(host.callsOf("open_settings")).toHaveLength(1);
    expect(model.getState().toast).toBeNull();
  });

  it("clears the shelf as one undo batch", async () => {
    const { model } = await shelfWith(["/f/1", "/f/2"]);
    model.clearShelf();
    expect(model.items).toEqual([]);
    model.undo();
    expect(names(model)).toEqual(["1", "2"]);
  });
});

describe("keys", () => {
  type Key = { key: string; ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean };
  it.each<[string, Key, boolean, number, number, boolean]>([
    // name, key, menu open before, selection before, selection after, default prevented
    ["Escape closes an open menu", { key: "Escape" }, true, 1, 1, false],
    ["Delete removes the selection", { key: "Delete" }, false, 2, 0, false],
    ["Backspace removes the selection", { key: "Backspace" }, false, 1, 0, false],
    ["Ctrl+A selects all", { key: "a", ctrlKey: true }, false, 0, 3, true],
    ["Cmd+Shift+A selects all", { key: "A", metaKey: true, shiftKey: true }, false, 1, 3, true],
    ["a plain A does nothing", { key: "a" }, false, 1, 1, false],
  ])("%s", async (_, key, menuOpen, selectedBefore, selectedAfter, prevented) => {
    const { host, model } = await shelfWith(["/f/1", "/f/2", "/f/3"]);
    for (let i = 0; i < selectedBefore; i++) model.selectItem(model.items[i], true);
    if (menuOpen) model.openItemMenu(model.items[0], 5, 5);
    const event = new KeyboardEvent("keydown", { ...key, cancelable: true });
    model.handleKey(event);
    await settle();
    expect(model.getState().selection.size).toBe(selectedAfter);
    expect(event.defaultPrevented).toBe(prevented);
    expect(model.menuOpen).toBe(false);
    expect(host.callsOf("plugin:window|hide")).toHaveLength(0);
  });

  it("Escape with no menu open hides the window; the second of two Escapes does", async () => {
    const { host, model } = await shelfWith(["/f/1"]);
    model.openActionsMenu(document.body);
    model.handleKey(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(host.callsOf("plugin:window|hide")).toHaveLength(0);
    model.handleKey(new KeyboardEvent("keydown", { key: "Escape" }));
    await settle();
    expect(host.callsOf("plugin:window|hide")).toHaveLength(1);
    expect(model.items).toHaveLength(1);
  });

  it("Ctrl+Z undoes, Ctrl+Shift+Z does nothing", async () => {
    const { model } = await shelfWith(["/f/1", "/f/2"]);
    model.removeItem(model.items[0].id);
    model.handleKey(new KeyboardEvent("keydown", { key: "z", ctrlKey: true, shiftKey: true }));
    expect(names(model)).toEqual(["2"]);
    const undo = new KeyboardEvent("keydown", { key: "z", ctrlKey: true, cancelable: true });
    model.handleKey(undo);
    expect(undo.defaultPrevented).toBe(true);
    expect(names(model)).toEqual(["2", "1"]);
    expect(model.getState().toast?.text).toBe("Restored 1 item");
  });

  it("marks the last item an add, a stash or an undo appended, and nothing else", async () => {
    const { host, model } = await shelfWith(["/f/1", "/f/2"]);
    const appended = () => model.getState().appended;
    const afterAdd = appended();
    expect(afterAdd?.id).toBe(model.items[1].id);
    model.addPaths(["/f/1"]);
    expect(appended()).toBe(afterAdd);
    host.respond("stash_text", () => "/cap/note.txt");
    await model.stashText("note");
    expect(appended()?.id).toBe(model.items[2].id);
    const removed = model.items[0];
    model.removeItem(removed.id);
    const afterRemove = appended();
    model.undo();
    expect(appended()).not.toBe(afterRemove);
    expect(appended()?.id).toBe(removed.id);
  });

  it.each<[string, number, number, number, number | null]>([
    ["ArrowRight", 0, 7, 3, 1],
    ["ArrowLeft", 0, 7, 3, 0],
    ["ArrowDown", 1, 7, 3, 4],
    ["ArrowDown", 5, 7, 3, 6],
    ["ArrowDown", 6, 7, 3, 6],
    ["ArrowUp", 4, 7, 3, 1],
    ["ArrowUp", 1, 7, 3, 0],
    ["ArrowRight", -1, 7, 3, 0],
    ["Enter", 2, 7, 3, null],
  ])("%s from tile %i of %i in %i columns goes to %j", (key, current, count, columns, target) => {
    expect(arrowTarget(key, current, count, columns)).toBe(target);
  });

  // A grid 100 high with 10 px padding, scrolled to 200; tiles 60 high.
  it.each<[string, number, number]>([
    ["below the view: its bottom and the padding at the view's bottom", 400, 370],
    ["above the view: its top and the padding at the view's top", 100, 90],
    ["in view: no scroll", 220, 200],
    ["that fits only without the padding: centred", 500, 497.5],
  ])("a tile %s", (_, offsetTop, expected) => {
    const height = offsetTop === 500 ? 95 : 60;
    expect(
      revealOffset({ scrollTop: 200, clientHeight: 100 }, { offsetTop, offsetHeight: height }, { top: 10, bottom: 10 }),
    ).toBe(expected);
  });

  it("counts the columns from the tiles level with the first", () => {
    expect(gridColumns([10, 10, 10, 94, 94])).toBe(3);
    expect(gridColumns([10])).toBe(1);
    expect(gridColumns([])).toBe(0);
  });
});
