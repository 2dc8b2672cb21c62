// The settings every view of a page reads: the context the settings provider
// (settings/settings.tsx) fills, shared here so that a view needs nothing of the
// settings window's own code to read them.

import { createContext, useContext } from "react";
import { platformKindOf } from "./platform";
import { defaultSettings, type AppSettings } from "../contract";

export type SettingsPatch = Partial<AppSettings>;

export interface SettingsContextValue {
  settings: AppSettings;
  isLoaded: boolean;
  update: (patch: SettingsPatch) => Promise<void>;
  flush: () => Promise<void>;
}

const browserKind = platformKindOf(typeof navigator === "undefined" ? "" : navigator.platform);

export const SettingsContext = createContext<SettingsContextValue>({
  settings: defaultSettings(browserKind),
  isLoaded: false,
  update: async () => undefined,
  flush: async () => undefined,
});

export function useSettings(): SettingsContextValue {
  return useContext(SettingsContext);
}
