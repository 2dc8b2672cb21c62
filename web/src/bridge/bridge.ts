// The page's only way to the native core. The wire protocol is in PROTOCOL.md.

import {
  fileManagerNameFor,
  formatAccelerator as formatAcceleratorFor,
  platformKindOf,
  type PlatformKind,
} from "./platform";
import { EVENTS } from "./events";

export type { PlatformKind } from "./platform";

/** What a window's native host offers the page (the real web view or a fake). */
export interface NativeHost {
  readonly label: string;
  /** The browser's platform string (navigator.platform in a real window). */
  readonly platform: string;
  /** Prefix of asset-protocol URLs; the local path follows, URI-encoded. */
  readonly assetBase?: string;
  /** Sends one message {"cmd", "args"} as JSON text; resolves the result's JSON text. */
  post(message: string): Promise<unknown>;
  /** Installs the function through which the native side delivers events. */
  setDispatcher(dispatch: EventDispatcher): void;
  /**
   * Tells the native side, once per name, that the page listens for an event: it holds
   * every event until then (the one hold, PROTOCOL.md section 3) and sends it on after.
   */
  listening(event: string): void;
}

export type EventDispatcher = (event: string, payloadJson: string, source?: string) => void;

export interface BridgeEvent<T> {
  event: string;
  payload: T;
  /** Label of the sending window, when a page sent it. */
  source?: string;
}

export type EventHandler<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

export type DragMode = "copy" | "move";
export type DragResult = "Dropped" | "Cancelled";

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

export interface StoreHandle {
  readonly path: string;
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<boolean>;
  entries(): Promise<Array<[string, unknown]>>;
  save(): Promise<void>;
}

export interface CloseRequest {
  preventDefault(): void;
}

const DEFAULT_ASSET_BASE = "asset://localhost/";

/** A failed call rejects with a plain string: the native side's message. */
function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

function parseResult(text: unknown): unknown {
  if (text === undefined || text === null || text === "") return null;
  if (typeof text !== "string") return text;
  return JSON.parse(text);
}

function parsePayload(json: string): unknown {
  if (json === undefined || json === null || json === "") return null;
  try {
    return JSON.parse(json);
  } catch {
    return null;
  }
}

/** One page instance's bridge: commands, platform calls, events and per-page caches. */
export class PageBridge {
  readonly label: string;
  readonly platformKind: PlatformKind;
  readonly fileManagerName: string;
  private readonly host: NativeHost;
  // The native side sends only the events of names in here, the ones it held first.
  private readonly listeners = new Map<string, Set<EventHandler<unknown>>>();
  private dragIconPath: string | undefined;
  private closeHandlers = 0;

  constructor(host: NativeHost) {
    this.host = host;
    this.label = host.label;
    this.platformKind = platformKindOf(host.platform);
    this.fileManagerName = fileManagerNameFor(this.platformKind);
    host.setDispatcher((event, payloadJson, source) => this.dispatch(event, payloadJson, source));
  }

  currentWindowLabel(): string {
    return this.label;
  }

  formatAccelerator(accelerator: string): string {
    return formatAcceleratorFor(accelerator, this.platformKind);
  }

