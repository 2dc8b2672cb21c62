// The state of one shelf view: its items, undo, selection, menus, the toast and
// the window's keys, with the roads by which items come in. Handlers registered
// once read the store's current state, never a copy.

import type { PageBridge } from "../bridge/bridge";
import { newId } from "../ids";
import { defaultSettings, type AppSettings } from "../contract";
import { pathKey } from "./dragProtocol";
import { droppedTextWithoutFiles, isLinkText, itemFromPath, linkFileFor, type ShelfItem } from "./shelfItems";

export const UNDO_LIMIT = 20;
export const MISSING_CHECK_INTERVAL_MS = 5_000;
const NAME_LIMIT = 40;
/**
 * Paths worked through in one task while a drop is added. Every page of the
 * program shares one web process, so a long task here would hold every window.
 */
export const ADD_SLICE = 500;

export type ItemMenu = { x: number; y: number; item: ShelfItem } | null;
export type MenuPoint = { x: number; y: number } | null;

export interface Toast {
  text: string;
  error: boolean;
  serial: number;
}

export interface ShelfState {
  items: ShelfItem[];
  selection: ReadonlySet<string>;
  dropHover: boolean;
  toast: Toast | null;
  busy: boolean;
  draggingOut: boolean;
  undoDepth: number;
  itemMenu: ItemMenu;
  actionsAnchor: Element | null;
  backgroundMenu: MenuPoint;
  /** The last item that an add, a stash or an undo appended (a new object each time); restored items are not. */
  appended: { id: string } | null;
  /** Dropped paths still being worked through before they are appended. */
  adding: number;
  /** The restore phase is over: the list holds what the shelf had saved, if anything. */
  ready: boolean;
}

