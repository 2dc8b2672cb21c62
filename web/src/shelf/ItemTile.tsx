import {
  memo,
  useEffect,
  useMemo,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent,
  type MouseEvent,
} from "react";
import { alpha, keyframes, type Theme } from "@mui/material/styles";
import CloseIcon from "@mui/icons-material/Close";
import FolderOutlinedIcon from "@mui/icons-material/FolderOutlined";
import ImageOutlinedIcon from "@mui/icons-material/ImageOutlined";
import InsertDriveFileOutlinedIcon from "@mui/icons-material/InsertDriveFileOutlined";
import LinkIcon from "@mui/icons-material/Link";
import NotesIcon from "@mui/icons-material/Notes";
import { useBridge } from "../bridge/BridgeContext";
import type { ShelfItem } from "./shelfItems";
import { fileIconCache } from "./icons";
import { KEYBOARD_FOCUSED } from "../ui/focusModality";
import { POINTER_STALE_ATTRIBUTE } from "../ui/stalePointer";
import { Spinner } from "../ui/controls";

export const TILE_NAME_LIMIT = 20;

/** Keeps the start and the end of a long name (UTF-16 code units). */
export function middleEllipsis(text: string, limit = TILE_NAME_LIMIT): string {
  if (text.length <= limit) return text;
  const last = Math.floor((limit - 1) / 2);
  const first = limit - 1 - last;
  return `${text.slice(0, first)}\u2026${text.slice(text.length - last)}`;
}

const SHORTEST_CAPTION = 5;
const LONGEST_EXTENSION = 6;

/**
 * A caption of at most `limit` units with one ellipsis in the middle; the end
 * keeps the extension whole and no cut falls inside a surrogate pair.
 */
export function captionFor(name: string, limit: number): string {
  if (name.length <= limit) return name;
  const dot = name.lastIndexOf(".");
  const extension = dot > 0 && name.length - dot <= LONGEST_EXTENSION ? name.length - dot : 0;
  let last = Math.min(Math.max(Math.floor((limit - 1) / 2), extension), limit - 2);
  let first = limit - 1 - last;
  if (/[\uD800-\uDBFF]/.test(name[first - 1] ?? "")) first -= 1;
  if (/[\uDC00-\uDFFF]/.test(name[name.length - last] ?? "")) last -= 1;
  return `${name.slice(0, Math.max(first, 0))}\u2026${name.slice(name.length - last)}`;
}

let measuring: CanvasRenderingContext2D | null | undefined;
let measuringFont: string | undefined;

/** The drawn width of a text in a font, or null where nothing can measure it. */
function textWidth(text: string, font: string): number | null {
  if (measuring === undefined) measuring = document.createElement("canvas").getContext("2d");
  if (!measuring) return null;
  // Setting a font parses it, at a cost a grid's tiles would pay once each.
  if (font !== measuringFont) measuring.font = measuringFont = font;
  return measuring.measureText(text).width;
}

/** The longest caption limit whose caption fits the width in the font. */
function fittedLimit(name: string, width: number, font: string): number {
  let fitted = TILE_NAME_LIMIT;
  while (fitted > SHORTEST_CAPTION && (textWidth(captionFor(name, fitted), font) ?? 0) > width) fitted -= 1;
  return fitted;
}

/** A label's width and font, known beforehand (a grid knows them for all its tiles). */
export interface CaptionSpace {
  width: number;
  font: string;
}

/**
 * The caption of a tile: shortened until it fits the label's width, given or
 * else measured in one pass.
 */
function useFittedCaption(name: string, space?: CaptionSpace) {
  const labelRef = useRef<HTMLDivElement>(null);
  const [measured, setLimit] = useState(TILE_NAME_LIMIT);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  useLayoutEffect(() => {
    const label = labelRef.current;
    // A label without a layout (not shown yet) keeps the plain limit.
    if (space || !label || label.clientWidth === 0) return;
    const style = getComputedStyle(label);
    setLimit(fittedLimit(name, label.clientWidth, `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`));
  }, [name, width, space]);
  const given = useMemo(() => space && space.width > 0 && fittedLimit(name, space.width, space.font), [name, space]);
  return { labelRef, caption: captionFor(name, given || measured) };
}

export function kindIconFor(item: ShelfItem) {
  switch (item.kind) {
    case "image":
      return { motif: "picture", Icon: ImageOutlinedIcon };
    case "text":
      return { motif: "notes", Icon: NotesIcon };
    case "url":
      return { motif: "link", Icon: LinkIcon };
    default:
      // The name is the only hint a tile has that an item is a folder.
      return item.name.includes(".")
        ? { motif: "document", Icon: InsertDriveFileOutlinedIcon }
        : { motif: "folder", Icon: FolderOutlinedIcon };
  }
}

