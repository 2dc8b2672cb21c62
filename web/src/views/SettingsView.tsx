import Box from "@mui/material/Box";
import Paper from "@mui/material/Paper";
import Typography from "@mui/material/Typography";
import { useBridge } from "../BridgeContext";
import { usableAccelerator } from "../platform";
import { useSettings } from "../settings";

export const settingsBackground = "#212531";

// The window shell of the settings view; its sections are built on this frame.
export function SettingsView() {
  const bridge = useBridge();
  const { settings, isLoaded } = useSettings();
  return (
    <Box sx={{ position: "absolute", inset: 0 }}>
      <Paper
        sx={{
          height: "100%",
          display: "flex",
          flexDirection: "column",
          overflow: "hidden",
          borderRadius: 12,
          background: settingsBackground,
          backdropFilter: "none",
          WebkitBackdropFilter: "none",
        }}
      >
        <Box
          data-drag-region
          sx={{
            height: 40,
            flexShrink: 0,
            px: "10px",
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            borderBottom: "1px solid rgba(255,255,255,0.07)",
          }}
        >
          <Typography variant="subtitle2" sx={{ fontWeight: 600, pointerEvents: "none" }} data-drag-region>
            Vantorelk Settings
          </Typography>
        </Box>
        <Box
          aria-busy={!isLoaded}
          sx={{ flex: 1, overflowY: "auto", p: 2, opacity: isLoaded ? 1 : 0.65, pointerEvents: isLoaded ? "auto" : "none" }}
        >
          <Typography variant="body2" data-testid="settings-hotkey">
            {bridge.formatAccelerator(usableAccelerator(settings.hotkey))}
          </Typography>
        </Box>
      </Paper>
    </Box>
  );
}
