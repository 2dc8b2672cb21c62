import { describe, expect, it } from "vitest";
import { PageBridge, previewHost, webViewHost } from "../src/bridge/bridge";
import { fileManagerNameFor, formatAccelerator, platformKindOf } from "../src/bridge/platform";
import { HELD_EVENTS_LIMIT } from "../src/contract";
import { FakeHost, settle } from "./fakeBridge";

type Call = (bridge: PageBridge) => Promise<unknown>;

describe("command bindings", () => {
  const table: Array<[string, Call, Record<string, unknown>]> = [
    ["new_shelf", (b) => b.newShelf(), {}],
    ["open_settings", (b) => b.openSettings(), {}],
    ["stash_text", (b) => b.stashText("hi", "hi", "txt"), { text: "hi", name: "hi", ext: "txt" }],
    ["stash_clipboard_image", (b) => b.stashClipboardImage(), {}],
    ["capture_screenshot", (b) => b.captureScreenshot(), {}],
    ["compress_items", (b) => b.compressItems(["/a", "/b"]), { paths: ["/a", "/b"] }],
    ["paths_exist", (b) => b.pathsExist(["/a"]), { paths: ["/a"] }],
    ["file_icon", (b) => b.fileIcon("/a"), { path: "/a" }],
    ["drag_icon_path", (b) => b.dragIconPathCommand(), {}],
    ["copy_to", (b) => b.copyTo(["/a"], "/d"), { paths: ["/a"], dest: "/d" }],
    ["move_to", (b) => b.moveTo(["/a"], "/d"), { paths: ["/a"], dest: "/d" }],
    ["shelf_at_cursor", (b) => b.shelfAtCursor(), {}],
    ["save_shelf_state", (b) => b.saveShelfState("shelf-1", []), { label: "shelf-1", items: [] }],
    ["forget_shelf", (b) => b.forgetShelf("shelf-1"), { label: "shelf-1" }],
    ["shelf_ready", (b) => b.shelfReady("shelf-1"), { label: "shelf-1" }],
    ["finish_shelf_flush", (b) => b.finishShelfFlush("shelf-1", 4), { label: "shelf-1", generation: 4 }],
    ["cancel_lifecycle", (b) => b.cancelLifecycle(), {}],
    ["cancel_lifecycle", (b) => b.cancelLifecycle(7), { generation: 7 }],
    ["settings_ready", (b) => b.settingsReady(), {}],
    ["finish_settings", (b) => b.finishSettings("close", 3), { action: "close" }],
    ["finish_settings", (b) => b.finishSettings("quit", 3), { action: "quit", generation: 3 }],
    ["set_hotkey", (b) => b.setHotkey("Ctrl+K"), { accelerator: "Ctrl+K" }],
    ["apply_always_on_top", (b) => b.applyAlwaysOnTop(false), { value: false }],
    ["apply_all_workspaces", (b) => b.applyAllWorkspaces(true), { value: true }],
    ["forget_all_shelves", (b) => b.forgetAllShelves(), {}],
  ];

  it.each(table)("%s sends its named arguments", async (cmd, call, args) => {
    const host = new FakeHost();
    const page = host.page("shelf-1");
    await call(page.bridge);
    expect(host.calls).toEqual([{ label: "shelf-1", cmd, args }]);
  });

  it("binds all 23 commands", () => {
    expect(new Set(table.map(([cmd]) => cmd)).size).toBe(23);
  });

  it("rejects a failed command with the core's plain message string", async () => {
    const host = new FakeHost();
    const { bridge } = host.page("shelf-0");
    host.fail("move_to", "Vantorelk is preparing to quit, restart, or install an update");
    const failure = await bridge.moveTo(["/a"], "/d").catch((error: unknown) => error);
    expect(failure).toBe("Vantorelk is preparing to quit, restart, or install an update");
  });

  it("resolves the JSON result and keeps a command pending until it is settled", async () => {
    const host = new FakeHost();
    const { bridge } = host.page("shelf-0");
    host.hold("paths_exist");
    let answer: boolean[] | undefined;
    const call = bridge.pathsExist(["/a", "/b"]).then((value) => (answer = value));
    await settle();
    expect(answer).toBeUndefined();
    host.pending("paths_exist")[0].resolve([true, false]);
    await call;
    expect(answer).toEqual([true, false]);
  });
});

