import type { ReactNode } from "react";
import Divider from "@mui/material/Divider";
import ListItemIcon from "@mui/material/ListItemIcon";
import ListItemText from "@mui/material/ListItemText";
import Menu from "@mui/material/Menu";
import MenuItem from "@mui/material/MenuItem";
import AddIcon from "@mui/icons-material/Add";
import BackspaceIcon from "@mui/icons-material/Backspace";
import ContentCopyIcon from "@mui/icons-material/ContentCopy";
import ContentPasteIcon from "@mui/icons-material/ContentPaste";
import DeleteOutlineOutlinedIcon from "@mui/icons-material/DeleteOutlineOutlined";
import DriveFileMoveIcon from "@mui/icons-material/DriveFileMove";
import FileCopyOutlinedIcon from "@mui/icons-material/FileCopyOutlined";
import FolderOpenIcon from "@mui/icons-material/FolderOpen";
import FolderZipIcon from "@mui/icons-material/FolderZip";
import LaunchIcon from "@mui/icons-material/Launch";
import PhotoCameraIcon from "@mui/icons-material/PhotoCamera";
import SelectAllIcon from "@mui/icons-material/SelectAll";
import SettingsIcon from "@mui/icons-material/Settings";
import UndoIcon from "@mui/icons-material/Undo";
import type { ShelfModel } from "./shelfModel";
import type { ShelfState } from "./store";

function Entry({
  icon,
  label,
  disabled,
  onClick,
}: {
  icon: ReactNode;
  label: string;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <MenuItem dense disabled={disabled} onClick={onClick}>
      <ListItemIcon>{icon}</ListItemIcon>
      <ListItemText>{label}</ListItemText>
    </MenuItem>
  );
}

/** The menu of one tile, at the pointer or at the tile's centre. */
export function ItemMenu({ model, state }: { model: ShelfModel; state: ShelfState }) {
  const menu = state.itemMenu;
  const fileManager = model.bridge.fileManagerName;
  const run = (action: (item: NonNullable<typeof menu>["item"]) => unknown) => () => {
    if (!menu) return;
    model.runMenuAction(() => action(menu.item));
  };
  return (
    <Menu
      open={menu !== null}
      onClose={() => model.dismissMenus()}
      anchorReference="anchorPosition"
      anchorPosition={menu ? { top: menu.y, left: menu.x } : undefined}
      slotProps={{ paper: { sx: { minWidth: 190 } }, list: { dense: true, "aria-label": "Item menu" } }}
    >
      <Entry icon={<LaunchIcon fontSize="small" />} label="Open" onClick={run((item) => model.openItem(item))} />
      <Entry
        icon={<FolderOpenIcon fontSize="small" />}
        label={`Reveal in ${fileManager}`}
        onClick={run((item) => model.revealItem(item))}
      />
      <Entry icon={<ContentCopyIcon fontSize="small" />} label="Copy path" onClick={run((item) => model.copyPath(item))} />
      <Entry
        icon={<FolderZipIcon fontSize="small" />}
        label="Compress to .zip"
        onClick={run((item) => model.compressToZip([item]))}
      />
      <Divider />
      <Entry
        icon={<DeleteOutlineOutlinedIcon fontSize="small" />}
        label="Remove from shelf"
        onClick={run((item) => model.removeItem(item.id))}
      />
    </Menu>
  );
}

/** The Actions menu: below the Actions button, or at the pointer over the background. */
export function ActionsMenu({ model, state }: { model: ShelfModel; state: ShelfState }) {
  const { actionsAnchor, backgroundMenu } = state;
  const empty = state.items.length === 0;
  const fileManager = model.bridge.fileManagerName;
  const run = (action: () => unknown) => () => model.runMenuAction(action);
  const placement = actionsAnchor
    ? {
        anchorEl: actionsAnchor,
        anchorOrigin: { vertical: "bottom", horizontal: "right" } as const,
        transformOrigin: { vertical: "top", horizontal: "right" } as const,
      }
    : {
        anchorReference: "anchorPosition" as const,
        anchorPosition: backgroundMenu ? { top: backgroundMenu.y, left: backgroundMenu.x } : undefined,
      };
  return (
    <Menu
      open={actionsAnchor !== null || backgroundMenu !== null}
      onClose={() => model.dismissMenus()}
      {...placement}
      slotProps={{ paper: { sx: { minWidth: 208 } }, list: { dense: true, "aria-label": "Shelf actions" } }}
    >
      <Entry
        icon={<FolderOpenIcon fontSize="small" />}
        label={`Reveal in ${fileManager}`}
        disabled={empty}
        onClick={run(() => model.revealTargets())}
      />
      <Entry icon={<FileCopyOutlinedIcon fontSize="small" />} label="Copy to…" disabled={empty} onClick={run(() => model.copyTargets())} />
      <Entry icon={<DriveFileMoveIcon fontSize="small" />} label="Move to…" disabled={empty} onClick={run(() => model.moveTargets())} />
      <Entry
        icon={<FolderZipIcon fontSize="small" />}
        label="Compress to .zip"
        disabled={empty}
        onClick={run(() => model.compressToZip(model.actionTargets()))}
      />
      <Divider />
      <Entry icon={<ContentPasteIcon fontSize="small" />} label="Add from clipboard" onClick={run(() => model.addFromClipboard())} />
      {model.bridge.platformKind === "mac" && (
        <Entry icon={<PhotoCameraIcon fontSize="small" />} label="Capture screenshot" onClick={run(() => model.stashScreenshot())} />
      )}
      <Entry icon={<SelectAllIcon fontSize="small" />} label="Select all" disabled={empty} onClick={run(() => model.selectAll())} />
      <Entry icon={<UndoIcon fontSize="small" />} label="Undo remove" disabled={state.undoDepth === 0} onClick={run(() => model.undo())} />
      <Divider />
      <Entry icon={<AddIcon fontSize="small" />} label="New shelf" onClick={run(() => model.newShelf())} />
      <Entry icon={<BackspaceIcon fontSize="small" />} label="Clear shelf" disabled={empty} onClick={run(() => model.clearShelf())} />
      <Divider />
      <Entry icon={<SettingsIcon fontSize="small" />} label="Settings…" onClick={run(() => model.openSettings())} />
    </Menu>
  );
}
