// Takes screenshots of the listing page so anyone can look at it: the real server on a small
// sample folder, Debian's chromium headless, a wide and a narrow window, the help overlay and
// the badges.
//
//   node scripts/screenshot.mjs [OUT_DIR]     (default: build/screenshots)
//
// TARNU_BIN names the server binary (default: build/tarnu). Needs `npm ci` in tests/browser.
import fs from "node:fs";
import path from "node:path";
import {REPO, launchBrowser, openPage, startServer} from "../tests/browser/harness.mjs";

const outDir = path.resolve(process.argv[2] || path.join(REPO, "build", "screenshots"));
const kib = n => "x".repeat(n * 1024);

const files = {
  "albums/": null,
  "my dir/": null,
  "photos/2019/beach.jpg": kib(3),
  "README.md": "# sample\n",
  "notes.txt": "hello",
  "Makefile": kib(1),
  "main.cpp": kib(8),
  "report.docx": kib(45),
  "book.epub": kib(300),
  "paper.pdf": kib(120),
  "picture.png": kib(2300),
  "song.mp3": kib(5500),
  "clip.mp4": kib(7000),
  "slides.pptx": kib(1100),
  "subtitles.srt": kib(2),
  "table.csv": kib(4),
  "archive.tar.gz": kib(900),
  "a <strange> & long name that does not fit in a narrow window at all.txt": "odd",
};

const shots = [
  {name: "wide", path: "/", viewport: {width: 1280, height: 900}},
  {name: "narrow", path: "/", viewport: {width: 420, height: 860}},
  {name: "subfolder", path: "/photos/2019/", viewport: {width: 1280, height: 400}},
  {name: "help", path: "/", viewport: {width: 1280, height: 900},
   show: () => {
     document.getElementById("help").style.display = "block";
     document.getElementById("linkTable").style.display = "none";
   }},
  {name: "badges", path: "/", viewport: {width: 1280, height: 900},
   show: () => {
     document.getElementById("sad").style.right = "130px";
     for (const id of ["ok", "sad"]) {
       document.getElementById(id).style.opacity = "1";
     }
   }},
];

fs.mkdirSync(outDir, {recursive: true});
const server = await startServer({files});
const browser = await launchBrowser();
try {
  for (const shot of shots) {
    const page = await openPage(browser, server.url(shot.path), {viewport: shot.viewport});
    if (shot.show) {
      await page.evaluate(shot.show);
    }
    const file = path.join(outDir, `${shot.name}.png`);
    await page.screenshot({path: file, fullPage: true});
    console.log(file);
    await page.context().close();
  }
} finally {
  await browser.close();
  await server.close();
}
