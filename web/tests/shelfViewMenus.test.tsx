import { act, cleanup, fireEvent, render, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Page } from "../src/Page";
import { defaultSettings } from "../src/settings/settings";
import { FakeHost, settle } from "./fakeBridge";

afterEach(cleanup);

async function shelfPage(paths: string[], platform?: string, label = "shelf-0") {
  const host = new FakeHost();
  const page = host.page(label, platform);
  const view = render(<Page bridge={page.bridge} />);
  await act(settle);
  if (paths.length) {
    await act(async () => {
      host.emitFromCore("shelf:add", paths, label);
      await settle();
    });
  }
  return { host, page, view };
}

function menuEntries(menu: HTMLElement) {
  return within(menu)
    .getAllByRole("menuitem")
    .map((entry) => [entry.textContent, entry.getAttribute("aria-disabled") === "true"]);
}

describe("tile tooltips", () => {
  it("go with their tile when its item leaves the shelf with no press of the pointer", async () => {
    const { view } = await shelfPage(["/f/a.txt", "/f/b.txt"]);
    const tile = await view.findByRole("option", { name: "a.txt" });
    fireEvent.mouseOver(tile);
    expect((await view.findByRole("tooltip", {}, { timeout: 3000 })).textContent).toBe("/f/a.txt");
    // As a finished move or drag-out takes the item: the pointer rests where it was.
    fireEvent.click(within(tile).getByRole("button", { name: "Remove a.txt from shelf" }));
    await act(settle);
    expect(view.queryByRole("option", { name: "a.txt" })).toBeNull();
    expect(view.queryByRole("tooltip")).toBeNull();
  });
});

