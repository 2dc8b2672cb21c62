// The state of one shelf view and the ways items come in and go out. Handlers
// registered once read the model's current state, never a copy.

import type { PageBridge, UnlistenFn } from "../bridge";
import {
  announceDragEnd,
  announceDragStart,
  listenShelfDrops,
  onInternalDrop,
  onShelfAdd,
  onShelfClear,
  pathKey,
  startNativeDrag,
} from "../dragProtocol";
import { newId } from "../ids";
import { defaultSettings, type AppSettings } from "../settings";
import { isLinkText, itemFromPath, linkFileFor, restoreShelfItems, type ShelfItem } from "../shelfItems";

export const UNDO_LIMIT = 20;
export const MISSING_CHECK_INTERVAL_MS = 5_000;
const NAME_LIMIT = 40;

/** How long a sender waits, after "Dropped", for a receiving shelf to acknowledge. */
export const ACKNOWLEDGE_WAIT_MS = 750;
/** Native drops and hover stay refused this long after a drag-out's protocol ends. */
export const DRAGGING_OUT_TAIL_MS = 50;
export const MOVE_CONFIRM_DEADLINE_MS = 15_000;
export const MOVE_CONFIRM_FIRST_WAIT_MS = 250;
export const MOVE_CONFIRM_LONGEST_WAIT_MS = 2_000;
export const SAVE_DEBOUNCE_MS = 250;

export const LIFECYCLE_STARTING = "app:lifecycle-starting";
export const REQUEST_SHELF_FLUSH = "app:request-shelf-flush";
export const LIFECYCLE_CANCELLED = "app:lifecycle-cancelled";

export type DragOutcome = "none" | "self" | "transfer" | "export" | "ambiguous";

export interface FlushRequest {
  generation: number;
  persistShelves: boolean;
}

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
}

/** An error object's message, else the caller's fixed text (a failed command is a plain string). */
function errorMessage(error: unknown, fallback: string): string {
  return error instanceof Error ? error.message : fallback;
}

/** A non-empty plain text as it is (the core's own words), else the fixed text. */
function failureText(error: unknown, fallback: string): string {
  return typeof error === "string" && error !== "" ? error : fallback;
}

/** The message of an appended failure: an error's message or the core's text. */
function appendedText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message !== "") return error.message;
  return failureText(error, fallback);
}

function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function generationOf(payload: unknown): number | null {
  const generation = (payload as { generation?: unknown } | null)?.generation;
  return typeof generation === "number" && Number.isFinite(generation) ? generation : null;
}

const EMPTY_SELECTION: ReadonlySet<string> = new Set();

