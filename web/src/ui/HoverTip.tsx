// A light tooltip with an arrow: a short label shown next to its element after
// the pointer has rested on it, hidden again by any press, drag or drop, or
// when the pointer leaves the window. It is placed inside the window: above
// its element when there is room, else below, and shifted along the edge.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import Box from "@mui/material/Box";
import { TOOLTIP_LAYER } from "./layers";

/** Sent on the window when the pointer's last position can no longer be trusted (a drop landed). */
export const POINTER_STALE_EVENT = "vantorelk:pointer-stale";

const HIDING_EVENTS = ["mousedown", "dragstart", "dragenter", "dragend", "drop", "wheel", "blur", POINTER_STALE_EVENT];

/** Free space kept between a tooltip and the window's edges. */
export const TIP_MARGIN = 4;
/** Distance between the element and the tooltip; the arrow fills it. */
export const TIP_GAP = 10;
const ARROW_HEIGHT = 6;
const ARROW_HALF_WIDTH = 6;
/** The arrow stays this far from the tooltip's ends, clear of its rounded corners. */
const ARROW_INSET = 4 + ARROW_HALF_WIDTH;

const TIP_BACKGROUND = "rgba(97, 97, 97, 0.92)";

export interface Box2D {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface TipPlacement {
  left: number;
  top: number;
  below: boolean;
  /** The arrow's tip, from the tooltip's left edge. */
  arrowX: number;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));

/**
 * Where a tooltip of the given size goes for an element's box in a window of
 * the given size: above when it fits there, below when that has more room,
 * then moved along both axes until it lies inside the window.
 */
export function placeTip(
  anchor: Box2D,
  size: { width: number; height: number },
  view: { width: number; height: number },
): TipPlacement {
  const centre = anchor.left + anchor.width / 2;
  const roomAbove = anchor.top - TIP_GAP - TIP_MARGIN;
  const roomBelow = view.height - (anchor.top + anchor.height) - TIP_GAP - TIP_MARGIN;
  const below = size.height > roomAbove && roomBelow > roomAbove;
  const wanted = below ? anchor.top + anchor.height + TIP_GAP : anchor.top - TIP_GAP - size.height;
  const top = clamp(wanted, TIP_MARGIN, view.height - TIP_MARGIN - size.height);
  const left = clamp(centre - size.width / 2, TIP_MARGIN, view.width - TIP_MARGIN - size.width);
  const arrowX = clamp(centre - left, ARROW_INSET, size.width - ARROW_INSET);
  return { left, top, below, arrowX };
}

/**
 * One tooltip that any element may show: `show` rests it on an element after
 * a delay, `hide` takes it away, `tip` is what the view renders for it.
 */
export function useHoverTip() {
  const tipRef = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [shown, setShown] = useState<{ anchor: DOMRect; title: string } | null>(null);
  const [placement, setPlacement] = useState<TipPlacement | null>(null);

  // While a tooltip is pending or shown, any press, drag, drop or scroll hides it, and so does
  // the pointer leaving the window (no mouseleave reaches an element that lies at the edge).
  const hide = useCallback(function hideTip(event?: Event) {
    if (event?.type === "mouseout" && (event as MouseEvent).relatedTarget !== null) return;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    for (const name of HIDING_EVENTS) window.removeEventListener(name, hideTip, true);
    document.removeEventListener("mouseout", hideTip, true);
    setShown(null);
  }, []);
  const show = useCallback(
    (element: Element | null | undefined, title: string, enterDelay: number) => {
      hide();
      if (title === "" || !element) return;
      for (const name of HIDING_EVENTS) window.addEventListener(name, hide, true);
      document.addEventListener("mouseout", hide, true);
      timer.current = setTimeout(() => {
        timer.current = null;
        if (element.isConnected) setShown({ anchor: element.getBoundingClientRect(), title });
      }, enterDelay);
    },
    [hide],
  );

  useEffect(() => hide, [hide]);

  // Measured before it is painted, at its natural width.
  useLayoutEffect(() => {
    const tip = tipRef.current;
    if (!shown || !tip) {
      setPlacement(null);
      return;
    }
    setPlacement(
      placeTip(
        shown.anchor,
        { width: tip.offsetWidth, height: tip.offsetHeight },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [shown]);

  const below = placement?.below ?? false;
  const tip =
    shown &&
    createPortal(
      <Box
        ref={tipRef}
        role="tooltip"
        sx={{
          position: "fixed",
          zIndex: TOOLTIP_LAYER,
          left: placement?.left ?? 0,
          top: placement?.top ?? 0,
          visibility: placement ? "visible" : "hidden",
          boxSizing: "border-box",
          width: "max-content",
          maxWidth: `min(300px, calc(100vw - ${2 * TIP_MARGIN}px))`,
          px: "8px",
          py: "4px",
          borderRadius: "4px",
          background: TIP_BACKGROUND,
          color: "#fff",
          fontSize: 11,
          lineHeight: 1.3,
          overflowWrap: "anywhere",
          pointerEvents: "none",
        }}
      >
        {shown.title}
        <Box
          data-testid="tooltip-arrow"
          aria-hidden
          sx={{
            position: "absolute",
            left: (placement?.arrowX ?? 0) - ARROW_HALF_WIDTH,
            [below ? "bottom" : "top"]: "100%",
            width: 0,
            height: 0,
            borderLeft: `${ARROW_HALF_WIDTH}px solid transparent`,
            borderRight: `${ARROW_HALF_WIDTH}px solid transparent`,
            [below ? "borderBottom" : "borderTop"]: `${ARROW_HEIGHT}px solid ${TIP_BACKGROUND}`,
          }}
        />
      </Box>,
      document.body,
    );
  return { show, hide, tip };
}

export function HoverTip({
  title,
  enterDelay = 600,
  children,
}: {
  title: string;
  enterDelay?: number;
  children: ReactNode;
}) {
  const wrapper = useRef<HTMLSpanElement>(null);
  const { show, hide, tip } = useHoverTip();

  useEffect(() => {
    if (title === "") hide();
  }, [title, hide]);

  return (
    <span
      ref={wrapper}
      style={{ display: "contents" }}
      onMouseEnter={() => show(wrapper.current?.firstElementChild, title, enterDelay)}
      onMouseLeave={() => hide()}
    >
      {children}
      {tip}
    </span>
  );
}
