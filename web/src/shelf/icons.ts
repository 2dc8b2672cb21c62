// The system icons of the tiles, asked for only while a tile is mounted (in
// view or near it), a few requests at a time. A file's icon is its type's,
// known by its extension as the core caches it, so one answer serves every
// file of that type; a name without an extension (a folder, most often) has an
// icon of its own, dropped once no tile shows it.

import type { PageBridge } from "../bridge/bridge";

/** `file_icon` requests under way at once; the rest wait their turn. */
export const ICON_REQUESTS_AT_ONCE = 4;

type Listener = (icon: string) => void;

interface Entry {
  icon: string | null;
  listeners: Set<Listener>;
  /** Its request has been sent. */
  asked: boolean;
}

/** The cache key of a path's icon: its type by extension, else the path itself. */
export function iconKey(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  const extension = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  // Bundles ("x.app") are folders whose icon is their own.
  return extension === "" || extension === "app" ? `path:${path}` : `ext:${extension}`;
}

export class FileIconCache {
  private readonly entries = new Map<string, Entry>();
  private readonly waiting: { key: string; path: string }[] = [];
  private running = 0;

  constructor(private readonly bridge: PageBridge) {}

  /**
   * Calls `listener` with the icon of `path` once it is known (at once when it
   * is). The answer's function ends the interest; an icon of its own that no
   * tile wants any more is forgotten, and its request dropped while it waits.
   */
  watch(path: string, listener: Listener): () => void {
    const key = iconKey(path);
    let entry = this.entries.get(key);
    if (!entry) {
      entry = { icon: null, listeners: new Set(), asked: false };
      this.entries.set(key, entry);
      this.waiting.push({ key, path });
    }
    entry.listeners.add(listener);
    if (entry.icon !== null) listener(entry.icon);
    this.pump();
    const watched = entry;
    return () => {
      watched.listeners.delete(listener);
      if (watched.listeners.size > 0 || !key.startsWith("path:")) return;
      if (this.entries.get(key) === watched) this.entries.delete(key);
    };
  }

  private pump(): void {
    while (this.running < ICON_REQUESTS_AT_ONCE && this.waiting.length > 0) {
      const { key, path } = this.waiting.shift()!;
      const entry = this.entries.get(key);
      // Forgotten while it waited, or a type asked for already.
      if (!entry || entry.asked) continue;
      entry.asked = true;
      this.running += 1;
      this.bridge
        .fileIcon(path)
        .then(
          (answer) => {
            if (typeof answer !== "string" || answer === "") return;
            entry.icon = answer;
            for (const listener of [...entry.listeners]) listener(answer);
          },
          () => undefined,
        )
        .finally(() => {
          this.running -= 1;
          // A type whose request failed is asked again by the next tile that wants it.
          if (entry.icon === null && this.entries.get(key) === entry) this.entries.delete(key);
          this.pump();
        });
    }
  }
}

const caches = new WeakMap<PageBridge, FileIconCache>();

/** The page's one icon cache. */
export function fileIconCache(bridge: PageBridge): FileIconCache {
  let cache = caches.get(bridge);
  if (!cache) {
    cache = new FileIconCache(bridge);
    caches.set(bridge, cache);
  }
  return cache;
}
