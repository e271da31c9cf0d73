// The listing page in headless chromium: rows with their pictures and sizes, the narrow-window
// variant, the document's head and frame, and a page that loads with no error and no request
// beyond itself.
import {after, before, describe, test} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {REPO, launchBrowser, openPage, pageHasScript, pageSettled, startServer} from "./harness.mjs";

const ICONS = path.join(REPO, "web", "icons");

function bytes(n) {
  return "x".repeat(n);
}

// name: [content, size text, picture file, box side in px]
const FILES = {
  "a.txt": ["hello", "5.0B", "blank.svg", 36],
  "notes.md": ["", "0.0B", "blank.svg", 36],            // no picture of its own: the generic sheet
  "Makefile": [bytes(1023), "1023.0B", "blank.svg", 36], // no dot: Ext is the whole name
  "main.cpp": [bytes(1280), "1.2k", "code.svg", 36],
  "pic.PNG": [bytes(1536), "1.5k", "picture.svg", 36],   // Ext is lower-cased
  "song.mp3": [bytes(1792), "1.8k", "audio.svg", 36],
  "clip.mkv": [bytes(2048), "2.0k", "video.svg", 36],
  "report.odt": [bytes(10), "10.0B", "doc.svg", 36],
  "book.mobi": ["", "0.0B", "ebook.svg", 36],
  "paper.pdf": ["", "0.0B", "pdf.svg", 36],
  "deck.pptx": ["", "0.0B", "slides.svg", 36],
  "subs.srt": ["", "0.0B", "subtitles.svg", 36],
  "table.csv": ["", "0.0B", "sheet.svg", 36],
  "archive.tar.gz": ["", "0.0B", "archive.svg", 36],
};
const FOLDERS = ["docs/", "odd/", "photos/"];

function dataUrl(file) {
  const type = file.endsWith(".svg") ? "image/svg+xml" : "image/png";
  return `data:${type};base64,${fs.readFileSync(path.join(ICONS, file)).toString("base64")}`;
}

// What the browser shows for every row of the listing table.
function readRows(page) {
  return page.$$eval("#linkTable tr", rows => rows.map(row => {
    const icon = row.querySelector("td.iconRow > i");
    const box = icon.getBoundingClientRect();
    return {
      name: row.querySelector("td.display-name").firstChild.textContent,
      href: row.querySelector("td.display-name > a.list-links").getAttribute("href"),
      classes: icon.className,
      picture: getComputedStyle(icon).backgroundImage,
      width: box.width,
      height: box.height,
      size: row.querySelector("td.file-size > code").textContent,
    };
  }));
}

function visible(page, selector) {
  return page.$eval(selector, el => {
    const box = el.getBoundingClientRect();
    return getComputedStyle(el).display !== "none" && box.width > 0 && box.height > 0;
  });
}

let server;
let roServer;
let browser;

before(async () => {
  const files = {"docs/inner.txt": "hi", "photos/": null,
                 "odd/a&b <x>/<i>&amp;.txt": "", "odd/a&b <x>/a:b.txt": ""};
  for (const [name, [content]] of Object.entries(FILES)) {
    files[name] = content;
  }
  server = await startServer({files});
  roServer = await startServer({files: {"a.txt": "a"}, args: ["-ro"], prefix: "/files/"});
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await roServer?.close();
});

