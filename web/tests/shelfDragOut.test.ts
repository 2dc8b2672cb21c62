import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShelfModel } from "../src/shelf/shelfModel";
import { FakeHost } from "./fakeBridge";
import { elapse, names, shelfOn, startShelf } from "./shelfHarness";

const MAC = "MacIntel";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

type Landing =
  "cancelled" | "self" | "other shelf" | "other application" | "shelf under pointer" | "pointer query fails";
type Mode = "copy, clear on" | "copy, clear off" | "move";

interface Outcome {
  items: string[];
  toast: string | null;
  confirmed: boolean;
}

const KEPT: Outcome = { items: ["a.txt", "b.txt"], toast: null, confirmed: false };
const REMOVED: Outcome = { items: [], toast: null, confirmed: false };
const CONFIRMED: Outcome = { items: [], toast: null, confirmed: true };
const UNVERIFIED: Outcome = {
  items: ["a.txt", "b.txt"],
  toast: "Drop completed, but the source was kept because the destination could not be verified",
  confirmed: false,
};

// Every row of the outcome table, in each of the three modes.
const table: Array<[Landing, Mode, Outcome]> = [
  ["cancelled", "copy, clear on", KEPT],
  ["cancelled", "copy, clear off", KEPT],
  ["cancelled", "move", KEPT],
  ["self", "copy, clear on", KEPT],
  ["self", "copy, clear off", KEPT],
  ["self", "move", KEPT],
  ["other shelf", "copy, clear on", REMOVED],
  ["other shelf", "copy, clear off", REMOVED],
  ["other shelf", "move", REMOVED],
  ["other application", "copy, clear on", REMOVED],
  ["other application", "copy, clear off", KEPT],
  ["other application", "move", CONFIRMED],
  ["shelf under pointer", "copy, clear on", UNVERIFIED],
  ["shelf under pointer", "copy, clear off", KEPT],
  ["shelf under pointer", "move", CONFIRMED],
  ["pointer query fails", "copy, clear on", UNVERIFIED],
  ["pointer query fails", "copy, clear off", KEPT],
  ["pointer query fails", "move", CONFIRMED],
];

async function sender(host: FakeHost, mode: Mode) {
  const { page, model } = shelfOn(host, "shelf-1", mode === "move" ? MAC : undefined);
  await startShelf(model, { clearOnDragOut: mode !== "copy, clear off", moveOnDragOut: mode === "move" });
  model.addPaths(["/f/a.txt", "/f/b.txt"]);
  await elapse();
  return { page, model };
}

