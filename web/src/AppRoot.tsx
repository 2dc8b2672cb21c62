import { useMemo } from "react";
import CssBaseline from "@mui/material/CssBaseline";
import { ThemeProvider } from "@mui/material/styles";
import { useBridge } from "./bridge/BridgeContext";
import { useSettings } from "./settings/settings";
import { createShelfTheme } from "./theme";
import { SettingsView } from "./settings/SettingsView";
import { ShelfView } from "./shelf/ShelfView";

export const SETTINGS_LABEL = "settings";

export function AppRoot() {
  const bridge = useBridge();
  const { settings } = useSettings();
  const { accent, background } = settings;
  // Rebuilt only when one of the two values it derives from changes.
  const platform = bridge.platformKind;
  const theme = useMemo(() => createShelfTheme(accent, background, platform), [accent, background, platform]);
  const label = bridge.currentWindowLabel();
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline enableColorScheme />
      {label === SETTINGS_LABEL ? <SettingsView /> : <ShelfView />}
    </ThemeProvider>
  );
}
