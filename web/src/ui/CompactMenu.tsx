// A light menu that always fits its window: placed at a point or under an
// element and moved up to use the window's full height; a menu taller than the
// window scrolls, in one column, starting below the element it must keep clear.

import { useContext, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import Box from "@mui/material/Box";
import Paper from "@mui/material/Paper";
import { KEYBOARD_FOCUSED } from "./focusModality";
import { MENU_BACKDROP_LAYER, MENU_LAYER, MenuLayerContext } from "./layers";

/** Free space kept between a menu and the window's edges. */
export const MENU_MARGIN = 4;
/** A scrolling menu shows at least this much of itself (four entries or so). */
export const MIN_SCROLLING_HEIGHT = 96;

export interface MenuEntry {
  icon: ReactNode;
  label: string;
  disabled?: boolean;
  onClick: () => void;
}

export type MenuPlacement = { point: { x: number; y: number } } | { below: Element };

interface CompactMenuProps {
  open: boolean;
  label: string;
  placement: MenuPlacement | null;
  minWidth: number;
  /** Entries in groups; a divider separates the groups. */
  groups: MenuEntry[][];
  /** An element a scrolling menu does not cover (the shelf's header). */
  keepClear?: Element | null;
  onClose: () => void;
}

export interface MenuPosition {
  left: number;
  top: number;
  /** Set when the menu is taller than the window and scrolls. */
  maxHeight?: number;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));

/** Where a menu of the given size goes in a window of the given size. */
export function placeMenu(
  wanted: { left: number; top: number },
  size: { width: number; height: number },
  view: { width: number; height: number },
  clearBelow = 0,
): MenuPosition {
  const left = clamp(wanted.left, MENU_MARGIN, view.width - size.width - MENU_MARGIN);
  if (size.height <= view.height - 2 * MENU_MARGIN) {
    return { left, top: clamp(wanted.top, MENU_MARGIN, view.height - size.height - MENU_MARGIN) };
  }
  const floor = Math.max(MENU_MARGIN, clearBelow);
  const top = clamp(Math.max(wanted.top, floor), MENU_MARGIN, view.height - MENU_MARGIN - MIN_SCROLLING_HEIGHT);
  return { left, top, maxHeight: view.height - MENU_MARGIN - top };
}

function wantedCorner(placement: MenuPlacement, width: number) {
  if ("point" in placement) return { left: placement.point.x, top: placement.point.y };
  const box = placement.below.getBoundingClientRect();
  return { left: box.right - width, top: box.bottom };
}

