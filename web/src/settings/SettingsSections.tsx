// The settings window's four sections, built from one table of rows.

import type { ReactNode } from "react";
import type { PlatformKind } from "../bridge/platform";
import { AccentPicker } from "./AccentPicker";
import { HotkeyField } from "./HotkeyField";
import { SettingsRow, SettingsSection } from "./SettingsLayout";
import { RangeSlider, SegmentedToggle, ToggleSwitch as SettingSwitch } from "../ui/controls";
import { SETTING_DEFAULTS, SETTING_RANGES, type AppSettings } from "../contract";
import type { SettingsPatch } from "./settings";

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
  /** The id of the row's switch, which its label toggles. */
  controlId?: string;
  help?: (context: RowContext) => string | undefined;
  control: (context: RowContext) => ReactNode;
}

function numberOr(value: unknown, fallback: number): number {
  const number = Number(value);
  return Number.isFinite(number) ? number : fallback;
}

type NumberKey = keyof typeof SETTING_RANGES;
type SwitchKey = "alwaysOnTop" | "allWorkspaces" | "persistShelves";

/** A row with a slider over a number setting, in the contract's range; its help shows the value in px. */
function sliderRow(label: string, key: NumberKey): RowSpec {
  const fallback = SETTING_DEFAULTS[key];
  const { min, max } = SETTING_RANGES[key];
  return {
    label,
    help: ({ settings }) => `${settings[key]}px`,
    control: ({ settings, change }) => (
      <RangeSlider
        label={label}
        value={numberOr(settings[key], fallback)}
        min={min}
        max={max}
        width={130}
        onChange={(value) => change({ [key]: value })}
      />
    ),
  };
}

const switchId = (key: string) => `setting-${key}`;

/** A row with a switch over a flag setting. */
function switchRow(label: string, key: SwitchKey, help?: RowSpec["help"]): RowSpec {
  return {
    label,
    help,
    controlId: switchId(key),
    control: ({ settings, change }) => (
      <SettingSwitch
        id={switchId(key)}
        label={label}
        checked={Boolean(settings[key])}
        onChange={(on) => change({ [key]: on })}
      />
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
          <SegmentedToggle
            label="Background"
            value={settings.background}
            options={[
              { value: "glass", text: "Glass" },
              { value: "solid", text: "Solid" },
            ]}
            onChange={(background) => change({ background })}
          />
        ),
      },
      sliderRow("Corner radius", "radius"),
    ],
  },
  {
    title: "Shelf",
    rows: [
      sliderRow("Default width", "shelfWidth"),
      sliderRow("Default height", "shelfHeight"),
      switchRow("Always on top", "alwaysOnTop"),
      switchRow("Show on all desktops", "allWorkspaces", ({ linux }) =>
        linux ? "Support varies by desktop session" : undefined,
      ),
    ],
  },
  {
    title: "Drag-out",
    rows: [
      {
        label: "Clear item after dragging out",
        controlId: switchId("clearOnDragOut"),
        control: ({ settings, change, moveMode }) => (
          <SettingSwitch
            id={switchId("clearOnDragOut")}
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
        controlId: switchId("moveOnDragOut"),
        control: ({ change, moveMode, linux }) => (
          <SettingSwitch
            id={switchId("moveOnDragOut")}
            label="Move files at destination"
            checked={moveMode}
            disabled={linux}
            onChange={(moveOnDragOut) => change({ moveOnDragOut })}
          />
        ),
      },
      switchRow("Persist shelves across restarts", "persistShelves"),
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
        controlId: switchId("launchAtLogin"),
        control: ({ settings, change, isLoaded, launchPending }) => (
          <SettingSwitch
            id={switchId("launchAtLogin")}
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
            <SettingsRow
              key={row.label}
              label={row.label}
              help={row.help?.(context)}
              controlId={row.controlId}
              control={row.control(context)}
            />
          ))}
        </SettingsSection>
      ))}
    </>
  );
}
