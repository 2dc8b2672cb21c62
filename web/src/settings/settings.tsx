// The user's settings: the keys of "settings.json", loading, applying, storing,
// and the per-page provider that keeps windows in step.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { PageBridge, StoreHandle } from "../bridge/bridge";
import { useOptionalBridge } from "../bridge/BridgeContext";
import { EVENTS, type EventPayloads } from "../bridge/events";
import { SettingsContext, type SettingsPatch } from "../bridge/SettingsContext";
import { newId } from "../ids";
import { defaultSettings, type AppSettings } from "../contract";

// The settings, their defaults and ranges are the page contract's (protocol.json); the
// context that carries them to every view is the bridge side's.
export { defaultSettings, type AppSettings } from "../contract";
export { SettingsContext, useSettings, type SettingsContextValue, type SettingsPatch } from "../bridge/SettingsContext";

export type SettingsChangedPayload = EventPayloads[typeof EVENTS.settingsChanged];

const SETTINGS_STORE = "settings.json";
const settingsStores = new WeakMap<PageBridge, Promise<StoreHandle>>();

/** Loads "settings.json" once per page; a failed load stays failed. */
export function loadSettingsStore(bridge: PageBridge): Promise<StoreHandle> {
  let store = settingsStores.get(bridge);
  if (!store) {
    store = bridge.loadStore(SETTINGS_STORE);
    settingsStores.set(bridge, store);
  }
  return store;
}

/** The defaults with every stored value laid over them, unchecked; never fails. */
export async function loadSettings(bridge: PageBridge): Promise<AppSettings> {
  const defaults = defaultSettings(bridge.platformKind);
  try {
    const store = await loadSettingsStore(bridge);
    const loaded: Record<string, unknown> = { ...defaults };
    for (const key of Object.keys(defaults)) {
      const value = await store.get(key);
      if (value !== undefined && value !== null) loaded[key] = value;
    }
    return loaded as unknown as AppSettings;
  } catch {
    return defaultSettings(bridge.platformKind);
  }
}

/** Stores every member but the hotkey (the core writes that), then saves. */
export async function persistSettings(bridge: PageBridge, patch: SettingsPatch): Promise<void> {
  const store = await loadSettingsStore(bridge);
  for (const [key, value] of Object.entries(patch)) {
    if (key === "hotkey") continue;
    await store.set(key, value);
  }
  await store.save();
}

/** Carries the members that change the running system, in a fixed order. */
export async function applySettings(bridge: PageBridge, patch: SettingsPatch): Promise<void> {
  if (patch.hotkey !== undefined) await bridge.setHotkey(patch.hotkey);
  if (patch.alwaysOnTop !== undefined) await bridge.applyAlwaysOnTop(patch.alwaysOnTop);
  if (patch.allWorkspaces !== undefined) await bridge.applyAllWorkspaces(patch.allWorkspaces);
  if (patch.launchAtLogin !== undefined) {
    if (patch.launchAtLogin) await bridge.enableAutostart();
    else await bridge.disableAutostart();
  }
}

export function SettingsProvider({ children }: { children: ReactNode }) {
  const bridge = useOptionalBridge();
  if (!bridge) return <>{children}</>;
  return <BridgedSettingsProvider bridge={bridge}>{children}</BridgedSettingsProvider>;
}

function BridgedSettingsProvider({ bridge, children }: { bridge: PageBridge; children: ReactNode }) {
  const [initial] = useState(() => defaultSettings(bridge.platformKind));
  const [settings, setSettings] = useState<AppSettings>(initial);
  const [isLoaded, setIsLoaded] = useState(false);
  const loadedRef = useRef(false);
  const liveRef = useRef<AppSettings>(initial);
  const committedRef = useRef<AppSettings>(initial);
  const revisionRef = useRef(0);
  const keyVersionsRef = useRef(new Map<string, number>());
  const queueRef = useRef<Promise<void>>(Promise.resolve());
  const [pageInstanceId] = useState(() => newId());

  const markLoaded = useCallback(() => {
    loadedRef.current = true;
    setIsLoaded(true);
  }, []);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | undefined;
    const noted = revisionRef.current;
    loadSettings(bridge).then((loaded) => {
      if (!alive) return;
      if (revisionRef.current === noted) {
        liveRef.current = loaded;
        committedRef.current = loaded;
        setSettings(loaded);
      }
      markLoaded();
    });
    bridge
      .listen<SettingsChangedPayload>(EVENTS.settingsChanged, ({ payload }) => {
        if (!alive || !payload || payload.source === pageInstanceId) return;
        if (typeof payload.settings !== "object" || payload.settings === null) return;
        revisionRef.current += 1;
        const adopted = { ...payload.settings };
        committedRef.current = adopted;
        liveRef.current = adopted;
        setSettings(adopted);
        markLoaded();
      })
      .then((off) => {
        if (alive) unlisten = off;
        else off();
      });
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [bridge, pageInstanceId, markLoaded]);

  const broadcast = useCallback(
    (failureText: string) => {
      const payload: SettingsChangedPayload = { source: pageInstanceId, settings: committedRef.current };
      return bridge.emit(EVENTS.settingsChanged, payload).catch((error) => console.error(failureText, error));
    },
    [bridge, pageInstanceId],
  );

  const update = useCallback(
    (patch: SettingsPatch): Promise<void> => {
      if (!loadedRef.current) return Promise.reject(new Error("Settings are still loading"));
      revisionRef.current += 1;
      const versions = new Map<string, number>();
      for (const key of Object.keys(patch)) {
        const version = (keyVersionsRef.current.get(key) ?? 0) + 1;
        keyVersionsRef.current.set(key, version);
        versions.set(key, version);
      }
      const live = { ...liveRef.current, ...patch };
      liveRef.current = live;
      setSettings(live);

      const job = queueRef.current.then(async () => {
        try {
          await applySettings(bridge, patch);
          await persistSettings(bridge, patch);
        } catch (failure) {
          const rollback: Record<string, unknown> = {};
          for (const [key, version] of versions) {
            if (keyVersionsRef.current.get(key) === version) {
              rollback[key] = committedRef.current[key as keyof AppSettings];
            }
          }
          if (Object.keys(rollback).length > 0) {
            try {
              await applySettings(bridge, rollback as SettingsPatch);
              await persistSettings(bridge, rollback as SettingsPatch);
            } catch (error) {
              console.error("Could not fully roll back settings:", error);
            }
            liveRef.current = { ...liveRef.current, ...rollback };
            setSettings(liveRef.current);
            await broadcast("Could not broadcast settings rollback:");
          }
          throw failure;
        }
        committedRef.current = { ...committedRef.current, ...patch };
        await broadcast("Could not broadcast settings:");
        if (patch.persistShelves === false) await bridge.forgetAllShelves();
      });
      queueRef.current = job.catch(() => undefined);
      return job;
    },
    [bridge, broadcast],
  );

  const flush = useCallback(async () => {
    for (;;) {
      const tail = queueRef.current;
      await tail;
      if (queueRef.current === tail) return;
    }
  }, []);

  const value = useMemo(() => ({ settings, isLoaded, update, flush }), [settings, isLoaded, update, flush]);
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}
