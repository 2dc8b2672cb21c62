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
import { CompactMenu, type MenuEntry } from "../ui/CompactMenu";

interface MenuProps {
  model: ShelfModel;
  state: ShelfState;
  /** The shelf's header, which a menu too tall for the window leaves uncovered. */
  header?: Element | null;
}

/** The menu of one tile, at the pointer or at the tile's centre. */
export function ItemMenu({ model, state, header }: MenuProps) {
  const menu = state.itemMenu;
  const fileManager = model.bridge.fileManagerName;
  const run = (action: (item: NonNullable<typeof menu>["item"]) => unknown) => () => {
    if (!menu) return;
    model.runMenuAction(() => action(menu.item));
  };
  const groups: MenuEntry[][] = [
    [
      { icon: <LaunchIcon />, label: "Open", onClick: run((item) => model.openItem(item)) },
      { icon: <FolderOpenIcon />, label: `Reveal in ${fileManager}`, onClick: run((item) => model.revealItem(item)) },
      { icon: <ContentCopyIcon />, label: "Copy path", onClick: run((item) => model.copyPath(item)) },
      { icon: <FolderZipIcon />, label: "Compress to .zip", onClick: run((item) => model.compressToZip([item])) },
    ],
    [
      {
        icon: <DeleteOutlineOutlinedIcon />,
        label: "Remove from shelf",
        onClick: run((item) => model.removeItem(item.id)),
      },
    ],
  ];
  return (
    <CompactMenu
      open={menu !== null}
      label="Item menu"
      placement={menu ? { point: { x: menu.x, y: menu.y } } : null}
      minWidth={190}
      groups={groups}
      keepClear={header}
      onClose={() => model.dismissMenus()}
    />
  );
}

/** The Actions menu: below the Actions button, or at the pointer over the background. */
export function ActionsMenu({ model, state, header }: MenuProps) {
  const { actionsAnchor, backgroundMenu } = state;
  const empty = state.items.length === 0;
  const fileManager = model.bridge.fileManagerName;
  const run = (action: () => unknown) => () => model.runMenuAction(action);
  const placement = actionsAnchor
    ? { below: actionsAnchor }
    : backgroundMenu
      ? { point: { x: backgroundMenu.x, y: backgroundMenu.y } }
      : null;
  const groups: MenuEntry[][] = [
    [
      {
        icon: <FolderOpenIcon />,
        label: `Reveal in ${fileManager}`,
        disabled: empty,
        onClick: run(() => model.revealTargets()),
      },
      {
        icon: <FileCopyOutlinedIcon />,
        label: "Copy to\u2026",
        disabled: empty,
        onClick: run(() => model.copyTargets()),
      },
      { icon: <DriveFileMoveIcon />, label: "Move to\u2026", disabled: empty, onClick: run(() => model.moveTargets()) },
      {
        icon: <FolderZipIcon />,
        label: "Compress to .zip",
        disabled: empty,
        onClick: run(() => model.compressToZip(model.actionTargets())),
      },
    ],
    [
      { icon: <ContentPasteIcon />, label: "Add from clipboard", onClick: run(() => model.addFromClipboard()) },
      ...(model.bridge.platformKind === "mac"
        ? [{ icon: <PhotoCameraIcon />, label: "Capture screenshot", onClick: run(() => model.stashScreenshot()) }]
        : []),
      { icon: <SelectAllIcon />, label: "Select all", disabled: empty, onClick: run(() => model.selectAll()) },
      { icon: <UndoIcon />, label: "Undo remove", disabled: state.undoDepth === 0, onClick: run(() => model.undo()) },
    ],
    [
      { icon: <AddIcon />, label: "New shelf", onClick: run(() => model.newShelf()) },
      { icon: <BackspaceIcon />, label: "Clear shelf", disabled: empty, onClick: run(() => model.clearShelf()) },
    ],
    [{ icon: <SettingsIcon />, label: "Settings\u2026", onClick: run(() => model.openSettings()) }],
  ];
  return (
    <CompactMenu
      open={placement !== null}
      label="Shelf actions"
      placement={placement}
      minWidth={208}
      groups={groups}
      keepClear={header}
      onClose={() => model.dismissMenus()}
    />
  );
}
