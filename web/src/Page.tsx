import type { PageBridge } from "./bridge";
import { BridgeProvider } from "./BridgeContext";
import { AppRoot } from "./AppRoot";
import { SettingsProvider } from "./settings";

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
