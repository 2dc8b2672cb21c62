import { describe, expect, it } from "vitest";
import {
  droppedTextWithoutFiles,
  escapeXml,
  isLinkText,
  itemFromPath,
  linkFileFor,
  restoreShelfItems,
} from "../src/shelf/shelfItems";
import { FakeHost } from "./fakeBridge";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("itemFromPath", () => {
  it.each([
    ["/home/u/photo.PNG", "photo.PNG", "image"],
    ["/home/u/.bashrc", ".bashrc", "file"],
    ["/home/u/archive.tar.gz", "archive.tar.gz", "file"],
    ["/home/u/pic.tar.jpeg", "pic.tar.jpeg", "image"],
    ["/home/u/scan.tif", "scan.tif", "file"],
    ["/home/u/scan.tiff", "scan.tiff", "image"],
    ["C:\\Users\\u\\shot.webp", "shot.webp", "image"],
    ["/mixed\\dir/notes.txt", "notes.txt", "file"],
    ["/home/u/folder.png/", "/home/u/folder.png/", "file"],
    ["/home/u/Makefile", "Makefile", "file"],
    ["icon.svg", "icon.svg", "image"],
  ])("%s is named %s, kind %s", (path, name, kind) => {
    const item = itemFromPath(path);
    expect(item).toEqual({ id: item.id, path, name, kind });
    expect(item.id).toMatch(UUID);
    expect(Object.keys(item)).toEqual(["id", "path", "name", "kind"]);
  });

  it("gives every item a fresh id", () => {
    expect(itemFromPath("/a").id).not.toBe(itemFromPath("/a").id);
  });
});

describe("link rule", () => {
  it.each([
    ["https://example.org", true],
    ["  http://example.org/a?b=c&d  \n", true],
    ["HTTPS://EXAMPLE.ORG/PATH", true],
    ["HtTp://x", true],
    ["https://", false],
    ["https:// example.org", false],
    ["https://example.org/a b", false],
    ["see https://example.org", false],
    ["https://example.org\nhttps://example.com", false],
    ["https://example.org\nsome notes", false],
    ["notes\nhttps://example.org", false],
    ["ftp://example.org", false],
    ["mailto:someone@example.org", false],
    ["https://example.org\u00a0x", false],
  ])("%j is a link: %s", (text, expected) => {
    expect(isLinkText(text)).toBe(expected);
  });
});

describe("dropped text without file addresses", () => {
  it.each([
    ["a browser's image, one file address", "file:///tmp/cat%20picture.png", null],
    ["a uri-list of files", "file:///a.txt\r\nFILE://localhost/b.txt\r\n", null],
    [
      "a file address and a web address",
      "file:///tmp/cat.png\nhttps://example.org/cat.png",
      "https://example.org/cat.png",
    ],
    ["a web address", "https://example.org/cat.png", "https://example.org/cat.png"],
    ["plain words", "remember this", "remember this"],
    ["words naming a file address", "see file:///tmp/a.txt", "see file:///tmp/a.txt"],
  ])("%s", (_case, text, expected) => {
    expect(droppedTextWithoutFiles(text)).toBe(expected);
  });
});

describe("link files", () => {
  const url = "https://example.org/?a=1&b=<2>";

  it("writes a webloc property list on mac, with the URL escaped", () => {
    expect(linkFileFor(url, "mac")).toEqual({
      ext: "webloc",
      body:
        '<?xml version="1.0" encoding="UTF-8"?>\n' +
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
        '<plist version="1.0"><dict><key>URL</key><string>https://example.org/?a=1&amp;b=&lt;2&gt;</string></dict></plist>\n',
    });
  });

  it("writes an internet shortcut with CR LF lines on windows", () => {
    expect(linkFileFor(url, "windows")).toEqual({ ext: "url", body: `[InternetShortcut]\r\nURL=${url}\r\n` });
  });

  it("writes a desktop entry on linux", () => {
    expect(linkFileFor(url, "linux")).toEqual({
      ext: "desktop",
      body: `[Desktop Entry]\nType=Link\nName=Vantorelk Link\nURL=${url}\nIcon=text-html\n`,
    });
  });

  it("escapes the ampersand first, so entities are not escaped twice", () => {
    expect(escapeXml(`&<>"'&amp;`)).toBe("&amp;&lt;&gt;&quot;&apos;&amp;amp;");
  });
});

describe("restoreShelfItems", () => {
  async function restore(saved: Record<string, unknown>, label = "shelf-2") {
    const host = new FakeHost();
    host.store("shelves.json", saved);
    return restoreShelfItems(host.page(label).bridge, label);
  }

  it("makes new items with fresh ids, keeping display and dropping flags", async () => {
    const items = await restore({
      "shelf-2": {
        items: [
          { id: "old", path: "/a.png", name: "a.png", kind: "image", missing: true, pending: true, extra: 1 },
          { id: "old2", path: "/t.txt", name: "note", kind: "text", display: "note text" },
          { path: "/u.desktop", name: "u", kind: "url", display: 5 },
        ],
        pos: [1, 2],
      },
    });
    expect(items.map(({ id: _id, ...rest }) => rest)).toEqual([
      { path: "/a.png", name: "a.png", kind: "image" },
      { path: "/t.txt", name: "note", kind: "text", display: "note text" },
      { path: "/u.desktop", name: "u", kind: "url" },
    ]);
    for (const item of items) expect(item.id).toMatch(UUID);
    expect(items[0].id).not.toBe("old");
  });

  it.each([
    [{}, []],
    [{ "shelf-2": null }, []],
  ])("restores an empty shelf when nothing is saved (%j)", async (saved, expected) => {
    expect(await restore(saved)).toEqual(expected);
  });

  it.each([
    [{ pos: [0, 0] }, "Saved state for shelf-2 has an invalid items list"],
    ["items", "Saved state for shelf-2 has an invalid items list"],
    [[{ path: "/a", name: "a", kind: "file" }], "Saved state for shelf-2 has an invalid items list"],
    [{ items: { 0: {} } }, "Saved state for shelf-2 has an invalid items list"],
    [{ items: [{ path: "/a", name: "a", kind: "file" }, 7] }, "Saved item 2 for shelf-2 is invalid"],
    [{ items: [null] }, "Saved item 1 for shelf-2 is invalid"],
    [{ items: [{ path: 1, name: "a", kind: "file" }] }, "Saved item 1 for shelf-2 is invalid"],
    [{ items: [{ path: "/a", name: null, kind: "file" }] }, "Saved item 1 for shelf-2 is invalid"],
    [{ items: [{ path: "/a", name: "a" }] }, "Saved item 1 for shelf-2 is invalid"],
    [{ items: [{ path: "/a", name: "a", kind: "folder" }] }, "Saved item 1 for shelf-2 is invalid"],
    [{ items: [[]] }, "Saved item 1 for shelf-2 is invalid"],
  ])("rejects %j with an error object", async (value, message) => {
    const failure = await restore({ "shelf-2": value }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(message);
  });

  it("passes a store failure through as the store's own text, and keeps it failed", async () => {
    const host = new FakeHost();
    host.store("shelves.json").failLoad = "store file is unreadable";
    const { bridge } = host.page("shelf-0");
    await expect(restoreShelfItems(bridge, "shelf-0")).rejects.toBe("store file is unreadable");
    host.store("shelves.json").failLoad = null;
    await expect(restoreShelfItems(bridge, "shelf-0")).rejects.toBe("store file is unreadable");
    expect(host.callsOf("plugin:store|load")).toHaveLength(1);
  });
});