  /** Calls a command; members whose value is undefined are left out of the arguments. */
  async invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    let reply: unknown;
    try {
      reply = await this.host.post(JSON.stringify({ cmd, args }));
    } catch (error) {
      throw errorText(error);
    }
    try {
      return parseResult(reply) as T;
    } catch {
      throw `Malformed reply to ${cmd}`;
    }
  }

  // ---- events ----

  private dispatch(event: string, payloadJson: string, source?: string): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    const payload = parsePayload(payloadJson);
    for (const handler of [...handlers]) {
      try {
        handler({ event, payload, source });
      } catch (error) {
        console.error(`Event handler for ${event} failed:`, error);
      }
    }
  }

  private addListener<T>(event: string, handler: EventHandler<T>): UnlistenFn {
    const entry = handler as EventHandler<unknown>;
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set([entry]);
      this.listeners.set(event, set);
      this.host.listening(event);
    } else {
      set.add(entry);
    }
    return () => {
      set.delete(entry);
    };
  }

  /**
   * Events of this name that reach this window: those sent to all windows and
   * those addressed to it (the native side delivers only those).
   */
  async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    return this.addListener(event, handler);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.invoke("plugin:event|emit", { event, payload: payload ?? null });
  }

  async emitTo(target: string, event: string, payload: unknown): Promise<void> {
    await this.invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
  }

  // ---- the core's commands ----

  newShelf = () => this.invoke<null>("new_shelf");
  openSettings = () => this.invoke<null>("open_settings");
  stashText = (text: string, name: string, ext: string) => this.invoke<string>("stash_text", { text, name, ext });
  stashClipboardImage = () => this.invoke<string | null>("stash_clipboard_image");
  captureScreenshot = () => this.invoke<string | null>("capture_screenshot");
  compressItems = (paths: string[]) => this.invoke<string>("compress_items", { paths });
  pathsExist = (paths: string[]) => this.invoke<boolean[]>("paths_exist", { paths });
  fileIcon = (path: string) => this.invoke<string>("file_icon", { path });
  dragIconPathCommand = () => this.invoke<string>("drag_icon_path");
  copyTo = (paths: string[], dest: string) => this.invoke<null>("copy_to", { paths, dest });
  moveTo = (paths: string[], dest: string) => this.invoke<null>("move_to", { paths, dest });
  shelfAtCursor = () => this.invoke<string | null>("shelf_at_cursor");
  saveShelfState = (label: string, items: unknown[]) => this.invoke<null>("save_shelf_state", { label, items });
  forgetShelf = (label: string) => this.invoke<null>("forget_shelf", { label });
  shelfReady = (label: string) => this.invoke<null>("shelf_ready", { label });
  finishShelfFlush = (label: string, generation: number) =>
    this.invoke<null>("finish_shelf_flush", { label, generation });
  cancelLifecycle = (generation?: number) => this.invoke<null>("cancel_lifecycle", { generation });
  settingsReady = () => this.invoke<null>("settings_ready");
  finishSettings = (action: "close" | "quit" | "install", generation?: number) =>
    this.invoke<null>("finish_settings", {
      action,
      generation: action === "close" ? undefined : generation,
    });
  setHotkey = (accelerator: string) => this.invoke<null>("set_hotkey", { accelerator });
  applyAlwaysOnTop = (value: boolean) => this.invoke<null>("apply_always_on_top", { value });
  applyAllWorkspaces = (value: boolean) => this.invoke<null>("apply_all_workspaces", { value });
  forgetAllShelves = () => this.invoke<null>("forget_all_shelves");

  // ---- platform services ----

  /** Opens a key-value store file by name; every call opens it again (callers cache). */
  async loadStore(path: string): Promise<StoreHandle> {
    await this.invoke("plugin:store|load", { path });
    const call = <T>(command: string, args: Record<string, unknown> = {}) =>
      this.invoke<T>(`plugin:store|${command}`, { path, ...args });
    return {
      path,
      async get<T>(key: string) {
        const reply = await call<{ exists: boolean; value: unknown } | null>("get", { key });
        return reply && reply.exists ? (reply.value as T) : undefined;
      },
      async set(key: string, value: unknown) {
        await call("set", { key, value: value ?? null });
      },
      async delete(key: string) {
        return Boolean(await call<boolean>("delete", { key }));
      },
      async entries() {
        return (await call<Array<[string, unknown]>>("entries")) ?? [];
      },
      async save() {
        await call("save");
      },
    };
  }

  isAutostartEnabled = () => this.invoke<boolean>("plugin:autostart|is_enabled");
  enableAutostart = () => this.invoke<null>("plugin:autostart|enable");
  disableAutostart = () => this.invoke<null>("plugin:autostart|disable");

  /** The drag image path, asked for once per page; a failure is not kept. */
  async getDragIconPath(): Promise<string> {
    if (this.dragIconPath !== undefined) return this.dragIconPath;
    const path = await this.dragIconPathCommand();
    this.dragIconPath = path;
    return path;
  }

  /** Starts a native drag-out; the reply arrives when the drag has ended. */
  async startNativeDrag(paths: string[], mode: DragMode): Promise<DragResult> {
    if (paths.length === 0) return "Cancelled";
    const image = await this.getDragIconPath();
    try {
      const reply = await this.invoke<{ result?: unknown } | null>("plugin:drag|start_drag", {
        items: paths,
        image,
        options: { mode },
      });
      return reply && reply.result === "Dropped" ? "Dropped" : "Cancelled";
    } catch {
      return "Cancelled";
    }
  }

  openTarget = async (target: string): Promise<void> => {
    if (/^https?:\/\//i.test(target)) {
      await this.invoke("plugin:opener|open_url", { url: target });
    } else {
      await this.invoke("plugin:opener|open_path", { path: target });
    }
  };

  revealPaths = async (paths: string | string[]): Promise<void> => {
    await this.invoke("plugin:opener|reveal_item_in_dir", {
      paths: Array.isArray(paths) ? paths : [paths],
    });
  };

  writeClipboardText = async (text: string): Promise<void> => {
    await this.invoke("plugin:clipboard-manager|write_text", { text });
  };

  readClipboardText = () => this.invoke<string>("plugin:clipboard-manager|read_text");

  pickFolder = async (): Promise<string | null> => {
    const chosen = await this.invoke<string | null>("plugin:dialog|open", {
      options: { directory: true, multiple: false },
    });
    return typeof chosen === "string" ? chosen : null;
  };

  hideCurrentWindow = async (): Promise<void> => {
    await this.invoke("plugin:window|hide");
  };

  closeCurrentWindow = async (): Promise<void> => {
    await this.invoke("plugin:window|close");
  };

  /**
   * Runs the handler when the window is asked to close; unless it prevents the
   * close, the page destroys its window afterwards.
   */
  async onCloseRequested(handler: (request: CloseRequest) => void | Promise<void>): Promise<UnlistenFn> {
    if (this.closeHandlers++ === 0) {
      await this.invoke("plugin:window|intercept_close", { enabled: true }).catch((error) => {
        this.closeHandlers--;
        throw error;
      });
    }
    const unlisten = this.addListener(EVENTS.closeRequested, async () => {
      let prevented = false;
      await handler({ preventDefault: () => (prevented = true) });
      if (!prevented) await this.invoke("plugin:window|destroy").catch(() => undefined);
    });
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      unlisten();
      if (--this.closeHandlers === 0) {
        this.invoke("plugin:window|intercept_close", { enabled: false }).catch(() => undefined);
      }
    };
  }

  onMoved(handler: () => void): Promise<UnlistenFn> {
    return this.listen(EVENTS.moved, () => handler());
  }

  onResized(handler: () => void): Promise<UnlistenFn> {
    return this.listen(EVENTS.resized, () => handler());
  }

  /** The web view's native drag-and-drop notifications (files dragged onto the window). */
  async onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
    const pathsOf = (payload: unknown): string[] => {
      const paths = (payload as { paths?: unknown } | null)?.paths;
      return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
    };
    const positionOf = (payload: unknown) => {
      const position = (payload as { position?: { x?: unknown; y?: unknown } } | null)?.position;
      return { x: Number(position?.x ?? 0), y: Number(position?.y ?? 0) };
    };
    const offs = [
      this.addListener(EVENTS.dragEnter, ({ payload }) =>
        handler({ type: "enter", paths: pathsOf(payload), position: positionOf(payload) }),
      ),
      this.addListener(EVENTS.dragOver, ({ payload }) => handler({ type: "over", position: positionOf(payload) })),
      this.addListener(EVENTS.dragDrop, ({ payload }) =>
        handler({ type: "drop", paths: pathsOf(payload), position: positionOf(payload) }),
      ),
      this.addListener(EVENTS.dragLeave, () => handler({ type: "leave" })),
    ];
    // The native side holds the drops that come before this, and hands them over now.
    await this.invoke("plugin:event|listen", { event: EVENTS.dragDrop }).catch(() => undefined);
    return () => offs.forEach((off) => off());
  }

  /** A URL under which the asset protocol serves a local file. */
  assetUrl(path: string): string {
    return (this.host.assetBase ?? DEFAULT_ASSET_BASE) + encodeURIComponent(path);
  }
}

