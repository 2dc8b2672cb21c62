// The shelf's grid of tiles. Only the rows in view and a few around them are
// mounted (and the focused tile's), each tile in its own cell of one CSS grid
// as tall as all rows, so the layout offsets, the scroll height and the arrow
// keys' rows are those of the whole list. One tooltip serves every tile.

import {
  memo,
  startTransition,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type MouseEvent,
} from "react";
import GlobalStyles from "@mui/material/GlobalStyles";
import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
  type VirtualizerOptions,
} from "@tanstack/react-virtual";
import { useTheme, type Theme } from "@mui/material/styles";
import { ItemTile, tileStyles, tileTooltip, type TileHandlers } from "./ItemTile";
import { arrowKeyTarget, GRID_GAP, GRID_PADDING, gridLayout, revealTile, TILE_MIN_WIDTH } from "./gridFocus";
import type { ShelfModel } from "./shelfModel";
import type { ShelfState } from "./store";
import { useHoverTip } from "../ui/HoverTip";

/** Rows mounted beyond each edge of the view. */
const OVERSCAN_ROWS = 4;

/**
 * The grid's size as the virtualizer sees it, from a resize observer alone: its first report
 * comes after the browser's own layout, where a read of the size on mount would lay the page
 * out inside the task that mounted the grid. A grid not laid out (yet) shows the rows a
 * window's height holds.
 */
function observeGridRect(
  instance: Virtualizer<HTMLDivElement, Element>,
  report: (rect: { width: number; height: number }) => void,
) {
  const element = instance.scrollElement;
  const reportSize = (rect: { width: number; height: number }) =>
    report(rect.height > 0 ? rect : { width: rect.width, height: window.innerHeight });
  if (!element || typeof ResizeObserver === "undefined") return observeElementRect(instance, reportSize);
  const observer = new ResizeObserver(([entry]) => {
    const box = entry?.borderBoxSize?.[0];
    const rect = box ? { width: box.inlineSize, height: box.blockSize } : element.getBoundingClientRect();
    reportSize({ width: Math.round(rect.width), height: Math.round(rect.height) });
  });
  observer.observe(element, { box: "border-box" });
  return () => observer.disconnect();
}

/** Virtualizers whose grid's scroll offset is being followed (see `observeGridOffset`). */
const followed = new WeakSet<Virtualizer<HTMLDivElement, Element>>();

/**
 * The grid's scroll offset, followed from the next frame on: the library reads the offset
 * (and scrolls to it) the moment it is given the grid, which lays out a grid just mounted
 * inside the task that mounted it. A new grid is at its top until then.
 */
function observeGridOffset(
  instance: Virtualizer<HTMLDivElement, Element>,
  report: (offset: number, isScrolling: boolean) => void,
) {
  let stop: (() => void) | undefined;
  const frame = requestAnimationFrame(() => {
    followed.add(instance);
    stop = observeElementOffset(instance, report);
  });
  return () => {
    cancelAnimationFrame(frame);
    followed.delete(instance);
    stop?.();
  };
}

type RowOptions = Omit<
  VirtualizerOptions<HTMLDivElement, Element>,
  "observeElementOffset" | "observeElementRect" | "scrollToFn" | "onChange"
>;

/**
 * The grid's row virtualizer. A new size re-renders the grid as a transition, which React
 * splits across tasks, where the library's own hook renders the grid again at once inside
 * the task that changed it: on a large shelf a second whole render in one task, holding
 * every window of the program that shares the web process. The rows a scroll brings into
 * view are rendered at once: a transition is begun anew by every scroll event, and while
 * the scroll bar's thumb is dragged none would end, the grid showing nothing.
 */
function useRowVirtualizer(options: RowOptions) {
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  const resolved: VirtualizerOptions<HTMLDivElement, Element> = {
    observeElementOffset: observeGridOffset,
    observeElementRect: observeGridRect,
    // Before its offset is followed, the grid is where the library would scroll it (its top).
    scrollToFn: (offset, scroll, instance) => {
      if (followed.has(instance)) elementScroll(offset, scroll, instance);
    },
    ...options,
    onChange: (_, scrolling) => (scrolling ? rerender() : startTransition(rerender)),
  };
  const [instance] = useState(() => new Virtualizer<HTMLDivElement, Element>(resolved));
  instance.setOptions(resolved);
  useLayoutEffect(() => instance._didMount(), [instance]);
  useLayoutEffect(() => instance._willUpdate());
  return instance;
}

