import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "./fakeBridge";
import { elapse, names, settingsFor, shelfOn, startShelf } from "./shelfHarness";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const savedItem = (path: string, name: string) => ({ id: "old", path, name, kind: "file", pending: false });

function savedNames(host: FakeHost, index = -1) {
  const saves = host.callsOf("save_shelf_state");
  const save = saves.at(index);
  return save ? (save.args.items as Array<{ name: string }>).map((item) => item.name) : null;
}

/** A persisting shelf whose saved items have been read back. */
async function persistingShelf(saved: unknown[] = []) {
  const host = new FakeHost();
  host.store("shelves.json", saved.length ? { "shelf-1": { items: saved } } : {});
  const { page, model } = shelfOn(host, "shelf-1");
  const stop = await startShelf(model, { persistShelves: true });
  await elapse();
  return { host, page, model, stop };
}

function flushRequest(host: FakeHost, generation: number, persistShelves = true) {
  host.emitFromCore("app:request-shelf-flush", { generation, persistShelves });
}

describe("saving", () => {
  it("debounces item changes into one save 250 ms after the last, with pending cleared", async () => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a"]);
    await elapse(200);
    model.addPaths(["/f/b"]);
    await elapse(200);
    expect(host.callsOf("save_shelf_state")).toHaveLength(0);
    await elapse(60);
    expect(host.callsOf("save_shelf_state")).toHaveLength(1);
    const sent = host.callsOf("save_shelf_state")[0].args;
    expect(sent.label).toBe("shelf-1");
    expect(sent.items).toEqual(
      model.items.map((item) => ({ id: item.id, path: item.path, name: item.name, kind: "file", pending: false })),
    );
  });

  it("keeps saves of one page in order, one at a time, and goes on after a failed one", async () => {
    const { host, model } = await persistingShelf();
    host.hold("save_shelf_state");
    const first = model.saveShelf(model.snapshot());
    const second = model.saveShelf(model.snapshot());
    await elapse();
    expect(host.pending("save_shelf_state")).toHaveLength(1);
    host.pending("save_shelf_state")[0].reject("disk full");
    await expect(first).rejects.toBe("disk full");
    await elapse();
    expect(host.pending("save_shelf_state")).toHaveLength(1);
    host.pending("save_shelf_state")[0].resolve(null);
    await expect(second).resolves.toBeUndefined();
  });

  it("shows the fixed text when the debounced save fails", async () => {
    const { host, model } = await persistingShelf();
    host.fail("save_shelf_state", "store broken");
    model.addPaths(["/f/a"]);
    await elapse(300);
    expect(model.getState().toast).toMatchObject({ text: "Could not save this shelf", error: true });
  });

  it("saves at once on every move and resize, and stops when persistence is switched off", async () => {
    const { host, page, model } = await persistingShelf();
    page.deliver("window:moved", { x: 4, y: 5 });
    page.deliver("window:resized", { width: 400, height: 300 });
    await elapse();
    expect(host.callsOf("save_shelf_state")).toHaveLength(2);
    model.setSettings(settingsFor(model, { persistShelves: false }), true);
    page.deliver("window:moved", { x: 6, y: 5 });
    await elapse();
    expect(host.callsOf("save_shelf_state")).toHaveLength(2);
    host.fail("save_shelf_state", "x");
    model.setSettings(settingsFor(model, { persistShelves: true }), true);
    page.deliver("window:moved", { x: 7, y: 5 });
    await elapse();
    expect(model.getState().toast?.text).toBe("Could not save shelf geometry");
  });

  it("with persistence off saves nothing by any road, and still answers a flush request", async () => {
    const host = new FakeHost();
    const { page, model } = shelfOn(host, "shelf-1");
    await startShelf(model);
    model.addPaths(["/f/a"]);
    page.deliver("window:moved", { x: 1, y: 1 });
    await elapse(300);
    flushRequest(host, 1, false);
    await elapse(10);
    expect(host.callsOf("save_shelf_state")).toHaveLength(0);
    expect(host.callsOf("finish_shelf_flush")).toEqual([
      { label: "shelf-1", cmd: "finish_shelf_flush", args: { label: "shelf-1", generation: 1 } },
    ]);
  });
});

