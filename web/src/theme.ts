// The page's dark theme, derived from the accent colour and the background style.

import { createTheme, type Theme } from "@mui/material/styles";
import { SETTING_DEFAULTS } from "./contract";
import type { PlatformKind } from "./bridge/bridge";

const DEFAULT_ACCENT = SETTING_DEFAULTS.accent;

type Rgb = [number, number, number];

/** Parses "#rgb", "#rrggbb" and "rgb(r, g, b)"; anything else cannot be used. */
export function parseColour(value: unknown): Rgb | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  let match = /^#([0-9a-f]{3})$/i.exec(text);
  if (match) return [...match[1]].map((digit) => parseInt(digit + digit, 16)) as Rgb;
  match = /^#([0-9a-f]{6})$/i.exec(text);
  if (match) return [0, 2, 4].map((at) => parseInt(match![1].slice(at, at + 2), 16)) as Rgb;
  match = /^rgb\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*\)$/i.exec(text);
  if (match) {
    const channels = match.slice(1, 4).map(Number);
    if (channels.every((channel) => channel <= 255)) return channels as Rgb;
  }
  return null;
}

/** The accent as a colour the theme can use: a stored value of the wrong form gives the default. */
export function usableAccent(value: unknown): string {
  return parseColour(value) ? (value as string).trim() : DEFAULT_ACCENT;
}

const hex = (rgb: Rgb) =>
  "#" +
  rgb
    .map((c) => Math.round(c).toString(16).padStart(2, "0"))
    .join("")
    .toUpperCase();

export function lightShade(rgb: Rgb): string {
  return hex(rgb.map((c) => c + (255 - c) * 0.2) as Rgb);
}

export function darkShade(rgb: Rgb): string {
  return hex(rgb.map((c) => c * 0.7) as Rgb);
}

function luminance(rgb: Rgb): number {
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

/** White when it reaches a contrast ratio of 3 on the accent, else black at 87 %. */
export function contrastTextOn(rgb: Rgb): string {
  return 1.05 / (luminance(rgb) + 0.05) >= 3 ? "#fff" : "rgba(0, 0, 0, 0.87)";
}

export const GLASS_PAPER = "rgba(28, 30, 38, 0.55)";
export const SOLID_PAPER = "#212531";

export const FONT_FAMILY = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';
// The same stack without the families only Apple and Windows systems have: Linux has
// none of them, and WebKitGTK pays a font lookup for each missing family, size and
// weight on the first render (about 20 ms a family). The text is drawn the same.
export const LINUX_FONT_FAMILY = 'Roboto, "Helvetica Neue", Arial, sans-serif';

export function createShelfTheme(
  accent: unknown = DEFAULT_ACCENT,
  background: unknown = "glass",
  platform?: PlatformKind,
): Theme {
  const main = usableAccent(accent);
  const rgb = parseColour(main)!;
  return createTheme({
    palette: {
      mode: "dark",
      primary: { main, light: lightShade(rgb), dark: darkShade(rgb), contrastText: contrastTextOn(rgb) },
      error: { main: "#EF5B5B" },
      background: { default: "transparent", paper: background === "glass" ? GLASS_PAPER : SOLID_PAPER },
      text: { primary: "#E8EAF0", secondary: "#9AA0AD" },
    },
    shape: { borderRadius: 12 },
    typography: {
      fontFamily: platform === "linux" ? LINUX_FONT_FAMILY : FONT_FAMILY,
      fontSize: 12,
    },
    components: {
      MuiCssBaseline: {
        styleOverrides: {
          body: { background: "transparent" },
          "*::-webkit-scrollbar": { width: 8, height: 8 },
          "*::-webkit-scrollbar-thumb": { background: "rgba(255,255,255,0.18)", borderRadius: 4 },
          "*::-webkit-scrollbar-thumb:hover": { background: "rgba(255,255,255,0.28)" },
          "*::-webkit-scrollbar-corner": { background: "transparent" },
          "@media (prefers-reduced-motion: reduce)": {
            "*, *::before, *::after": {
              animationDuration: "0.01ms !important",
              animationIterationCount: "1 !important",
              transitionDuration: "0.01ms !important",
            },
          },
        },
      },
      MuiPaper: {
        styleOverrides: {
          root: {
            backgroundImage: "none",
            backdropFilter: "blur(24px) saturate(140%)",
            WebkitBackdropFilter: "blur(24px) saturate(140%)",
            border: "1px solid rgba(255,255,255,0.12)",
          },
        },
      },
      MuiTooltip: { defaultProps: { arrow: true, enterDelay: 600 } },
      MuiIconButton: { defaultProps: { size: "small" } },
      MuiSwitch: { defaultProps: { size: "small" } },
    },
  });
}