describe("listing rows", () => {
  test("folders come first, then files, each with its picture, box and size", async () => {
    const page = await openPage(browser, server.url("/"));
    const rows = await readRows(page);
    const fileNames = Object.keys(FILES).sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : 1));
    assert.deepEqual(rows.map(r => r.name), [...FOLDERS, ...fileNames]);

    const folderPicture = dataUrl("folder.png");
    for (const row of rows.slice(0, FOLDERS.length)) {
      assert.match(row.classes, /\bicon-folder\b/, row.name);
      assert.match(row.classes, /\bicon-blank\b/, row.name);
      assert.ok(row.picture.includes(folderPicture), `${row.name} shows the folder picture`);
      assert.deepEqual([row.width, row.height, row.size], [27, 27, ""], row.name);
    }
    for (const row of rows.slice(FOLDERS.length)) {
      const [, size, picture, side] = FILES[row.name];
      assert.match(row.classes, /^btn icon icon-\S* icon-blank$/, row.name);
      assert.ok(row.picture.includes(dataUrl(picture)), `${row.name} shows ${picture}: ${row.picture.slice(0, 60)}`);
      assert.deepEqual([row.width, row.height, row.size], [side, side, size], row.name);
    }
    await page.context().close();
  });

  test("a subfolder starts with the parent row, drawn as a folder", async () => {
    const page = await openPage(browser, server.url("/docs/"));
    const rows = await readRows(page);
    assert.deepEqual(rows.map(r => [r.name, r.href, r.size]), [["../", "../", ""], ["inner.txt", "inner.txt", "2.0B"]]);
    assert.ok(rows[0].picture.includes(dataUrl("folder.png")));
    assert.equal(await page.title(), "/docs/");
    assert.equal(await page.$eval("h1", h => h.textContent), "./docs/");
    await page.context().close();
  });

  test("odd names are shown exactly as named, and a name with a colon is escaped", async () => {
    const page = await openPage(browser, server.url("/odd/a%26b%20%3Cx%3E/"));
    assert.equal(await page.title(), "/odd/a&b <x>/");
    assert.equal(await page.$eval("h1", h => h.textContent), "./odd/a&b <x>/");
    const links = await page.$$eval("a.list-links", as => as.map(a => [a.textContent, a.getAttribute("href")]));
    assert.deepEqual(links, [["../", "../"], ["<i>&amp;.txt", "%3Ci%3E&amp%3B.txt"], ["a:b.txt", "a%3Ab.txt"]]);
    await page.context().close();
  });
});

describe("narrow windows", () => {
  // At 800 px and below the size column and the cursor marker go, the upload button shows
  // and text cannot be selected.
  const cases = [
    {width: 1200, narrow: false},
    {width: 801, narrow: false},
    {width: 800, narrow: true},
    {width: 360, narrow: true},
  ];
  for (const {width, narrow} of cases) {
    test(`a window ${width} px wide ${narrow ? "uses" : "does not use"} the narrow variant`, async () => {
      const page = await openPage(browser, server.url("/"), {viewport: {width, height: 700}});
      const shown = await page.$$eval("#linkTable td.file-size, #linkTable td.arrow",
                                      cells => cells.filter(c => getComputedStyle(c).display !== "none").length);
      const cells = await page.$$eval("#linkTable td.file-size, #linkTable td.arrow", cells => cells.length);
      assert.ok(cells > 0);
      assert.equal(shown, narrow ? 0 : cells);
      assert.equal(await visible(page, ".icon-large-upload"), narrow);
      assert.equal(await visible(page, ".icon-large-pad"), true);
      assert.equal(await visible(page, ".icon-large-folder"), true);
      assert.equal(await page.$eval("html", el => getComputedStyle(el).userSelect), narrow ? "none" : "auto");
      if (pageHasScript()) {
        // The cursor is placed by the script; its marker shows only in the wide variant.
        assert.equal(await visible(page, ".arrow-selected"), !narrow);
        const chevron = await page.$eval(".arrow-selected", el => getComputedStyle(el).backgroundImage);
        assert.ok(chevron.includes(dataUrl("chevron.svg")));
      }
      await page.context().close();
    });
  }
});