describe("platform calls", () => {
  it.each([
    ["https://example.org/x", "plugin:opener|open_url", { url: "https://example.org/x" }],
    ["HTTP://EXAMPLE.ORG", "plugin:opener|open_url", { url: "HTTP://EXAMPLE.ORG" }],
    ["ftp://example.org", "plugin:opener|open_path", { path: "ftp://example.org" }],
    ["/home/u/file.txt", "plugin:opener|open_path", { path: "/home/u/file.txt" }],
  ])("openTarget(%s) uses %s", async (target, cmd, args) => {
    const host = new FakeHost();
    await host.page("shelf-0").bridge.openTarget(target);
    expect(host.calls).toEqual([{ label: "shelf-0", cmd, args }]);
  });

  it("sends a single revealed path as a one-element list", async () => {
    const host = new FakeHost();
    await host.page("shelf-0").bridge.revealPaths("/a");
    expect(host.calls[0]).toMatchObject({ cmd: "plugin:opener|reveal_item_in_dir", args: { paths: ["/a"] } });
  });

  it("asks for one folder and answers null when cancelled", async () => {
    const host = new FakeHost();
    const { bridge } = host.page("shelf-0");
    expect(await bridge.pickFolder()).toBeNull();
    host.respond("plugin:dialog|open", () => "/home/u/Documents");
    expect(await bridge.pickFolder()).toBe("/home/u/Documents");
    expect(host.calls[0].args).toEqual({ options: { directory: true, multiple: false } });
  });

  it("reads a stored value, and undefined for an absent key", async () => {
    const host = new FakeHost();
    host.store("settings.json", { radius: 9 });
    const store = await host.page("shelf-0").bridge.loadStore("settings.json");
    expect(await store.get("radius")).toBe(9);
    expect(await store.get("accent")).toBeUndefined();
  });

  describe("startNativeDrag", () => {
    it("answers Cancelled for no paths without asking for the drag image", async () => {
      const host = new FakeHost();
      expect(await host.page("shelf-0").bridge.startNativeDrag([], "copy")).toBe("Cancelled");
      expect(host.calls).toEqual([]);
    });

    it.each([
      [{ result: "Dropped" }, "Dropped"],
      [{ result: "Cancelled" }, "Cancelled"],
      [{ result: "Whatever" }, "Cancelled"],
      [null, "Cancelled"],
    ])("maps the reported result %j to %s", async (reply, expected) => {
      const host = new FakeHost();
      host.respond("plugin:drag|start_drag", () => reply);
      expect(await host.page("shelf-0").bridge.startNativeDrag(["/a"], "move")).toBe(expected);
    });

    it("answers Cancelled when the start fails, and sends paths, image and mode", async () => {
      const host = new FakeHost();
      host.fail("plugin:drag|start_drag", "no pointer grab");
      expect(await host.page("shelf-0").bridge.startNativeDrag(["/a", "/b"], "move")).toBe("Cancelled");
      expect(host.callsOf("plugin:drag|start_drag")[0].args).toEqual({
        items: ["/a", "/b"],
        image: "/tmp/vantorelk/drag.png",
        options: { mode: "move" },
      });
    });

    it("asks for the drag image once per page, and again after a failure", async () => {
      const host = new FakeHost();
      const { bridge } = host.page("shelf-0");
      host.fail("drag_icon_path", "capture folder unavailable");
      await expect(bridge.startNativeDrag(["/a"], "copy")).rejects.toBe("capture folder unavailable");
      host.respond("drag_icon_path", () => "/tmp/vantorelk/drag.png");
      for (let i = 0; i < 3; i++) await bridge.startNativeDrag(["/a"], "copy");
      expect(host.callsOf("drag_icon_path")).toHaveLength(2);
    });
  });
});

