// Shelf items, the link files that stand for dropped URLs, and saved items.

import type { PageBridge, PlatformKind, StoreHandle } from "../bridge/bridge";
import { newId } from "../ids";

export type ShelfItemKind = "file" | "image" | "text" | "url";

export interface ShelfItem {
  id: string;
  path: string;
  name: string;
  kind: ShelfItemKind;
  display?: string;
  missing?: boolean;
  pending?: boolean;
}

export const imageExtensions: ReadonlySet<string> = new Set([
  "png",
  "jpg",
  "jpeg",
  "gif",
  "webp",
  "bmp",
  "svg",
  "avif",
  "ico",
  "tiff",
]);

const ITEM_KINDS: ReadonlySet<string> = new Set(["file", "image", "text", "url"]);

export function itemFromPath(path: string): ShelfItem {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const lastComponent = path.slice(cut + 1);
  const name = lastComponent === "" ? path : lastComponent;
  const dot = name.lastIndexOf(".");
  const extension = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  return { id: newId(), path, name, kind: imageExtensions.has(extension) ? "image" : "file" };
}

/**
 * Dropped text without its lines that are file addresses ("file:..."): a browser sends a
 * dragged image as a file address in the text too, and the native side delivers those
 * files as paths. Null when nothing else is left (or nothing was changed: the text as
 * given).
 */
export function droppedTextWithoutFiles(text: string): string | null {
  const lines = text.split(/\r?\n/);
  const kept = lines.filter((line) => !/^file:\S*$/i.test(line.trim()));
  if (kept.length === lines.length) return text;
  const rest = kept.join("\n");
  return rest.trim() === "" ? null : rest;
}

/** The link rule: the whole trimmed text is one http(s) URL with no white space. */
export function isLinkText(text: string): boolean {
  return /^https?:\/\/\S+$/i.test(text.trim());
}

export function escapeXml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&apos;");
}

export interface LinkFile {
  ext: string;
  body: string;
}

export function linkFileFor(url: string, kind: PlatformKind): LinkFile {
  switch (kind) {
    case "mac":
      return {
        ext: "webloc",
        body:
          '<?xml version="1.0" encoding="UTF-8"?>\n' +
          '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
          `<plist version="1.0"><dict><key>URL</key><string>${escapeXml(url)}</string></dict></plist>\n`,
      };
    case "windows":
      return { ext: "url", body: `[InternetShortcut]\r\nURL=${url}\r\n` };
    default:
      return {
        ext: "desktop",
        body: `[Desktop Entry]\nType=Link\nName=Vantorelk Link\nURL=${url}\nIcon=text-html\n`,
      };
  }
}

const SHELF_STORE = "shelves.json";
const shelfStores = new WeakMap<PageBridge, Promise<StoreHandle>>();

/** Loads "shelves.json" once per page; a failed load stays failed. */
export function loadShelfStore(bridge: PageBridge): Promise<StoreHandle> {
  let store = shelfStores.get(bridge);
  if (!store) {
    store = bridge.loadStore(SHELF_STORE);
    shelfStores.set(bridge, store);
  }
  return store;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The saved items of one shelf as new items (fresh ids, no flags). */
export async function restoreShelfItems(bridge: PageBridge, label: string): Promise<ShelfItem[]> {
  const store = await loadShelfStore(bridge);
  const saved = await store.get<unknown>(label);
  if (saved === undefined || saved === null) return [];
  const items = isRecord(saved) ? saved.items : undefined;
  if (!Array.isArray(items)) throw new Error(`Saved state for ${label} has an invalid items list`);
  return items.map((element, index) => {
    const valid =
      isRecord(element) &&
      typeof element.path === "string" &&
      typeof element.name === "string" &&
      typeof element.kind === "string" &&
      ITEM_KINDS.has(element.kind);
    if (!valid) throw new Error(`Saved item ${index + 1} for ${label} is invalid`);
    const item: ShelfItem = {
      id: newId(),
      path: element.path as string,
      name: element.name as string,
      kind: element.kind as ShelfItemKind,
    };
    if (typeof element.display === "string") item.display = element.display;
    return item;
  });
}

export function assetUrl(bridge: PageBridge, path: string): string {
  return bridge.assetUrl(path);
}
