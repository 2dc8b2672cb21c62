import { useEffect, useState } from "react";
import ButtonBase from "@mui/material/ButtonBase";
import { alpha } from "@mui/material/styles";
import { useBridge } from "../bridge/BridgeContext";
import { usableAccelerator } from "../bridge/platform";
import { acceleratorFromKeyEvent } from "./keyAccelerator";

export const RECORDING_TEXT = "Press keys\u2026";

export interface HotkeyFieldProps {
  value: unknown;
  onChange: (accelerator: string) => void;
}

/** Shows the hotkey; a click records the next modified key press as the new one. */
export function HotkeyField({ value, onChange }: HotkeyFieldProps) {
  const bridge = useBridge();
  const [recording, setRecording] = useState(false);

  useEffect(() => {
    if (!recording) return;
    // Captured at the window before anything else sees it, so a recorded
    // combination never also triggers the page's own keys.
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === "Escape") {
        setRecording(false);
        return;
      }
      const accelerator = acceleratorFromKeyEvent(event, bridge.platformKind);
      if (accelerator === null) return;
      setRecording(false);
      onChange(accelerator);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [recording, bridge, onChange]);

  return (
    <ButtonBase
      data-testid="settings-hotkey"
      aria-pressed={recording}
      onClick={() => setRecording((now) => !now)}
      sx={(theme) => ({
        minWidth: 110,
        px: "10px",
        py: "2px",
        fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
        fontSize: 11.5,
        fontWeight: 500,
        lineHeight: 1.75,
        borderRadius: "7px",
        border: "1px solid",
        ...(recording
          ? {
              color: theme.palette.primary.light,
              background: alpha(theme.palette.primary.main, 0.12),
              borderColor: theme.palette.primary.main,
            }
          : {
              color: theme.palette.text.primary,
              background: "rgba(255,255,255,0.08)",
              borderColor: "rgba(255,255,255,0.14)",
            }),
        "&:hover": { background: "rgba(255,255,255,0.12)" },
      })}
    >
      {recording ? RECORDING_TEXT : bridge.formatAccelerator(usableAccelerator(value))}
    </ButtonBase>
  );
}