export class ShelfModel {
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
  };
  private readonly undoStack: ShelfItem[][] = [];
  private readonly subscribers = new Set<() => void>();
  private toastSerial = 0;

  private settings: AppSettings;
  private settingsLoaded = false;

  // drag-out
  private currentDragOut: Promise<void> | null = null;
  private dragOutSerial = 0;
  // "Move to…" jobs a flush waits for
  private readonly inFlightMoves = new Set<Promise<void>>();

  // restore and saving
  private restoreAttempted = false;
  private saveAllowed = false;
  private restoreFailed = false;
  private ready = false;
  private closed = false;
  private restoreRead: Promise<void> | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private saveQueue: Promise<void> = Promise.resolve();
  private geometryListeners: Promise<UnlistenFn> | null = null;

  // exit handshake
  private trackedGeneration: number | null = null;
  private flushingGeneration: number | null = null;
  private lifecycleInPlace = false;
  private readyReported = false;
  private disposed = false;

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

  private set(patch: Partial<ShelfState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    for (const subscriber of [...this.subscribers]) subscriber();
    if (this.state.items !== before.items || this.state.busy !== before.busy) this.reviewDebouncedSave();
  }

  /** Changes the list by a function of the latest list; returning it unchanged changes nothing. */
  updateItems(change: (items: ShelfItem[]) => ShelfItem[]): void {
    const before = this.state.items;
    const after = change(before);
    if (after === before) return;
    this.set({ items: after });
    if (after.length !== before.length) void this.checkMissing();
  }

  get items(): ShelfItem[] {
    return this.state.items;
  }

  get busy(): boolean {
    return this.state.busy;
  }

  setBusy(busy: boolean): void {
    if (busy !== this.state.busy) this.set({ busy });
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

  addPaths(paths: string[]): boolean {
    if (this.state.busy) return false;
    const kind = this.bridge.platformKind;
    this.updateItems((items) => {
      const keys = new Set(items.map((item) => pathKey(item.path, kind)));
      const added: ShelfItem[] = [];
      for (const path of paths) {
        const key = pathKey(path, kind);
        if (keys.has(key)) continue;
        keys.add(key);
        added.push(itemFromPath(path));
      }
      return added.length === 0 ? items : [...items, ...added];
    });
    return true;
  }

  async stashText(text: string): Promise<void> {
    if (this.state.busy) return;
    const trimmed = text.trim();
    const firstLine = trimmed.split("\n", 1)[0].slice(0, NAME_LIMIT);
    const name = firstLine === "" ? "snippet" : firstLine;
    const link = isLinkText(trimmed);
    const { ext, body } = link ? linkFileFor(trimmed, this.bridge.platformKind) : { ext: "txt", body: text };
    const path = await this.bridge.stashText(body, name, ext);
    if (this.state.busy) return;
    const item: ShelfItem = { id: newId(), path, name, kind: link ? "url" : "text", display: trimmed };
    this.updateItems((items) => [...items, item]);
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

  /** Text dropped onto the page itself (not a native file drop). */
  async dropText(text: string): Promise<void> {
    if (this.state.draggingOut || this.state.busy) return;
    await this.stashText(text).catch(() => this.showToast("Could not stash dropped text", true));
  }

  // ---- native drops ----

  acceptDrop = (paths: string[]): boolean => {
    if (this.state.draggingOut || this.state.busy) return false;
    return this.addPaths(paths);
  };

  hoverDrop = (hovering: boolean): void => {
    if (this.state.draggingOut || this.state.busy) return;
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

  undo(): void {
    const batch = this.undoStack.pop();
    this.set({ undoDepth: this.undoStack.length });
    if (!batch) return;
    this.updateItems((items) => {
      const present = new Set(items.map((item) => item.id));
      const back = batch.filter((item) => !present.has(item.id));
      return back.length === 0 ? items : [...items, ...back];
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

  // ---- settings ----

  get persist(): boolean {
    return this.settings.persistShelves === true;
  }

  /** The provider's current settings; the restore phase waits for the first load. */
  setSettings(settings: AppSettings, loaded: boolean): void {
    const wasPersisting = this.settingsLoaded && this.persist;
    const wasLoaded = this.settingsLoaded;
    this.settings = settings;
    this.settingsLoaded = loaded;
    if (!loaded) return;
    if (!wasLoaded || wasPersisting !== this.persist) {
      this.runRestorePhase();
      this.reviewSaving();
    }
  }

  // ---- dragging out ----

  /** A tile's drag: the whole selection when this tile is part of a larger one. */
  dragFromTile(item: ShelfItem): Promise<void> | undefined {
    const { items, selection } = this.state;
    const ids =
      selection.has(item.id) && selection.size > 1
        ? items.filter((candidate) => selection.has(candidate.id)).map((candidate) => candidate.id)
        : [item.id];
    return this.startDragOut(ids);
  }

  /** The count chip's drag: every item of the shelf. */
  dragAll(): Promise<void> | undefined {
    return this.startDragOut(this.state.items.map((item) => item.id));
  }

  /** One drag-out at a time; refused silently while busy or while one runs. */
  startDragOut(ids: string[]): Promise<void> | undefined {
    if (this.state.busy || this.currentDragOut) return undefined;
    const run: Promise<void> = this.dragOut(ids)
      .catch((failure) =>
        this.showToast(
          failure instanceof Error && failure.message ? failure.message : "Could not start native drag",
          true,
        ),
      )
      .then(() => {
        if (this.currentDragOut === run) this.currentDragOut = null;
      });
    this.currentDragOut = run;
    return run;
  }

  private get moveMode(): boolean {
    return this.settings.moveOnDragOut === true && this.bridge.platformKind !== "linux";
  }

  private async dragOut(ids: string[]): Promise<void> {
    const wanted = new Set(ids);
    const chosen = this.state.items.filter((item) => wanted.has(item.id));
    const present = chosen.filter((item) => !item.missing);
    const skipped = chosen.length - present.length;
    if (skipped > 0) {
      this.showToast(
        present.length > 0 ? `Skipped ${plural(skipped, "file", "files")} missing on disk` : "File no longer exists on disk",
        true,
      );
    }
    if (present.length === 0) return;
    const moveMode = this.moveMode;
    const clearOnDragOut = Boolean(this.settings.clearOnDragOut);
    const paths = present.map((item) => item.path);

    const serial = ++this.dragOutSerial;
    this.setDraggingOut(true);
    const ack = { dragId: null as string | null, receiver: null as string | null, wake: (): void => undefined };
    let unsubscribe: UnlistenFn | null = null;
    let outcome: DragOutcome = "none";
    try {
      unsubscribe = await onInternalDrop(this.bridge, (payload) => {
        if (ack.dragId === null || payload.dragId !== ack.dragId || ack.receiver !== null) return;
        ack.receiver = typeof payload.receiver === "string" ? payload.receiver : "";
        ack.wake();
      });
      try {
        ack.dragId = await announceDragStart(this.bridge, paths);
      } catch {
        ack.dragId = null;
      }
      const result = await startNativeDrag(this.bridge, paths, moveMode ? "move" : "copy");
      if (result === "Dropped") {
        const pointer = this.bridge.shelfAtCursor().then(
          (label) => ({ label }),
          () => null,
        );
        if (ack.dragId !== null && ack.receiver === null) {
          await new Promise<void>((resolve) => {
            const timer = setTimeout(resolve, ACKNOWLEDGE_WAIT_MS);
            ack.wake = () => {
              clearTimeout(timer);
              resolve();
            };
          });
        }
        if (ack.receiver !== null) {
          outcome = ack.receiver === this.label ? "self" : "transfer";
        } else {
          const answer = await pointer;
          if (answer === null || (answer.label !== null && typeof answer.label !== "string")) outcome = "ambiguous";
          else if (answer.label === null) outcome = "export";
          else outcome = answer.label === this.label ? "self" : "ambiguous";
        }
      }
    } finally {
      if (ack.dragId !== null) await announceDragEnd(this.bridge, ack.dragId).catch(() => undefined);
      unsubscribe?.();
      setTimeout(() => {
        if (this.dragOutSerial === serial) this.setDraggingOut(false);
      }, DRAGGING_OUT_TAIL_MS);
    }
    await this.actOnDragOutcome(outcome, present, moveMode, clearOnDragOut);
  }

  private async actOnDragOutcome(
    outcome: DragOutcome,
    dragged: ShelfItem[],
    moveMode: boolean,
    clearOnDragOut: boolean,
  ): Promise<void> {
    switch (outcome) {
      case "none":
      case "self":
        return;
      case "transfer":
        this.removeItems(dragged);
        return;
      case "export":
        if (moveMode) await this.confirmMove(dragged);
        else if (clearOnDragOut) this.removeItems(dragged);
        return;
      case "ambiguous":
        if (moveMode) await this.confirmMove(dragged);
        else if (clearOnDragOut) {
          this.showToast("Drop completed, but the source was kept because the destination could not be verified", true);
        }
        return;
    }
  }

  private setPending(ids: ReadonlySet<string>, pending: boolean): void {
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

  /** Removes items that left by a job, without undo, keeping the rest of the selection. */
  private dropItems(ids: ReadonlySet<string>): void {
    this.dropFromSelection([...ids]);
    this.updateItems((items) => {
      const kept = items.filter((item) => !ids.has(item.id));
      return kept.length === items.length ? items : kept;
    });
  }

  /** A move drag-out: the items leave once their files have left their place. */
  private async confirmMove(dragged: ShelfItem[]): Promise<void> {
    const ids = new Set(dragged.map((item) => item.id));
    const paths = dragged.map((item) => item.path);
    this.setPending(ids, true);
    this.set({ selection: EMPTY_SELECTION });
    const ask = async (): Promise<boolean[]> => {
      const answer = await this.bridge.pathsExist(paths);
      if (!Array.isArray(answer) || answer.length !== paths.length) throw new Error("");
      // Anything but a clear "gone" counts as still in place.
      return answer.map((exists) => exists !== false);
    };
    let exists: boolean[];
    try {
      const deadline = Date.now() + MOVE_CONFIRM_DEADLINE_MS;
      exists = await ask();
      let delay = MOVE_CONFIRM_FIRST_WAIT_MS;
      while (exists.some(Boolean) && Date.now() < deadline) {
        await sleep(delay);
        exists = await ask();
        delay = Math.min(delay * 2, MOVE_CONFIRM_LONGEST_WAIT_MS);
      }
    } catch (failure) {
      this.setPending(ids, false);
      this.showToast(failureText(failure, "Could not confirm that the destination completed the move"), true);
      return;
    }
    const keptIds = new Set(dragged.filter((_, index) => exists[index]).map((item) => item.id));
    const gone = new Set([...ids].filter((id) => !keptIds.has(id)));
    this.dropItems(gone);
    this.setPending(keptIds, false);
    const kept = keptIds.size;
    if (kept > 0) {
      const count = kept === 1 ? "the move" : `${kept} moves`;
      const tail = kept === 1 ? " was" : "s were";
      this.showToast(`The destination did not complete ${count}; the original${tail} kept`, true);
    }
  }

  // ---- menus ----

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

  /** Closes the menus first, then runs the chosen entry. */
  runMenuAction(action: () => unknown): void {
    this.dismissMenus();
    void action();
  }

  /** The window's key map; it sees the current menus and selection, also while busy. */
  handleKey = (event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "preventDefault">): void => {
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

  // ---- actions ----

  async openItem(item: ShelfItem): Promise<void> {
    const target = item.kind === "url" && item.display ? item.display : item.path;
    await this.bridge.openTarget(target).catch(() => this.showToast("Could not open", true));
  }

  private get revealFailedText(): string {
    return `Could not reveal in ${this.bridge.fileManagerName}`;
  }

  async revealItem(item: ShelfItem): Promise<void> {
    await this.bridge.revealPaths(item.path).catch(() => this.showToast(this.revealFailedText, true));
  }

  /** One reveal per target, missing ones included. */
  async revealTargets(): Promise<void> {
    for (const item of this.actionTargets()) await this.revealItem(item);
  }

  async copyPath(item: ShelfItem): Promise<void> {
    try {
      await this.bridge.writeClipboardText(item.display ?? item.path);
      this.showToast("Path copied");
    } catch {
      // Copying a path is silent on failure.
    }
  }

  private presentTargets(): ShelfItem[] {
    return this.actionTargets().filter((item) => !item.missing);
  }

  private async chooseFolder(): Promise<string | null> {
    try {
      return await this.bridge.pickFolder();
    } catch {
      return null;
    }
  }

  async copyTargets(): Promise<void> {
    const targets = this.presentTargets();
    if (targets.length === 0) return;
    const dest = await this.chooseFolder();
    if (dest === null) return;
    try {
      await this.bridge.copyTo(
        targets.map((item) => item.path),
        dest,
      );
      this.showToast(`Copied ${plural(targets.length, "item", "items")}`);
    } catch (failure) {
      this.showToast(failureText(failure, "Copy failed \u2014 check permissions and free space"), true);
    }
  }

  async moveTargets(): Promise<void> {
    const targets = this.presentTargets();
    if (targets.length === 0) return;
    const dest = await this.chooseFolder();
    if (dest === null) return;
    await this.trackMove(async () => {
      try {
        await this.bridge.moveTo(
          targets.map((item) => item.path),
          dest,
        );
      } catch (failure) {
        this.showToast(failureText(failure, "Move failed \u2014 check permissions and free space"), true);
        return;
      }
      this.removeItems(targets);
      this.showToast(`Moved ${plural(targets.length, "item", "items")}`);
    });
  }

  /** A job a flush waits for until it has settled, its own list changes included. */
  private trackMove(job: () => Promise<void>): Promise<void> {
    const running: Promise<void> = job()
      .catch(() => undefined)
      .finally(() => this.inFlightMoves.delete(running));
    this.inFlightMoves.add(running);
    return running;
  }

  async compressToZip(items: ShelfItem[]): Promise<void> {
    const present = items.filter((item) => !item.missing);
    if (present.length === 0) return;
    let archive: string;
    try {
      archive = await this.bridge.compressItems(present.map((item) => item.path));
    } catch {
      this.showToast("Compress failed", true);
      return;
    }
    if (typeof archive === "string") this.addPaths([archive]);
    this.showToast("Archive created");
  }

  /** The clipboard image, else its text; silent on every road. */
  async addFromClipboard(): Promise<void> {
    try {
      const image = await this.bridge.stashClipboardImage();
      if (typeof image === "string") {
        this.addPaths([image]);
        return;
      }
      const text = await this.bridge.readClipboardText();
      if (typeof text === "string" && text.trim() !== "") await this.stashText(text);
    } catch {
      // Nothing usable on the clipboard is not worth a message.
    }
  }

  async stashScreenshot(): Promise<void> {
    let path: string | null;
    try {
      path = await this.bridge.captureScreenshot();
    } catch {
      this.showToast("Screenshot capture failed", true);
      return;
    }
    if (typeof path !== "string") return;
    this.addPaths([path]);
    this.showToast("Screenshot stashed");
  }

  selectAll(): void {
    this.set({ selection: new Set(this.state.items.map((item) => item.id)) });
  }

  newShelf(): void {
    this.bridge.newShelf().catch(() => undefined);
  }

  openSettings(): void {
    this.bridge.openSettings().catch(() => undefined);
  }

  hideWindow(): void {
    this.bridge.hideCurrentWindow().catch(() => undefined);
  }

  // ---- saving ----

  /** The latest list as it is saved: nothing waits for a move in a saved shelf. */
  snapshot(): ShelfItem[] {
    return this.state.items.map((item) => ({ ...item, pending: false }));
  }

  private saveGates(override?: boolean): { persist: boolean; allowed: boolean } {
    const persist = override ?? this.persist;
    // The core's own reading of the setting may say "persist" although this page
    // never read the saved items (its settings failed to load): saving the
    // current list then would overwrite them, so nothing is saved unread.
    const allowed = override === true ? this.restoreAttempted && !this.restoreFailed : this.saveAllowed;
    return { persist, allowed };
  }

  /** Queues one save when the gates allow it; otherwise answers the queue's tail. */
  saveShelf(items: ShelfItem[], force = false, override?: boolean): Promise<void> {
    const { persist, allowed } = this.saveGates(override);
    if (this.closed || !persist || !allowed || (this.state.busy && !force)) return this.saveQueue;
    const job = this.saveQueue.then(async () => {
      if (this.closed) return;
      await this.bridge.saveShelfState(this.label, items);
    });
    this.saveQueue = job.catch(() => undefined);
    return job;
  }

  private cancelDebouncedSave(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  private reviewDebouncedSave(): void {
    this.cancelDebouncedSave();
    if (this.disposed || !this.ready || !this.saveAllowed || !this.persist || this.state.busy) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveShelf(this.snapshot()).catch((failure) =>
        this.showToast(errorMessage(failure, "Could not save this shelf"), true),
      );
    }, SAVE_DEBOUNCE_MS);
  }

  /** Saves at every move and resize while ordinary saves are allowed. */
  private reviewGeometry(): void {
    const wanted = !this.disposed && this.ready && this.saveAllowed && this.persist;
    if (wanted === (this.geometryListeners !== null)) return;
    if (!wanted) {
      const listening = this.geometryListeners!;
      this.geometryListeners = null;
      void listening.then((off) => off(), () => undefined);
      return;
    }
    const save = () =>
      this.saveShelf(this.snapshot()).catch((failure) =>
        this.showToast(errorMessage(failure, "Could not save shelf geometry"), true),
      );
    this.geometryListeners = Promise.all([this.bridge.onMoved(save), this.bridge.onResized(save)]).then(
      (offs) => () => offs.forEach((off) => off()),
    );
  }

  private reviewSaving(): void {
    this.reviewDebouncedSave();
    this.reviewGeometry();
  }

  // ---- restoring ----

  private setReady(): void {
    if (!this.ready) {
      this.ready = true;
      this.reportReady();
    }
    this.reviewSaving();
  }

  private runRestorePhase(): void {
    if (!this.persist) {
      this.saveAllowed = false;
      this.restoreFailed = false;
      this.setReady();
      return;
    }
    if (this.restoreAttempted) {
      // A read still under way decides when it ends.
      if (this.restoreRead) return;
      this.saveAllowed = !this.restoreFailed;
      this.setReady();
      return;
    }
    this.restoreAttempted = true;
    const read: Promise<void> = this.readSavedItems().finally(() => {
      if (this.restoreRead === read) this.restoreRead = null;
      this.setReady();
    });
    this.restoreRead = read;
  }

  private async readSavedItems(): Promise<void> {
    try {
      const restored = await restoreShelfItems(this.bridge, this.label);
      if (restored.length > 0) {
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
      if (this.persist) this.saveAllowed = true;
    } catch (failure) {
      if (this.persist) {
        this.restoreFailed = true;
        this.saveAllowed = false;
      }
      this.showToast(errorMessage(failure, "Could not restore this shelf; its saved state will be preserved"), true);
    }
  }

  // ---- the exit handshake ----

  private reportReady(): void {
    if (!this.lifecycleInPlace || !this.ready || this.readyReported || this.disposed) return;
    this.readyReported = true;
    this.bridge.shelfReady(this.label).catch((failure) => {
      if (!this.disposed) this.showToast(errorMessage(failure, "Could not initialize shelf lifecycle handling"), true);
    });
  }

  handleLifecycleStarting(generation: number): void {
    if (this.trackedGeneration !== null && generation < this.trackedGeneration) return;
    this.trackedGeneration = generation;
    this.setBusy(true);
  }

  handleLifecycleCancelled(generation: number): void {
    if (this.trackedGeneration !== generation) return;
    this.trackedGeneration = null;
    this.flushingGeneration = null;
    this.setBusy(false);
  }

  async handleFlushRequest(request: FlushRequest): Promise<void> {
    const { generation } = request;
    if (this.trackedGeneration !== null && generation < this.trackedGeneration) return;
    if (this.flushingGeneration === generation) return;
    this.flushingGeneration = generation;
    this.trackedGeneration = generation;
    this.setBusy(true);
    try {
      await this.flushShelf(request.persistShelves);
      await this.bridge.finishShelfFlush(this.label, generation);
    } catch (failure) {
      let message = errorMessage(failure, "Could not save this shelf before exiting");
      try {
        await this.bridge.cancelLifecycle(generation);
      } catch (error) {
        message += `. Could not cancel the pending lifecycle action: ${appendedText(error, "unknown lifecycle cancellation error")}`;
      }
      if (this.trackedGeneration === generation) {
        this.trackedGeneration = null;
        this.flushingGeneration = null;
        this.setBusy(false);
        this.showToast(message, true);
      }
    }
  }

  /** Waits for the drag-out and the moves, then saves once more when allowed. */
  async flushShelf(override?: boolean): Promise<void> {
    for (let running = this.currentDragOut; running; running = this.currentDragOut) {
      await running;
      if (this.currentDragOut === running) this.currentDragOut = null;
    }
    while (this.inFlightMoves.size > 0) await Promise.allSettled([...this.inFlightMoves]);
    // The saved list must hold the saved items read back, not the list before them.
    while (this.restoreRead) await this.restoreRead;
    await sleep(0);
    this.cancelDebouncedSave();
    const { persist, allowed } = this.saveGates(override);
    if (persist && allowed && !this.closed) await this.saveShelf(this.snapshot(), true, override);
    else await this.saveQueue;
  }

  /** The header's Close: a last save, the core forgets the shelf, the window closes. */
  async closeShelf(): Promise<void> {
    if (this.state.busy) return;
    this.setBusy(true);
    let forgotten = false;
    try {
      await this.flushShelf();
      await this.bridge.forgetShelf(this.label);
      forgotten = true;
      this.closed = true;
      await this.bridge.closeCurrentWindow();
    } catch (failure) {
      let message = errorMessage(failure, "Could not close this shelf cleanly");
      if (forgotten) {
        this.closed = false;
        try {
          await this.bridge.shelfReady(this.label);
          await this.bridge.saveShelfState(this.label, this.snapshot());
        } catch (error) {
          message += `. Could not restore shelf persistence: ${appendedText(error, "unknown shelf restoration error")}`;
        }
      }
      try {
        await this.bridge.cancelLifecycle();
      } catch (error) {
        message += `. Could not cancel a pending lifecycle action: ${appendedText(error, "unknown lifecycle cancellation error")}`;
      }
      this.setBusy(false);
      this.showToast(message, true);
    }
  }

  private async listenLifecycle(): Promise<UnlistenFn> {
    const offs = await Promise.all([
      this.bridge.listenOwn<unknown>(LIFECYCLE_STARTING, ({ payload }) => {
        const generation = generationOf(payload);
        if (generation !== null) this.handleLifecycleStarting(generation);
      }),
      this.bridge.listenOwn<unknown>(REQUEST_SHELF_FLUSH, ({ payload }) => {
        const generation = generationOf(payload);
        if (generation === null) return;
        const persistShelves = (payload as { persistShelves?: unknown }).persistShelves === true;
        void this.handleFlushRequest({ generation, persistShelves });
      }),
      this.bridge.listenOwn<unknown>(LIFECYCLE_CANCELLED, ({ payload }) => {
        const generation = generationOf(payload);
        if (generation !== null) this.handleLifecycleCancelled(generation);
      }),
    ]);
    return () => offs.forEach((off) => off());
  }

  /** Registers the listeners that live as long as the view. */
  async start(): Promise<UnlistenFn> {
    const lifecycle = this.listenLifecycle().then(
      (off) => {
        this.lifecycleInPlace = true;
        this.reportReady();
        return off;
      },
      (failure) => {
        if (!this.disposed) this.showToast(errorMessage(failure, "Could not initialize shelf lifecycle handling"), true);
        return () => undefined;
      },
    );
    const offs = await Promise.all([
      listenShelfDrops(this.bridge, this.acceptDrop, this.hoverDrop),
      onShelfAdd(this.bridge, (paths) => this.addPaths(paths)),
      onShelfClear(this.bridge, this.handleClear),
      lifecycle,
    ]);
    return () => {
      this.disposed = true;
      this.cancelDebouncedSave();
      this.reviewGeometry();
      offs.forEach((off) => off());
    };
  }
}