describe("shelf menus", () => {
  it.each<[string, string, boolean]>([
    ["an empty shelf on linux", "Linux x86_64", true],
    ["a full shelf on mac", "MacIntel", false],
  ])("the Actions menu of %s", async (_, platform, empty) => {
    const { view } = await shelfPage(empty ? [] : ["/f/a.txt"], platform);
    fireEvent.click(view.getByRole("button", { name: "Actions" }));
    const menu = await view.findByRole("menu", { name: "Shelf actions" });
    const fm = platform === "MacIntel" ? "Finder" : "file manager";
    expect(menuEntries(menu)).toEqual([
      [`Reveal in ${fm}`, empty],
      ["Copy to…", empty],
      ["Move to…", empty],
      ["Compress to .zip", empty],
      ["Add from clipboard", false],
      ...(platform === "MacIntel" ? [["Capture screenshot", false]] : []),
      ["Select all", empty],
      ["Undo remove", true],
      ["New shelf", false],
      ["Clear shelf", empty],
      ["Settings…", false],
    ]);
  });

  it("closes the menu before running an entry, and enables Undo after a removal", async () => {
    const { host, view } = await shelfPage(["/f/a.txt", "/f/b.txt"]);
    fireEvent.click(view.getByRole("button", { name: "Actions" }));
    fireEvent.click(within(await view.findByRole("menu")).getByText("Clear shelf"));
    await act(settle);
    expect(view.getByTestId("item-count").textContent).toBe("0");
    await waitFor(() => expect(view.queryByRole("menu")).toBeNull());
    fireEvent.click(view.getByRole("button", { name: "Actions" }));
    fireEvent.click(within(await view.findByRole("menu")).getByText("Undo remove"));
    await act(settle);
    expect(view.getByTestId("item-count").textContent).toBe("2");
    expect(view.getByText("Restored 2 items")).toBeTruthy();
    fireEvent.click(view.getByRole("button", { name: "Actions" }));
    fireEvent.click(within(await view.findByRole("menu")).getByText("New shelf"));
    await act(settle);
    expect(host.callsOf("new_shelf")).toHaveLength(1);
  });

  it("a right click on a tile opens the item menu, never the background menu", async () => {
    const { host, view } = await shelfPage(["/f/a.txt"]);
    const tile = view.getByRole("option", { name: "a.txt" });
    fireEvent.contextMenu(tile, { clientX: 30, clientY: 40 });
    const menu = await view.findByRole("menu", { name: "Item menu" });
    expect(menuEntries(menu).map(([text]) => text)).toEqual([
      "Open",
      "Reveal in file manager",
      "Copy path",
      "Compress to .zip",
      "Remove from shelf",
    ]);
    expect(view.queryByRole("menu", { name: "Shelf actions" })).toBeNull();
    fireEvent.click(within(menu).getByText("Copy path"));
    await act(settle);
    expect(host.callsOf("plugin:clipboard-manager|write_text")[0].args).toEqual({ text: "/f/a.txt" });
    expect(view.getByText("Path copied")).toBeTruthy();
  });

  it("a right click inside the open item menu opens no other menu", async () => {
    const { view } = await shelfPage(["/f/a.txt"]);
    fireEvent.contextMenu(view.getByRole("option", { name: "a.txt" }), { clientX: 30, clientY: 40 });
    const menu = await view.findByRole("menu", { name: "Item menu" });
    const event = fireEvent.contextMenu(within(menu).getByText("Copy path"), { clientX: 40, clientY: 50 });
    expect(event).toBe(false);
    expect(view.queryByRole("menu", { name: "Shelf actions" })).toBeNull();
    expect(view.getByRole("menu", { name: "Item menu" })).toBeTruthy();
  });

  it("a right click on the background opens the actions menu at the pointer", async () => {
    const { view } = await shelfPage(["/f/a.txt"]);
    const grid = view.getByRole("listbox", { name: "Stashed items" });
    const event = fireEvent.contextMenu(grid, { clientX: 12, clientY: 14 });
    expect(event).toBe(false);
    expect(await view.findByRole("menu", { name: "Shelf actions" })).toBeTruthy();
  });

  it("the item menu's Remove is undoable and the context key opens the menu at the tile", async () => {
    const { view } = await shelfPage(["/f/a.txt", "/f/b.txt"]);
    fireEvent.keyDown(view.getByRole("option", { name: "b.txt" }), { key: "ContextMenu" });
    fireEvent.click(within(await view.findByRole("menu", { name: "Item menu" })).getByText("Remove from shelf"));
    await act(settle);
    expect(view.getByTestId("item-count").textContent).toBe("1");
    await act(async () => {
      fireEvent.keyDown(window, { key: "z", ctrlKey: true });
      await settle();
    });
    expect(view.getByTestId("item-count").textContent).toBe("2");
  });
});