describe("drag-out outcomes", () => {
  it.each(table)("%s in %s mode", async (landing, mode, expected) => {
    const host = new FakeHost();
    const receiver = shelfOn(host, "shelf-2");
    await startShelf(receiver.model);
    const { model } = await sender(host, mode);
    let dragMode: unknown;
    host.respond("plugin:drag|start_drag", (args) => {
      dragMode = (args.options as { mode: string }).mode;
      if (landing === "cancelled") return { result: "Cancelled" };
      if (landing === "other shelf") {
        receiver.page.deliver("webview:drag-drop", { paths: args.items, position: { x: 1, y: 1 } });
      }
      return { result: "Dropped" };
    });
    host.respond("shelf_at_cursor", () => {
      if (landing === "self") return "shelf-1";
      if (landing === "shelf under pointer") return "shelf-2";
      if (landing === "pointer query fails") throw new Error("no pointer");
      return null;
    });
    let confirmations = 0;
    host.respond("paths_exist", (args) => {
      const paths = args.paths as string[];
      if (model.items.some((item) => item.pending)) confirmations++;
      return paths.map(() => false);
    });
    model.selectItem(model.items[0], false);

    const drag = model.dragAll();
    await elapse(1_000);
    await drag;

    expect(dragMode).toBe(mode === "move" ? "move" : "copy");
    expect(names(model)).toEqual(expected.items);
    expect(model.getState().toast?.text ?? null).toBe(expected.toast);
    expect(confirmations > 0).toBe(expected.confirmed);
    if (expected.items.length === 0) expect(model.getState().selection.size).toBe(0);
    expect(names(receiver.model)).toEqual(landing === "other shelf" ? ["a.txt", "b.txt"] : []);
    // The drag has ended for every registry and nothing stays pending.
    expect(host.callsOf("plugin:event|emit").filter((call) => call.args.event === "shelf:drag-end")).toHaveLength(1);
    expect(model.items.some((item) => item.pending)).toBe(false);
    expect(host.callsOf("save_shelf_state")).toHaveLength(0);
  });

  it("takes an acknowledgement that wins over the pointer query and does not wait 750 ms for it", async () => {
    const host = new FakeHost();
    const receiver = shelfOn(host, "shelf-2");
    await startShelf(receiver.model);
    const { model } = await sender(host, "copy, clear off");
    host.respond("plugin:drag|start_drag", (args) => {
      receiver.page.deliver("webview:drag-drop", { paths: args.items, position: { x: 0, y: 0 } });
      return { result: "Dropped" };
    });
    host.respond("shelf_at_cursor", () => null);
    const drag = model.dragAll();
    await elapse(10);
    await drag;
    expect(names(model)).toEqual([]);
  });

  it("without a drag id (a failed announcement) classifies by the pointer at once", async () => {
    const host = new FakeHost();
    const { model } = await sender(host, "copy, clear on");
    host.respond("plugin:event|emit", () => {
      throw new Error("emit refused");
    });
    host.respond("shelf_at_cursor", () => null);
    const drag = model.dragAll();
    await elapse(10);
    await drag;
    expect(names(model)).toEqual([]);
  });

  it("refuses native drops while dragging out, until 50 ms after the protocol ends", async () => {
    const host = new FakeHost();
    const { page, model } = await sender(host, "copy, clear off");
    host.hold("plugin:drag|start_drag");
    host.respond("shelf_at_cursor", () => "shelf-1");
    const drag = model.dragAll();
    await elapse();
    expect(model.getState().draggingOut).toBe(true);
    page.deliver("webview:drag-drop", { paths: ["/f/c.txt"], position: { x: 0, y: 0 } });
    host.pending("plugin:drag|start_drag")[0].resolve({ result: "Cancelled" });
    await elapse();
    await drag;
    expect(model.getState().draggingOut).toBe(true);
    await elapse(50);
    expect(model.getState().draggingOut).toBe(false);
    expect(names(model)).toEqual(["a.txt", "b.txt"]);
  });

  it("shows the start failure when the drag image cannot be had, and ends the protocol", async () => {
    const host = new FakeHost();
    const { model } = await sender(host, "copy, clear on");
    host.fail("drag_icon_path", "no capture folder");
    const drag = model.dragAll();
    await elapse(100);
    await drag;
    expect(model.getState().toast).toMatchObject({ text: "Could not start native drag", error: true });
    expect(model.getState().draggingOut).toBe(false);
    expect(host.callsOf("plugin:event|emit").map((call) => call.args.event)).toEqual([
      "shelf:drag-start",
      "shelf:drag-end",
    ]);
    expect(names(model)).toEqual(["a.txt", "b.txt"]);
  });
});

describe("what is dragged", () => {
  async function shelfOfThree() {
    const host = new FakeHost();
    const { model } = shelfOn(host, "shelf-1");
    await startShelf(model);
    model.addPaths(["/f/a", "/f/b", "/f/c"]);
    await elapse();
    let dragged: unknown;
    host.respond("plugin:drag|start_drag", (args) => {
      dragged = args.items;
      return { result: "Cancelled" };
    });
    return { host, model, dragged: () => dragged };
  }

  it.each<[string, number[], number, string[]]>([
    ["a selected tile with another", [0, 2], 2, ["/f/a", "/f/c"]],
    ["an unselected tile", [0, 2], 1, ["/f/b"]],
    ["the only selected tile", [1], 1, ["/f/b"]],
  ])("dragging %s", async (_, selected, tile, expected) => {
    const { model, dragged } = await shelfOfThree();
    for (const index of selected) model.selectItem(model.items[index], true);
    const drag = model.dragFromTile(model.items[tile]);
    await elapse();
    await drag;
    expect(dragged()).toEqual(expected);
  });

  it.each<[string, boolean[], string | null, string[] | undefined]>([
    ["one of three missing", [false, true, false], "Skipped 1 file missing on disk", ["/f/a", "/f/c"]],
    ["two of three missing", [true, true, false], "Skipped 2 files missing on disk", ["/f/c"]],
    ["all missing", [true, true, true], "File no longer exists on disk", undefined],
  ])("%s", async (_, missing, toast, expected) => {
    const { host, model, dragged } = await shelfOfThree();
    host.respond("paths_exist", (args) => (args.paths as string[]).map((_p, i) => !missing[i]));
    await model.checkMissing();
    model.selectAll();
    const drag = model.dragFromTile(model.items[2]);
    await elapse();
    await drag;
    expect(model.getState().toast).toMatchObject({ text: toast, error: true });
    expect(dragged()).toEqual(expected);
    expect(host.callsOf("plugin:event|emit")).toHaveLength(expected ? 2 : 0);
  });

  it("a busy shelf starts no drag-out", async () => {
    const { host, model } = await shelfOfThree();
    model.setBusy(true);
    expect(model.dragAll()).toBeUndefined();
    expect(host.callsOf("plugin:drag|start_drag")).toHaveLength(0);
  });
});

