// Dragging items out of a shelf: which items go, where they landed, and what
// that does to the list (a move waits until the files have left their place).

import type { UnlistenFn } from "../bridge/bridge";
import { failureText, plural } from "../messages";
import { announceDragEnd, announceDragStart, onInternalDrop, startNativeDrag } from "./dragProtocol";
import type { ShelfItem } from "./shelfItems";
import { sleep, type ShelfStore } from "./store";

/** How long a sender waits, after "Dropped", for a receiving shelf to acknowledge. */
export const ACKNOWLEDGE_WAIT_MS = 750;
/** Native drops and hover stay refused this long after a drag-out's protocol ends. */
export const DRAGGING_OUT_TAIL_MS = 50;
export const MOVE_CONFIRM_DEADLINE_MS = 15_000;
export const MOVE_CONFIRM_FIRST_WAIT_MS = 250;
export const MOVE_CONFIRM_LONGEST_WAIT_MS = 2_000;

export type DragOutcome = "none" | "self" | "transfer" | "export" | "ambiguous";

export class ShelfDragOut {
  private current: Promise<void> | null = null;
  private serial = 0;

  constructor(private readonly store: ShelfStore) {}

  /** A tile's drag: the whole selection when this tile is part of a larger one. */
  dragFromTile(item: ShelfItem): Promise<void> | undefined {
    const { items, selection } = this.store.getState();
    const ids =
      selection.has(item.id) && selection.size > 1
        ? items.filter((candidate) => selection.has(candidate.id)).map((candidate) => candidate.id)
        : [item.id];
    return this.start(ids);
  }

  /** The count chip's drag: every item of the shelf. */
  dragAll(): Promise<void> | undefined {
    return this.start(this.store.items.map((item) => item.id));
  }

  /** One drag-out at a time; refused silently while busy or while one runs. */
  start(ids: string[]): Promise<void> | undefined {
    if (this.store.busy || this.current) return undefined;
    const run: Promise<void> = this.dragOut(ids)
      .catch((failure) =>
        this.store.showToast(
          failure instanceof Error && failure.message ? failure.message : "Could not start native drag",
          true,
        ),
      )
      .then(() => {
        if (this.current === run) this.current = null;
      });
    this.current = run;
    return run;
  }

  /** Waits until no drag-out runs, its move confirmation included (it never fails). */
  async settled(): Promise<void> {
    for (let running = this.current; running; running = this.current) {
      await running;
      if (this.current === running) this.current = null;
    }
  }

  private get moveMode(): boolean {
    return this.store.settings.moveOnDragOut === true && this.store.bridge.platformKind !== "linux";
  }

  private async dragOut(ids: string[]): Promise<void> {
    const { store } = this;
    const { bridge, label } = store;
    const wanted = new Set(ids);
    const chosen = store.items.filter((item) => wanted.has(item.id));
    const present = chosen.filter((item) => !item.missing);
    const skipped = chosen.length - present.length;
    if (skipped > 0) {
      store.showToast(
        present.length > 0
          ? `Skipped ${plural(skipped, "file", "files")} missing on disk`
          : "File no longer exists on disk",
        true,
      );
    }
    if (present.length === 0) return;
    const moveMode = this.moveMode;
    const clearOnDragOut = Boolean(store.settings.clearOnDragOut);
    const paths = present.map((item) => item.path);

    const serial = ++this.serial;
    store.setDraggingOut(true);
    const ack = { dragId: null as string | null, receiver: null as string | null, wake: (): void => undefined };
    let unsubscribe: UnlistenFn | null = null;
    let outcome: DragOutcome = "none";
    try {
      unsubscribe = await onInternalDrop(bridge, (payload) => {
        if (ack.dragId === null || payload.dragId !== ack.dragId || ack.receiver !== null) return;
        ack.receiver = typeof payload.receiver === "string" ? payload.receiver : "";
        ack.wake();
      });
      try {
        ack.dragId = await announceDragStart(bridge, paths);
      } catch {
        ack.dragId = null;
      }
      const result = await startNativeDrag(bridge, paths, moveMode ? "move" : "copy");
      if (result === "Dropped") {
        const pointer = bridge.shelfAtCursor().then(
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
          outcome = ack.receiver === label ? "self" : "transfer";
        } else {
          const answer = await pointer;
          if (answer === null || (answer.label !== null && typeof answer.label !== "string")) outcome = "ambiguous";
          else if (answer.label === null) outcome = "export";
          else outcome = answer.label === label ? "self" : "ambiguous";
        }
      }
    } finally {
      if (ack.dragId !== null) await announceDragEnd(bridge, ack.dragId).catch(() => undefined);
      unsubscribe?.();
      setTimeout(() => {
        if (this.serial === serial) store.setDraggingOut(false);
      }, DRAGGING_OUT_TAIL_MS);
    }
    await this.actOnOutcome(outcome, present, moveMode, clearOnDragOut);
  }

  private async actOnOutcome(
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
        this.store.removeItems(dragged);
        return;
      case "export":
        if (moveMode) await this.confirmMove(dragged);
        else if (clearOnDragOut) this.store.removeItems(dragged);
        return;
      case "ambiguous":
        if (moveMode) await this.confirmMove(dragged);
        else if (clearOnDragOut) {
          this.store.showToast(
            "Drop completed, but the source was kept because the destination could not be verified",
            true,
          );
        }
        return;
    }
  }

  /** A move drag-out: the items leave once their files have left their place. */
  private async confirmMove(dragged: ShelfItem[]): Promise<void> {
    const { store } = this;
    const ids = new Set(dragged.map((item) => item.id));
    const paths = dragged.map((item) => item.path);
    store.setPending(ids, true);
    store.clearSelection();
    const ask = async (): Promise<boolean[]> => {
      const answer = await store.bridge.pathsExist(paths);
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
      store.setPending(ids, false);
      store.showToast(failureText(failure, "Could not confirm that the destination completed the move"), true);
      return;
    }
    const keptIds = new Set(dragged.filter((_, index) => exists[index]).map((item) => item.id));
    const gone = new Set([...ids].filter((id) => !keptIds.has(id)));
    store.dropItems(gone);
    store.setPending(keptIds, false);
    const kept = keptIds.size;
    if (kept > 0) {
      const count = kept === 1 ? "the move" : `${kept} moves`;
      const tail = kept === 1 ? " was" : "s were";
      store.showToast(`The destination did not complete ${count}; the original${tail} kept`, true);
    }
  }
}