describe("document", () => {
  test("the head carries the manifest and the site icon as data URLs", async () => {
    const page = await openPage(browser, server.url("/docs/"));
    const head = await page.evaluate(() => ({
      manifest: document.querySelector('link[rel="manifest"]').getAttribute("href"),
      icon: document.querySelector('link[rel="icon"]').getAttribute("href"),
      iconType: document.querySelector('link[rel="icon"]').getAttribute("type"),
      theme: document.querySelector('meta[name="theme-color"]').content,
    }));
    const prefix = "data:application/manifest+json,";
    assert.ok(head.manifest.startsWith(prefix));
    const manifest = JSON.parse(decodeURIComponent(head.manifest.slice(prefix.length)));
    assert.deepEqual(Object.keys(manifest),
                     ["name", "short_name", "description", "icons", "background", "theme_color", "display"]);
    assert.equal(manifest.name, "/docs/");
    assert.equal(manifest.short_name, "/docs/");
    assert.equal(manifest.description, "  ");
    assert.deepEqual(manifest.icons, [{src: dataUrl("site.svg"), sizes: "150x150", type: "image/svg+xml"}]);
    assert.equal(head.icon, dataUrl("site.svg"));
    assert.equal(head.iconType, "image/svg+xml");
    assert.equal(head.theme, "rgb(45,52,54)");
    await page.context().close();
  });

  test("the help table lists the fifteen bindings", async () => {
    const page = await openPage(browser, server.url("/"));
    const help = await page.$$eval("#help #helpTable tr", rows => rows.map(r => [...r.cells].map(c => c.textContent)));
    assert.equal(help.length, 15);
    assert.deepEqual(help[0], ["Arrows/Enter", "browse files/folders and pictures"]);
    assert.deepEqual(help[14], ["any other letter", "fuzzy search"]);
    assert.ok(help.every(cells => cells.length === 2 && cells.every(text => text.length > 0)));
    await page.context().close();
  });

  test("window.ro and window.extraPath follow the options; read-only empties the toolbar", async () => {
    const cases = [
      {srv: () => server, path: "/", ro: false, extraPath: "", buttons: 3},
      {srv: () => roServer, path: "/files/", ro: true, extraPath: "/files", buttons: 0},
    ];
    for (const c of cases) {
      const page = await openPage(browser, c.srv().url(c.path));
      const got = await page.evaluate(() => ({
        ro: window.ro,
        extraPath: window.extraPath,
        buttons: document.getElementById("icHolder").children.length,
      }));
      assert.deepEqual(got, {ro: c.ro, extraPath: c.extraPath, buttons: c.buttons}, c.path);
      await page.context().close();
    }
  });
});

describe("a clean load", () => {
  test("the page makes no request beyond itself", async () => {
    for (const p of ["/", "/docs/"]) {
      const page = await openPage(browser, server.url(p));
      await pageSettled(page); // pictures, icon and manifest are asked for by then
      assert.deepEqual(page.requests, [server.url(p)]);
      assert.deepEqual(await page.evaluate(() => performance.getEntriesByType("resource")
        .map(e => e.name).filter(name => !name.startsWith("data:"))), []);
      await page.context().close();
    }
  });

  test("no script error and no console error", {skip: !pageHasScript() && "the page script is not in web/js yet"},
       async () => {
    for (const p of ["/", "/docs/"]) {
      const page = await openPage(browser, server.url(p));
      await pageSettled(page);
      assert.deepEqual(page.errors.map(String), []);
      assert.deepEqual(page.consoleErrors, []);
      await page.context().close();
    }
  });

  // The script keeps its parts to itself: the window gains the page's two flags, the empty
  // picture, and the names the markup calls, each of them a function, and nothing else.
  test("the window holds only the names the markup calls", {skip: !pageHasScript() && "the page script is not in web/js yet"},
       async () => {
    const called = ["displayPad", "helpOff", "mkdirBtn", "onClickLink", "picsNav", "quitAll", "rename", "rm",
                    "setCursorTo", "titleClick"];
    for (const c of [{srv: () => server, path: "/docs/"}, {srv: () => roServer, path: "/files/"}]) {
      const page = await openPage(browser, c.srv().url(c.path));
      await pageSettled(page);
      const got = await page.evaluate(names => {
        const blank = document.createElement("iframe");
        document.body.appendChild(blank);
        const own = new Set(Object.keys(blank.contentWindow));
        blank.remove();
        return {
          added: Object.keys(window).filter(key => !own.has(key) && !/^[0-9]+$/.test(key)).sort(),
          kinds: names.map(name => typeof window[name]),
        };
      }, called);
      assert.deepEqual(got.added, [...called, "extraPath", "ro", "transparentPixel"].sort(), c.path);
      assert.deepEqual(got.kinds, called.map(() => "function"), c.path);
      await page.context().close();
    }
  });
});
