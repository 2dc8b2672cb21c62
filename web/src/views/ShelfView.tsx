import Box from "@mui/material/Box";
import Paper from "@mui/material/Paper";
import { useSettings } from "../settings";
import { EmptyShelfHint } from "./EmptyShelfHint";

/** CSS length for the stored corner radius, which reaches the view unchecked. */
export function radiusCss(radius: unknown): string {
  return typeof radius === "number" || typeof radius === "string" ? `${radius}px` : "6px";
}

export function ShelfView() {
  const { settings } = useSettings();
  return (
    <Box sx={{ position: "fixed", inset: 0 }}>
      <Paper
        elevation={8}
        sx={{
          height: "100%",
          display: "flex",
          flexDirection: "column",
          overflow: "hidden",
          borderRadius: radiusCss(settings.radius),
        }}
      >
        <EmptyShelfHint hotkey={settings.hotkey} />
      </Paper>
    </Box>
  );
}
