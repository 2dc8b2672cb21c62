// One shelf view's model: the store (items, undo, selection, menus and keys)
// with its drag-out, actions, persistence and lifecycle parts, and the
// listeners that live as long as the view.

import type { PageBridge, UnlistenFn } from "../bridge/bridge";
import { errorMessage } from "../messages";
import type { AppSettings } from "../contract";
import { ShelfActions } from "./actions";
import { listenShelfDrops, onShelfAdd, onShelfClear } from "./dragProtocol";
import { ShelfDragOut } from "./dragOut";
import { ShelfLifecycle, type FlushRequest } from "./lifecycle";
import { ShelfPersistence } from "./persistence";
import type { ShelfItem } from "./shelfItems";
import { ShelfStore } from "./store";

export { MISSING_CHECK_INTERVAL_MS, UNDO_LIMIT, type ShelfState, type Toast } from "./store";
export type { FlushRequest } from "./lifecycle";

export class ShelfModel extends ShelfStore {
  private readonly dragOut: ShelfDragOut;
  private readonly actions: ShelfActions;
  private readonly persistence: ShelfPersistence;
  private readonly lifecycle: ShelfLifecycle;

  constructor(bridge: PageBridge) {
    super(bridge);
    this.dragOut = new ShelfDragOut(this);
    this.actions = new ShelfActions(this);
    this.persistence = new ShelfPersistence(this, () => this.lifecycle.reportReady());
    this.lifecycle = new ShelfLifecycle(this, this.persistence, this.dragOut, this.actions);
  }

  protected override itemsOrBusyChanged(): void {
    this.persistence.reviewDebouncedSave();
  }

  /** The provider's current settings; the restore phase waits for the first load. */
  setSettings(settings: AppSettings, loaded: boolean): void {
    const wasPersisting = this.settingsLoaded && this.persist;
    const wasLoaded = this.settingsLoaded;
    this.settings = settings;
    this.settingsLoaded = loaded;
    this.persistence.settingsChanged(wasLoaded, wasPersisting);
  }

  // ---- dragging out ----

  dragFromTile = (item: ShelfItem) => this.dragOut.dragFromTile(item);
  dragAll = () => this.dragOut.dragAll();
  startDragOut = (ids: string[]) => this.dragOut.start(ids);

  // ---- actions ----

  openItem = (item: ShelfItem) => this.actions.openItem(item);
  revealItem = (item: ShelfItem) => this.actions.revealItem(item);
  revealTargets = () => this.actions.revealTargets();
  copyPath = (item: ShelfItem) => this.actions.copyPath(item);
  copyTargets = () => this.actions.copyTargets();
  moveTargets = () => this.actions.moveTargets();
  compressToZip = (items: ShelfItem[]) => this.actions.compressToZip(items);
  addFromClipboard = () => this.actions.addFromClipboard();
  stashScreenshot = () => this.actions.stashScreenshot();
  newShelf = () => this.actions.newShelf();
  openSettings = () => this.actions.openSettings();

  // ---- saving and the exit handshake ----

  snapshot = () => this.persistence.snapshot();
  saveShelf = (items: ShelfItem[], force = false, override?: boolean) =>
    this.persistence.saveShelf(items, force, override);
  flushShelf = (override?: boolean) => this.lifecycle.flushShelf(override);
  closeShelf = () => this.lifecycle.closeShelf();
  handleLifecycleStarting = (generation: number) => this.lifecycle.handleLifecycleStarting(generation);
  handleLifecycleCancelled = (generation: number) => this.lifecycle.handleLifecycleCancelled(generation);
  handleFlushRequest = (request: FlushRequest) => this.lifecycle.handleFlushRequest(request);

  /** Registers the listeners that live as long as the view. */
  async start(): Promise<UnlistenFn> {
    const lifecycle = this.lifecycle.listen().catch((failure) => {
      if (!this.persistence.disposed) {
        this.showToast(errorMessage(failure, "Could not initialize shelf lifecycle handling"), true);
      }
      return () => undefined;
    });
    const offs = await Promise.all([
      listenShelfDrops(this.bridge, this.acceptDrop, this.hoverDrop),
      onShelfAdd(this.bridge, (paths) => this.addPaths(paths)),
      onShelfClear(this.bridge, this.handleClear),
      lifecycle,
    ]);
    return () => {
      this.persistence.dispose();
      offs.forEach((off) => off());
    };
  }
}
