// Wrong results a user met in the shelf view, one case each.
import { afterEach, describe, expect, it, vi } from "vitest";
import { captionFor } from "../src/shelf/ItemTile";
import { FakeHost, settle } from "./fakeBridge";
import { elapse, names, shelfOn, startShelf } from "./shelfHarness";

afterEach(() => vi.useRealTimers());

/** No lone surrogate: text the core can decode. */
const wellFormed = (text: string) =>
  !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);

describe("shelf faults", () => {
  it("a shelf:add sent before the view's listeners exist still gives a tile", async () => {
    const host = new FakeHost();
    const { page, model } = shelfOn(host);
    page.deliver("shelf:add", ["/captures/Screenshot.png"]);
    await startShelf(model);
    await settle();
    expect(names(model)).toEqual(["Screenshot.png"]);
  });

  it("a first line with an emoji across unit 40 is cut before the pair, and the stash succeeds", async () => {
    const host = new FakeHost();
    host.respond("stash_text", (args) => {
      // The core refuses a name that is not well-formed text.
      if (!wellFormed(args.name as string)) throw new Error("malformed message");
      return `/tmp/vantorelk/${String(args.name)}.txt`;
    });
    const { model } = shelfOn(host);
    await startShelf(model);
    await model.paste("a".repeat(39) + "\u{1F600} and more");
    expect(model.getState().toast).toBeNull();
    expect(names(model)).toEqual(["a".repeat(39)]);
  });

  it("hover off ends the drop overlay even when a lifecycle phase began while hovering", async () => {
    const { model } = shelfOn(new FakeHost());
    await startShelf(model);
    model.hoverDrop(true);
    model.handleLifecycleStarting(4);
    model.hoverDrop(false);
    model.handleLifecycleCancelled(4);
    expect(model.getState().dropHover).toBe(false);
    // Hover on stays refused while busy.
    model.setBusy(true);
    model.hoverDrop(true);
    expect(model.getState().dropHover).toBe(false);
  });

  it("becoming busy closes the menus, and a menu entry chosen while busy does nothing", async () => {
    vi.useFakeTimers();
    const host = new FakeHost();
    const { model } = shelfOn(host);
    await startShelf(model, { persistShelves: true });
    model.addPaths(["/f/a"]);
    await elapse(300);
    const item = model.items[0];
    model.openItemMenu(item, 5, 5);
    host.emitFromCore("app:request-shelf-flush", { generation: 2, persistShelves: true });
    await elapse(10);
    expect(model.menuOpen).toBe(false);
    const removal = vi.fn(() => model.removeItem(item.id));
    model.runMenuAction(removal);
    expect(removal).not.toHaveBeenCalled();
    expect(names(model)).toEqual(["a"]);
  });
});

describe("tile captions", () => {
  it.each<[string, number, string]>([
    ["Quarterly report 2024 final version.pdf", 14, "Quarter\u2026on.pdf"],
    ["Quarterly report 2024 final version.pdf", 9, "Quar\u2026.pdf"],
    ["short.txt", 14, "short.txt"],
    ["Pictures and more folders", 10, "Pictu\u2026ders"],
    // No cut falls inside a surrogate pair at either end.
    ["abc\u{1F600}defghij\u{1F600}xy", 9, "abc\u2026\u{1F600}xy"],
  ])("%s in %i units is %s", (name, limit, caption) => {
    const shown = captionFor(name, limit);
    expect(shown).toBe(caption);
    expect(shown.length).toBeLessThanOrEqual(limit);
    expect(wellFormed(shown)).toBe(true);
    expect(shown.split("\u2026").length).toBeLessThanOrEqual(2);
  });
});
