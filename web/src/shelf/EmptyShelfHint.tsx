import { memo } from "react";
import Box from "@mui/material/Box";
import Typography from "@mui/material/Typography";
import { alpha, useTheme } from "@mui/material/styles";
import InboxIcon from "@mui/icons-material/Inbox";
import { useBridge } from "../bridge/BridgeContext";
import { usableAccelerator } from "../bridge/platform";

/** Below this window height the hint draws a smaller badge with less space, so every line fits. */
const SHORT_WINDOW = "@media (max-height: 200px)";

/** Drawn again only when the hotkey changes: the view around it changes with every drop. */
export const EmptyShelfHint = memo(function EmptyShelfHint({ hotkey }: { hotkey: unknown }) {
  const bridge = useBridge();
  const theme = useTheme();
  const accent = theme.palette.primary.main;
  return (
    <Box
      data-testid="empty-hint"
      sx={{
        flex: 1,
        minHeight: 0,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        px: 2,
        gap: 1,
        textAlign: "center",
        pointerEvents: "none",
        [SHORT_WINDOW]: { gap: "4px" },
      }}
    >
      <Box
        sx={{
          width: 56,
          height: 56,
          borderRadius: "14px",
          background: alpha(accent, 0.12),
          border: `1px solid ${alpha(accent, 0.25)}`,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          flexShrink: 0,
          color: theme.palette.primary.light,
          [SHORT_WINDOW]: { width: 32, height: 32, borderRadius: "9px", "& svg": { fontSize: 18 } },
        }}
      >
        <InboxIcon />
      </Box>
      <Typography variant="body2" sx={{ fontWeight: 600 }}>
        Drop files here
      </Typography>
      <Typography variant="caption" color="text.secondary">
        Files · folders · images · text · links
        <br />
        <Box
          component="span"
          data-testid="hotkey-hint"
          sx={{ background: "rgba(255,255,255,0.1)", px: "5.6px", borderRadius: "8.4px", fontSize: 10 }}
        >
          {bridge.formatAccelerator(usableAccelerator(hotkey))}
        </Box>{" "}
        summons a shelf
      </Typography>
    </Box>
  );
});
