import { describe, expect, it } from "vitest";
import { contrastTextOn, createShelfTheme, darkShade, lightShade, parseColour, usableAccent } from "../src/theme";

describe("createShelfTheme", () => {
  it("derives the primary colour and its shades from the accent", () => {
    const { palette } = createShelfTheme("#5B8DEF", "glass");
    expect(palette.mode).toBe("dark");
    expect(palette.primary.main).toBe("#5B8DEF");
    // 20 % of the way to 255 per channel; 0.7 of each channel.
    expect(palette.primary.light).toBe("#7CA4F2");
    expect(palette.primary.dark).toBe("#4063A7");
    expect(palette.error.main).toBe("#EF5B5B");
    expect(palette.text).toMatchObject({ primary: "#E8EAF0", secondary: "#9AA0AD" });
    expect(palette.background).toMatchObject({ default: "transparent", paper: "rgba(28, 30, 38, 0.55)" });
  });

  it.each([
    ["glass", "rgba(28, 30, 38, 0.55)"],
    ["solid", "#212531"],
    ["frosted", "#212531"],
    [undefined, "rgba(28, 30, 38, 0.55)"],
    [7, "#212531"],
  ])("background %j gives the paper colour %s", (background, paper) => {
    expect(createShelfTheme("#5B8DEF", background).palette.background.paper).toBe(paper);
  });

  it("sets the shape, spacing, type and component defaults", () => {
    const theme = createShelfTheme();
    expect(theme.shape.borderRadius).toBe(12);
    expect(theme.spacing(1.25)).toBe("10px");
    expect(theme.typography.fontSize).toBe(12);
    expect(theme.typography.fontFamily).toBe(
      '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
    );
    expect(theme.components?.MuiTooltip?.defaultProps).toEqual({ arrow: true, enterDelay: 600 });
    expect(theme.components?.MuiIconButton?.defaultProps).toEqual({ size: "small" });
    expect(theme.components?.MuiSwitch?.defaultProps).toEqual({ size: "small" });
  });

  it.each([
    [undefined, '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif'],
    ["mac", '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif'],
    ["windows", '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif'],
    ["linux", 'Roboto, "Helvetica Neue", Arial, sans-serif'],
  ] as const)("on platform %s the font family is %s", (platform, family) => {
    expect(createShelfTheme("#5B8DEF", "solid", platform).typography.fontFamily).toBe(family);
  });

  it.each([5, "red", "", null, {}, "#12345", "#GGGGGG", "rgb(300, 0, 0)"])(
    "falls back to the default accent for the unusable value %j",
    (accent) => {
      expect(usableAccent(accent)).toBe("#5B8DEF");
      expect(() => createShelfTheme(accent, "solid")).not.toThrow();
      expect(createShelfTheme(accent, "solid").palette.primary.main).toBe("#5B8DEF");
    },
  );

  it.each(["#e668a7", "#FFF", "rgb(10, 20, 30)"])("uses the accent %s as given", (accent) => {
    expect(createShelfTheme(accent).palette.primary.main).toBe(accent);
  });
});

describe("colour helpers", () => {
  it.each([
    ["#000000", "#fff"],
    ["#5B8DEF", "#fff"],
    ["#F6C453", "rgba(0, 0, 0, 0.87)"],
    ["#FFFFFF", "rgba(0, 0, 0, 0.87)"],
    ["#5FBF77", "rgba(0, 0, 0, 0.87)"],
    ["#7A6FF0", "#fff"],
  ])("text on %s is %s", (accent, text) => {
    expect(contrastTextOn(parseColour(accent)!)).toBe(text);
  });

  it("computes shades per channel", () => {
    expect(lightShade([0, 0, 0])).toBe("#333333");
    expect(darkShade([255, 255, 255])).toBe("#B3B3B3");
  });
});