describe("restoring", () => {
  it("puts the saved items first, without paths already present, and reports ready once", async () => {
    const host = new FakeHost();
    host.store("shelves.json", {
      "shelf-1": { items: [savedItem("/f/a", "a"), savedItem("/f/shot.png", "shot.png"), savedItem("/f/a", "a")] },
    });
    const { model } = shelfOn(host, "shelf-1");
    host.hold("plugin:store|get");
    const started = startShelf(model, { persistShelves: true });
    await elapse();
    // A screenshot that arrived before the read finished stays, after the saved items.
    model.addPaths(["/f/shot.png", "/f/new"]);
    const appended = model.getState().appended;
    expect(host.callsOf("shelf_ready")).toHaveLength(0);
    host.release("plugin:store|get");
    host.pending("plugin:store|get")[0].resolve();
    await started;
    await elapse();
    expect(names(model)).toEqual(["a", "shot.png", "new"]);
    // The view scrolls to appended items only: the restore leaves the mark on the last add.
    expect(model.getState().appended).toBe(appended);
    expect(appended?.id).toBe(model.items[2].id);
    expect(host.callsOf("shelf_ready")).toEqual([{ label: "shelf-1", cmd: "shelf_ready", args: { label: "shelf-1" } }]);
    await elapse(300);
    expect(savedNames(host)).toEqual(["a", "shot.png", "new"]);
  });

  it("after a failed restore shows the reason and never overwrites the saved value", async () => {
    const host = new FakeHost();
    host.store("shelves.json", { "shelf-1": { items: "not a list" } });
    const { page, model } = shelfOn(host, "shelf-1");
    await startShelf(model, { persistShelves: true });
    await elapse();
    expect(model.getState().toast).toMatchObject({
      text: "Saved state for shelf-1 has an invalid items list",
      error: true,
    });
    model.addPaths(["/f/a"]);
    page.deliver("window:moved", null);
    await elapse(300);
    flushRequest(host, 2);
    await elapse(10);
    expect(host.callsOf("save_shelf_state")).toHaveLength(0);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(1);
    expect(host.callsOf("shelf_ready")).toHaveLength(1);
  });

  it("a flush that arrives while the saved items are being read waits for them", async () => {
    const host = new FakeHost();
    host.store("shelves.json", { "shelf-1": { items: [savedItem("/f/old", "old")] } });
    const { model } = shelfOn(host, "shelf-1");
    await startShelf(model);
    await elapse();
    host.hold("plugin:store|get");
    model.setSettings(settingsFor(model, { persistShelves: true }), true);
    await elapse();
    flushRequest(host, 2);
    await elapse(10);
    expect(host.callsOf("save_shelf_state")).toHaveLength(0);
    host.release("plugin:store|get");
    host.pending("plugin:store|get")[0].resolve();
    await elapse(10);
    expect(savedNames(host)).toEqual(["old"]);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(1);
  });

  it("shows the fixed text for a store failure", async () => {
    const host = new FakeHost();
    host.store("shelves.json").failLoad = "cannot open";
    const { model } = shelfOn(host, "shelf-1");
    await startShelf(model, { persistShelves: true });
    await elapse();
    expect(model.getState().toast?.text).toBe("Could not restore this shelf; its saved state will be preserved");
  });

  it("switched on while running, reads the saved items and stores the shelf 250 ms later", async () => {
    const host = new FakeHost();
    host.store("shelves.json", { "shelf-1": { items: [savedItem("/f/old", "old")] } });
    const { model } = shelfOn(host, "shelf-1");
    await startShelf(model);
    model.addPaths(["/f/new"]);
    await elapse(300);
    model.setSettings(settingsFor(model, { persistShelves: true }), true);
    await elapse(300);
    expect(names(model)).toEqual(["old", "new"]);
    expect(host.callsOf("save_shelf_state")).toHaveLength(1);
    expect(savedNames(host)).toEqual(["old", "new"]);
  });
});

// The page's settings could not be loaded, so it starts with persistence off while
// the core reads it as on: the saved items must survive both of the roads below.
describe("a shelf whose settings failed to load", () => {
  async function unreadShelf() {
    const host = new FakeHost();
    host.store("shelves.json", { "shelf-1": { items: [savedItem("/f/kept", "kept")] } });
    const { model } = shelfOn(host, "shelf-1");
    await startShelf(model);
    model.addPaths(["/f/new"]);
    await elapse(300);
    return { host, model };
  }

  it("answers the quit's flush request without overwriting the saved items", async () => {
    const { host } = await unreadShelf();
    flushRequest(host, 3, true);
    await elapse(10);
    expect(host.callsOf("save_shelf_state")).toHaveLength(0);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(1);
  });

  it("reads the saved items first when persistence then arrives as on", async () => {
    const { host, model } = await unreadShelf();
    model.setSettings(settingsFor(model, { persistShelves: true }), true);
    await elapse(300);
    expect(names(model)).toEqual(["kept", "new"]);
    expect(savedNames(host)).toEqual(["kept", "new"]);
    flushRequest(host, 4, true);
    await elapse(10);
    expect(savedNames(host)).toEqual(["kept", "new"]);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(1);
  });
});

