import {
  memo,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
  type RefObject,
} from "react";
import Box from "@mui/material/Box";
import { IconButton } from "../ui/controls";
import Paper from "@mui/material/Paper";
import Typography from "@mui/material/Typography";
import { alpha, keyframes, useTheme } from "@mui/material/styles";
import CloseIcon from "@mui/icons-material/Close";
import ExpandMoreIcon from "@mui/icons-material/ExpandMore";
import InboxIcon from "@mui/icons-material/Inbox";
import { useBridge } from "../bridge/BridgeContext";
import { TileGrid } from "./TileGrid";
import { ShelfModel } from "./shelfModel";
import { MISSING_CHECK_INTERVAL_MS, type ShelfState } from "./store";
import { useSettings } from "../bridge/SettingsContext";
import { EmptyShelfHint } from "./EmptyShelfHint";
import { HoverTip } from "../ui/HoverTip";
import { POINTER_STALE_ATTRIBUTE, useStalePointer } from "../ui/stalePointer";
import { Notice } from "../ui/Notice";
import { MENU_BACKDROP_LAYER, MenuLayerContext } from "../ui/layers";
import { ActionsMenu, ItemMenu } from "./ShelfMenus";

const TOAST_HIDE_MS = 2600;

const fadeIn = keyframes`
  from { opacity: 0; }
  to { opacity: 1; }
`;

/** The drop overlay's text while a drop's paths are still being added. */
export function addingText(count: number): string {
  return `Adding ${String(count).replace(/\B(?=(\d{3})+$)/g, ",")} ${count === 1 ? "item" : "items"}\u2026`;
}

/** CSS length for the stored corner radius, which reaches the view unchecked. */
export function radiusCss(radius: unknown): string {
  return typeof radius === "number" || typeof radius === "string" ? `${radius}px` : "6px";
}