export type KeyEventLike = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "preventDefault">;

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Lets the event loop run other tasks (input, other windows' events) before going on. */
const nextTask = () => sleep(0);

const EMPTY_SELECTION: ReadonlySet<string> = new Set();

export class ShelfStore {
  readonly bridge: PageBridge;
  readonly label: string;
  private state: ShelfState = {
    items: [],
    selection: EMPTY_SELECTION,
    dropHover: false,
    toast: null,
    busy: false,
    draggingOut: false,
    undoDepth: 0,
    itemMenu: null,
    actionsAnchor: null,
    backgroundMenu: null,
    appended: null,
    adding: 0,
    ready: false,
  };
  private readonly undoStack: ShelfItem[][] = [];
  private readonly subscribers = new Set<() => void>();
  private toastSerial = 0;
  /** The adds still being worked through, in the order they came. */
  private addQueue: Promise<void> = Promise.resolve();

  /** The provider's latest settings, read when a handler runs. */
  settings: AppSettings;
  settingsLoaded = false;

  constructor(bridge: PageBridge) {
    this.bridge = bridge;
    this.label = bridge.currentWindowLabel();
    this.settings = defaultSettings(bridge.platformKind);
  }

  // ---- store plumbing (for useSyncExternalStore) ----

  getState = (): ShelfState => this.state;

  subscribe = (subscriber: () => void): (() => void) => {
    this.subscribers.add(subscriber);
    return () => this.subscribers.delete(subscriber);
  };

  protected set(patch: Partial<ShelfState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    for (const subscriber of [...this.subscribers]) subscriber();
    if (this.state.items !== before.items || this.state.busy !== before.busy) this.itemsOrBusyChanged();
  }

  /** Runs after every change of the item list or of `busy`. */
  protected itemsOrBusyChanged(): void {}

  /** Changes the list by a function of the latest list; returning it unchanged changes nothing. */
  updateItems(change: (items: ShelfItem[]) => ShelfItem[]): void {
    const before = this.state.items;
    const after = change(before);
    if (after === before) return;
    this.set({ items: after });
    if (after.length !== before.length) void this.checkMissing();
  }

  /** Appends the items `added` picks from the latest list in one change; the view scrolls to the last of them. */
  protected appendItems(added: (items: ShelfItem[]) => ShelfItem[], patch: Partial<ShelfState> = {}): void {
    const before = this.state.items;
    const more = added(before);
    if (more.length === 0) {
      if (Object.keys(patch).length > 0) this.set(patch);
      return;
    }
    this.set({ ...patch, items: before.concat(more), appended: { id: more[more.length - 1].id } });
    void this.checkMissing();
  }

  get items(): ShelfItem[] {
    return this.state.items;
  }

  get busy(): boolean {
    return this.state.busy;
  }

  get persist(): boolean {
    return this.settings.persistShelves === true;
  }

  /** A busy view takes no pointer input, so no menu may stay open over it. */
  setBusy(busy: boolean): void {
    if (busy === this.state.busy) return;
    this.set(busy ? { busy, itemMenu: null, actionsAnchor: null, backgroundMenu: null } : { busy });
  }

  /** The restore phase has ended; an empty shelf shows its hint only from then on. */
  markReady(): void {
    if (!this.state.ready) this.set({ ready: true });
  }

  setDraggingOut(draggingOut: boolean): void {
    if (draggingOut !== this.state.draggingOut) this.set({ draggingOut });
  }

  showToast(text: string, error = false): void {
    this.set({ toast: { text, error, serial: ++this.toastSerial } });
  }

  clearToast(): void {
    if (this.state.toast) this.set({ toast: null });
  }

  // ---- adding ----

  /**
   * Appends items for the new paths in one change of the list. A drop of many
   * paths is worked through a slice per task, its count shown as `adding`;
   * adds keep their order, and nothing is appended once the view is busy.
   */
  addPaths(paths: string[]): boolean {
    if (this.state.busy) return false;
    if (this.state.adding === 0 && paths.length <= ADD_SLICE) {
      this.appendNewPaths(paths.map(itemFromPath));
      return true;
    }
    this.set({ adding: this.state.adding + paths.length });
    this.addQueue = this.addQueue.then(() => this.addInSlices(paths));
    return true;
  }

  /** Waits until every add under way has been appended (or dropped because the view became busy). */
  addsSettled(): Promise<void> {
    return this.addQueue;
  }

  private async addInSlices(paths: string[]): Promise<void> {
    const made: ShelfItem[] = [];
    for (let start = 0; start < paths.length; start += ADD_SLICE) {
      await nextTask();
      const slice = paths.slice(start, start + ADD_SLICE);
      for (const path of slice) made.push(itemFromPath(path));
      const adding = this.state.adding - slice.length;
      if (start + ADD_SLICE < paths.length || this.state.busy) this.set({ adding });
      else this.appendNewPaths(made, { adding });
    }
  }

  /** Appends the items whose paths are on the shelf neither already nor earlier in the batch. */
  private appendNewPaths(made: ShelfItem[], patch: Partial<ShelfState> = {}): void {
    const kind = this.bridge.platformKind;
    this.appendItems((items) => {
      const keys = new Set(items.map((item) => pathKey(item.path, kind)));
      return made.filter((item) => {
        const key = pathKey(item.path, kind);
        if (keys.has(key)) return false;
        keys.add(key);
        return true;
      });
    }, patch);
  }

  /** Saved items read back go before the ones already on the shelf, without duplicate paths. */
  prependRestored(restored: ShelfItem[]): void {
    if (restored.length === 0) return;
    const kind = this.bridge.platformKind;
    this.updateItems((items) => {
      const keys = new Set(items.map((item) => pathKey(item.path, kind)));
      const back: ShelfItem[] = [];
      for (const item of restored) {
        const key = pathKey(item.path, kind);
        if (keys.has(key)) continue;
        keys.add(key);
        back.push(item);
      }
      return back.length === 0 ? items : [...back, ...items];
    });
  }

  async stashText(text: string): Promise<void> {
    if (this.state.busy) return;
    const trimmed = text.trim();
    let firstLine = trimmed.split("\n", 1)[0].slice(0, NAME_LIMIT);
    // A cut inside a surrogate pair would leave half a character, which the core refuses.
    if (/[\uD800-\uDBFF]$/.test(firstLine)) firstLine = firstLine.slice(0, -1);
    const name = firstLine === "" ? "snippet" : firstLine;
    const link = isLinkText(trimmed);
    const { ext, body } = link ? linkFileFor(trimmed, this.bridge.platformKind) : { ext: "txt", body: text };
    const path = await this.bridge.stashText(body, name, ext);
    if (this.state.busy) return;
    const item: ShelfItem = { id: newId(), path, name, kind: link ? "url" : "text", display: trimmed };
    this.appendItems(() => [item]);
  }

  /** The page's paste event: text first, else the clipboard image. */
  async paste(text: string): Promise<void> {
    if (this.state.busy) return;
    if (text.length > 0) {
      await this.stashText(text).catch(() => this.showToast("Could not stash clipboard text", true));
      return;
    }
    try {
      const path = await this.bridge.stashClipboardImage();
      if (typeof path === "string") this.addPaths([path]);
    } catch {
      this.showToast("Could not read the clipboard image", true);
    }
  }

  /** Text dropped onto the page itself (not a native file drop); file addresses in it are not text. */
  async dropText(text: string): Promise<void> {
    if (this.state.draggingOut || this.state.busy) return;
    const rest = droppedTextWithoutFiles(text);
    if (rest === null) return;
    await this.stashText(rest).catch(() => this.showToast("Could not stash dropped text", true));
  }

  // ---- native drops ----

  acceptDrop = (paths: string[]): boolean => {
    if (this.state.draggingOut || this.state.busy) return false;
    return this.addPaths(paths);
  };

  /** Hover on is refused while dragging out or busy; hover off always ends the overlay. */
  hoverDrop = (hovering: boolean): void => {
    if (hovering && (this.state.draggingOut || this.state.busy)) return;
    if (hovering !== this.state.dropHover) this.set({ dropHover: hovering });
  };

  // ---- removing and undo ----

  pushUndo(batch: ShelfItem[]): void {
    if (batch.length === 0) return;
    this.undoStack.push(batch);
    while (this.undoStack.length > UNDO_LIMIT) this.undoStack.shift();
    this.set({ undoDepth: this.undoStack.length });
  }

  removeItem(id: string): void {
    const item = this.state.items.find((candidate) => candidate.id === id);
    if (!item) return;
    this.pushUndo([item]);
    this.dropFromSelection([id]);
    this.updateItems((items) => items.filter((candidate) => candidate.id !== id));
  }

  /** Removes the selection as one undo batch. */
  removeSelection(): void {
    const selected = this.state.items.filter((item) => this.state.selection.has(item.id));
    if (selected.length === 0) return;
    this.pushUndo(selected);
    this.set({ selection: EMPTY_SELECTION });
    const ids = new Set(selected.map((item) => item.id));
    this.updateItems((items) => items.filter((item) => !ids.has(item.id)));
  }

  /** Removes without undo (the items left by a move). */
  removeItems(removed: ShelfItem[]): void {
    const ids = new Set(removed.map((item) => item.id));
    this.set({ selection: EMPTY_SELECTION });
    this.updateItems((items) => {
      const kept = items.filter((item) => !ids.has(item.id));
      return kept.length === items.length ? items : kept;
    });
  }

  /** Removes items that left by a job, without undo, keeping the rest of the selection. */
  dropItems(ids: ReadonlySet<string>): void {
    this.dropFromSelection([...ids]);
    this.updateItems((items) => {
      const kept = items.filter((item) => !ids.has(item.id));
      return kept.length === items.length ? items : kept;
    });
  }

  setPending(ids: ReadonlySet<string>, pending: boolean): void {
    this.updateItems((items) => {
      let changed = false;
      const next = items.map((item) => {
        if (!ids.has(item.id) || Boolean(item.pending) === pending) return item;
        changed = true;
        return { ...item, pending };
      });
      return changed ? next : items;
    });
  }

  undo(): void {
    const batch = this.undoStack.pop();
    this.set({ undoDepth: this.undoStack.length });
    if (!batch) return;
    this.appendItems((items) => {
      const present = new Set(items.map((item) => item.id));
      return batch.filter((item) => !present.has(item.id));
    });
    this.showToast(`Restored ${batch.length} ${batch.length === 1 ? "item" : "items"}`);
  }

  clearShelf(): void {
    this.pushUndo(this.state.items);
    this.set({ selection: EMPTY_SELECTION });
    this.updateItems((items) => (items.length === 0 ? items : []));
  }

  /** The core's "shelf:clear". */
  handleClear = (): void => {
    if (this.state.busy) return;
    this.clearShelf();
  };

  // ---- selection ----

  selectItem(item: ShelfItem, additive: boolean): void {
    if (additive) {
      const selection = new Set(this.state.selection);
      if (selection.has(item.id)) selection.delete(item.id);
      else selection.add(item.id);
      this.set({ selection });
    } else {
      this.set({ selection: new Set([item.id]) });
    }
  }

  selectAll(): void {
    this.set({ selection: new Set(this.state.items.map((item) => item.id)) });
  }

  clearSelection(): void {
    this.set({ selection: EMPTY_SELECTION });
  }

  private dropFromSelection(ids: string[]): void {
    if (!ids.some((id) => this.state.selection.has(id))) return;
    const selection = new Set(this.state.selection);
    for (const id of ids) selection.delete(id);
    this.set({ selection });
  }

  actionTargets(): ShelfItem[] {
    const { items, selection } = this.state;
    return selection.size === 0 ? items : items.filter((item) => selection.has(item.id));
  }

  // ---- existence check ----

  async checkMissing(): Promise<void> {
    const asked = this.state.items;
    if (asked.length === 0) return;
    let answers: boolean[];
    try {
      answers = await this.bridge.pathsExist(asked.map((item) => item.path));
    } catch {
      return;
    }
    if (!Array.isArray(answers)) return;
    const exists = new Map<string, boolean>();
    asked.forEach((item, index) => {
      if (typeof answers[index] === "boolean") exists.set(item.id, answers[index]);
    });
    this.updateItems((items) => {
      let changed = false;
      const next = items.map((item) => {
        const found = exists.get(item.id);
        if (item.pending || found === undefined) return item;
        const missing = !found;
        if (missing === (item.missing ?? false)) return item;
        changed = true;
        return { ...item, missing };
      });
      return changed ? next : items;
    });
  }

  // ---- menus and keys ----

  openItemMenu(item: ShelfItem, x: number, y: number): void {
    this.set({ itemMenu: { x, y, item }, actionsAnchor: null, backgroundMenu: null });
  }

  openActionsMenu(anchor: Element): void {
    this.set({ actionsAnchor: anchor, itemMenu: null, backgroundMenu: null });
  }

  openBackgroundMenu(x: number, y: number): void {
    this.set({ backgroundMenu: { x, y }, itemMenu: null, actionsAnchor: null });
  }

  get menuOpen(): boolean {
    const { itemMenu, actionsAnchor, backgroundMenu } = this.state;
    return itemMenu !== null || actionsAnchor !== null || backgroundMenu !== null;
  }

  dismissMenus(): void {
    if (this.menuOpen) this.set({ itemMenu: null, actionsAnchor: null, backgroundMenu: null });
  }

  /** Closes the menus first, then runs the chosen entry; nothing runs while busy. */
  runMenuAction(action: () => unknown): void {
    this.dismissMenus();
    if (this.state.busy) return;
    void action();
  }

  hideWindow(): void {
    this.bridge.hideCurrentWindow().catch(() => undefined);
  }

  /** The window's key map; it sees the current menus and selection, also while busy. */
  handleKey = (event: KeyEventLike): void => {
    const command = event.ctrlKey || event.metaKey;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    if (key === "Escape") {
      if (this.menuOpen) this.dismissMenus();
      else this.hideWindow();
    } else if (key === "Delete" || key === "Backspace") {
      if (this.state.selection.size > 0) this.removeSelection();
    } else if (command && key === "a") {
      event.preventDefault();
      this.selectAll();
    } else if (command && key === "z" && !event.shiftKey) {
      event.preventDefault();
      this.undo();
    }
  };
}
