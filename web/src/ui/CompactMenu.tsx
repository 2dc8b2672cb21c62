// A light menu that always fits its window: placed at a point or under an
// element, moved up to use the window's full height, and laid out in two
// columns when one column would not fit.

import { useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import Box from "@mui/material/Box";
import Paper from "@mui/material/Paper";

/** Free space kept between a menu and the window's edges. */
export const MENU_MARGIN = 4;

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
  onClose: () => void;
}

function place(placement: MenuPlacement, width: number, height: number) {
  const maxLeft = window.innerWidth - width - MENU_MARGIN;
  const maxTop = window.innerHeight - height - MENU_MARGIN;
  let left: number;
  let top: number;
  if ("point" in placement) {
    left = placement.point.x;
    top = placement.point.y;
  } else {
    const box = placement.below.getBoundingClientRect();
    left = box.right - width;
    top = box.bottom;
  }
  return {
    left: Math.max(MENU_MARGIN, Math.min(left, maxLeft)),
    top: Math.max(MENU_MARGIN, Math.min(top, maxTop)),
  };
}

function entryButtons(list: HTMLElement | null): HTMLButtonElement[] {
  return list ? [...list.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not([disabled])")] : [];
}

export function CompactMenu({ open, label, placement, minWidth, groups, onClose }: CompactMenuProps) {
  const paperRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(1);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);

  // Stable across renders that keep the menu where it is.
  const anchorKey = placement
    ? "point" in placement
      ? `${placement.point.x},${placement.point.y}`
      : placement.below
    : null;
  const entryCount = groups.reduce((count, group) => count + group.length, 0);

  // Measured before the first paint: one column when it fits the window's height, else two.
  useLayoutEffect(() => {
    if (!open || !placement || !paperRef.current) {
      setColumns(1);
      setPosition(null);
      return;
    }
    const paper = paperRef.current;
    if (columns === 1 && paper.offsetHeight > window.innerHeight - 2 * MENU_MARGIN) {
      setColumns(2);
      return;
    }
    setPosition(place(placement, paper.offsetWidth, paper.offsetHeight));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- placement is read through anchorKey
  }, [open, anchorKey, columns, entryCount]);

  // The first entry takes the focus, so the keyboard works at once; it goes back on close.
  useLayoutEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    entryButtons(listRef.current)[0]?.focus({ preventScroll: true });
    return () => {
      if (before && before.isConnected && typeof before.focus === "function") before.focus({ preventScroll: true });
    };
  }, [open]);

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

  const twoColumns = columns === 2;
  const entries = groups.flatMap((group, index) => [...(index > 0 && !twoColumns ? [null] : []), ...group]);
  return (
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
        sx={{ position: "fixed", inset: 0, zIndex: 1300 }}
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
          zIndex: 1301,
          left: position?.left ?? 0,
          top: position?.top ?? 0,
          visibility: position ? "visible" : "hidden",
          minWidth: twoColumns ? undefined : minWidth,
          maxWidth: `calc(100vw - ${2 * MENU_MARGIN}px)`,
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
          sx={{
            py: "4px",
            display: "grid",
            gridTemplateColumns: twoColumns ? "1fr 1fr" : "1fr",
            gridAutoFlow: twoColumns ? "column" : "row",
            gridTemplateRows: twoColumns ? `repeat(${Math.ceil(entries.length / 2)}, auto)` : undefined,
          }}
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
                  gap: twoColumns ? "4px" : "10px",
                  minHeight: 22,
                  px: twoColumns ? "6px" : "12px",
                  py: "2px",
                  border: 0,
                  background: "transparent",
                  color: "text.primary",
                  font: "inherit",
                  fontSize: twoColumns ? 11 : 12,
                  lineHeight: 1.2,
                  textAlign: "left",
                  cursor: "pointer",
                  outline: "none",
                  "&:hover, &:focus-visible": { background: "rgba(255,255,255,0.08)" },
                  "&:disabled": { opacity: 0.38, cursor: "default", background: "transparent" },
                  "& svg": { fontSize: twoColumns ? 14 : 16, color: "text.secondary", flexShrink: 0 },
                }}
              >
                {entry.icon}
                <span>{entry.label}</span>
              </Box>
            ),
          )}
        </Box>
      </Paper>
    </>
  );
}
