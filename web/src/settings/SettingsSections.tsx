// The settings window's four sections, built from one table of rows.

import type { ReactNode } from "react";
import Slider from "@mui/material/Slider";
import Switch from "@mui/material/Switch";
import ToggleButton from "@mui/material/ToggleButton";
import ToggleButtonGroup from "@mui/material/ToggleButtonGroup";
import type { PlatformKind } from "../bridge/platform";
import { AccentPicker } from "./AccentPicker";
import { HotkeyField } from "./HotkeyField";
import { SettingsRow, SettingsSection } from "./SettingsLayout";
import type { AppSettings, SettingsPatch } from "./settings";

export interface Controls {
  kind: PlatformKind;
  settings: AppSettings;
  change: (patch: SettingsPatch) => void;
  launchPending: boolean;
  isLoaded: boolean;
}

/** What a row knows of the window when it renders. */
interface RowContext extends Controls {
  linux: boolean;
  /** Move mode is in force: the same rule as the shelf's drag-out. */
  moveMode: boolean;
}

interface RowSpec {
  label: string;
  help?: (context: RowContext) => string | undefined;
  control: (context: RowContext) => ReactNode;
}

function numberOr(value: unknown, fallback: number): number {
  const number = Number(value);
  return Number.isFinite(number) ? number : fallback;
}

function SizeSlider({
  label,
  value,
  fallback,
  min,
  max,
  onChange,
}: {
  label: string;
  value: unknown;
  fallback: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
}) {
  const shown = numberOr(value, fallback);
  return (
    <Slider
      size="small"
      min={min}
      max={max}
      step={1}
      shiftStep={10}
      value={shown}
      onChange={(_event, next) => {
        const number = Array.isArray(next) ? next[0] : next;
        if (number !== shown) onChange(number);
      }}
      slotProps={{ input: { "aria-label": label } }}
      sx={{ width: 130 }}
    />
  );
}

function SettingSwitch({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <Switch
      checked={checked}
      disabled={disabled}
      onChange={(_event, next) => onChange(next)}
      slotProps={{ input: { "aria-label": label } }}
    />
  );
}

const toggleSx = {
  background: "rgba(255,255,255,0.06)",
  borderRadius: "8px",
  p: "2px",
  "& .MuiToggleButton-root": {
    border: 0,
    borderRadius: "6px !important",
    px: "12px",
    py: "1.6px",
    fontSize: 12,
    textTransform: "none",
    color: "text.secondary",
  },
  "& .MuiToggleButton-root.Mui-selected, & .MuiToggleButton-root.Mui-selected:hover": {
    background: "rgba(255,255,255,0.14)",
    color: "text.primary",
  },
} as const;

type NumberKey = "radius" | "shelfWidth" | "shelfHeight";
type SwitchKey = "alwaysOnTop" | "allWorkspaces" | "persistShelves";

/** A row with a slider over a number setting; its help shows the value in px. */
function sliderRow(label: string, key: NumberKey, fallback: number, min: number, max: number): RowSpec {
  return {
    label,
    help: ({ settings }) => `${settings[key]}px`,
    control: ({ settings, change }) => (
      <SizeSlider
        label={label}
        value={settings[key]}
        fallback={fallback}
        min={min}
        max={max}
        onChange={(value) => change({ [key]: value })}
      />
    ),
  };
}

/** A row with a switch over a flag setting. */
function switchRow(label: string, key: SwitchKey, help?: RowSpec["help"]): RowSpec {
  return {
    label,
    help,
    control: ({ settings, change }) => (
      <SettingSwitch label={label} checked={Boolean(settings[key])} onChange={(on) => change({ [key]: on })} />
    ),
  };
}

const SECTIONS: Array<{ title: string; rows: RowSpec[] }> = [
  {
    title: "Appearance",
    rows: [
      {
        label: "Accent color",
        control: ({ settings, change }) => (
          <AccentPicker value={settings.accent} onChange={(accent) => change({ accent })} />
        ),
      },
      {
        label: "Background",
        help: ({ linux }) => (linux ? "Glass needs a compositing desktop" : "Glass uses the system blur"),
        control: ({ settings, change }) => (
          <ToggleButtonGroup
            exclusive
            size="small"
            aria-label="Background"
            value={settings.background}
            onChange={(_event, next: unknown) => {
              if ((next === "glass" || next === "solid") && next !== settings.background) change({ background: next });
            }}
            sx={toggleSx}
          >
            <ToggleButton value="glass">Glass</ToggleButton>
            <ToggleButton value="solid">Solid</ToggleButton>
          </ToggleButtonGroup>
        ),
      },
      sliderRow("Corner radius", "radius", 6, 0, 16),
    ],
  },
  {
    title: "Shelf",
    rows: [
      sliderRow("Default width", "shelfWidth", 340, 220, 800),
      sliderRow("Default height", "shelfHeight", 260, 150, 700),
      switchRow("Always on top", "alwaysOnTop"),
      switchRow("Show on all desktops", "allWorkspaces", ({ linux }) =>
        linux ? "Support varies by desktop session" : undefined,
      ),
      // Keeping shelves is about the shelves themselves, not about dragging out.
      switchRow("Persist shelves across restarts", "persistShelves"),
    ],
  },
  {
    title: "Drag-out",
    rows: [
      {
        label: "Clear item after dragging out",
        control: ({ settings, change, moveMode }) => (
          <SettingSwitch
            label="Clear item after dragging out"
            checked={Boolean(settings.clearOnDragOut) || moveMode}
            disabled={moveMode}
            onChange={(clearOnDragOut) => change({ clearOnDragOut })}
          />
        ),
      },
      {
        label: "Move files at destination",
        help: ({ linux }) =>
          linux
            ? "Unavailable on Linux until the GTK drag backend can complete moves safely"
            : "Uses the OS move operation; originals stay unless the destination moves them",
        control: ({ change, moveMode, linux }) => (
          <SettingSwitch
            label="Move files at destination"
            checked={moveMode}
            disabled={linux}
            onChange={(moveOnDragOut) => change({ moveOnDragOut })}
          />
        ),
      },
    ],
  },
  {
    title: "System",
    rows: [
      {
        label: "Global hotkey",
        control: ({ settings, change }) => (
          <HotkeyField value={settings.hotkey} onChange={(hotkey) => change({ hotkey })} />
        ),
      },
      {
        label: "Launch at login",
        control: ({ settings, change, isLoaded, launchPending }) => (
          <SettingSwitch
            label="Launch at login"
            checked={Boolean(settings.launchAtLogin)}
            disabled={!isLoaded || launchPending}
            onChange={(launchAtLogin) => change({ launchAtLogin })}
          />
        ),
      },
    ],
  },
];

export function SettingsSections(controls: Controls) {
  const linux = controls.kind === "linux";
  const context: RowContext = {
    ...controls,
    linux,
    moveMode: controls.settings.moveOnDragOut === true && !linux,
  };
  return (
    <>
      {SECTIONS.map((section) => (
        <SettingsSection key={section.title} title={section.title}>
          {section.rows.map((row) => (
            <SettingsRow key={row.label} label={row.label} help={row.help?.(context)} control={row.control(context)} />
          ))}
        </SettingsSection>
      ))}
    </>
  );
}
