import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HoverTip } from "../src/ui/HoverTip";
import { Notice } from "../src/ui/Notice";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("HoverTip", () => {
  it.each<[string, (() => void) | null, boolean]>([
    ["shows after the pointer rests", null, true],
    ["a press while waiting keeps it hidden", () => fireEvent.mouseDown(window), false],
    ["a drop while waiting keeps it hidden", () => fireEvent.drop(window), false],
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
