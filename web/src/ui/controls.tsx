// Light form controls in the component library's look: a switch, a slider, a
// two-way toggle, a text button and a spinner, built on native elements.

import type { KeyboardEvent, ReactNode } from "react";
import Box from "@mui/material/Box";
import ButtonBase, { type ButtonBaseProps } from "@mui/material/ButtonBase";
import { alpha, keyframes, useTheme } from "@mui/material/styles";
import { KEYBOARD_FOCUSED, KEYBOARD_FOCUS_WITHIN } from "./focusModality";

/** The ring of a control focused from the keyboard, in the accent. */
export function keyboardRing(accent: string) {
  return { outline: `2px solid ${alpha(accent, 0.6)}`, outlineOffset: 2 };
}

/**
 * A switch over an invisible checkbox that covers all of it, so a press
 * anywhere on the track or the thumb toggles it and focuses it (then Space
 * toggles it too). `id` lets a row's label name it and take its clicks.
 */
export function ToggleSwitch({
  id,
  label,
  checked,
  disabled,
  onChange,
}: {
  id?: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  const theme = useTheme();
  const accent = theme.palette.primary.main;
  return (
    <Box
      component="span"
      sx={{
        position: "relative",
        display: "inline-flex",
        alignItems: "center",
        width: 40,
        height: 24,
        flexShrink: 0,
        opacity: disabled ? 0.45 : 1,
        "& .track": {
          position: "absolute",
          left: 7,
          right: 7,
          height: 10,
          borderRadius: 5,
          background: checked ? alpha(accent, 0.5) : "rgba(255,255,255,0.3)",
          transition: "background-color 150ms",
        },
        "& .thumb": {
          position: "absolute",
          left: 4,
          width: 16,
          height: 16,
          borderRadius: "50%",
          background: checked ? accent : "#e0e0e0",
          boxShadow: "0 1px 3px rgba(0,0,0,0.4)",
          transform: checked ? "translateX(16px)" : "none",
          transition: "transform 150ms, background-color 150ms",
        },
        [`${KEYBOARD_FOCUS_WITHIN} .thumb`]: keyboardRing(accent),
      }}
    >
      <Box
        component="input"
        type="checkbox"
        id={id}
        role="switch"
        aria-label={label}
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange((event.target as HTMLInputElement).checked)}
        // A checkbox keeps its small native size under inset alone (WebKit), so the size is explicit.
        sx={{
          position: "absolute",
          left: 0,
          top: 0,
          width: "100%",
          height: "100%",
          m: 0,
          p: 0,
          opacity: 0,
          zIndex: 1,
          cursor: disabled ? "default" : "pointer",
        }}
      />
      <span className="track" />
      <span className="thumb" />
    </Box>
  );
}

const SHIFT_STEP = 10;

/** A range slider of whole numbers; the shift key moves it by ten. */
export function RangeSlider({
  label,
  value,
  min,
  max,
  width,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  width: number;
  onChange: (value: number) => void;
}) {
  const theme = useTheme();
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (!event.shiftKey) return;
    const direction = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 }[event.key];
    if (direction === undefined) return;
    event.preventDefault();
    const next = Math.min(max, Math.max(min, value + direction * SHIFT_STEP));
    if (next !== value) onChange(next);
  };
  return (
    <Box
      component="input"
      type="range"
      aria-label={label}
      min={min}
      max={max}
      step={1}
      value={value}
      onKeyDown={onKeyDown}
      onChange={(event) => {
        const next = Number((event.target as HTMLInputElement).value);
        if (Number.isFinite(next) && next !== value) onChange(next);
      }}
      sx={{ width, m: 0, accentColor: theme.palette.primary.main, cursor: "pointer" }}
    />
  );
}

/** An exclusive choice between a few values, shown as joined buttons. */
export function SegmentedToggle<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: unknown;
  options: Array<{ value: T; text: string }>;
  onChange: (value: T) => void;
}) {
  const theme = useTheme();
  return (
    <Box
      role="group"
      aria-label={label}
      sx={{ display: "inline-flex", background: "rgba(255,255,255,0.06)", borderRadius: "8px", p: "2px" }}
    >
      {options.map((option) => {
        const selected = option.value === value;
        return (
          <ButtonBase
            key={option.value}
            aria-pressed={selected}
            onClick={() => {
              if (!selected) onChange(option.value);
            }}
            sx={{
              borderRadius: "6px",
              px: "12px",
              py: "1.6px",
              fontSize: 12,
              lineHeight: 1.75,
              color: selected ? "text.primary" : "text.secondary",
              background: selected ? "rgba(255,255,255,0.14)" : "transparent",
              "&:hover": { background: selected ? "rgba(255,255,255,0.14)" : "rgba(255,255,255,0.08)" },
              [KEYBOARD_FOCUSED]: keyboardRing(theme.palette.primary.main),
            }}
          >
            {option.text}
          </ButtonBase>
        );
      })}
    </Box>
  );
}

export function TextButton({
  disabled,
  onClick,
  children,
}: {
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  const theme = useTheme();
  return (
    <ButtonBase
      disabled={disabled}
      onClick={onClick}
      sx={{
        px: "8px",
        py: "4px",
        borderRadius: "6px",
        fontSize: 12,
        fontWeight: 500,
        color: "text.secondary",
        "&:hover": { background: "rgba(255,255,255,0.08)" },
        "&.Mui-disabled": { opacity: 0.45 },
        [KEYBOARD_FOCUSED]: keyboardRing(theme.palette.primary.main),
      }}
    >
      {children}
    </ButtonBase>
  );
}

const spin = keyframes`
  to { transform: rotate(360deg); }
`;

export function Spinner({ size }: { size: number }) {
  const theme = useTheme();
  return (
    <Box
      role="progressbar"
      sx={{
        width: size,
        height: size,
        borderRadius: "50%",
        border: `${Math.max(2, Math.round(size / 7))}px solid ${alpha(theme.palette.primary.main, 0.25)}`,
        borderTopColor: theme.palette.primary.main,
        animation: `${spin} 800ms linear infinite`,
      }}
    />
  );
}

/**
 * A round icon button as the library's small one looks (5 px around the icon,
 * the action colour, a light disc on hover), without its loading machinery.
 */
export function IconButton({ sx, ...props }: ButtonBaseProps) {
  return (
    <ButtonBase
      {...props}
      sx={[
        (theme) => ({
          flex: "0 0 auto",
          p: "5px",
          borderRadius: "50%",
          fontSize: 18,
          color: theme.palette.action.active,
          transition: "background-color 150ms cubic-bezier(0.4, 0, 0.2, 1)",
          "&:hover": { background: alpha(theme.palette.action.active, theme.palette.action.hoverOpacity) },
          "&.Mui-disabled": { color: theme.palette.action.disabled },
        }),
        ...(Array.isArray(sx) ? sx : [sx]),
      ]}
    />
  );
}
