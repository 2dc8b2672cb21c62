import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HoverTip, placeTip, TIP_GAP, TIP_MARGIN } from "../src/ui/HoverTip";
import { Notice } from "../src/ui/Notice";
import { MENU_MARGIN, MIN_SCROLLING_HEIGHT, placeMenu } from "../src/ui/CompactMenu";
import { KEYBOARD_FOCUS_ATTRIBUTE, trackFocusModality } from "../src/ui/focusModality";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("HoverTip", () => {
  it.each<[string, (() => void) | null, boolean]>([
    ["shows after the pointer rests", null, true],
    ["a press while waiting keeps it hidden", () => fireEvent.mouseDown(window), false],
    ["a drop while waiting keeps it hidden", () => fireEvent.drop(window), false],
    [
      "the pointer leaving the window keeps it hidden",
      () => fireEvent.mouseOut(document.body, { relatedTarget: null }),
      false,
    ],
    [
      "a move to another element inside keeps it",
      () => fireEvent.mouseOut(document.body, { relatedTarget: document.documentElement }),
      true,
    ],
    ["the end of a drag keeps it hidden", () => fireEvent.dragEnd(window), false],
  ])("%s", (_, interrupt, shown) => {
    vi.useFakeTimers();
    render(
      <HoverTip title="Drag to carry the whole shelf" enterDelay={600}>
        <button>chip</button>
      </HoverTip>,
    );
    fireEvent.mouseEnter(screen.getByText("chip"));
    act(() => vi.advanceTimersByTime(300));
    interrupt?.();
    act(() => vi.advanceTimersByTime(400));
    expect(screen.queryByRole("tooltip") !== null).toBe(shown);
  });
});

describe("Notice", () => {
  it("closes by its timer and by a click elsewhere, and a new serial restarts the timer", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const view = render(
      <Notice open serial={1} error={false} autoHideMs={2600} onClose={onClose}>
        Archive created
      </Notice>,
    );
    act(() => vi.advanceTimersByTime(2000));
    view.rerender(
      <Notice open serial={2} error={false} autoHideMs={2600} onClose={onClose}>
        Path copied
      </Notice>,
    );
    act(() => vi.advanceTimersByTime(2000));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(700));
    expect(onClose).toHaveBeenCalledWith("timeout");
    fireEvent.click(screen.getByRole("alert"));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(document.body);
    expect(onClose).toHaveBeenLastCalledWith("clickaway");
  });
});

describe("placeTip", () => {
  const view = { width: 220, height: 150 };
  const size = { width: 60, height: 20 };
  it.each<[string, { left: number; top: number; width: number; height: number }, Partial<ReturnType<typeof placeTip>>]>(
    [
      [
        "above an element with room above",
        { left: 80, top: 100, width: 40, height: 20 },
        { below: false, top: 100 - TIP_GAP - 20, left: 70, arrowX: 30 },
      ],
      ["below an element at the top", { left: 80, top: 8, width: 40, height: 28 }, { below: true, top: 36 + TIP_GAP }],
      [
        "shifted left at the right edge, the arrow still on the element",
        { left: 190, top: 8, width: 28, height: 28 },
        { left: 220 - TIP_MARGIN - 60, arrowX: 204 - 156 },
      ],
      [
        "shifted right at the left edge",
        { left: 0, top: 100, width: 20, height: 20 },
        { left: TIP_MARGIN, arrowX: 10 },
      ],
    ],
  )("%s", (_, anchor, expected) => {
    expect(placeTip(anchor, size, view)).toMatchObject(expected);
  });

  it("keeps a tooltip taller than both sides inside the window", () => {
    const placed = placeTip({ left: 0, top: 60, width: 220, height: 30 }, { width: 212, height: 70 }, view);
    expect(placed.top).toBeGreaterThanOrEqual(TIP_MARGIN);
    expect(placed.top + 70).toBeLessThanOrEqual(150 - TIP_MARGIN);
    expect(placed.left).toBe(TIP_MARGIN);
  });
});

describe("placeMenu", () => {
  it.each<[string, { left: number; top: number }, number, number, ReturnType<typeof placeMenu>]>([
    ["a menu that fits stays at its point", { left: 20, top: 30 }, 100, 0, { left: 20, top: 30 }],
    [
      "a menu that fits the window is moved up, over the header",
      { left: 20, top: 40 },
      240,
      45,
      { left: 20, top: 260 - 240 - MENU_MARGIN },
    ],
    [
      "a taller menu scrolls from below the header",
      { left: 20, top: 38 },
      300,
      45,
      { left: 20, top: 45, maxHeight: 260 - MENU_MARGIN - 45 },
    ],
    [
      "a taller menu opened low keeps room for a few entries",
      { left: 20, top: 240 },
      300,
      45,
      { left: 20, top: 260 - MENU_MARGIN - MIN_SCROLLING_HEIGHT, maxHeight: MIN_SCROLLING_HEIGHT },
    ],
    [
      "a menu at the right edge is moved left",
      { left: 300, top: 30 },
      100,
      0,
      { left: 340 - 208 - MENU_MARGIN, top: 30 },
    ],
  ])("%s", (_, wanted, height, clearBelow, expected) => {
    expect(placeMenu(wanted, { width: 208, height }, { width: 340, height: 260 }, clearBelow)).toEqual(expected);
  });
});

describe("trackFocusModality", () => {
  it.each<[string, () => void, boolean]>([
    ["an arrow key", () => fireEvent.keyDown(window, { key: "ArrowDown" }), true],
    ["Tab", () => fireEvent.keyDown(window, { key: "Tab" }), true],
    ["a lone modifier", () => fireEvent.keyDown(window, { key: "Shift" }), false],
    ["a shortcut", () => fireEvent.keyDown(window, { key: "a", ctrlKey: true }), false],
    [
      "an arrow key, then a press",
      () => {
        fireEvent.keyDown(window, { key: "ArrowDown" });
        fireEvent.mouseDown(document.body);
      },
      false,
    ],
  ])("%s", (_, input, keyboard) => {
    const stop = trackFocusModality(window);
    input();
    expect(document.documentElement.hasAttribute(KEYBOARD_FOCUS_ATTRIBUTE)).toBe(keyboard);
    stop();
    expect(document.documentElement.hasAttribute(KEYBOARD_FOCUS_ATTRIBUTE)).toBe(false);
  });
});
