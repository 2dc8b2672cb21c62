import { afterEach, describe, expect, it, vi } from "vitest";
import {
  announceDragEnd,
  announceDragStart,
  dragRegistry,
  findRecentDrag,
  listenShelfDrops,
  onInternalDrop,
  onShelfAdd,
  onShelfClear,
  pathKey,
  type DragStartPayload,
  type InternalDropPayload,
} from "../src/shelf/dragProtocol";
import { ShelfModel } from "../src/shelf/shelfModel";
import { FakeHost, settle, type FakePage } from "./fakeBridge";

afterEach(() => vi.useRealTimers());

function entry(dragId: string, paths: string[], startedAt: number, sender = "shelf-9"): DragStartPayload {
  return { dragId, sender, paths, startedAt };
}

describe("findRecentDrag", () => {
  const now = 1_000_000;

  it.each<[string, DragStartPayload[], string[], string | null]>([
    ["the same paths in reverse order", [entry("a", ["/x", "/y"], now)], ["/y", "/x"], "a"],
    ["a repeated dropped path", [entry("a", ["/x", "/y"], now)], ["/x", "/y", "/x"], "a"],
    ["one path more than announced", [entry("a", ["/x"], now)], ["/x", "/y"], null],
    ["one path fewer", [entry("a", ["/x", "/y"], now)], ["/x"], null],
    ["files from another application", [entry("a", ["/x"], now)], ["/other"], null],
    ["the later of two matching drags", [entry("a", ["/x"], now - 5), entry("b", ["/x"], now - 2)], ["/x"], "b"],
    ["the first met on equal times", [entry("a", ["/x"], now), entry("b", ["/x"], now)], ["/x"], "a"],
    ["a drag exactly 30,000 ms old", [entry("a", ["/x"], now - 30_000)], ["/x"], "a"],
    ["a drag 30,001 ms old", [entry("a", ["/x"], now - 30_001)], ["/x"], null],
    ["a different case on linux", [entry("a", ["/X"], now)], ["/x"], null],
  ])("matches %s", (_case, entries, dropped, expected) => {
    const { bridge } = new FakeHost().page("shelf-1");
    for (const e of entries) dragRegistry(bridge).set(e.dragId, e);
    expect(findRecentDrag(bridge, dropped, now)?.dragId ?? null).toBe(expected);
  });

  it("removes stale entries during the lookup, keeping the fresh ones", () => {
    const { bridge } = new FakeHost().page("shelf-1");
    dragRegistry(bridge).set("old", entry("old", ["/q"], now - 30_001));
    dragRegistry(bridge).set("new", entry("new", ["/q"], now - 10));
    findRecentDrag(bridge, ["/nothing"], now);
    expect([...dragRegistry(bridge).keys()]).toEqual(["new"]);
  });

  it("compares Windows paths without case", () => {
    expect(pathKey("C:\\Users\\A.TXT", "windows")).toBe("c:\\users\\a.txt");
    expect(pathKey("/Users/A.TXT", "mac")).toBe("/Users/A.TXT");
    const { bridge } = new FakeHost().page("shelf-1", "Win32");
    dragRegistry(bridge).set("a", entry("a", ["C:\\A.txt"], now));
    expect(findRecentDrag(bridge, ["c:\\a.TXT"], now)?.dragId).toBe("a");
  });
});

