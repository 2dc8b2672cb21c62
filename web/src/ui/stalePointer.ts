// Hover looks that outlive the pointer. WebKit gets no pointer events during a
// native drag, while a dialog holds the pointer or after the pointer left the
// window at an edge, so CSS :hover stays on whatever the pointer last crossed,
// sometimes on two tiles at once. The view marks that time as stale, and its
// hover styles are off until the pointer really moves over the window again.

import { useCallback, useEffect, useRef, useState } from "react";
import { POINTER_STALE_EVENT } from "./HoverTip";

/** The attribute, on an ancestor, under which hover styles are off. */
export const POINTER_STALE_ATTRIBUTE = "data-pointer-stale";

/** True from a drop hover, the end of a drag-out, a blur or the pointer leaving the window, until it moves. */
export function useStalePointer(dropHover: boolean, draggingOut: boolean): boolean {
  const [stale, setStale] = useState(false);
  const markStale = useCallback(() => {
    setStale(true);
    window.dispatchEvent(new Event(POINTER_STALE_EVENT));
  }, []);

  useEffect(() => {
    let last: { x: number; y: number } | null = null;
    // A move to the same spot may be the engine's own refresh, not the user's.
    const onMove = (event: MouseEvent) => {
      const moved = last === null || last.x !== event.screenX || last.y !== event.screenY;
      last = { x: event.screenX, y: event.screenY };
      if (moved) setStale(false);
    };
    const onOut = (event: MouseEvent) => {
      if (event.relatedTarget === null) markStale();
    };
    window.addEventListener("mousemove", onMove, true);
    window.addEventListener("blur", markStale);
    window.addEventListener("dragend", markStale, true);
    document.addEventListener("mouseout", onOut, true);
    return () => {
      window.removeEventListener("mousemove", onMove, true);
      window.removeEventListener("blur", markStale);
      window.removeEventListener("dragend", markStale, true);
      document.removeEventListener("mouseout", onOut, true);
    };
  }, [markStale]);

  useEffect(() => {
    if (dropHover) markStale();
  }, [dropHover, markStale]);

  const wasDragging = useRef(false);
  useEffect(() => {
    if (wasDragging.current && !draggingOut) markStale();
    wasDragging.current = draggingOut;
  }, [draggingOut, markStale]);

  return stale;
}