describe("exit handshake", () => {
  it("a flush request saves at once, dropping the pending debounced save, and stays busy", async () => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a"]);
    await elapse(100);
    flushRequest(host, 7);
    await elapse(10);
    expect(host.callsOf("save_shelf_state")).toHaveLength(1);
    expect(host.callsOf("finish_shelf_flush")[0].args).toEqual({ label: "shelf-1", generation: 7 });
    expect(model.busy).toBe(true);
    await elapse(500);
    expect(host.callsOf("save_shelf_state")).toHaveLength(1);
  });

  it("waits for a running move, then saves the list without the moved items", async () => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a", "/f/b"]);
    await elapse(300);
    const before = host.callsOf("save_shelf_state").length;
    host.respond("plugin:dialog|open", () => "/dest");
    host.hold("move_to");
    model.selectItem(model.items[0], false);
    const move = model.moveTargets();
    await elapse();
    // The core gave the admission back before answering, so the flush comes first.
    flushRequest(host, 8);
    await elapse(100);
    expect(host.callsOf("save_shelf_state")).toHaveLength(before);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(0);
    host.pending("move_to")[0].resolve(null);
    await move;
    await elapse(10);
    expect(savedNames(host)).toEqual(["b"]);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(1);
    expect(model.getState().toast?.text).toBe("Moved 1 item");
  });

  it("waits for a running drag-out and its outcome before saving", async () => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a", "/f/b"]);
    await elapse(300);
    host.hold("plugin:drag|start_drag");
    host.respond("shelf_at_cursor", () => null);
    const drag = model.dragAll();
    await elapse();
    flushRequest(host, 9);
    await elapse(100);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(0);
    host.pending("plugin:drag|start_drag")[0].resolve({ result: "Dropped" });
    await elapse(1_000);
    await drag;
    expect(savedNames(host)).toEqual([]);
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(1);
  });

  it.each<[string, Array<[string, number]>, number[], boolean]>([
    [
      "an older generation is ignored",
      [
        ["start", 5],
        ["flush", 4],
      ],
      [],
      true,
    ],
    [
      "the current one is answered once, also when repeated",
      [
        ["start", 5],
        ["flush", 5],
        ["flush", 5],
      ],
      [5],
      true,
    ],
    [
      "a newer one is followed",
      [
        ["start", 5],
        ["flush", 6],
      ],
      [6],
      true,
    ],
    [
      "a cancellation of another generation leaves the view busy",
      [
        ["start", 5],
        ["cancel", 4],
      ],
      [],
      true,
    ],
    [
      "a cancellation of the tracked one frees the view",
      [
        ["start", 5],
        ["cancel", 5],
      ],
      [],
      false,
    ],
    [
      "a repeat after cancellation is ignored only while older",
      [
        ["flush", 5],
        ["cancel", 5],
        ["flush", 4],
      ],
      [5, 4],
      true,
    ],
  ])("%s", async (_, events, answered, busy) => {
    const { host, model } = await persistingShelf();
    for (const [kind, generation] of events) {
      if (kind === "start") host.emitFromCore("app:lifecycle-starting", { generation });
      if (kind === "flush") flushRequest(host, generation);
      if (kind === "cancel") host.emitFromCore("app:lifecycle-cancelled", { generation });
      await elapse(10);
    }
    expect(host.callsOf("finish_shelf_flush").map((call) => call.args.generation)).toEqual(answered);
    expect(model.busy).toBe(busy);
  });

  it("a busy view refuses adds and drag-outs but keeps its keys", async () => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a"]);
    host.emitFromCore("app:lifecycle-starting", { generation: 1 });
    await elapse();
    expect(model.addPaths(["/f/b"])).toBe(false);
    expect(model.dragAll()).toBeUndefined();
    model.handleKey(new KeyboardEvent("keydown", { key: "a", ctrlKey: true }));
    expect(model.getState().selection.size).toBe(1);
  });

  it.each<[string | null, string]>([
    [null, "Could not save this shelf before exiting"],
    [
      "no lifecycle",
      "Could not save this shelf before exiting. Could not cancel the pending lifecycle action: unknown lifecycle cancellation error",
    ],
  ])("a failed flush cancels the phase (cancel failing: %j)", async (cancelFailure, toast) => {
    const { host, model } = await persistingShelf();
    host.fail("save_shelf_state", "disk full");
    if (cancelFailure) host.fail("cancel_lifecycle", cancelFailure);
    flushRequest(host, 3);
    await elapse(10);
    expect(host.callsOf("cancel_lifecycle")[0].args).toEqual({ generation: 3 });
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(0);
    expect(model.busy).toBe(false);
    expect(model.getState().toast).toMatchObject({ text: toast, error: true });
  });
});