describe("announcements and acknowledgements", () => {
  async function twoShelves() {
    const host = new FakeHost();
    const a = host.page("shelf-0");
    const b = host.page("shelf-1");
    const accepted: string[][] = [];
    const offA = await listenShelfDrops(
      a.bridge,
      () => true,
      () => undefined,
    );
    const offB = await listenShelfDrops(
      b.bridge,
      (paths) => (accepted.push(paths), true),
      () => undefined,
    );
    return { host, a, b, accepted, offA, offB };
  }

  const drop = (page: FakePage, paths: string[]) =>
    page.deliver("webview:drag-drop", { paths, position: { x: 5, y: 5 } });

  it("records a drag in every registry, the sender's included, until its end", async () => {
    const { a, b } = await twoShelves();
    const dragId = await announceDragStart(a.bridge, ["/x", "/y"]);
    await settle();
    for (const page of [a, b]) {
      expect(dragRegistry(page.bridge).get(dragId)).toMatchObject({ dragId, sender: "shelf-0", paths: ["/x", "/y"] });
    }
    await announceDragEnd(a.bridge, dragId);
    await settle();
    expect(dragRegistry(a.bridge).size + dragRegistry(b.bridge).size).toBe(0);
  });

  it("acknowledges a drop of an announced drag to the sender", async () => {
    const { a, b, accepted } = await twoShelves();
    const acks: InternalDropPayload[] = [];
    await onInternalDrop(a.bridge, (payload) => acks.push(payload));
    const dragId = await announceDragStart(a.bridge, ["/x", "/y"]);
    await settle();
    drop(b, ["/y", "/x"]);
    await settle();
    expect(accepted).toEqual([["/y", "/x"]]);
    expect(acks).toEqual([{ dragId, receiver: "shelf-1", paths: ["/y", "/x"] }]);
  });

  it.each([
    ["files from another application", ["/elsewhere"]],
    ["one path more", ["/x", "/extra"]],
  ])("adds but does not acknowledge %s", async (_case, paths) => {
    const { host, a, b, accepted } = await twoShelves();
    await announceDragStart(a.bridge, ["/x"]);
    await settle();
    drop(b, paths);
    await settle();
    expect(accepted).toEqual([paths]);
    expect(host.callsOf("plugin:event|emit").filter((c) => c.args.event === "shelf:internal-drop")).toHaveLength(0);
  });

  it("does not acknowledge a refused drop, nor an empty one", async () => {
    const host = new FakeHost();
    const a = host.page("shelf-0");
    const b = host.page("shelf-1");
    const accept = vi.fn(() => false);
    await listenShelfDrops(b.bridge, accept, () => undefined);
    await announceDragStart(a.bridge, ["/x"]);
    await settle();
    drop(b, ["/x"]);
    drop(b, []);
    await settle();
    expect(accept).toHaveBeenCalledTimes(1);
    expect(host.callsOf("plugin:event|emit").filter((c) => c.args.event === "shelf:internal-drop")).toHaveLength(0);
  });

  it("reports hover for enter and over, clears it on leave and drop", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    const hover: boolean[] = [];
    await listenShelfDrops(
      page.bridge,
      () => false,
      (value) => hover.push(value),
    );
    page.deliver("webview:drag-enter", { paths: ["/a"], position: { x: 1, y: 1 } });
    page.deliver("webview:drag-over", { position: { x: 2, y: 2 } });
    page.deliver("webview:drag-leave", null);
    page.deliver("webview:drag-enter", { paths: ["/a"], position: { x: 1, y: 1 } });
    drop(page, ["/a"]);
    expect(hover).toEqual([true, true, false, true, false]);
  });

  it("logs a failed acknowledgement", async () => {
    const { host, a, b } = await twoShelves();
    await announceDragStart(a.bridge, ["/x"]);
    await settle();
    host.fail("plugin:event|emit", "bus closed");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    drop(b, ["/x"]);
    await settle();
    expect(errors).toHaveBeenCalledWith("Could not acknowledge internal drop:", "bus closed");
    errors.mockRestore();
  });

  it("stops listening once unlistened", async () => {
    const { a, b, accepted, offB } = await twoShelves();
    offB();
    await announceDragStart(a.bridge, ["/x"]);
    await settle();
    drop(b, ["/x"]);
    expect(accepted).toEqual([]);
    expect(dragRegistry(b.bridge).size).toBe(0);
  });

  it("subscribes to shelf:add and shelf:clear for this window", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-2");
    const added: string[][] = [];
    let cleared = 0;
    await onShelfAdd(page.bridge, (paths) => added.push(paths));
    await onShelfClear(page.bridge, () => cleared++);
    host.emitFromCore("shelf:add", ["/tmp/vantorelk/Screenshot-1.png"], "shelf-2");
    host.emitFromCore("shelf:add", "not a list", "shelf-2");
    host.emitFromCore("shelf:clear", null);
    expect(added).toEqual([["/tmp/vantorelk/Screenshot-1.png"]]);
    expect(cleared).toBe(1);
  });
});

describe("two shelf models exchanging a drag", () => {
  it("starts, is acknowledged, ends; the sender refuses its own drop while dragging out", async () => {
    const host = new FakeHost();
    const a = host.page("shelf-0");
    const b = host.page("shelf-1");
    const sender = new ShelfModel(a.bridge);
    const receiver = new ShelfModel(b.bridge);
    await sender.start();
    await receiver.start();
    sender.addPaths(["/home/u/a.txt", "/home/u/b.png"]);
    const acks: InternalDropPayload[] = [];
    const off = await onInternalDrop(a.bridge, (payload) => acks.push(payload));

    sender.setDraggingOut(true);
    const dragId = await announceDragStart(a.bridge, ["/home/u/a.txt", "/home/u/b.png"]);
    await settle();
    // Dropped back onto itself: refused, and no hover shown.
    a.deliver("webview:drag-enter", { paths: ["/home/u/a.txt"], position: { x: 0, y: 0 } });
    a.deliver("webview:drag-drop", { paths: ["/home/u/a.txt", "/home/u/b.png"], position: { x: 0, y: 0 } });
    expect(sender.getState().dropHover).toBe(false);
    expect(sender.items).toHaveLength(2);
    // Dropped on the other shelf: added there and acknowledged to the sender.
    b.deliver("webview:drag-drop", { paths: ["/home/u/b.png", "/home/u/a.txt"], position: { x: 0, y: 0 } });
    await settle();
    expect(receiver.items.map((item) => item.name)).toEqual(["b.png", "a.txt"]);
    expect(acks).toEqual([{ dragId, receiver: "shelf-1", paths: ["/home/u/b.png", "/home/u/a.txt"] }]);

    await announceDragEnd(a.bridge, dragId);
    off();
    sender.setDraggingOut(false);
    await settle();
    expect(dragRegistry(a.bridge).size + dragRegistry(b.bridge).size).toBe(0);
  });

  it("a busy shelf neither adds nor acknowledges a drop", async () => {
    const host = new FakeHost();
    const a = host.page("shelf-0");
    const b = host.page("shelf-1");
    const receiver = new ShelfModel(b.bridge);
    await receiver.start();
    await listenShelfDrops(
      a.bridge,
      () => false,
      () => undefined,
    );
    await announceDragStart(a.bridge, ["/x"]);
    await settle();
    receiver.setBusy(true);
    b.deliver("webview:drag-drop", { paths: ["/x"], position: { x: 0, y: 0 } });
    await settle();
    expect(receiver.items).toEqual([]);
    expect(host.callsOf("plugin:event|emit").filter((c) => c.args.event === "shelf:internal-drop")).toHaveLength(0);
  });
});