describe("move confirmation", () => {
  async function moving(existence: (call: number) => boolean[] | Error, dragged = 1) {
    const host = new FakeHost();
    const { model } = shelfOn(host, "shelf-1", MAC);
    await startShelf(model, { moveOnDragOut: true });
    model.addPaths(["/f/a.txt", "/f/b.txt", "/f/keep.txt"]);
    await elapse();
    const paths = ["/f/a.txt", "/f/b.txt"].slice(0, dragged);
    const times: number[] = [];
    const start = Date.now();
    host.respond("shelf_at_cursor", () => null);
    host.respond("paths_exist", (args) => {
      if (JSON.stringify(args.paths) !== JSON.stringify(paths)) return (args.paths as string[]).map(() => true);
      times.push(Date.now() - start);
      const answer = existence(times.length);
      if (answer instanceof Error) throw answer;
      return answer;
    });
    for (let i = 0; i < dragged; i++) model.selectItem(model.items[i], true);
    const drag = model.dragFromTile(model.items[0]);
    return { host, model, drag: drag!, times };
  }

  it("removes the items once their paths are gone, waiting 250 then 500 ms", async () => {
    const { model, drag, times } = await moving((call) => [call < 3, call < 3], 2);
    // 750 ms for an acknowledgement that never comes, then the first check.
    await elapse(800);
    expect(model.items.filter((item) => item.pending).map((item) => item.name)).toEqual(["a.txt", "b.txt"]);
    expect(model.getState().selection.size).toBe(0);
    await elapse(1_000);
    await drag;
    expect(names(model)).toEqual(["keep.txt"]);
    expect(times.map((t) => t - times[0])).toEqual([0, 250, 750]);
    expect(model.getState().toast).toBeNull();
  }, 10_000);

  it.each([
    [1, "The destination did not complete the move; the original was kept"],
    [2, "The destination did not complete 2 moves; the originals were kept"],
  ])("keeps %i item(s) still in place after the deadline, with the last wait run to its end", async (dragged, text) => {
    const { model, drag, times } = await moving(() => (dragged === 1 ? [true] : [true, true]), dragged);
    await elapse(20_000);
    await drag;
    // Checks at 0, then after 250, 500, 1,000 and 2,000 ms waits; the wait begun at
    // 13,750 ms (before the 15,000 ms deadline) ends at 15,750 ms with a last check.
    expect(times.map((t) => t - times[0])).toEqual([0, 250, 750, 1750, 3750, 5750, 7750, 9750, 11750, 13750, 15750]);
    expect(names(model)).toEqual(["a.txt", "b.txt", "keep.txt"]);
    expect(model.items.some((item) => item.pending)).toBe(false);
    expect(model.getState().toast).toMatchObject({ text, error: true });
  });

  it("removes the items that left and keeps the one still in place, matched by position", async () => {
    const { model, drag } = await moving(() => [false, true], 2);
    await elapse(20_000);
    await drag;
    expect(names(model)).toEqual(["b.txt", "keep.txt"]);
    expect(model.getState().toast?.text).toBe("The destination did not complete the move; the original was kept");
  });

  it.each([
    ["disk went away", "disk went away"],
    ["", "Could not confirm that the destination completed the move"],
  ])("a failing poll (%j) keeps every item and clears pending", async (message, toast) => {
    const { model, drag } = await moving((call) => (call === 2 ? new Error(message) : [true, true]), 2);
    await elapse(1_000);
    await drag;
    expect(names(model)).toEqual(["a.txt", "b.txt", "keep.txt"]);
    expect(model.items.some((item) => item.pending)).toBe(false);
    expect(model.getState().toast).toMatchObject({ text: toast, error: true });
  });

  it("accepts drops again during the confirmation but refuses a second drag-out", async () => {
    const { host, model, drag } = await moving(() => [true]);
    await elapse(800);
    expect(model.getState().draggingOut).toBe(false);
    expect(model.acceptDrop(["/f/new.txt"])).toBe(true);
    expect(model.dragFromTile(model.items[1])).toBeUndefined();
    await elapse(20_000);
    await drag;
    expect(host.callsOf("plugin:drag|start_drag")).toHaveLength(1);
  });

  it("is not used on linux even with moveOnDragOut set", async () => {
    const host = new FakeHost();
    const { model } = shelfOn(host, "shelf-1");
    await startShelf(model, { moveOnDragOut: true });
    model.addPaths(["/f/a.txt"]);
    host.respond("shelf_at_cursor", () => null);
    const drag = model.dragAll();
    await elapse(1_000);
    await drag;
    expect(host.callsOf("plugin:drag|start_drag")[0].args.options).toEqual({ mode: "copy" });
    expect(names(model as ShelfModel)).toEqual([]);
  });
});
