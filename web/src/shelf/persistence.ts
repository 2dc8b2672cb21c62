// Saving and restoring a shelf's items: the save queue and its gates, the
// debounced and geometry saves, and the restore phase at start.

import type { UnlistenFn } from "../bridge/bridge";
import { errorMessage } from "../messages";
import { restoreShelfItems, type ShelfItem } from "./shelfItems";
import type { ShelfStore } from "./store";

export const SAVE_DEBOUNCE_MS = 250;

export class ShelfPersistence {
  private restoreAttempted = false;
  private saveAllowed = false;
  private restoreFailed = false;
  private ready = false;
  /** The core has forgotten this shelf; no save runs any more. */
  closed = false;
  /** The view has ended; nothing is scheduled any more. */
  disposed = false;
  private restoreRead: Promise<void> | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private saveQueue: Promise<void> = Promise.resolve();
  private geometryListeners: Promise<UnlistenFn> | null = null;

  constructor(
    private readonly store: ShelfStore,
    /** Called once the restore phase first ends. */
    private readonly becameReady: () => void,
  ) {}

  get isReady(): boolean {
    return this.ready;
  }

  /** The latest list as it is saved: nothing waits for a move in a saved shelf. */
  snapshot(): ShelfItem[] {
    return this.store.items.map((item) => ({ ...item, pending: false }));
  }

  /** The provider's settings changed; the restore phase waits for their first load. */
  settingsChanged(wasLoaded: boolean, wasPersisting: boolean): void {
    if (!this.store.settingsLoaded) return;
    if (!wasLoaded || wasPersisting !== this.store.persist) {
      this.runRestorePhase();
      this.reviewSaving();
    }
  }

  saveGates(override?: boolean): { persist: boolean; allowed: boolean } {
    const persist = override ?? this.store.persist;
    // The core's own reading of the setting may say "persist" although this page
    // never read the saved items (its settings failed to load): saving the
    // current list then would overwrite them, so nothing is saved unread.
    const allowed = override === true ? this.restoreAttempted && !this.restoreFailed : this.saveAllowed;
    return { persist, allowed };
  }

  /** Queues one save when the gates allow it; otherwise answers the queue's tail. */
  saveShelf(items: ShelfItem[], force = false, override?: boolean): Promise<void> {
    const { persist, allowed } = this.saveGates(override);
    if (this.closed || !persist || !allowed || (this.store.busy && !force)) return this.saveQueue;
    const job = this.saveQueue.then(async () => {
      if (this.closed) return;
      await this.store.bridge.saveShelfState(this.store.label, items);
    });
    this.saveQueue = job.catch(() => undefined);
    return job;
  }

  /** The tail of the save queue; waiting on it never fails. */
  get queueTail(): Promise<void> {
    return this.saveQueue;
  }

  /** Waits for a restore read still under way. */
  async restoreSettled(): Promise<void> {
    while (this.restoreRead) await this.restoreRead;
  }

  cancelDebouncedSave(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  reviewDebouncedSave(): void {
    this.cancelDebouncedSave();
    if (this.disposed || !this.ready || !this.saveAllowed || !this.store.persist || this.store.busy) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveShelf(this.snapshot()).catch((failure) =>
        this.store.showToast(errorMessage(failure, "Could not save this shelf"), true),
      );
    }, SAVE_DEBOUNCE_MS);
  }

  /** Saves at every move and resize while ordinary saves are allowed. */
  reviewGeometry(): void {
    const wanted = !this.disposed && this.ready && this.saveAllowed && this.store.persist;
    if (wanted === (this.geometryListeners !== null)) return;
    if (!wanted) {
      const listening = this.geometryListeners!;
      this.geometryListeners = null;
      void listening.then(
        (off) => off(),
        () => undefined,
      );
      return;
    }
    const save = () =>
      this.saveShelf(this.snapshot()).catch((failure) =>
        this.store.showToast(errorMessage(failure, "Could not save shelf geometry"), true),
      );
    const { bridge } = this.store;
    this.geometryListeners = Promise.all([bridge.onMoved(save), bridge.onResized(save)]).then(
      (offs) => () => offs.forEach((off) => off()),
    );
  }

  private reviewSaving(): void {
    this.reviewDebouncedSave();
    this.reviewGeometry();
  }

  /** The view has ended: no timer, no geometry listeners. */
  dispose(): void {
    this.disposed = true;
    this.cancelDebouncedSave();
    this.reviewGeometry();
  }

  // ---- restoring ----

  private setReady(): void {
    if (!this.ready) {
      this.ready = true;
      this.store.markReady();
      this.becameReady();
    }
    this.reviewSaving();
  }

  private runRestorePhase(): void {
    if (!this.store.persist) {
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
      this.store.prependRestored(await restoreShelfItems(this.store.bridge, this.store.label));
      if (this.store.persist) this.saveAllowed = true;
    } catch (failure) {
      if (this.store.persist) {
        this.restoreFailed = true;
        this.saveAllowed = false;
      }
      this.store.showToast(
        errorMessage(failure, "Could not restore this shelf; its saved state will be preserved"),
        true,
      );
    }
  }
}