describe("closing", () => {
  it("saves last, then forgets the shelf, then closes its window", async () => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a"]);
    await elapse(100);
    const closing = model.closeShelf();
    await elapse(10);
    await closing;
    const order = host.calls
      .map((call) => call.cmd)
      .filter((cmd) => ["save_shelf_state", "forget_shelf", "plugin:window|close"].includes(cmd));
    expect(order).toEqual(["save_shelf_state", "forget_shelf", "plugin:window|close"]);
    expect(savedNames(host)).toEqual(["a"]);
    // Nothing saves any more once the core has forgotten the shelf.
    await model.saveShelf(model.snapshot(), true);
    await elapse(10);
    expect(host.callsOf("save_shelf_state")).toHaveLength(1);
  });

  it("waits for a running move and saves without the moved items", async () => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a", "/f/b"]);
    await elapse(300);
    host.respond("plugin:dialog|open", () => "/dest");
    host.hold("move_to");
    model.selectItem(model.items[1], false);
    void model.moveTargets();
    await elapse();
    const closing = model.closeShelf();
    await elapse(100);
    expect(host.callsOf("forget_shelf")).toHaveLength(0);
    host.pending("move_to")[0].resolve(null);
    await elapse(10);
    await closing;
    expect(savedNames(host)).toEqual(["a"]);
    expect(host.callsOf("forget_shelf")).toHaveLength(1);
  });

  it.each<[string, Record<string, string>, string, boolean]>([
    ["the forget fails", { forget_shelf: "store broken" }, "Could not close this shelf cleanly", false],
    ["the window refuses to close", { "plugin:window|close": "no" }, "Could not close this shelf cleanly", true],
    [
      "the window refuses and the shelf cannot be put back",
      { "plugin:window|close": "no", shelf_ready: "unknown shelf window" },
      "Could not close this shelf cleanly. Could not restore shelf persistence: unknown shelf restoration error",
      true,
    ],
    [
      "the window refuses and the phase cannot be cancelled",
      { "plugin:window|close": "no", cancel_lifecycle: "lifecycle state is unavailable" },
      "Could not close this shelf cleanly. Could not cancel a pending lifecycle action: unknown lifecycle cancellation error",
      true,
    ],
  ])("when %s the shelf stays usable", async (_, failures, toast, undone) => {
    const { host, model } = await persistingShelf();
    model.addPaths(["/f/a"]);
    await elapse(300);
    for (const [cmd, message] of Object.entries(failures)) host.fail(cmd, message);
    const readyBefore = host.callsOf("shelf_ready").length;
    const savesBefore = host.callsOf("save_shelf_state").length;
    const closing = model.closeShelf();
    await elapse(10);
    await closing;
    expect(model.busy).toBe(false);
    expect(model.getState().toast).toMatchObject({ text: toast, error: true });
    expect(host.callsOf("cancel_lifecycle").at(-1)?.args).toEqual({});
    expect(host.callsOf("shelf_ready").length - readyBefore).toBe(undone ? 1 : 0);
    // The flush's save, and when the core had forgotten the shelf, the direct save that puts it back.
    const expectedSaves = 1 + (undone && !failures.shelf_ready ? 1 : 0);
    expect(host.callsOf("save_shelf_state").length - savesBefore).toBe(expectedSaves);
    if (undone) {
      // Saving works again after the undone forget.
      model.addPaths(["/f/b"]);
      await elapse(300);
      expect(savedNames(host)).toEqual(["a", "b"]);
    }
  });

  it("ignores a second close while the first runs", async () => {
    const { host, model } = await persistingShelf();
    host.hold("forget_shelf");
    const first = model.closeShelf();
    await elapse(10);
    await model.closeShelf();
    host.pending("forget_shelf")[0].resolve(null);
    await first;
    expect(host.callsOf("forget_shelf")).toHaveLength(1);
  });
});
