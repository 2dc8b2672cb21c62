import type { ChangeEvent } from "react";
import Box from "@mui/material/Box";
import ButtonBase from "@mui/material/ButtonBase";
import { parseColour, usableAccent } from "../theme";
import { KEYBOARD_FOCUS_WITHIN, KEYBOARD_FOCUSED } from "../ui/focusModality";

export const accentPresets = [
  "#5B8DEF",
  "#7A6FF0",
  "#E668A7",
  "#EF5B5B",
  "#F2903D",
  "#F6C453",
  "#5FBF77",
  "#8E97A8",
] as const;

export const settingsBackground = "#212531";

const CUSTOM_FILL = "conic-gradient(#EF5B5B, #F6C453, #5FBF77, #5B8DEF, #7A6FF0, #E668A7, #EF5B5B)";
const SWATCH_BORDER = "1px solid rgba(0,0,0,0.3)";

/** A 2 px gap in the window's background, then a 1.5 px ring in the colour. */
export function selectionRing(colour: string): string {
  return `0 0 0 2px ${settingsBackground}, 0 0 0 3.5px ${colour}`;
}

function sameColour(value: unknown, preset: string): boolean {
  return typeof value === "string" && value.toLowerCase() === preset.toLowerCase();
}

// A colour input only holds "#rrggbb"; any other stored form is offered as its
// hex equivalent, or the default accent when it is no colour at all.
function colourInputValue(value: unknown): string {
  const rgb = parseColour(usableAccent(value))!;
  return "#" + rgb.map((channel) => channel.toString(16).padStart(2, "0")).join("");
}

export interface AccentPickerProps {
  value: unknown;
  onChange: (colour: string) => void;
}

export function AccentPicker({ value: stored, onChange }: AccentPickerProps) {
  // A stored value that cannot be used themes with the default, so the default's preset is the one in effect.
  const value = usableAccent(stored);
  const custom = !accentPresets.some((preset) => sameColour(value, preset));
  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: "8px" }}>
      {accentPresets.map((preset) => (
        <ButtonBase
          key={preset}
          aria-label={`Accent color ${preset}`}
          aria-pressed={sameColour(value, preset)}
          data-selected={sameColour(value, preset)}
          disableRipple
          onClick={() => onChange(preset)}
          sx={{
            width: 16,
            height: 16,
            p: 0,
            borderRadius: "50%",
            border: SWATCH_BORDER,
            background: preset,
            cursor: "pointer",
            outline: "none",
            boxShadow: sameColour(value, preset) ? selectionRing(preset) : "none",
            [KEYBOARD_FOCUSED]: { boxShadow: selectionRing(preset) },
          }}
        />
      ))}
      <Box
        component="label"
        aria-label="Custom accent color"
        data-selected={custom}
        sx={{
          position: "relative",
          display: "inline-block",
          width: 16,
          height: 16,
          borderRadius: "50%",
          background: CUSTOM_FILL,
          border: SWATCH_BORDER,
          cursor: "pointer",
          boxSizing: "border-box",
          boxShadow: custom ? selectionRing(usableAccent(value)) : "none",
          [KEYBOARD_FOCUS_WITHIN]: { boxShadow: selectionRing(usableAccent(value)) },
        }}
      >
        <Box
          component="input"
          type="color"
          value={colourInputValue(value)}
          onChange={(event: ChangeEvent<HTMLInputElement>) => onChange(event.target.value)}
          sx={{ position: "absolute", opacity: 0, width: 0, height: 0, border: 0, p: 0 }}
        />
      </Box>
    </Box>
  );
}