function entryButtons(list: HTMLElement | null): HTMLButtonElement[] {
  return list ? [...list.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not([disabled])")] : [];
}

export function CompactMenu({ open, label, placement, minWidth, groups, keepClear, onClose }: CompactMenuProps) {
  const paperRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<MenuPosition | null>(null);
  const layer = useContext(MenuLayerContext);

  // Stable across renders that keep the menu where it is.
  const anchorKey = placement
    ? "point" in placement
      ? `${placement.point.x},${placement.point.y}`
      : placement.below
    : null;
  const entryCount = groups.reduce((count, group) => count + group.length, 0);

  // Measured at its natural height before the first paint.
  useLayoutEffect(() => {
    if (!open || !placement || !paperRef.current || !listRef.current) {
      setPosition(null);
      return;
    }
    const paper = paperRef.current;
    const list = listRef.current!;
    // The whole list's height, also when an earlier placement left it scrolling.
    const size = { width: paper.offsetWidth, height: list.scrollHeight + paper.offsetHeight - list.clientHeight };
    const clearBelow = keepClear ? keepClear.getBoundingClientRect().bottom : 0;
    setPosition(
      placeMenu(
        wantedCorner(placement, size.width),
        size,
        { width: window.innerWidth, height: window.innerHeight },
        clearBelow,
      ),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- placement is read through anchorKey
  }, [open, anchorKey, entryCount]);

  // Once placed (a hidden element takes no focus), the first entry takes the focus, so the
  // keyboard works at once; it goes back on close.
  const placed = position !== null;
  useLayoutEffect(() => {
    if (!open || !placed) return;
    const before = document.activeElement as HTMLElement | null;
    entryButtons(listRef.current)[0]?.focus({ preventScroll: true });
    return () => {
      if (before && before.isConnected && typeof before.focus === "function") before.focus({ preventScroll: true });
    };
  }, [open, placed]);

  if (!open || !placement) return null;

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Tab") {
      // The focus does not wander behind an open menu.
      event.preventDefault();
      onClose();
      return;
    }
    const buttons = entryButtons(listRef.current);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity }[event.key];
    if (step === undefined || buttons.length === 0) return;
    event.preventDefault();
    event.stopPropagation();
    const next = Number.isFinite(step)
      ? (at + step + buttons.length) % buttons.length
      : step < 0
        ? 0
        : buttons.length - 1;
    buttons[next].focus();
  };

  const entries = groups.flatMap((group, index) => [...(index > 0 ? [null] : []), ...group]);
  // In the view's menu layer, above anything else the view draws (see layers.ts).
  return createPortal(
    <>
      <Box
        data-testid="menu-backdrop"
        onMouseDown={(event) => {
          event.preventDefault();
          onClose();
        }}
        onContextMenu={(event) => {
          event.preventDefault();
          event.stopPropagation();
          onClose();
        }}
        sx={{ position: "fixed", inset: 0, zIndex: MENU_BACKDROP_LAYER }}
      />
      <Paper
        ref={paperRef}
        elevation={8}
        onContextMenu={(event) => {
          // A secondary click inside a menu is no request for another menu.
          event.preventDefault();
          event.stopPropagation();
        }}
        sx={{
          position: "fixed",
          zIndex: MENU_LAYER,
          left: position?.left ?? 0,
          top: position?.top ?? 0,
          visibility: position ? "visible" : "hidden",
          minWidth,
          maxWidth: `calc(100vw - ${2 * MENU_MARGIN}px)`,
          // Before it is measured the menu may not be cut, or its natural height would be lost.
          maxHeight: position?.maxHeight,
          display: "flex",
          flexDirection: "column",
          borderRadius: "8px",
          backdropFilter: "none",
          WebkitBackdropFilter: "none",
          backgroundColor: "#262a36",
        }}
      >
        <Box
          ref={listRef}
          role="menu"
          aria-label={label}
          onKeyDown={onKeyDown}
          sx={{ py: "4px", display: "flex", flexDirection: "column", minHeight: 0, overflowY: "auto" }}
        >
          {entries.map((entry, index) =>
            entry === null ? (
              <Box
                key={`divider-${index}`}
                role="separator"
                sx={{ my: "3px", borderTop: "1px solid rgba(255,255,255,0.12)" }}
              />
            ) : (
              <Box
                key={entry.label}
                component="button"
                type="button"
                role="menuitem"
                disabled={entry.disabled}
                aria-disabled={entry.disabled ? "true" : undefined}
                tabIndex={-1}
                onClick={entry.onClick}
                sx={{
                  display: "flex",
                  alignItems: "center",
                  flexShrink: 0,
                  gap: "10px",
                  minHeight: 22,
                  px: "12px",
                  py: "2px",
                  border: 0,
                  background: "transparent",
                  color: "text.primary",
                  font: "inherit",
                  fontSize: 12,
                  whiteSpace: "nowrap",
                  lineHeight: 1.2,
                  textAlign: "left",
                  cursor: "pointer",
                  outline: "none",
                  [`&:hover, ${KEYBOARD_FOCUSED}`]: { background: "rgba(255,255,255,0.08)" },
                  "&:disabled": { opacity: 0.38, cursor: "default", background: "transparent" },
                  "& svg": { fontSize: 16, color: "text.secondary", flexShrink: 0 },
                }}
              >
                {entry.icon}
                <span>{entry.label}</span>
              </Box>
            ),
          )}
        </Box>
      </Paper>
    </>,
    layer ?? document.body,
  );
}
