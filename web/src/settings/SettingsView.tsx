import { useCallback, useEffect, useRef, useState } from "react";
import Box from "@mui/material/Box";
import ButtonBase from "@mui/material/ButtonBase";
import Paper from "@mui/material/Paper";
import Typography from "@mui/material/Typography";
import CloseRoundedIcon from "@mui/icons-material/CloseRounded";
import { useBridge } from "../bridge/BridgeContext";
import type { PlatformKind } from "../bridge/platform";
import { defaultSettings, useSettings, type SettingsPatch } from "./settings";
import { settingsBackground } from "./AccentPicker";
import { SettingsSections } from "./SettingsSections";
import { IconButton, TextButton } from "../ui/controls";
import { Notice, type NoticeCloseReason } from "../ui/Notice";
import { useSettingsLifecycle, type FinishAction } from "./useSettingsLifecycle";

export { settingsBackground } from "./AccentPicker";

export const ERROR_HIDE_MS = 5000;
const APPLY_FAILED = "Could not apply that setting";
const LAUNCH_READ_FAILED = "Could not read the launch-at-login setting";

function changeFailureText(error: unknown): string {
  if (typeof error === "string" && error !== "") return error;
  if (error instanceof Error && error.message !== "") return error.message;
  return APPLY_FAILED;
}

interface ErrorNotice {
  text: string;
  serial: number;
}

function CloseControl({ kind, disabled, onClose }: { kind: PlatformKind; disabled: boolean; onClose: () => void }) {
  if (kind !== "mac") {
    return (
      <IconButton aria-label="Close settings" disabled={disabled} onClick={onClose}>
        <CloseRoundedIcon fontSize="small" />
      </IconButton>
    );
  }
  return (
    <ButtonBase
      aria-label="Close settings"
      disabled={disabled}
      onClick={onClose}
      disableRipple
      sx={{
        width: 12.5,
        height: 12.5,
        p: 0,
        borderRadius: "50%",
        border: "0.5px solid rgba(0,0,0,0.35)",
        background: "#FF5F57",
        cursor: "pointer",
        fontSize: 9,
        lineHeight: 1,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        color: "transparent",
        "&:hover": { color: "rgba(77,0,0,0.85)" },
      }}
    >
      {"\u00D7"}
    </ButtonBase>
  );
}

/** The settings window: every setting in four sections, and the window's part in quitting. */
export function SettingsView() {
  const bridge = useBridge();
  const kind = bridge.platformKind;
  const { settings, isLoaded, update, flush } = useSettings();

  const [error, setError] = useState<ErrorNotice | null>(null);
  const errorSerial = useRef(0);
  const showError = useCallback((text: string) => {
    errorSerial.current += 1;
    setError({ text, serial: errorSerial.current });
  }, []);

  const [launchPending, setLaunchPending] = useState(false);
  const launchRequestSerial = useRef(0);
  const [launchSynced, setLaunchSynced] = useState(false);
  const launchSyncSerial = useRef(0);

  const changeSetting = useCallback(
    (patch: SettingsPatch) => {
      const namesLaunch = "launchAtLogin" in patch;
      let request = 0;
      if (namesLaunch) {
        request = ++launchRequestSerial.current;
        setLaunchPending(true);
      }
      update(patch)
        .catch((failure: unknown) => {
          if (namesLaunch) {
            // The system may now differ from what is shown; read it again.
            setLaunchSynced(false);
            launchSyncSerial.current += 1;
          }
          showError(changeFailureText(failure));
        })
        .finally(() => {
          if (namesLaunch && launchRequestSerial.current === request) setLaunchPending(false);
        });
    },
    [update, showError],
  );

  const { finishing, finishSettingsWindow } = useSettingsLifecycle(bridge, flush, showError);

  // Adopts the system's launch-at-login state once the view has loaded.
  const launchAtLogin = settings.launchAtLogin;
  useEffect(() => {
    if (!isLoaded || finishing || launchPending || launchSynced) return;
    const requestNoted = launchRequestSerial.current;
    const syncNoted = ++launchSyncSerial.current;
    let cancelled = false;
    const newest = () =>
      !cancelled && launchRequestSerial.current === requestNoted && launchSyncSerial.current === syncNoted;
    bridge.isAutostartEnabled().then(
      (answer) => {
        if (!newest()) return;
        setLaunchSynced(true);
        const enabled = answer === true;
        if (enabled !== launchAtLogin) changeSetting({ launchAtLogin: enabled });
      },
      (failure: unknown) => {
        if (cancelled) return;
        const isNewest = newest();
        showError(typeof failure === "string" && failure !== "" ? failure : LAUNCH_READ_FAILED);
        if (isNewest) setLaunchSynced(true);
      },
    );
    return () => {
      cancelled = true;
      if (launchSyncSerial.current === syncNoted) launchSyncSerial.current += 1;
    };
  }, [bridge, isLoaded, finishing, launchPending, launchSynced, launchAtLogin, changeSetting, showError]);

  const closeSnackbar = (reason: NoticeCloseReason) => {
    if (reason === "clickaway") return;
    setError(null);
  };

  const usable = isLoaded && !finishing;
  const close = () => void finishSettingsWindow("close" satisfies FinishAction);
  const closeControl = <CloseControl kind={kind} disabled={finishing} onClose={close} />;

  return (
    <Box sx={{ position: "absolute", inset: 0 }}>
      <Paper
        sx={{
          height: "100%",
          display: "flex",
          flexDirection: "column",
          overflow: "hidden",
          borderRadius: "12px",
          background: settingsBackground,
          backdropFilter: "none",
          WebkitBackdropFilter: "none",
        }}
      >
        <Box
          data-drag-region
          sx={{
            position: "relative",
            height: 40,
            flexShrink: 0,
            px: "10px",
            display: "flex",
            alignItems: "center",
            justifyContent: kind === "mac" ? "flex-start" : "flex-end",
            borderBottom: "1px solid rgba(255,255,255,0.07)",
          }}
        >
          <Typography
            variant="subtitle2"
            data-drag-region
            sx={{
              position: "absolute",
              left: 0,
              right: 0,
              textAlign: "center",
              fontWeight: 600,
              pointerEvents: "none",
            }}
          >
            Vantorelk Settings
          </Typography>
          <Box sx={{ position: "relative", display: "flex", alignItems: "center" }}>{closeControl}</Box>
        </Box>
        <Box
          data-testid="settings-content"
          aria-busy={!usable}
          sx={{
            flex: 1,
            overflowY: "auto",
            p: "16px",
            // Room below "Reset to defaults" so the error snackbar never hides it.
            pb: "64px",
            opacity: isLoaded ? 1 : 0.65,
            pointerEvents: usable ? "auto" : "none",
          }}
        >
          <SettingsSections
            kind={kind}
            settings={settings}
            change={changeSetting}
            launchPending={launchPending}
            isLoaded={isLoaded}
          />
          <Box sx={{ display: "flex", justifyContent: "center", mt: "8px" }}>
            <TextButton disabled={!isLoaded || launchPending} onClick={() => changeSetting(defaultSettings(kind))}>
              Reset to defaults
            </TextButton>
          </Box>
        </Box>
      </Paper>
      <Notice
        open={error !== null}
        serial={error?.serial}
        error
        autoHideMs={ERROR_HIDE_MS}
        onClose={closeSnackbar}
        closeButton
      >
        {error?.text}
      </Notice>
    </Box>
  );
}