export function tileTooltip(item: ShelfItem): string {
  if (item.pending) return `Moving \u2014 waiting for the receiver to finish \u00b7 ${item.path}`;
  if (item.missing) return `Missing on disk \u2014 ${item.display ?? item.path}`;
  return item.display ?? item.path;
}

export function tileAccessibleName(item: ShelfItem): string {
  if (item.pending) return `${item.name} (moving)`;
  if (item.missing) return `${item.name} (missing on disk)`;
  return item.name;
}

const tileIn = keyframes`
  from { opacity: 0; transform: scale(0.85); }
  to { opacity: 1; transform: scale(1); }
`;

/** What a tile's user does with it; one set of handlers serves every tile of a grid. */
export interface TileHandlers {
  onSelect: (item: ShelfItem, additive: boolean) => void;
  onOpen: (item: ShelfItem) => void;
  onRemove: (item: ShelfItem) => void;
  onDrag: (item: ShelfItem) => void;
  onContext: (item: ShelfItem, x: number, y: number) => void;
}

/** The look of every tile of a grid, for the grid's own styles (`"& [data-tile]": tileStyles(theme)`). */
export function tileStyles(theme: Theme) {
  const accent = theme.palette.primary.main;
  const hover = `&:hover:not([${POINTER_STALE_ATTRIBUTE}] *)`;
  return {
    position: "relative",
    aspectRatio: "1",
    boxSizing: "border-box",
    borderRadius: "10px",
    border: "1px solid transparent",
    background: "rgba(255,255,255,0.05)",
    display: "flex",
    flexDirection: "column",
    alignItems: "center",
    justifyContent: "center",
    padding: "6px",
    outline: "none",
    cursor: "grab",
    transition: "background-color 120ms ease, border-color 120ms ease, transform 120ms ease",
    animation: `${tileIn} 160ms ease-out`,
    "&[data-missing]": { borderColor: "rgba(239, 91, 91, 0.4)" },
    '&[aria-selected="true"]': { borderColor: accent, background: alpha(accent, 0.18) },
    [KEYBOARD_FOCUSED]: { borderColor: accent, boxShadow: `0 0 0 2px ${alpha(accent, 0.33)}` },
    // No hover look while the pointer's position is stale (a drop, a drag-out, a blur).
    [hover]: {
      transform: "translateY(-1px)",
      background: "rgba(255,255,255,0.10)",
      borderColor: "rgba(255,255,255,0.12)",
    },
    [`${hover}[aria-selected="true"]`]: { background: alpha(accent, 0.25), borderColor: accent },
    [`${hover} .tile-remove`]: { opacity: 1 },
    "&:not([data-inert]):active": { cursor: "grabbing", transform: "scale(0.97)" },
    "&[data-inert]": { cursor: "default" },
    "& .tile-thumbnail": {
      width: 42,
      height: 42,
      objectFit: "cover",
      borderRadius: "7px",
      border: "1px solid rgba(255,255,255,0.14)",
    },
    "& .tile-icon": { width: 40, height: 40, objectFit: "contain" },
    "& .tile-kind": { fontSize: 36, color: theme.palette.text.secondary },
    "&[data-missing] :is(.tile-thumbnail, .tile-icon)": { opacity: 0.4, filter: "grayscale(1)" },
    "&[data-missing] .tile-kind": { opacity: 0.4 },
    "& .tile-label": {
      marginTop: "4px",
      width: "100%",
      textAlign: "center",
      fontSize: 10,
      whiteSpace: "nowrap",
      overflow: "hidden",
      color: theme.palette.text.secondary,
    },
    '&[aria-selected="true"] .tile-label': { color: theme.palette.text.primary },
    "&[data-missing] .tile-label": { opacity: 0.55 },
    "& .tile-pending": {
      position: "absolute",
      inset: 0,
      borderRadius: "10px",
      background: "rgba(15, 18, 26, 0.55)",
      display: "flex",
      alignItems: "center",
      justifyContent: "center",
    },
    "& .tile-missing": {
      position: "absolute",
      top: 3,
      left: 3,
      width: 14,
      height: 14,
      borderRadius: "50%",
      background: theme.palette.error.main,
      color: "#fff",
      fontSize: 9,
      fontWeight: 700,
      display: "flex",
      alignItems: "center",
      justifyContent: "center",
      boxShadow: "0 1px 4px rgba(0,0,0,0.4)",
    },
    "& .tile-remove": {
      position: "absolute",
      top: 2,
      right: 2,
      width: 18,
      height: 18,
      padding: 0,
      border: 0,
      borderRadius: "50%",
      display: "flex",
      alignItems: "center",
      justifyContent: "center",
      color: theme.palette.action.active,
      cursor: "pointer",
      opacity: 0,
      background: "rgba(0,0,0,0.5)",
      "&:hover": { background: theme.palette.error.main },
      "& svg": { fontSize: 12 },
    },
  } as const;
}