// ---- the host of a real window, or a stand-in when the page runs in a browser ----

type QueuedEvent = [string, string, string | undefined];

interface InjectedGlobals {
  label?: string;
  assetBase?: string;
  dispatch?: EventDispatcher;
  listen?: (event: string) => void;
  pending?: QueuedEvent[];
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { vantorelk?: { postMessage(message: string): Promise<unknown> } } };
  __vantorelk?: InjectedGlobals;
}

/**
 * The web view host: messages through WebKit's script message handler, and the names
 * the page listens for through the host script's `listen`. Events a native side queued
 * in `pending` before the page ran reach the page as it listens for their names.
 */
export function webViewHost(win: Window & WebKitWindow): NativeHost | null {
  const handler = win.webkit?.messageHandlers?.vantorelk;
  const injected = win.__vantorelk;
  if (!handler || !injected || typeof injected.label !== "string") return null;
  let queued: QueuedEvent[] = [];
  let dispatchTo: EventDispatcher = () => undefined;
  return {
    label: injected.label,
    platform: win.navigator.platform,
    assetBase: injected.assetBase,
    post: (message) => handler.postMessage(message),
    setDispatcher(dispatch) {
      queued = injected.pending ?? [];
      injected.pending = [];
      injected.dispatch = dispatchTo = dispatch;
    },
    listening(event) {
      injected.listen?.(event);
      const waiting = queued.filter(([name]) => name === event);
      if (waiting.length === 0) return;
      queued = queued.filter(([name]) => name !== event);
      queueMicrotask(() => waiting.forEach(([name, payload, source]) => dispatchTo(name, payload, source)));
    },
  };
}

