// The shelf grid's layout, and its arrow keys, which move the focus by one
// tile or by one row; a new tile is scrolled into view. Only the rows in view
// (and a few around them) are mounted.

/** The grid's inner spacing, the gap between tiles and a tile's least width (px). */
export const GRID_PADDING = 10;
export const GRID_GAP = 8;
export const TILE_MIN_WIDTH = 68;
/** Columns assumed before the grid has been laid out (the default shelf's). */
const COLUMNS_BEFORE_LAYOUT = 4;

/**
 * Columns and the side of a (square) tile for a grid of the given client
 * width, as `repeat(auto-fill, minmax(68px, 1fr))` lays them out; a side of 0
 * while the grid has no layout yet.
 */
export function gridLayout(clientWidth: number): { columns: number; cell: number } {
  const inner = clientWidth - 2 * GRID_PADDING;
  if (clientWidth <= 0) return { columns: COLUMNS_BEFORE_LAYOUT, cell: 0 };
  const columns = Math.max(1, Math.floor((inner + GRID_GAP) / (TILE_MIN_WIDTH + GRID_GAP)));
  return { columns, cell: Math.max(0, (inner - GRID_GAP * (columns - 1)) / columns) };
}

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

/**
 * The list index of the tile an arrow key moves the focus to, among `count`
 * tiles of which the mounted ones (marked data-tile, with their data-index)
 * show the layout's rows; null for any other key.
 */
export function arrowKeyTarget(grid: HTMLElement, key: string, active: Element | null, count: number): number | null {
  if (!key.startsWith("Arrow")) return null;
  const tiles = [...grid.querySelectorAll<HTMLElement>("[data-tile]")];
  const focused = tiles.find((tile) => tile === active || tile.contains(active));
  const current = focused ? Number(focused.dataset.index) : -1;
  // Layout positions, not drawn ones: a hovered tile is lifted by a transform.
  const columns = gridColumns(tiles.map((tile) => tile.offsetTop));
  return arrowTarget(key, Number.isInteger(current) ? current : -1, count, columns);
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

export function revealTile(grid: HTMLElement, tile: { offsetTop: number; offsetHeight: number }): void {
  const style = getComputedStyle(grid);
  const padding = { top: parseFloat(style.paddingTop) || 0, bottom: parseFloat(style.paddingBottom) || 0 };
  grid.scrollTop = revealOffset(grid, tile, padding);
}
