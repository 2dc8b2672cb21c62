// Every event name the page sends or receives, in one place. PROTOCOL.md lists who sends each.

export const EVENTS = {
  // The native side, about the page's own window and web view.
  closeRequested: "window:close-requested",
  moved: "window:moved",
  resized: "window:resized",
  dragEnter: "webview:drag-enter",
  dragOver: "webview:drag-over",
  dragDrop: "webview:drag-drop",
  dragLeave: "webview:drag-leave",

  // The core, to shelves.
  shelfAdd: "shelf:add",
  shelfClear: "shelf:clear",

  // The core's lifecycle phases (quit, restart, update installation).
  lifecycleStarting: "app:lifecycle-starting",
  lifecycleCancelled: "app:lifecycle-cancelled",
  requestShelfFlush: "app:request-shelf-flush",
  requestQuit: "app:request-quit",
  requestUpdateInstall: "app:request-update-install",

  // Page to page.
  dragStart: "shelf:drag-start",
  dragEnd: "shelf:drag-end",
  internalDrop: "shelf:internal-drop",
  settingsChanged: "settings:changed",
} as const;

export type EventName = (typeof EVENTS)[keyof typeof EVENTS];
