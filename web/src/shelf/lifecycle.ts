// The shelf's part in the core's lifecycle phases: the readiness report, the
// flush before a quit or an update, cancellation, and the header's Close.

import type { UnlistenFn } from "../bridge/bridge";
import { EVENTS } from "../bridge/events";
import { appendedText, errorMessage } from "../messages";
import type { ShelfActions } from "./actions";
import type { ShelfDragOut } from "./dragOut";
import type { ShelfPersistence } from "./persistence";
import { sleep, type ShelfStore } from "./store";

export interface FlushRequest {
  generation: number;
  persistShelves: boolean;
}

function generationOf(payload: unknown): number | null {
  const generation = (payload as { generation?: unknown } | null)?.generation;
  return typeof generation === "number" && Number.isFinite(generation) ? generation : null;
}

export class ShelfLifecycle {
  private trackedGeneration: number | null = null;
  private flushingGeneration: number | null = null;
  private listenersInPlace = false;
  private readyReported = false;

  constructor(
    private readonly store: ShelfStore,
    private readonly persistence: ShelfPersistence,
    private readonly dragOut: ShelfDragOut,
    private readonly actions: ShelfActions,
  ) {}

  /** Tells the core once that this shelf is ready: its listeners are in place and its restore is over. */
  reportReady(): void {
    const { store, persistence } = this;
    if (!this.listenersInPlace || !persistence.isReady || this.readyReported || persistence.disposed) return;
    this.readyReported = true;
    store.bridge.shelfReady(store.label).catch((failure) => {
      if (!persistence.disposed) {
        store.showToast(errorMessage(failure, "Could not initialize shelf lifecycle handling"), true);
      }
    });
  }

  handleLifecycleStarting(generation: number): void {
    if (this.trackedGeneration !== null && generation < this.trackedGeneration) return;
    this.trackedGeneration = generation;
    this.store.setBusy(true);
  }

  handleLifecycleCancelled(generation: number): void {
    if (this.trackedGeneration !== generation) return;
    this.trackedGeneration = null;
    this.flushingGeneration = null;
    this.store.setBusy(false);
  }

  async handleFlushRequest(request: FlushRequest): Promise<void> {
    const { store } = this;
    const { generation } = request;
    if (this.trackedGeneration !== null && generation < this.trackedGeneration) return;
    if (this.flushingGeneration === generation) return;
    this.flushingGeneration = generation;
    this.trackedGeneration = generation;
    store.setBusy(true);
    try {
      await this.flushShelf(request.persistShelves);
      await store.bridge.finishShelfFlush(store.label, generation);
    } catch (failure) {
      let message = errorMessage(failure, "Could not save this shelf before exiting");
      try {
        await store.bridge.cancelLifecycle(generation);
      } catch (error) {
        message += `. Could not cancel the pending lifecycle action: ${appendedText(error, "unknown lifecycle cancellation error")}`;
      }
      if (this.trackedGeneration === generation) {
        this.trackedGeneration = null;
        this.flushingGeneration = null;
        store.setBusy(false);
        store.showToast(message, true);
      }
    }
  }

  /** Waits for the drag-out and the moves, then saves once more when allowed. */
  async flushShelf(override?: boolean): Promise<void> {
    const { persistence } = this;
    await this.dragOut.settled();
    await this.actions.movesSettled();
    // The saved list must hold the saved items read back, not the list before them.
    await persistence.restoreSettled();
    // One turn of the event loop, so that the changes the settled work made have reached
    // the store's listeners (which schedule a debounced save) before that save is cancelled
    // and the snapshot is taken.
    await sleep(0);
    persistence.cancelDebouncedSave();
    const { persist, allowed } = persistence.saveGates(override);
    if (persist && allowed && !persistence.closed) await persistence.saveShelf(persistence.snapshot(), true, override);
    else await persistence.queueTail;
  }

  /** The header's Close: a last save, the core forgets the shelf, the window closes. */
  async closeShelf(): Promise<void> {
    const { store, persistence } = this;
    const { bridge, label } = store;
    if (store.busy) return;
    store.setBusy(true);
    let forgotten = false;
    try {
      await this.flushShelf();
      await bridge.forgetShelf(label);
      forgotten = true;
      persistence.closed = true;
      await bridge.closeCurrentWindow();
    } catch (failure) {
      let message = errorMessage(failure, "Could not close this shelf cleanly");
      if (forgotten) {
        persistence.closed = false;
        try {
          await bridge.shelfReady(label);
          await bridge.saveShelfState(label, persistence.snapshot());
        } catch (error) {
          message += `. Could not restore shelf persistence: ${appendedText(error, "unknown shelf restoration error")}`;
        }
      }
      try {
        await bridge.cancelLifecycle();
      } catch (error) {
        message += `. Could not cancel a pending lifecycle action: ${appendedText(error, "unknown lifecycle cancellation error")}`;
      }
      store.setBusy(false);
      store.showToast(message, true);
    }
  }

  /** Registers the three lifecycle listeners, then reports readiness when the restore is over too. */
  async listen(): Promise<UnlistenFn> {
    const { bridge } = this.store;
    const offs = await Promise.all([
      bridge.listen<unknown>(EVENTS.lifecycleStarting, ({ payload }) => {
        const generation = generationOf(payload);
        if (generation !== null) this.handleLifecycleStarting(generation);
      }),
      bridge.listen<unknown>(EVENTS.requestShelfFlush, ({ payload }) => {
        const generation = generationOf(payload);
        if (generation === null) return;
        const persistShelves = (payload as { persistShelves?: unknown }).persistShelves === true;
        void this.handleFlushRequest({ generation, persistShelves });
      }),
      bridge.listen<unknown>(EVENTS.lifecycleCancelled, ({ payload }) => {
        const generation = generationOf(payload);
        if (generation !== null) this.handleLifecycleCancelled(generation);
      }),
    ]);
    this.listenersInPlace = true;
    this.reportReady();
    return () => offs.forEach((off) => off());
  }
}
