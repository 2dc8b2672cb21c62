// Shelf-to-shelf drag protocol: a sender announces its drag, a shelf that takes a
// native drop of exactly those paths acknowledges it, the sender announces the end.

import type { DragMode, DragResult, PageBridge, PlatformKind, UnlistenFn } from "../bridge/bridge";
import { EVENTS } from "../bridge/events";
import { newId } from "../ids";

/** An announced drag older than this is no longer matched (exactly this age still is). */
export const DRAG_MAX_AGE_MS = 30_000;

export interface DragStartPayload {
  dragId: string;
  sender: string;
  paths: string[];
  startedAt: number;
}

export interface InternalDropPayload {
  dragId: string;
  receiver: string;
  paths: string[];
}

/** Comparison key of a path: case-folded on Windows only. */
export function pathKey(path: string, kind: PlatformKind): string {
  return kind === "windows" ? path.toLocaleLowerCase("en-US") : path;
}

const registries = new WeakMap<PageBridge, Map<string, DragStartPayload>>();

/** The page's registry of announced drags, in insertion order. */
export function dragRegistry(bridge: PageBridge): Map<string, DragStartPayload> {
  let registry = registries.get(bridge);
  if (!registry) {
    registry = new Map();
    registries.set(bridge, registry);
  }
  return registry;
}

export function getDragIconPath(bridge: PageBridge): Promise<string> {
  return bridge.getDragIconPath();
}

export function startNativeDrag(bridge: PageBridge, paths: string[], mode: DragMode): Promise<DragResult> {
  return bridge.startNativeDrag(paths, mode);
}

export async function announceDragStart(bridge: PageBridge, paths: string[]): Promise<string> {
  const payload: DragStartPayload = {
    dragId: newId(),
    sender: bridge.currentWindowLabel(),
    paths,
    startedAt: Date.now(),
  };
  await bridge.emit(EVENTS.dragStart, payload);
  return payload.dragId;
}

export async function announceDragEnd(bridge: PageBridge, dragId: string): Promise<void> {
  await bridge.emit(EVENTS.dragEnd, { dragId });
}

/** The newest announced drag whose path set equals the dropped one, dropping stale entries. */
export function findRecentDrag(bridge: PageBridge, paths: string[], now = Date.now()): DragStartPayload | null {
  const kind = bridge.platformKind;
  const dropped = new Set(paths.map((path) => pathKey(path, kind)));
  const registry = dragRegistry(bridge);
  let best: DragStartPayload | null = null;
  for (const [dragId, entry] of [...registry]) {
    if (now - entry.startedAt > DRAG_MAX_AGE_MS) {
      registry.delete(dragId);
      continue;
    }
    const keys = new Set(entry.paths.map((path) => pathKey(path, kind)));
    const matches = keys.size === dropped.size && [...dropped].every((key) => keys.has(key));
    if (matches && (best === null || entry.startedAt > best.startedAt)) best = entry;
  }
  return best;
}

export async function acknowledgeInternalDrop(bridge: PageBridge, paths: string[]): Promise<void> {
  const drag = findRecentDrag(bridge, paths);
  if (!drag) return;
  const payload: InternalDropPayload = { dragId: drag.dragId, receiver: bridge.currentWindowLabel(), paths };
  await bridge.emit(EVENTS.internalDrop, payload);
}

function isDragStart(value: unknown): value is DragStartPayload {
  const v = value as DragStartPayload | null;
  return (
    !!v &&
    typeof v.dragId === "string" &&
    Array.isArray(v.paths) &&
    v.paths.every((p) => typeof p === "string") &&
    typeof v.startedAt === "number"
  );
}

/**
 * Keeps the registry in step with the announcements and feeds native drops to
 * `accept`; resolves once all three listeners are in place.
 */
export async function listenShelfDrops(
  bridge: PageBridge,
  accept: (paths: string[]) => boolean,
  hover: (hovering: boolean) => void,
): Promise<UnlistenFn> {
  const registry = dragRegistry(bridge);
  const offs = await Promise.all([
    bridge.listen<unknown>(EVENTS.dragStart, ({ payload }) => {
      if (isDragStart(payload)) registry.set(payload.dragId, payload);
    }),
    bridge.listen<{ dragId?: unknown } | null>(EVENTS.dragEnd, ({ payload }) => {
      if (payload && typeof payload.dragId === "string") registry.delete(payload.dragId);
    }),
    bridge.onDragDropEvent((event) => {
      switch (event.type) {
        case "enter":
        case "over":
          hover(true);
          break;
        case "leave":
          hover(false);
          break;
        case "drop":
          hover(false);
          if (event.paths.length > 0 && accept(event.paths)) {
            acknowledgeInternalDrop(bridge, event.paths).catch((error) =>
              console.error("Could not acknowledge internal drop:", error),
            );
          }
          break;
      }
    }),
  ]);
  return () => offs.forEach((off) => off());
}

export function onInternalDrop(
  bridge: PageBridge,
  callback: (payload: InternalDropPayload) => void,
): Promise<UnlistenFn> {
  return bridge.listen<InternalDropPayload>(EVENTS.internalDrop, ({ payload }) => {
    if (payload && typeof payload.dragId === "string") callback(payload);
  });
}

export function onShelfAdd(bridge: PageBridge, callback: (paths: string[]) => void): Promise<UnlistenFn> {
  return bridge.listen<unknown>(EVENTS.shelfAdd, ({ payload }) => {
    if (Array.isArray(payload)) callback(payload.filter((p): p is string => typeof p === "string"));
  });
}

export function onShelfClear(bridge: PageBridge, callback: () => void): Promise<UnlistenFn> {
  return bridge.listen(EVENTS.shelfClear, () => callback());
}
