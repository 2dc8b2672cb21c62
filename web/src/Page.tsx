import type { PageBridge } from "./bridge/bridge";
import { BridgeProvider } from "./bridge/BridgeContext";
import { AppRoot } from "./AppRoot";
import { SettingsProvider } from "./settings/settings";

/** One page instance: its bridge, its settings provider and the view its label selects. */
export function Page({ bridge }: { bridge: PageBridge }) {
  return (
    <BridgeProvider bridge={bridge}>
      <SettingsProvider>
        <AppRoot />
      </SettingsProvider>
    </BridgeProvider>
  );
}