/** What the grid shows of the shelf's state. */
export type GridView = Pick<ShelfState, "items" | "selection" | "appended">;

const GRID_CLASS = "shelf-tiles";

/**
 * The grid's and the tiles' look, made into rules once per theme rather than with every
 * render of the grid: a scroll or a change of a large shelf renders the grid often.
 */
const GridStyles = memo(function GridStyles({ theme }: { theme: Theme }) {
  const styles = useMemo(
    () => ({
      [`.${GRID_CLASS}`]: {
        // Positioned, so the tiles' layout offsets are measured from the grid.
        position: "relative",
        flex: 1,
        padding: `${GRID_PADDING}px`,
        display: "grid",
        gap: `${GRID_GAP}px`,
        alignContent: "start",
        overflowY: "auto",
        "& [data-tile]": tileStyles(theme),
      },
    }),
    [theme],
  );
  return <GlobalStyles styles={styles} />;
});

/** The appends already scrolled into view (kept across grids: the shelf may empty and fill again). */
const revealed = new WeakSet<object>();

const tileAt = (grid: HTMLElement, index: number) => grid.querySelector<HTMLElement>(`[data-index="${index}"]`);

export const TileGrid = memo(function TileGrid({ model, state }: { model: ShelfModel; state: GridView }) {
  const { items, selection, appended } = state;
  const [grid, setGrid] = useState<HTMLDivElement | null>(null);
  // Until the grid is laid out, as wide as the window (the grid spans it).
  const [width, setWidth] = useState(() => window.innerWidth);
  const [measured, setMeasured] = useState(false);
  // The tile that stays mounted wherever the view is: the focused one, or the one the focus goes to.
  const [keptId, setKeptId] = useState<string | null>(null);
  const focusNext = useRef<string | null>(null);
  const hovered = useRef<Element | null>(null);
  const tip = useHoverTip();
  const theme = useTheme();
  const { columns, cell } = gridLayout(width);
  const rows = Math.ceil(items.length / columns);
  // A label spans its tile inside the tile's 6 px padding and 1 px border, in the page's font at 10 px.
  const captionSpace = useMemo(
    () => ({
      width: Math.floor(cell) - 14,
      font: `${theme.typography.fontWeightRegular} 10px ${theme.typography.fontFamily}`,
    }),
    [cell, theme],
  );

  // The width as laid out comes from a resize observer after the browser's layout (a read here
  // would lay the page out inside the commit), and its new layout of the tiles as a transition.
  useLayoutEffect(() => {
    if (!grid) return;
    const measure = () => {
      setWidth(grid.clientWidth);
      setMeasured(true);
    };
    if (typeof ResizeObserver === "undefined") {
      measure();
      return;
    }
    const observer = new ResizeObserver(() => startTransition(measure));
    observer.observe(grid);
    return () => observer.disconnect();
  }, [grid]);

  // A grid that just appeared mounts the rows in view first and the rows around them one more on
  // each side per task, so no task (nor the frame that draws its tiles) holds the page, and every
  // other window of the program, for long.
  const [overscan, setOverscan] = useState(0);
  useEffect(() => {
    if (overscan >= OVERSCAN_ROWS) return;
    const timer = setTimeout(() => startTransition(() => setOverscan(overscan + 1)), 0);
    return () => clearTimeout(timer);
  }, [overscan]);

  const virtualizer = useRowVirtualizer({
    count: rows,
    getScrollElement: () => grid,
    // Before the grid's first layout its tiles are taken to be of the least width.
    estimateSize: () => cell || TILE_MIN_WIDTH,
    gap: GRID_GAP,
    paddingStart: GRID_PADDING,
    paddingEnd: GRID_PADDING,
    overscan,
    initialRect: { width: window.innerWidth, height: window.innerHeight },
  });
  useLayoutEffect(() => virtualizer.measure(), [virtualizer, cell]);

  const handlers = useMemo<TileHandlers>(
    () => ({
      onSelect: (item, additive) => model.selectItem(item, additive),
      onOpen: (item) => void model.openItem(item),
      onRemove: (item) => model.removeItem(item.id),
      onDrag: (item) => void model.dragFromTile(item),
      onContext: (item, x, y) => model.openItemMenu(item, x, y),
    }),
    [model],
  );

  /** Focuses a tile by its index, mounting its row first when it is out of view. */
  const focusIndex = (index: number) => {
    if (!grid) return;
    const tile = tileAt(grid, index);
    if (tile) tile.focus();
    else if (items[index]) {
      focusNext.current = items[index].id;
      setKeptId(items[index].id);
    }
  };
  useLayoutEffect(() => {
    const id = focusNext.current;
    if (!grid || id === null || id !== keptId) return;
    focusNext.current = null;
    tileAt(
      grid,
      items.findIndex((item) => item.id === id),
    )?.focus();
  });

  // With no tile focused, the first arrow key gives the first tile the focus.
  const latest = useRef({ focusIndex, count: items.length });
  latest.current = { focusIndex, count: items.length };
  useEffect(() => {
    if (!grid) return;
    const onArrowKey = (event: KeyboardEvent) => {
      if (model.menuOpen || event.defaultPrevented || grid.contains(document.activeElement)) return;
      const target = arrowKeyTarget(grid, event.key, null, latest.current.count);
      if (target === null) return;
      event.preventDefault();
      latest.current.focusIndex(target);
    };
    window.addEventListener("keydown", onArrowKey);
    return () => window.removeEventListener("keydown", onArrowKey);
  }, [grid, model]);

  // A new item that lands below the fold is scrolled into view, once the grid's width is known,
  // and only once: a later change of the width (the host narrows a window for a moment to draw
  // it afresh) leaves the user's scroll alone. A restored shelf opens at its top.
  useEffect(() => {
    if (!appended || revealed.has(appended) || !grid || !measured || cell === 0) return;
    const index = model.items.findIndex((item) => item.id === appended.id);
    if (index < 0) return;
    // In the next frame, whose layout the scroll then uses; the rows it brings in are rendered after it.
    const frame = requestAnimationFrame(() => {
      revealed.add(appended);
      revealTile(grid, {
        offsetTop: GRID_PADDING + Math.floor(index / columns) * (cell + GRID_GAP),
        offsetHeight: cell,
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [model, appended, grid, measured, cell, columns]);

  // A tile that left the grid (its item moved, removed or scrolled away) takes its tooltip along.
  useLayoutEffect(() => {
    if (hovered.current && !hovered.current.isConnected) {
      hovered.current = null;
      tip.hide();
    }
  });

  const onMouseOver = (event: MouseEvent) => {
    const tile = (event.target as Element).closest?.("[data-tile]") ?? null;
    if (tile === hovered.current) return;
    hovered.current = tile;
    const item = tile ? items[Number((tile as HTMLElement).dataset.index)] : undefined;
    if (!item) tip.hide();
    else tip.show(tile, tileTooltip(item), item.missing || item.pending ? 300 : 900);
  };

  // The rows in view, and the kept tile's row wherever it is.
  const keptIndex = keptId === null ? -1 : items.findIndex((item) => item.id === keptId);
  const shownRows = virtualizer.getVirtualItems().map((row) => row.index);
  const keptRow = Math.floor(keptIndex / columns);
  if (keptIndex >= 0 && !shownRows.includes(keptRow)) {
    shownRows.push(keptRow);
    shownRows.sort((a, b) => a - b);
  }
  const tiles = [];
  for (const row of shownRows) {
    for (let index = row * columns; index < Math.min(items.length, (row + 1) * columns); index++) {
      const item = items[index];
      tiles.push(
        <ItemTile
          key={item.id}
          item={item}
          index={index}
          selected={selection.has(item.id)}
          handlers={handlers}
          captionSpace={cell > 0 ? captionSpace : undefined}
          style={{ gridRowStart: row + 1, gridColumnStart: (index % columns) + 1 }}
        />,
      );
    }
  }

  return (
    <div
      ref={setGrid}
      className={GRID_CLASS}
      role="listbox"
      aria-multiselectable
      aria-label="Stashed items"
      onKeyDown={(event) => {
        const target = arrowKeyTarget(event.currentTarget, event.key, document.activeElement, items.length);
        if (target === null) return;
        event.preventDefault();
        focusIndex(target);
      }}
      onFocus={(event) => {
        const tile = (event.target as Element).closest?.("[data-tile]") as HTMLElement | null;
        const item = tile ? items[Number(tile.dataset.index)] : undefined;
        if (item && item.id !== keptId) setKeptId(item.id);
      }}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null) && focusNext.current === null)
          setKeptId(null);
      }}
      onMouseOver={onMouseOver}
      onMouseLeave={() => {
        hovered.current = null;
        tip.hide();
      }}
      style={{
        gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
        gridTemplateRows: cell > 0 ? `repeat(${rows}, ${cell}px)` : undefined,
      }}
    >
      <GridStyles theme={theme} />
      {tiles}
      {tip.tip}
    </div>
  );
});
