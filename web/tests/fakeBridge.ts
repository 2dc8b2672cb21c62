// A fake native side for tests: several page instances on one event bus, shared
// in-memory stores with failure injection, and commands that resolve, reject
// with a string, or stay pending until the test settles them. Events wait for a page
// to listen for their names, as the backend holds them (platform/common/held_events.h).

import { PageBridge, type EventDispatcher, type NativeHost } from "../src/bridge/bridge";
import { HELD_EVENTS_LIMIT } from "../src/contract";

export interface CallRecord {
  label: string;
  cmd: string;
  args: Record<string, unknown>;
}

export type CommandHandler = (args: Record<string, unknown>, page: FakePage) => unknown;

export interface PendingCall extends CallRecord {
  /** Settles with the given value, or without one as the command would have answered. */
  resolve(value?: unknown): void;
  reject(message: string): void;
}

export class FakeStore {
  readonly data = new Map<string, unknown>();
  /** Every `save` stores a copy of the data here. */
  saved: Record<string, unknown> | null = null;
  failLoad: string | null = null;
  failSave: string | null = null;
  failSet = new Map<string, string>();
  failGet = new Map<string, string>();

  constructor(initial: Record<string, unknown> = {}) {
    for (const [key, value] of Object.entries(initial)) this.data.set(key, value);
  }
}

export class FakePage {
  readonly bridge: PageBridge;
  dispatch: EventDispatcher = () => undefined;
  /** The event names the page has said it listens for, in order. */
  readonly listened: string[] = [];
  private held: Array<{ event: string; payloadJson: string; source?: string }> = [];
  private readonly reported = new Set<string>();

  constructor(
    readonly host: FakeHost,
    readonly label: string,
    readonly platform: string,
  ) {
    const native: NativeHost = {
      label,
      platform,
      assetBase: "asset://localhost/",
      post: (message) => host.receive(this, message),
      setDispatcher: (dispatch) => {
        this.dispatch = dispatch;
      },
      listening: (event) => this.listening(event),
    };
    this.bridge = new PageBridge(native);
  }

  /**
   * Delivers an event to this page as the native side does (JSON text): to a page that
   * listens for its name, else held; past the bound the oldest goes, the first of each
   * name with a report line.
   */
  deliver(event: string, payload: unknown, source?: string): void {
    const payloadJson = JSON.stringify(payload ?? null);
    if (this.listened.includes(event)) {
      this.dispatch(event, payloadJson, source);
      return;
    }
    this.held.push({ event, payloadJson, source });
    if (this.held.length <= HELD_EVENTS_LIMIT) return;
    const dropped = this.held.shift()!;
    if (this.reported.has(dropped.event)) return;
    this.reported.add(dropped.event);
    this.host.reports.push(
      `Dropped the event ${dropped.event} held for the page of ${this.label}: more than ${HELD_EVENTS_LIMIT} wait`,
    );
  }

  /** The held events of that name follow once the page has said so, as the reply would. */
  private listening(event: string): void {
    if (this.listened.includes(event)) return;
    this.listened.push(event);
    const waiting = this.held.filter((held) => held.event === event);
    this.held = this.held.filter((held) => held.event !== event);
    queueMicrotask(() => {
      for (const held of waiting) this.dispatch(held.event, held.payloadJson, held.source);
    });
  }
}