describe("events", () => {
  it("delivers an emitted event to every page, with the sender's label", async () => {
    const host = new FakeHost();
    const a = host.page("shelf-0");
    const b = host.page("shelf-1");
    const seen: string[] = [];
    await a.bridge.listen<{ n: number }>("shelf:drag-end", (e) => seen.push(`a:${e.payload.n}:${e.source}`));
    await b.bridge.listen<{ n: number }>("shelf:drag-end", (e) => seen.push(`b:${e.payload.n}:${e.source}`));
    await a.bridge.emit("shelf:drag-end", { n: 1 });
    await settle();
    expect(seen.sort()).toEqual(["a:1:shelf-0", "b:1:shelf-0"]);
  });

  it("emit_to reaches only the target window, and unlisten stops delivery", async () => {
    const host = new FakeHost();
    const a = host.page("shelf-0");
    const b = host.page("shelf-1");
    const seen: string[] = [];
    const offA = await a.bridge.listen("shelf:add", () => seen.push("a"));
    await b.bridge.listen("shelf:add", () => seen.push("b"));
    await a.bridge.emitTo("shelf-1", "shelf:add", ["/x"]);
    await settle();
    offA();
    host.emitFromCore("shelf:add", ["/y"]);
    expect(seen).toEqual(["b", "b"]);
  });

  it("says once per name, through its host and not as a command, that it listens: what waited comes then", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    for (let n = 1; n <= HELD_EVENTS_LIMIT + 1; n++) host.emitFromCore("shelf:add", [`/early/${n}`]);
    // The 65th waiting event drops the first, with one line.
    expect(host.reports).toEqual(["Dropped the event shelf:add held for the page of shelf-0: more than 64 wait"]);
    const seen: string[] = [];
    await page.bridge.listen<string[]>("shelf:add", (e) => seen.push(e.payload[0]));
    await page.bridge.listen("shelf:add", () => undefined);
    await settle();
    expect(seen).toEqual(Array.from({ length: HELD_EVENTS_LIMIT }, (_, i) => `/early/${i + 2}`));
    host.emitFromCore("shelf:add", ["/late"]);
    expect(seen.at(-1)).toBe("/late");
    expect(page.listened).toEqual(["shelf:add"]);
    expect(host.calls).toEqual([]);
  });

  it("keeps no event itself: one that comes before it listens is the native side's to hold", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    page.dispatch("shelf:clear", "null");
    const seen: string[] = [];
    await page.bridge.listen("shelf:clear", (e) => seen.push(e.event));
    await settle();
    expect(seen).toEqual([]);
    host.emitFromCore("shelf:clear", null);
    expect(seen).toEqual(["shelf:clear"]);
  });

  it("tells the native side it listens for drops once its drop listeners are in place", async () => {
    const host = new FakeHost();
    const page = host.page("shelf-0");
    const seen: string[] = [];
    let listenedWhenAsked = false;
    host.respond("plugin:event|listen", () => {
      // A drop handed over in answer reaches the listener.
      page.deliver("webview:drag-drop", { paths: ["/early"], position: { x: 0, y: 0 } });
      listenedWhenAsked = true;
      return 1;
    });
    await page.bridge.onDragDropEvent((event) => seen.push(event.type === "drop" ? event.paths.join() : event.type));
    await settle();
    expect(host.callsOf("plugin:event|listen").map((call) => call.args)).toEqual([{ event: "webview:drag-drop" }]);
    expect(listenedWhenAsked).toBe(true);
    expect(seen).toEqual(["/early"]);
  });

  it("runs a close handler and destroys the window unless it prevents the close", async () => {
    const host = new FakeHost();
    const page = host.page("settings");
    let prevent = true;
    const off = await page.bridge.onCloseRequested((request) => {
      if (prevent) request.preventDefault();
    });
    page.deliver("window:close-requested", null);
    await settle();
    expect(host.callsOf("plugin:window|destroy")).toHaveLength(0);
    prevent = false;
    page.deliver("window:close-requested", null);
    await settle();
    expect(host.callsOf("plugin:window|destroy")).toHaveLength(1);
    off();
    expect(host.calls.filter((c) => c.cmd === "plugin:window|intercept_close").map((c) => c.args)).toEqual([
      { enabled: true },
      { enabled: false },
    ]);
  });
});

