import { act, cleanup, fireEvent, render, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../src/bridge/BridgeContext";
import { ItemTile, middleEllipsis, tileAccessibleName, tileTooltip, type TileHandlers } from "../src/shelf/ItemTile";
import { Page } from "../src/Page";
import type { ShelfItem } from "../src/shelf/shelfItems";
import { FakeHost, settle } from "./fakeBridge";

afterEach(cleanup);

describe("middleEllipsis", () => {
  it.each([
    ["a".repeat(20), "a".repeat(20)],
    ["abcdefghij" + "K" + "lmnopqrstu", "abcdefghij\u2026mnopqrstu"],
    ["short", "short"],
  ])("%s becomes %s", (text, shown) => {
    expect(middleEllipsis(text)).toBe(shown);
    expect(middleEllipsis(text).length).toBeLessThanOrEqual(20);
  });

  it("splits by the general rule for other limits", () => {
    expect(middleEllipsis("abcdefghij", 5)).toBe("ab\u2026ij");
    expect(middleEllipsis("abcdefghij", 6)).toBe("abc\u2026ij");
  });
});

describe("texts", () => {
  const item: ShelfItem = { id: "1", path: "/p/a.txt", name: "a.txt", kind: "text", display: "hello" };
  it.each<[Partial<ShelfItem>, string, string]>([
    [{}, "hello", "a.txt"],
    [{ missing: true }, "Missing on disk \u2014 hello", "a.txt (missing on disk)"],
    [
      { pending: true, missing: true },
      "Moving \u2014 waiting for the receiver to finish \u00b7 /p/a.txt",
      "a.txt (moving)",
    ],
    [{ display: undefined }, "/p/a.txt", "a.txt"],
  ])("%j: tooltip and name", (flags, tooltip, name) => {
    expect(tileTooltip({ ...item, ...flags })).toBe(tooltip);
    expect(tileAccessibleName({ ...item, ...flags })).toBe(name);
  });
});

function renderTile(item: ShelfItem, selected = false, host = new FakeHost()) {
  const page = host.page("shelf-0");
  const calls = {
    onSelect: vi.fn(),
    onOpen: vi.fn(),
    onRemove: vi.fn(),
    onDrag: vi.fn(),
    onContext: vi.fn(),
  };
  const handlers: TileHandlers = {
    onSelect: (_, additive) => calls.onSelect(additive),
    onOpen: () => calls.onOpen(),
    onRemove: () => calls.onRemove(),
    onDrag: () => calls.onDrag(),
    onContext: (_, x, y) => calls.onContext(x, y),
  };
  const outer = { onClick: vi.fn(), onContextMenu: vi.fn() };
  const view = render(
    <BridgeProvider bridge={page.bridge}>
      <div {...outer}>
        <ItemTile item={item} selected={selected} handlers={handlers} />
      </div>
    </BridgeProvider>,
  );
  const tile = view.container.querySelector("[data-tile]") as HTMLElement;
  return {
    host,
    view,
    calls,
    outer,
    tile,
    rerender: (next: ShelfItem) =>
      view.rerender(
        <BridgeProvider bridge={page.bridge}>
          <div {...outer}>
            <ItemTile item={next} selected={selected} handlers={handlers} />
          </div>
        </BridgeProvider>,
      ),
  };
}

const file: ShelfItem = { id: "f", path: "/home/u/report.pdf", name: "report.pdf", kind: "file" };

describe("ItemTile", () => {
  it("reports gestures as the table says", () => {
    const { tile, calls } = renderTile(file);
    fireEvent.click(tile);
    fireEvent.click(tile, { ctrlKey: true });
    fireEvent.doubleClick(tile);
    fireEvent.keyDown(tile, { key: "Enter" });
    fireEvent.keyDown(tile, { key: " ", metaKey: true });
    fireEvent.keyDown(tile, { key: "Delete" });
    fireEvent.contextMenu(tile, { clientX: 30, clientY: 40 });
    expect(calls.onSelect.mock.calls).toEqual([[false], [true], [true]]);
    expect(calls.onOpen).toHaveBeenCalledTimes(2);
    expect(calls.onRemove).toHaveBeenCalledTimes(1);
    expect(calls.onContext).toHaveBeenCalledWith(30, 40);
    expect(tile.getAttribute("role")).toBe("option");
    expect(tile.getAttribute("aria-label")).toBe("report.pdf");
  });

  it("lets Backspace on a selected tile go on to the view", () => {
    const { tile, calls } = renderTile(file, true);
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    fireEvent.keyDown(tile, { key: "Backspace" });
    document.removeEventListener("keydown", seen);
    expect(calls.onRemove).not.toHaveBeenCalled();
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("removes by its button without selecting, and keeps a right click from the panel", () => {
    const { tile, calls, outer } = renderTile(file);
    fireEvent.click(within(tile).getByRole("button", { name: "Remove report.pdf from shelf" }));
    fireEvent.contextMenu(tile);
    expect(calls.onRemove).toHaveBeenCalledTimes(1);
    expect(calls.onSelect).not.toHaveBeenCalled();
    expect(outer.onClick).not.toHaveBeenCalled();
    expect(outer.onContextMenu).not.toHaveBeenCalled();
  });

  it("cancels the page's drag and asks the view to drag; inert items do not drag", () => {
    const { tile, calls } = renderTile(file);
    expect(tile.getAttribute("draggable")).toBe("true");
    const event = new Event("dragstart", { bubbles: true, cancelable: true });
    tile.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(calls.onDrag).toHaveBeenCalledTimes(1);
    cleanup();
    const missing = renderTile({ ...file, missing: true });
    expect(missing.tile.getAttribute("draggable")).toBe("false");
    expect(missing.view.getByTestId("missing-badge")).toBeTruthy();
  });

  it("shows the spinner and no badge for a missing, pending item", () => {
    const { view } = renderTile({ ...file, missing: true, pending: true });
    expect(view.queryByTestId("pending-overlay")).toBeTruthy();
    expect(view.queryByTestId("missing-badge")).toBeNull();
  });

  it("shows the system icon and drops an answer that comes after the path changed", async () => {
    const host = new FakeHost();
    host.hold("file_icon");
    const own = { ...file, path: "/home/u/Makefile", name: "Makefile" };
    const { view, rerender } = renderTile(own, false, host);
    await act(settle);
    rerender({ ...own, path: "/home/u/other/Makefile" });
    await act(settle);
    const [first, second] = host.pending("file_icon");
    await act(async () => {
      first.resolve("data:image/png;base64,OLD");
      second.resolve("data:image/png;base64,NEW");
      await settle();
    });
    const img = view.container.querySelector("img");
    expect(img?.getAttribute("src")).toBe("data:image/png;base64,NEW");
  });

  it("shows a folder until the icon arrives for a name without a dot", async () => {
    const host = new FakeHost();
    host.hold("file_icon");
    const { view } = renderTile({ ...file, name: "Makefile", path: "/p/Makefile" }, false, host);
    await act(settle);
    expect(view.getByTestId("kind-icon").getAttribute("data-motif")).toBe("folder");
    cleanup();
    expect(renderTile(file, false, host).view.getByTestId("kind-icon").getAttribute("data-motif")).toBe("document");
  });

  it("loads an image through the asset URL, falls back for good on error, never asks for an icon", async () => {
    const host = new FakeHost();
    const { view } = renderTile({ id: "i", path: "/p/a b.png", name: "a b.png", kind: "image" }, false, host);
    await act(settle);
    const img = view.container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("asset://localhost/%2Fp%2Fa%20b.png");
    fireEvent.error(img);
    expect(view.container.querySelector("img")).toBeNull();
    expect(view.getByTestId("kind-icon").getAttribute("data-motif")).toBe("picture");
    expect(host.callsOf("file_icon")).toHaveLength(0);
  });

  it("renders names as text", () => {
    const { tile } = renderTile({ ...file, name: "<b>x</b>" });
    expect(tile.querySelector("b")).toBeNull();
    expect(tile.textContent).toContain("<b>x</b>");
  });
});

describe("ShelfView", () => {
  it("shows dropped files as tiles with the count, and the overlay while hovering", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    const view = render(<Page bridge={page.bridge} />);
    await act(settle);
    await act(async () => {
      page.deliver("webview:drag-enter", { paths: ["/a"], position: { x: 1, y: 1 } });
      await settle();
    });
    expect(view.getByText("Drop to stash")).toBeTruthy();
    await act(async () => {
      page.deliver("webview:drag-drop", { paths: ["/home/u/a.txt", "/home/u/b.png"], position: { x: 1, y: 1 } });
      await settle();
    });
    const grid = view.getByRole("listbox", { name: "Stashed items" });
    expect(
      within(grid)
        .getAllByRole("option")
        .map((tile) => tile.getAttribute("aria-label")),
    ).toEqual(["a.txt", "b.png"]);
    expect(view.getByTestId("item-count").textContent).toBe("2");
  });

  it("stashes pasted text through the page's paste event", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    const view = render(<Page bridge={page.bridge} />);
    await act(settle);
    await act(async () => {
      const event = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
      event.clipboardData = { getData: (type: string) => (type === "text/plain" ? "remember this" : "") };
      document.dispatchEvent(event);
      await settle();
    });
    expect(within(view.getByRole("listbox")).getByRole("option", { name: "remember this" })).toBeTruthy();
  });

  it("allows dropping on the page and stores dropped text", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    render(<Page bridge={page.bridge} />);
    await act(settle);
    const over = new Event("dragover", { bubbles: true, cancelable: true });
    document.dispatchEvent(over);
    expect(over.defaultPrevented).toBe(true);
    await act(async () => {
      const drop = new Event("drop", { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown };
      drop.dataTransfer = { getData: () => "dropped words", files: [] };
      document.dispatchEvent(drop);
      expect(drop.defaultPrevented).toBe(true);
      await settle();
    });
    expect(host.callsOf("stash_text")[0].args).toMatchObject({ text: "dropped words", ext: "txt" });
  });

  it.each([
    ["an image dragged from a browser", "file:///tmp/cat%20picture.png", null],
    ["a file and a web address", "file:///tmp/cat.png\r\nhttps://example.org/cat.png", "https://example.org/cat.png"],
  ])("makes no text of the file addresses in a drop: %s", async (_case, text, stashed) => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    render(<Page bridge={page.bridge} />);
    await act(settle);
    await act(async () => {
      const drop = new Event("drop", { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown };
      drop.dataTransfer = { getData: (type: string) => (type === "text/plain" ? text : ""), files: [] };
      document.dispatchEvent(drop);
      await settle();
    });
    expect(host.callsOf("stash_text").map((call) => call.args.text)).toEqual(
      stashed === null ? [] : [expect.stringContaining(stashed)],
    );
  });

  it("checks existence every 5,000 ms", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const host = new FakeHost();
      const page = host.page("shelf-0");
      render(<Page bridge={page.bridge} />);
      await act(settle);
      await act(async () => {
        host.emitFromCore("shelf:add", ["/a"], "shelf-0");
        await settle();
      });
      const before = host.callsOf("paths_exist").length;
      await act(async () => {
        vi.advanceTimersByTime(5_000);
        await settle();
      });
      expect(host.callsOf("paths_exist").length).toBe(before + 1);
    } finally {
      vi.useRealTimers();
    }
  });
});