/**
 * A stand-in host for a plain browser: every command succeeds with an empty
 * answer and the stores live in memory, so the page renders without a core.
 * The window label comes from "?label=" (default "shelf-0").
 */
export function previewHost(win: Window): NativeHost {
  const label = new URLSearchParams(win.location.search).get("label") ?? "shelf-0";
  const stores = new Map<string, Map<string, unknown>>();
  let dispatch: EventDispatcher = () => undefined;
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    const store = () => {
      const path = String(args.path);
      if (!stores.has(path)) stores.set(path, new Map());
      return stores.get(path)!;
    };
    switch (cmd) {
      case "plugin:store|get":
        return { exists: store().has(String(args.key)), value: store().get(String(args.key)) ?? null };
      case "plugin:store|set":
        store().set(String(args.key), args.value);
        return null;
      case "plugin:store|delete":
        return store().delete(String(args.key));
      case "plugin:store|entries":
        return [...store().entries()];
      case "plugin:event|emit":
        setTimeout(() => dispatch(String(args.event), JSON.stringify(args.payload ?? null), label));
        return null;
      case "plugin:autostart|is_enabled":
        return false;
      case "paths_exist":
        return Array.isArray(args.paths) ? args.paths.map(() => true) : [];
      case "stash_text":
        return `/tmp/vantorelk/${String(args.name)}.${String(args.ext)}`;
      case "drag_icon_path":
        return "/tmp/vantorelk/drag.png";
      case "plugin:drag|start_drag":
        return { result: "Cancelled" };
      default:
        return null;
    }
  };
  return {
    label,
    platform: win.navigator.platform,
    async post(message) {
      const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
      return JSON.stringify(answer(cmd, args ?? {}) ?? null);
    },
    setDispatcher(next) {
      dispatch = next;
    },
    listening: () => undefined,
  };
}

export function createPageBridge(win: Window = window): PageBridge {
  return new PageBridge(webViewHost(win as Window & WebKitWindow) ?? previewHost(win));
}
