// A light tooltip: a short label shown above or below its element after the
// pointer has rested on it, hidden again by any press, drag or drop.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import Box from "@mui/material/Box";

/** Sent on the window when the pointer's last position can no longer be trusted (a drop landed). */
export const POINTER_STALE_EVENT = "vantorelk:pointer-stale";

const HIDING_EVENTS = ["mousedown", "dragstart", "dragenter", "drop", "wheel", "blur", POINTER_STALE_EVENT];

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
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [anchor, setAnchor] = useState<DOMRect | null>(null);

  // While a tooltip is pending or shown, any press, drag, drop or scroll hides it.
  const hide = useCallback(function hideTip() {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    for (const name of HIDING_EVENTS) window.removeEventListener(name, hideTip, true);
    setAnchor(null);
  }, []);
  const show = () => {
    hide();
    if (title === "") return;
    for (const name of HIDING_EVENTS) window.addEventListener(name, hide, true);
    timer.current = setTimeout(() => {
      timer.current = null;
      const element = wrapper.current?.firstElementChild;
      if (element) setAnchor(element.getBoundingClientRect());
    }, enterDelay);
  };

  useEffect(() => hide, [hide]);
  useEffect(() => {
    if (title === "") hide();
  }, [title, hide]);

  const below = anchor !== null && anchor.top < 40;
  return (
    <span ref={wrapper} style={{ display: "contents" }} onMouseEnter={show} onMouseLeave={hide}>
      {children}
      {anchor && (
        <Box
          role="tooltip"
          sx={{
            position: "fixed",
            zIndex: 1500,
            left: Math.max(4, Math.min(anchor.left + anchor.width / 2, window.innerWidth - 4)),
            top: below ? anchor.bottom + 6 : anchor.top - 6,
            transform: `translate(-50%, ${below ? "0" : "-100%"})`,
            maxWidth: "min(260px, calc(100vw - 8px))",
            px: "8px",
            py: "4px",
            borderRadius: "4px",
            background: "rgba(97, 97, 97, 0.92)",
            color: "#fff",
            fontSize: 11,
            lineHeight: 1.3,
            overflowWrap: "anywhere",
            pointerEvents: "none",
          }}
        >
          {title}
        </Box>
      )}
    </span>
  );
}
