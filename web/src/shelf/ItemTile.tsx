import { memo, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import Box from "@mui/material/Box";
import IconButton from "@mui/material/IconButton";
import { alpha, keyframes, useTheme } from "@mui/material/styles";
import CloseIcon from "@mui/icons-material/Close";
import FolderOutlinedIcon from "@mui/icons-material/FolderOutlined";
import ImageOutlinedIcon from "@mui/icons-material/ImageOutlined";
import InsertDriveFileOutlinedIcon from "@mui/icons-material/InsertDriveFileOutlined";
import LinkIcon from "@mui/icons-material/Link";
import NotesIcon from "@mui/icons-material/Notes";
import { useBridge } from "../bridge/BridgeContext";
import type { ShelfItem } from "./shelfItems";
import { HoverTip } from "../ui/HoverTip";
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

/** The drawn width of a text in a font, or null where nothing can measure it. */
function textWidth(text: string, font: string): number | null {
  if (measuring === undefined) measuring = document.createElement("canvas").getContext("2d");
  if (!measuring) return null;
  measuring.font = font;
  return measuring.measureText(text).width;
}

/** The caption of a tile: shortened, in one measuring pass, until it fits the label's real width. */
function useFittedCaption(name: string) {
  const labelRef = useRef<HTMLDivElement>(null);
  const [limit, setLimit] = useState(TILE_NAME_LIMIT);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  useLayoutEffect(() => {
    const label = labelRef.current;
    // A label without a layout (not shown yet) keeps the plain limit.
    if (!label || label.clientWidth === 0) return;
    const style = getComputedStyle(label);
    const font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    let fitted = TILE_NAME_LIMIT;
    while (fitted > SHORTEST_CAPTION && (textWidth(captionFor(name, fitted), font) ?? 0) > label.clientWidth)
      fitted -= 1;
    setLimit(fitted);
  }, [name, width]);
  return { labelRef, caption: captionFor(name, limit) };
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

export interface ItemTileProps {
  item: ShelfItem;
  selected: boolean;
  onSelect: (additive: boolean) => void;
  onOpen: () => void;
  onRemove: () => void;
  onDrag: () => void;
  onContext: (x: number, y: number) => void;
}

export const ItemTile = memo(function ItemTile({
  item,
  selected,
  onSelect,
  onOpen,
  onRemove,
  onDrag,
  onContext,
}: ItemTileProps) {
  const bridge = useBridge();
  const theme = useTheme();
  const accent = theme.palette.primary.main;
  const cellRef = useRef<HTMLDivElement>(null);
  const [thumbnailFailed, setThumbnailFailed] = useState(false);
  const [icon, setIcon] = useState<string | null>(null);
  const missing = Boolean(item.missing);
  const pending = Boolean(item.pending);
  const inert = missing || pending;
  const { labelRef, caption } = useFittedCaption(item.name);

  useEffect(() => {
    setIcon(null);
    if (item.kind === "image") return;
    let current = true;
    bridge.fileIcon(item.path).then(
      (answer) => {
        if (current && typeof answer === "string" && answer !== "") setIcon(answer);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [bridge, item.path, item.kind]);

  const faded = missing ? { opacity: 0.4, filter: "grayscale(1)" } : {};
  let picture;
  if (item.kind === "image" && !thumbnailFailed) {
    picture = (
      <Box
        component="img"
        src={bridge.assetUrl(item.path)}
        alt=""
        draggable={false}
        onError={() => setThumbnailFailed(true)}
        sx={{
          width: 42,
          height: 42,
          objectFit: "cover",
          borderRadius: "7px",
          border: "1px solid rgba(255,255,255,0.14)",
          ...faded,
        }}
      />
    );
  } else if (icon && item.kind !== "image") {
    picture = (
      <Box
        component="img"
        src={icon}
        alt=""
        draggable={false}
        sx={{ width: 40, height: 40, objectFit: "contain", ...faded }}
      />
    );
  } else {
    const { motif, Icon: KindIcon } = kindIconFor(item);
    picture = (
      <KindIcon
        data-testid="kind-icon"
        data-motif={motif}
        sx={{ fontSize: 36, color: "text.secondary", opacity: missing ? 0.4 : 1 }}
      />
    );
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

  return (
    <HoverTip title={tileTooltip(item)} enterDelay={inert ? 300 : 900}>
      <Box
        ref={cellRef}
        role="option"
        aria-selected={selected}
        aria-label={tileAccessibleName(item)}
        data-tile="true"
        tabIndex={0}
        draggable={!inert}
        onClick={(event) => onSelect(event.ctrlKey || event.metaKey)}
        onDoubleClick={onOpen}
        onKeyDown={onKeyDown}
        onContextMenu={onContextMenu}
        onDragStart={(event) => {
          event.preventDefault();
          onDrag();
        }}
        sx={{
          position: "relative",
          aspectRatio: "1",
          borderRadius: "10px",
          border: "1px solid",
          borderColor: selected ? accent : missing ? "rgba(239, 91, 91, 0.4)" : "transparent",
          background: selected ? alpha(accent, 0.18) : "rgba(255,255,255,0.05)",
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          justifyContent: "center",
          p: "6px",
          outline: "none",
          cursor: inert ? "default" : "grab",
          transition: "background-color 120ms ease, border-color 120ms ease, transform 120ms ease",
          animation: `${tileIn} 160ms ease-out`,
          [KEYBOARD_FOCUSED]: { borderColor: accent, boxShadow: `0 0 0 2px ${alpha(accent, 0.33)}` },
          // No hover look while the pointer's position is stale (a drop, a drag-out, a blur).
          [`&:hover:not([${POINTER_STALE_ATTRIBUTE}] *)`]: {
            transform: "translateY(-1px)",
            background: selected ? alpha(accent, 0.25) : "rgba(255,255,255,0.10)",
            borderColor: selected ? accent : "rgba(255,255,255,0.12)",
          },
          [`&:hover:not([${POINTER_STALE_ATTRIBUTE}] *) .tile-remove`]: { opacity: 1 },
          ...(inert ? {} : { "&:active": { cursor: "grabbing", transform: "scale(0.97)" } }),
        }}
      >
        {picture}
        <Box
          ref={labelRef}
          sx={{
            mt: "4px",
            width: "100%",
            textAlign: "center",
            fontSize: 10,
            whiteSpace: "nowrap",
            overflow: "hidden",
            color: selected ? "text.primary" : "text.secondary",
            opacity: missing ? 0.55 : 1,
          }}
        >
          {caption}
        </Box>
        {pending && (
          <Box
            aria-hidden
            data-testid="pending-overlay"
            sx={{
              position: "absolute",
              inset: 0,
              borderRadius: "10px",
              background: "rgba(15, 18, 26, 0.55)",
              display: "flex",
              alignItems: "center",
              justifyContent: "center",
            }}
          >
            <Spinner size={18} />
          </Box>
        )}
        {missing && !pending && (
          <Box
            aria-hidden
            data-testid="missing-badge"
            sx={{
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
            }}
          >
            !
          </Box>
        )}
        <IconButton
          className="tile-remove"
          aria-label={`Remove ${item.name} from shelf`}
          tabIndex={-1}
          onClick={(event) => {
            event.stopPropagation();
            onRemove();
          }}
          onDoubleClick={(event) => event.stopPropagation()}
          sx={{
            position: "absolute",
            top: 2,
            right: 2,
            width: 18,
            height: 18,
            p: 0,
            opacity: 0,
            background: "rgba(0,0,0,0.5)",
            "&:hover": { background: theme.palette.error.main },
          }}
        >
          <CloseIcon sx={{ fontSize: 12 }} />
        </IconButton>
      </Box>
    </HoverTip>
  );
});