export interface ItemTileProps {
  item: ShelfItem;
  selected: boolean;
  handlers: TileHandlers;
  /** Its place in the list (`data-index`), by which the grid finds the tile under the pointer or the focus. */
  index?: number;
  /** Its cell in the grid. */
  style?: CSSProperties;
  /** The caption's room, when the grid knows it (no tile then measures its own). */
  captionSpace?: CaptionSpace;
}

export const ItemTile = memo(function ItemTile({
  item,
  selected,
  handlers,
  index,
  style,
  captionSpace,
}: ItemTileProps) {
  const onSelect = (additive: boolean) => handlers.onSelect(item, additive);
  const onOpen = () => handlers.onOpen(item);
  const onRemove = () => handlers.onRemove(item);
  const onContext = (x: number, y: number) => handlers.onContext(item, x, y);
  const bridge = useBridge();
  const cellRef = useRef<HTMLDivElement>(null);
  const [thumbnailFailed, setThumbnailFailed] = useState(false);
  const [icon, setIcon] = useState<string | null>(null);
  const missing = Boolean(item.missing);
  const pending = Boolean(item.pending);
  const inert = missing || pending;
  const { labelRef, caption } = useFittedCaption(item.name, captionSpace);

  useEffect(() => {
    setIcon(null);
    if (item.kind === "image") return;
    return fileIconCache(bridge).watch(item.path, setIcon);
  }, [bridge, item.path, item.kind]);

  let picture;
  if (item.kind === "image" && !thumbnailFailed) {
    picture = (
      <img
        className="tile-thumbnail"
        src={bridge.assetUrl(item.path)}
        alt=""
        draggable={false}
        onError={() => setThumbnailFailed(true)}
      />
    );
  } else if (icon && item.kind !== "image") {
    picture = <img className="tile-icon" src={icon} alt="" draggable={false} />;
  } else {
    const { motif, Icon: KindIcon } = kindIconFor(item);
    picture = <KindIcon className="tile-kind" data-testid="kind-icon" data-motif={motif} />;
  }

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const additive = event.ctrlKey || event.metaKey;
    if (event.key === "Enter") {
      event.preventDefault();
      onOpen();
    } else if (event.key === " ") {
      event.preventDefault();
      onSelect(additive);
    } else if ((event.key === "Delete" || event.key === "Backspace") && !selected) {
      event.stopPropagation();
      onRemove();
    } else if (event.key === "ContextMenu") {
      event.preventDefault();
      const box = cellRef.current?.getBoundingClientRect();
      onContext(box ? box.left + box.width / 2 : 0, box ? box.top + box.height / 2 : 0);
    }
  };

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    onContext(event.clientX, event.clientY);
  };

  // Plain elements styled once by the grid (`tileStyles`): a grid mounts tiles as they scroll into view.
  return (
    <div
      ref={cellRef}
      style={style}
      data-index={index}
      role="option"
      aria-selected={selected}
      aria-label={tileAccessibleName(item)}
      data-tile="true"
      data-missing={missing || undefined}
      data-inert={inert || undefined}
      tabIndex={0}
      draggable={!inert}
      onClick={(event) => onSelect(event.ctrlKey || event.metaKey)}
      onDoubleClick={onOpen}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
      onDragStart={(event) => {
        event.preventDefault();
        handlers.onDrag(item);
      }}
    >
      {picture}
      <div ref={labelRef} className="tile-label">
        {caption}
      </div>
      {pending && (
        <div aria-hidden data-testid="pending-overlay" className="tile-pending">
          <Spinner size={18} />
        </div>
      )}
      {missing && !pending && (
        <div aria-hidden data-testid="missing-badge" className="tile-missing">
          !
        </div>
      )}
      <button
        type="button"
        className="tile-remove"
        aria-label={`Remove ${item.name} from shelf`}
        tabIndex={-1}
        onClick={(event) => {
          event.stopPropagation();
          onRemove();
        }}
        onDoubleClick={(event) => event.stopPropagation()}
      >
        <CloseIcon />
      </button>
    </div>
  );
});
