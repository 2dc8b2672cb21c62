// Arrow keys in the shelf grid move the focus by one tile or by one row; a
// new tile is scrolled into view.

/** Tiles level with the first tile form the first row. */
export function gridColumns(tops: number[]): number {
  if (tops.length === 0) return 0;
  return tops.filter((top) => Math.abs(top - tops[0]) < 0.5).length;
}

/**
 * The index of the tile that gets the focus, or null for a key that does not
 * move it. `current` is -1 when no tile has the focus.
 */
export function arrowTarget(key: string, current: number, count: number, columns: number): number | null {
  if (!key.startsWith("Arrow") || count === 0) return null;
  if (current < 0) return 0;
  const rowLength = Math.max(1, columns);
  const step: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -rowLength, ArrowDown: rowLength };
  const target = current + (step[key] ?? 0);
  return Math.min(count - 1, Math.max(0, target));
}

/** Moves the focus inside a grid of tiles marked data-tile; true when the key was taken. */
export function moveGridFocus(grid: HTMLElement, key: string, active: Element | null): boolean {
  if (!key.startsWith("Arrow")) return false;
  const tiles = [...grid.querySelectorAll<HTMLElement>("[data-tile]")];
  const current = tiles.findIndex((tile) => tile === active || tile.contains(active));
  // Layout positions, not drawn ones: a hovered tile is lifted by a transform.
  const columns = gridColumns(tiles.map((tile) => tile.offsetTop));
  const target = arrowTarget(key, current, tiles.length, columns);
  if (target !== null) tiles[target].focus();
  return true;
}

/** What `revealTile` reads of the grid (a positioned scroll box) and of one of its tiles. */
export interface ScrollBox {
  scrollTop: number;
  clientHeight: number;
}

/**
 * The grid's scroll offset that shows a tile whole with the grid's padding
 * around it, from layout offsets: a new tile is still scaled by its entrance
 * animation, so its drawn box is smaller than the one it settles in.
 */
export function revealOffset(
  grid: ScrollBox,
  tile: { offsetTop: number; offsetHeight: number },
  padding: { top: number; bottom: number },
): number {
  const top = tile.offsetTop - padding.top;
  const bottom = tile.offsetTop + tile.offsetHeight + padding.bottom;
  // With its padding the tile does not fit (the smallest shelf): the tile alone, centred.
  if (bottom - top > grid.clientHeight) return tile.offsetTop - (grid.clientHeight - tile.offsetHeight) / 2;
  if (bottom > grid.scrollTop + grid.clientHeight) return bottom - grid.clientHeight;
  if (top < grid.scrollTop) return top;
  return grid.scrollTop;
}

export function revealTile(grid: HTMLElement, tile: HTMLElement): void {
  const style = getComputedStyle(grid);
  const padding = { top: parseFloat(style.paddingTop) || 0, bottom: parseFloat(style.paddingBottom) || 0 };
  grid.scrollTop = revealOffset(grid, tile, padding);
}
