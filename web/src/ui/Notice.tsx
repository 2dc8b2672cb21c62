// A short message at the bottom centre of the window that hides by itself,
// in the look of a filled alert.

import { useEffect, useRef, type ReactNode } from "react";
import Box from "@mui/material/Box";
import { IconButton } from "./controls";
import { useTheme } from "@mui/material/styles";
import CloseIcon from "@mui/icons-material/Close";
import { NOTICE_LAYER } from "./layers";

export type NoticeCloseReason = "timeout" | "clickaway" | "button";

export function Notice({
  open,
  serial,
  error,
  autoHideMs,
  onClose,
  closeButton = false,
  compact = false,
  children,
}: {
  open: boolean;
  /** A new serial restarts the timer: a new message replaces the one shown. */
  serial?: number;
  error: boolean;
  autoHideMs: number;
  onClose: (reason: NoticeCloseReason) => void;
  closeButton?: boolean;
  /** The shelf's pill: no vertical spacing, smaller text, round ends. */
  compact?: boolean;
  children: ReactNode;
}) {
  const theme = useTheme();
  const box = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    if (!open) return;
    const timer = setTimeout(() => latestClose.current("timeout"), autoHideMs);
    const onClick = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) latestClose.current("clickaway");
    };
    document.addEventListener("click", onClick);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("click", onClick);
    };
  }, [open, serial, autoHideMs]);

  if (!open) return null;
  const colour = error ? theme.palette.error : theme.palette.success;
  const background = colour.dark;
  return (
    <Box
      sx={{
        position: "fixed",
        left: 8,
        right: 8,
        bottom: 8,
        zIndex: NOTICE_LAYER,
        display: "flex",
        justifyContent: "center",
        pointerEvents: "none",
      }}
    >
      <Box
        ref={box}
        role="alert"
        sx={{
          pointerEvents: "auto",
          display: "flex",
          alignItems: "center",
          gap: "8px",
          maxWidth: "100%",
          px: compact ? "16px" : "16px",
          py: compact ? 0 : "6px",
          minHeight: compact ? 30 : undefined,
          borderRadius: compact ? "24px" : "6px",
          background,
          color: theme.palette.getContrastText(background),
          fontSize: compact ? 12 : 13,
          fontWeight: 500,
          lineHeight: 1.4,
          boxShadow: "0 3px 5px -1px rgba(0,0,0,0.2), 0 6px 10px rgba(0,0,0,0.14)",
          overflowWrap: "anywhere",
        }}
      >
        <Box sx={{ py: compact ? "6px" : "2px" }}>{children}</Box>
        {closeButton && (
          <IconButton aria-label="Close" onClick={() => onClose("button")} sx={{ color: "inherit", mr: "-8px" }}>
            <CloseIcon sx={{ fontSize: 18 }} />
          </IconButton>
        )}
      </Box>
    </Box>
  );
}
