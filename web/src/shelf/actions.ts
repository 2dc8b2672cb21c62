// The shelf's actions on its items: open, reveal, copy the path, copy or move to
// a folder, compress, add from the clipboard, capture a screenshot.

import { failureText, plural } from "../messages";
import type { ShelfItem } from "./shelfItems";
import type { ShelfStore } from "./store";

export class ShelfActions {
  // "Move to…" jobs a flush waits for
  private readonly inFlightMoves = new Set<Promise<void>>();

  constructor(private readonly store: ShelfStore) {}

  async openItem(item: ShelfItem): Promise<void> {
    const target = item.kind === "url" && item.display ? item.display : item.path;
    await this.store.bridge.openTarget(target).catch(() => this.store.showToast("Could not open", true));
  }

  private get revealFailedText(): string {
    return `Could not reveal in ${this.store.bridge.fileManagerName}`;
  }

  async revealItem(item: ShelfItem): Promise<void> {
    await this.store.bridge.revealPaths(item.path).catch(() => this.store.showToast(this.revealFailedText, true));
  }

  /**
   * Every target, missing ones included, in one reveal: the file manager shows them together
   * (one window, not one per item).
   */
  async revealTargets(): Promise<void> {
    const paths = this.store.actionTargets().map((item) => item.path);
    if (paths.length === 0) return;
    await this.store.bridge.revealPaths(paths).catch(() => this.store.showToast(this.revealFailedText, true));
  }

  async copyPath(item: ShelfItem): Promise<void> {
    try {
      await this.store.bridge.writeClipboardText(item.display ?? item.path);
      this.store.showToast("Path copied");
    } catch {
      // Copying a path is silent on failure.
    }
  }

  private presentTargets(): ShelfItem[] {
    return this.store.actionTargets().filter((item) => !item.missing);
  }

  private async chooseFolder(): Promise<string | null> {
    try {
      return await this.store.bridge.pickFolder();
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
      await this.store.bridge.copyTo(
        targets.map((item) => item.path),
        dest,
      );
      this.store.showToast(`Copied ${plural(targets.length, "item", "items")}`);
    } catch (failure) {
      this.store.showToast(failureText(failure, "Copy failed \u2014 check permissions and free space"), true);
    }
  }

  async moveTargets(): Promise<void> {
    const targets = this.presentTargets();
    if (targets.length === 0) return;
    const dest = await this.chooseFolder();
    if (dest === null) return;
    await this.trackMove(async () => {
      try {
        await this.store.bridge.moveTo(
          targets.map((item) => item.path),
          dest,
        );
      } catch (failure) {
        this.store.showToast(failureText(failure, "Move failed \u2014 check permissions and free space"), true);
        return;
      }
      this.store.removeItems(targets);
      this.store.showToast(`Moved ${plural(targets.length, "item", "items")}`);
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

  /** Waits until no "Move to…" job runs. */
  async movesSettled(): Promise<void> {
    while (this.inFlightMoves.size > 0) await Promise.allSettled([...this.inFlightMoves]);
  }

  async compressToZip(items: ShelfItem[]): Promise<void> {
    const present = items.filter((item) => !item.missing);
    if (present.length === 0) return;
    let archive: string;
    try {
      archive = await this.store.bridge.compressItems(present.map((item) => item.path));
    } catch {
      this.store.showToast("Compress failed", true);
      return;
    }
    if (typeof archive === "string") this.store.addPaths([archive]);
    this.store.showToast("Archive created");
  }

  /** The clipboard image, else its text; silent on every road. */
  async addFromClipboard(): Promise<void> {
    try {
      const image = await this.store.bridge.stashClipboardImage();
      if (typeof image === "string") {
        this.store.addPaths([image]);
        return;
      }
      const text = await this.store.bridge.readClipboardText();
      if (typeof text === "string" && text.trim() !== "") await this.store.stashText(text);
    } catch {
      // Nothing usable on the clipboard is not worth a message.
    }
  }

  async stashScreenshot(): Promise<void> {
    let path: string | null;
    try {
      path = await this.store.bridge.captureScreenshot();
    } catch {
      this.store.showToast("Screenshot capture failed", true);
      return;
    }
    if (typeof path !== "string") return;
    this.store.addPaths([path]);
    this.store.showToast("Screenshot stashed");
  }

  newShelf(): void {
    this.store.bridge.newShelf().catch(() => undefined);
  }

  openSettings(): void {
    this.store.bridge.openSettings().catch(() => undefined);
  }
}
