import { describe, expect, it } from "vitest";
import { FileIconCache, ICON_REQUESTS_AT_ONCE, iconKey } from "../src/shelf/icons";
import { FakeHost, settle } from "./fakeBridge";

describe("iconKey", () => {
  it.each([
    ["/home/u/Report.PDF", "ext:pdf"],
    ["/home/u/a.tar.gz", "ext:gz"],
    ["/home/u/Music", "path:/home/u/Music"],
    ["/home/u/.bashrc", "path:/home/u/.bashrc"],
    ["/Applications/Mail.app", "path:/Applications/Mail.app"],
    ["C:\\Users\\u\\notes.TXT", "ext:txt"],
  ])("%s is %s", (path, key) => expect(iconKey(path)).toBe(key));
});

describe("FileIconCache", () => {
  function iconCache() {
    const host = new FakeHost();
    host.hold("file_icon");
    return { host, cache: new FileIconCache(host.page("shelf-0").bridge) };
  }

  it("asks once per type, a few at a time, and gives every watcher the answer", async () => {
    const { host, cache } = iconCache();
    const shown = new Map<string, string>();
    const paths = [
      ...Array.from({ length: 40 }, (_, n) => `/d/${n}.pdf`),
      "/d/a.txt",
      "/d/b.csv",
      "/d/c.odt",
      "/d/Music",
      "/d/e.md",
    ];
    for (const path of paths) cache.watch(path, (icon) => shown.set(path, icon));
    await settle();
    expect(host.pending("file_icon").map((call) => call.args.path)).toEqual([
      "/d/0.pdf",
      "/d/a.txt",
      "/d/b.csv",
      "/d/c.odt",
    ]);
    expect(ICON_REQUESTS_AT_ONCE).toBe(4);
    for (const call of host.pending("file_icon")) call.resolve(`data:image/png;base64,${call.args.path}`);
    await settle();
    expect(shown.get("/d/39.pdf")).toBe("data:image/png;base64,/d/0.pdf");
    expect(host.pending("file_icon").map((call) => call.args.path)).toEqual(["/d/Music", "/d/e.md"]);
    // A later tile of a known type has its icon at once.
    let later = "";
    cache.watch("/d/new.pdf", (icon) => (later = icon));
    expect(later).toBe("data:image/png;base64,/d/0.pdf");
  });

  it("drops a waiting request of an icon of its own that no tile wants any more, and forgets it when unwatched", async () => {
    const { host, cache } = iconCache();
    const stops = ["/d/1.a", "/d/2.b", "/d/3.c", "/d/4.d"].map((path) => cache.watch(path, () => undefined));
    const folder = cache.watch("/d/Gone", () => undefined);
    folder();
    stops.forEach((stop) => stop());
    await settle();
    for (const call of host.pending("file_icon")) call.resolve("data:image/png;base64,x");
    await settle();
    expect(host.callsOf("file_icon").map((call) => call.args.path)).toEqual(["/d/1.a", "/d/2.b", "/d/3.c", "/d/4.d"]);
    // An own icon is asked for again once a tile shows it again; a type's is kept.
    cache.watch("/d/Gone", () => undefined);
    cache.watch("/d/5.a", () => undefined);
    await settle();
    expect(host.pending("file_icon").map((call) => call.args.path)).toEqual(["/d/Gone"]);
  });
});