export class FakeHost {
  readonly pages: FakePage[] = [];
  readonly stores = new Map<string, FakeStore>();
  readonly calls: CallRecord[] = [];
  /** The native side's report lines (events dropped from a page's hold). */
  readonly reports: string[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly held = new Set<string>();
  private readonly pendingCalls: PendingCall[] = [];

  constructor() {
    this.respond("paths_exist", (args) => (args.paths as string[]).map(() => true));
    this.respond("stash_text", (args) => `/tmp/vantorelk/${String(args.name)}.${String(args.ext)}`);
    this.respond("drag_icon_path", () => "/tmp/vantorelk/drag.png");
    this.respond("plugin:autostart|is_enabled", () => false);
    this.respond("plugin:drag|start_drag", () => ({ result: "Dropped" }));
  }

  page(label: string, platform = "Linux x86_64"): FakePage {
    const page = new FakePage(this, label, platform);
    this.pages.push(page);
    return page;
  }

  store(path: string, initial?: Record<string, unknown>): FakeStore {
    let store = this.stores.get(path);
    if (!store) {
      store = new FakeStore(initial);
      this.stores.set(path, store);
    }
    return store;
  }

  respond(cmd: string, handler: CommandHandler): void {
    this.handlers.set(cmd, handler);
  }

  fail(cmd: string, message: string): void {
    this.handlers.set(cmd, () => {
      throw new Error(message);
    });
  }

  /** Later calls of the command stay pending until settled through `pending`. */
  hold(cmd: string): void {
    this.held.add(cmd);
  }

  release(cmd: string): void {
    this.held.delete(cmd);
  }

  pending(cmd?: string): PendingCall[] {
    return this.pendingCalls.filter((call) => cmd === undefined || call.cmd === cmd);
  }

  callsOf(cmd: string, label?: string): CallRecord[] {
    return this.calls.filter((call) => call.cmd === cmd && (label === undefined || call.label === label));
  }

  /** An event from the core to every window, or to the windows of one label. */
  emitFromCore(event: string, payload: unknown, target?: string): void {
    for (const page of this.pages) if (target === undefined || page.label === target) page.deliver(event, payload);
  }

  async receive(page: FakePage, message: string): Promise<string> {
    const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
    const record = { label: page.label, cmd, args };
    this.calls.push(record);
    let value: unknown;
    if (this.held.has(cmd)) {
      value = await new Promise((resolve, reject) => {
        const call: PendingCall = {
          ...record,
          resolve: (result) => {
            this.pendingCalls.splice(this.pendingCalls.indexOf(call), 1);
            if (result !== undefined) resolve(result);
            else this.answer(page, cmd, args).then(resolve, reject);
          },
          reject: (text) => {
            this.pendingCalls.splice(this.pendingCalls.indexOf(call), 1);
            reject(new Error(text));
          },
        };
        this.pendingCalls.push(call);
      });
    } else {
      value = await this.answer(page, cmd, args);
    }
    return JSON.stringify(value ?? null);
  }

  private async answer(page: FakePage, cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const handler = this.handlers.get(cmd);
    if (handler) return handler(args, page);
    if (cmd.startsWith("plugin:store|")) return this.storeCommand(cmd.slice("plugin:store|".length), args);
    if (cmd === "plugin:event|emit" || cmd === "plugin:event|emit_to") {
      const target = cmd.endsWith("emit_to") ? String(args.target) : undefined;
      const event = String(args.event);
      // Delivered after the emit has been answered, as a real web view does.
      Promise.resolve().then(() => {
        for (const other of this.pages) {
          if (target === undefined || other.label === target) other.deliver(event, args.payload, page.label);
        }
      });
      return null;
    }
    return null;
  }

  private storeCommand(command: string, args: Record<string, unknown>): unknown {
    const store = this.store(String(args.path));
    const key = String(args.key);
    switch (command) {
      case "load":
        if (store.failLoad) throw new Error(store.failLoad);
        return null;
      case "get":
        if (store.failGet.has(key)) throw new Error(store.failGet.get(key));
        return { exists: store.data.has(key), value: store.data.get(key) ?? null };
      case "set":
        if (store.failSet.has(key)) throw new Error(store.failSet.get(key));
        store.data.set(key, args.value);
        return null;
      case "delete":
        return store.data.delete(key);
      case "entries":
        return [...store.data.entries()];
      case "save":
        if (store.failSave) throw new Error(store.failSave);
        store.saved = Object.fromEntries(store.data);
        return null;
      default:
        throw new Error(`unknown store command ${command}`);
    }
  }
}

/** Lets queued promise callbacks and zero-delay timers run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
