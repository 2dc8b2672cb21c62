import { createContext, useContext, type ReactNode } from "react";
import type { PageBridge } from "./bridge";

// Each page instance has its own bridge; tests mount several pages side by side.
const BridgeContext = createContext<PageBridge | null>(null);

export function BridgeProvider({ bridge, children }: { bridge: PageBridge; children: ReactNode }) {
  return <BridgeContext.Provider value={bridge}>{children}</BridgeContext.Provider>;
}

export function useBridge(): PageBridge {
  const bridge = useContext(BridgeContext);
  if (!bridge) throw new Error("useBridge needs a BridgeProvider");
  return bridge;
}

export function useOptionalBridge(): PageBridge | null {
  return useContext(BridgeContext);
}