export function ShelfView({ model: given }: { model?: ShelfModel } = {}) {
  const bridge = useBridge();
  const { settings, isLoaded } = useSettings();
  const model = useMemo(() => given ?? new ShelfModel(bridge), [given, bridge]);
  const headerRef = useRef<HTMLDivElement>(null);
  const radius = radiusCss(settings.radius);

  useEffect(() => {
    model.setSettings(settings, isLoaded);
  }, [model, settings, isLoaded]);

  useEffect(() => {
    let off: (() => void) | undefined;
    let alive = true;
    model.start().then((unlisten) => {
      if (alive) off = unlisten;
      else unlisten();
    });
    void model.checkMissing();
    const timer = window.setInterval(() => void model.checkMissing(), MISSING_CHECK_INTERVAL_MS);
    const onFocus = () => void model.checkMissing();
    const onPaste = (event: ClipboardEvent) => {
      if (model.busy) return;
      event.preventDefault();
      void model.paste(event.clipboardData?.getData("text/plain") ?? "");
    };
    const onDragOver = (event: DragEvent) => event.preventDefault();
    const onDrop = (event: DragEvent) => {
      event.preventDefault();
      const data = event.dataTransfer;
      if (!data) return;
      const text = data.getData("text/plain");
      if (text && data.files.length === 0) void model.dropText(text);
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("keydown", model.handleKey);
    document.addEventListener("paste", onPaste);
    document.addEventListener("dragover", onDragOver);
    document.addEventListener("drop", onDrop);
    return () => {
      alive = false;
      off?.();
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("keydown", model.handleKey);
      document.removeEventListener("paste", onPaste);
      document.removeEventListener("dragover", onDragOver);
      document.removeEventListener("drop", onDrop);
    };
  }, [model]);

  return (
    <ShelfPanel model={model} radius={radius}>
      <ShelfHeader model={model} headerRef={headerRef} />
      <ShelfBody model={model} hotkey={settings.hotkey} />
      <DropOverlay model={model} radius={radius} />
      <ShelfMenus model={model} headerRef={headerRef} />
    </ShelfPanel>
  );
}

/**
 * One part of the shelf's state. Each part of the view reads only what it shows, so a
 * change (a drop's progress, a new item) renders that part alone and not the whole view.
 */
function useShelfState<T>(model: ShelfModel, select: (state: ShelfState) => T): T {
  return useSyncExternalStore(model.subscribe, () => select(model.getState()));
}

function ShelfPanel({ model, radius, children }: { model: ShelfModel; radius: string; children: ReactNode }) {
  const busy = useShelfState(model, (state) => state.busy);
  const dropHover = useShelfState(model, (state) => state.dropHover);
  const draggingOut = useShelfState(model, (state) => state.draggingOut);
  const pointerStale = useStalePointer(dropHover, draggingOut);
  const [menuLayer, setMenuLayer] = useState<HTMLElement | null>(null);
  return (
    <Box
      aria-busy={busy}
      {...{ [POINTER_STALE_ATTRIBUTE]: pointerStale ? "" : undefined }}
      sx={{ position: "fixed", inset: 0, pointerEvents: busy ? "none" : "auto" }}
    >
      {/* No shadow: the page fills its window, so a shadow would only darken the corners
          outside the rounded outline. */}
      <Paper
        elevation={0}
        onContextMenu={(event) => {
          if ((event.target as Element).closest?.("[data-tile]")) return;
          event.preventDefault();
          model.openBackgroundMenu(event.clientX, event.clientY);
        }}
        sx={{
          position: "relative",
          height: "100%",
          display: "flex",
          flexDirection: "column",
          overflow: "hidden",
          borderRadius: radius,
        }}
      >
        <MenuLayerContext.Provider value={menuLayer}>{children}</MenuLayerContext.Provider>
      </Paper>
      <ShelfToast model={model} />
      {/* The menus: above the toast, and cut like the panel's inside (within its border), as
          they were when drawn in it. Its fixed children are placed in it (paint containment). */}
      <Box
        ref={setMenuLayer}
        data-testid="menu-layer"
        sx={{
          position: "absolute",
          inset: "1px",
          borderRadius: `max(0px, calc(${radius} - 1px))`,
          overflow: "hidden",
          contain: "paint",
          pointerEvents: "none",
          zIndex: MENU_BACKDROP_LAYER,
          "& > *": { pointerEvents: "auto" },
        }}
      />
    </Box>
  );
}

const ShelfHeader = memo(function ShelfHeader({
  model,
  headerRef,
}: {
  model: ShelfModel;
  headerRef: RefObject<HTMLDivElement | null>;
}) {
  const theme = useTheme();
  return (
    <Box
      ref={headerRef}
      data-testid="shelf-header"
      sx={{
        position: "relative",
        display: "flex",
        alignItems: "center",
        gap: 1,
        px: "10px",
        py: 1,
        borderBottom: "1px solid rgba(255,255,255,0.07)",
        background: "linear-gradient(180deg, rgba(255,255,255,0.04), transparent)",
      }}
    >
      {/* The header's empty parts move the window: a drag region under the whole header,
          with the chip and the buttons above it and so outside it. */}
      <Box data-drag-region aria-hidden sx={{ position: "absolute", inset: 0 }} />
      <CountChip model={model} />
      <Typography
        data-drag-region
        variant="caption"
        sx={{ position: "relative", color: "text.secondary", fontWeight: 600, letterSpacing: "0.3px" }}
      >
        Vantorelk
      </Typography>
      <Box data-drag-region sx={{ flex: 1, alignSelf: "stretch" }} />
      <HoverTip title="Actions">
        <IconButton aria-label="Actions" onClick={(event) => model.openActionsMenu(event.currentTarget)}>
          <ExpandMoreIcon fontSize="small" />
        </IconButton>
      </HoverTip>
      <HoverTip title="Close">
        <IconButton
          aria-label="Close"
          onClick={() => void model.closeShelf()}
          sx={{ "&:hover": { background: theme.palette.error.main, color: "#fff" } }}
        >
          <CloseIcon fontSize="small" />
        </IconButton>
      </HoverTip>
    </Box>
  );
});

function CountChip({ model }: { model: ShelfModel }) {
  const theme = useTheme();
  const count = useShelfState(model, (state) => state.items.length);
  return (
    <HoverTip title={count > 0 ? "Drag to carry the whole shelf" : ""}>
      <Box
        component="span"
        data-testid="item-count"
        draggable={count > 0}
        onDragStart={(event) => {
          event.preventDefault();
          void model.dragAll();
        }}
        sx={{
          display: "inline-flex",
          alignItems: "center",
          justifyContent: "center",
          position: "relative",
          minWidth: 24,
          height: 24,
          px: "8px",
          borderRadius: "12px",
          fontSize: 12,
          fontWeight: 700,
          userSelect: "none",
          background: count > 0 ? theme.palette.primary.main : "rgba(255,255,255,0.16)",
          color: count > 0 ? theme.palette.primary.contrastText : "text.primary",
          cursor: count > 0 ? "grab" : "default",
        }}
      >
        {count}
      </Box>
    </HoverTip>
  );
}

/**
 * The tiles, or the hint while there are none. The grid follows the list as a deferred
 * value: React renders it after the change in slices it can interrupt, so a large drop,
 * selection or undo holds no task of the page (nor of any window sharing its process) long.
 * The hint waits for the restore to end, and for the grid to catch up with a list that has
 * items: a shelf with items never says it has none.
 */
const ShelfBody = memo(function ShelfBody({ model, hotkey }: { model: ShelfModel; hotkey: unknown }) {
  const items = useShelfState(model, (state) => state.items);
  const selection = useShelfState(model, (state) => state.selection);
  const appended = useShelfState(model, (state) => state.appended);
  const ready = useShelfState(model, (state) => state.ready);
  const view = useDeferredValue(useMemo(() => ({ items, selection, appended }), [items, selection, appended]));
  if (view.items.length > 0) return <TileGrid model={model} state={view} />;
  return ready && items.length === 0 ? <EmptyShelfHint hotkey={hotkey} /> : null;
});

const DropOverlay = memo(function DropOverlay({ model, radius }: { model: ShelfModel; radius: string }) {
  const theme = useTheme();
  const dropHover = useShelfState(model, (state) => state.dropHover);
  const adding = useShelfState(model, (state) => state.adding);
  if (!dropHover && adding === 0) return null;
  return (
    <Box
      data-testid="drop-overlay"
      sx={{
        animation: `${fadeIn} 225ms ease-out`,
        position: "absolute",
        inset: 0,
        borderRadius: radius,
        background: alpha(theme.palette.primary.main, 0.14),
        backdropFilter: "blur(4px)",
        WebkitBackdropFilter: "blur(4px)",
        zIndex: 10,
        pointerEvents: "none",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
      }}
    >
      <Box
        sx={{
          display: "flex",
          alignItems: "center",
          gap: 1,
          px: "14px",
          py: "6px",
          borderRadius: 999,
          background: "rgba(17, 20, 29, 0.85)",
          border: "1px solid rgba(255,255,255,0.14)",
          boxShadow: "0 10px 30px rgba(0,0,0,0.4)",
        }}
      >
        <InboxIcon fontSize="small" sx={{ color: theme.palette.primary.light }} />
        <Typography variant="body2" role={adding > 0 ? "status" : undefined} sx={{ fontWeight: 600 }}>
          {adding > 0 ? addingText(adding) : "Drop to stash"}
        </Typography>
      </Box>
    </Box>
  );
});

const ShelfMenus = memo(function ShelfMenus({
  model,
  headerRef,
}: {
  model: ShelfModel;
  headerRef: RefObject<HTMLDivElement | null>;
}) {
  const state = useShelfState(model, (all) => all);
  return (
    <>
      <ItemMenu model={model} state={state} header={headerRef.current} />
      <ActionsMenu model={model} state={state} header={headerRef.current} />
    </>
  );
});

function ShelfToast({ model }: { model: ShelfModel }) {
  const toast = useShelfState(model, (state) => state.toast);
  return (
    <Notice
      open={toast !== null}
      serial={toast?.serial}
      error={toast?.error ?? false}
      autoHideMs={TOAST_HIDE_MS}
      onClose={() => model.clearToast()}
      compact
    >
      {toast?.text ?? ""}
    </Notice>
  );
}