describe("shelf view gestures", () => {
  it("the count chip drags the whole shelf", async () => {
    const { host, view } = await shelfPage(["/f/a.txt", "/f/b.txt"]);
    host.respond("plugin:drag|start_drag", () => ({ result: "Cancelled" }));
    const chip = view.getByTestId("item-count");
    expect(chip.getAttribute("draggable")).toBe("true");
    await act(async () => {
      fireEvent.dragStart(chip);
      await settle();
    });
    expect(host.callsOf("plugin:drag|start_drag")[0].args.items).toEqual(["/f/a.txt", "/f/b.txt"]);
  });

  it("a tile drag goes to the drag-out", async () => {
    const { host, view } = await shelfPage(["/f/a.txt", "/f/b.txt"]);
    host.respond("plugin:drag|start_drag", () => ({ result: "Cancelled" }));
    await act(async () => {
      fireEvent.dragStart(view.getByRole("option", { name: "b.txt" }));
      await settle();
    });
    expect(host.callsOf("plugin:drag|start_drag")[0].args.items).toEqual(["/f/b.txt"]);
  });

  it("arrow keys move the focus by one and by a row of the real layout", async () => {
    const { view } = await shelfPage(["/f/1", "/f/2", "/f/3", "/f/4", "/f/5"]);
    const tiles = view.getAllByRole("option");
    tiles.forEach((tile, index) => {
      Object.defineProperty(tile, "offsetTop", { value: index < 3 ? 10 : 94 });
      // The pointer rests on the first tile: its drawn box is lifted by the hover transform.
      tile.getBoundingClientRect = () => ({ top: index === 0 ? 9 : index < 3 ? 10 : 94 }) as DOMRect;
    });
    const grid = view.getByRole("listbox");
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    expect(document.activeElement).toBe(tiles[0]);
    fireEvent.keyDown(tiles[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(tiles[3]);
    fireEvent.keyDown(tiles[3], { key: "ArrowRight" });
    fireEvent.keyDown(tiles[4], { key: "ArrowDown" });
    expect(document.activeElement).toBe(tiles[4]);
    fireEvent.keyDown(tiles[4], { key: "ArrowUp" });
    expect(document.activeElement).toBe(tiles[1]);
  });

  it("Backspace on a focused unselected tile removes only that tile", async () => {
    const { view } = await shelfPage(["/f/1", "/f/2", "/f/3"]);
    fireEvent.click(view.getByRole("option", { name: "1" }));
    fireEvent.keyDown(view.getByRole("option", { name: "3" }), { key: "Backspace" });
    await act(settle);
    expect(view.getAllByRole("option").map((tile) => tile.getAttribute("aria-label"))).toEqual(["1", "2"]);
  });

  it("the Close button saves, forgets the shelf and closes the window", async () => {
    const host = new FakeHost();
    host.store("settings.json", { persistShelves: true });
    const page = host.page("shelf-3");
    const view = render(<Page bridge={page.bridge} />);
    await act(settle);
    await act(async () => {
      host.emitFromCore("shelf:add", ["/f/a.txt"], "shelf-3");
      await settle();
    });
    await act(async () => {
      fireEvent.click(view.getByRole("button", { name: "Close" }));
      await settle(10);
    });
    const cmds = host.calls.map((call) => call.cmd);
    expect(
      cmds.filter((cmd) => ["save_shelf_state", "forget_shelf", "plugin:window|close"].includes(cmd)).slice(-3),
    ).toEqual(["save_shelf_state", "forget_shelf", "plugin:window|close"]);
  });
});

// A page whose settings store fails starts with the defaults (persistence off)
// while the core reads the file and says persistence is on.
describe("a page whose settings failed to load", () => {
  async function unreadPage() {
    const host = new FakeHost();
    host.store("settings.json").failLoad = "settings unreadable";
    host.store("shelves.json", {
      "shelf-1": { items: [{ id: "x", path: "/f/kept", name: "kept", kind: "file", pending: false }] },
    });
    const page = host.page("shelf-1");
    const view = render(<Page bridge={page.bridge} />);
    await act(settle);
    await act(async () => {
      host.emitFromCore("shelf:add", ["/f/new"], "shelf-1");
      await settle();
    });
    return { host, page, view };
  }

  it("answers the quit's flush with persistShelves true and leaves the saved items intact", async () => {
    const { host } = await unreadPage();
    await waitFor(() => expect(host.callsOf("shelf_ready")).toHaveLength(1));
    await act(async () => {
      host.emitFromCore("app:request-shelf-flush", { generation: 1, persistShelves: true });
      await settle(10);
    });
    expect(host.callsOf("finish_shelf_flush")).toHaveLength(1);
    expect(host.callsOf("save_shelf_state")).toHaveLength(0);
  });

  it("restores the saved items once another window's settings:changed turns persistence on", async () => {
    const { host, page, view } = await unreadPage();
    await act(async () => {
      page.deliver(
        "settings:changed",
        { source: "another-page", settings: { ...defaultSettings("linux"), persistShelves: true } },
        "settings",
      );
      await settle();
    });
    await waitFor(() => expect(host.callsOf("save_shelf_state")).toHaveLength(1));
    expect(view.getAllByRole("option").map((tile) => tile.getAttribute("aria-label"))).toEqual(["kept", "new"]);
    expect(
      (host.callsOf("save_shelf_state")[0].args.items as Array<{ path: string }>).map((item) => item.path),
    ).toEqual(["/f/kept", "/f/new"]);
  });
});