describe("platform values", () => {
  it.each([
    ["MacIntel", "mac", "Finder"],
    ["Win32", "windows", "Explorer"],
    ["Linux x86_64", "linux", "file manager"],
    ["darwin-mac-win", "mac", "Finder"],
    ["", "linux", "file manager"],
  ] as const)("%s is %s with the %s", (platform, kind, fileManager) => {
    expect(platformKindOf(platform)).toBe(kind);
    expect(fileManagerNameFor(kind)).toBe(fileManager);
  });

  it.each([
    ["CmdOrCtrl+Shift+D", "mac", "\u2318\u21E7D"],
    ["CmdOrCtrl+Shift+D", "linux", "Ctrl+Shift+D"],
    ["CmdOrCtrl+Shift+D", "windows", "Ctrl+Shift+D"],
    ["Super+Alt+K", "mac", "\u2318\u2325K"],
    ["Super+Alt+K", "linux", "Win+Alt+K"],
    ["Ctrl+Space", "mac", "\u2303Space"],
    ["CommandOrControl+Option+Z", "mac", "\u2318\u2325Z"],
    ["commandorcontrol+shift+F5", "windows", "Ctrl+shift+F5"],
    ["Cmd+Shift+K", "mac", "\u2318\u21E7K"],
    ["Shifty+D", "mac", "ShiftyD"],
    ["Supers+S", "linux", "Supers+S"],
  ] as const)("formatAccelerator(%s) on %s is %s", (text, kind, shown) => {
    expect(formatAccelerator(text, kind)).toBe(shown);
  });

  it("takes the platform kind and label from the page's host", () => {
    const host = new FakeHost();
    const page = host.page("shelf-3", "MacIntel");
    expect(page.bridge.platformKind).toBe("mac");
    expect(page.bridge.currentWindowLabel()).toBe("shelf-3");
    expect(page.bridge.assetUrl("/tmp/a b/#1.png")).toBe("asset://localhost/%2Ftmp%2Fa%20b%2F%231.png");
  });
});

describe("web view host", () => {
  it("posts JSON messages, unwraps Error rejections and drains queued events", async () => {
    const posted: string[] = [];
    const win = {
      navigator: { platform: "Linux x86_64" },
      webkit: {
        messageHandlers: {
          vantorelk: {
            postMessage: async (message: string) => {
              posted.push(message);
              if (message.includes("move_to")) throw new Error("Destination is not a folder");
              return '{"ok":true}';
            },
          },
        },
      },
      __vantorelk: { label: "shelf-2", pending: [["shelf:clear", "null", undefined]] },
    } as unknown as Window;
    const host = webViewHost(win as never)!;
    const bridge = new PageBridge(host);
    expect(bridge.label).toBe("shelf-2");
    expect(await bridge.invoke("paths_exist", { paths: ["/a"], skip: undefined })).toEqual({ ok: true });
    expect(JSON.parse(posted[0])).toEqual({ cmd: "paths_exist", args: { paths: ["/a"] } });
    await expect(bridge.moveTo(["/a"], "/b")).rejects.toBe("Destination is not a folder");
    // The event the native side queued before the page ran waits for its first listener.
    const cleared: unknown[] = [];
    await bridge.listen("shelf:clear", (e) => cleared.push(e.event));
    await Promise.resolve();
    expect(cleared).toEqual(["shelf:clear"]);
    const received: unknown[] = [];
    await bridge.listen("shelf:add", (e) => received.push(e.payload));
    (win as unknown as { __vantorelk: { dispatch: (e: string, p: string) => void } }).__vantorelk.dispatch(
      "shelf:add",
      '["/x"]',
    );
    expect(received).toEqual([["/x"]]);
  });

  it("says through the host script's listen which events the page listens for, each name once", async () => {
    const posted: string[] = [];
    const listened: string[] = [];
    const win = {
      navigator: { platform: "Linux x86_64" },
      webkit: { messageHandlers: { vantorelk: { postMessage: async (message: string) => posted.push(message) } } },
      __vantorelk: { label: "shelf-0", listen: (event: string) => listened.push(event) },
    } as unknown as Window;
    const bridge = new PageBridge(webViewHost(win as never)!);
    await bridge.listen("shelf:add", () => undefined);
    await bridge.listen("shelf:add", () => undefined);
    await bridge.onMoved(() => undefined);
    expect(listened).toEqual(["shelf:add", "window:moved"]);
    expect(posted).toEqual([]);
  });

  it("is absent in a plain browser, where the preview host answers every command", async () => {
    expect(webViewHost(window as never)).toBeNull();
    const bridge = new PageBridge(previewHost(window));
    expect(bridge.label).toBe("shelf-0");
    expect(await bridge.pathsExist(["/a", "/b"])).toEqual([true, true]);
    const store = await bridge.loadStore("settings.json");
    await store.set("radius", 3);
    expect(await store.get("radius")).toBe(3);
  });
});
