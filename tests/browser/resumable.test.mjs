// Large files from the page go as resumable uploads: through a proxy that cuts the connection
// twice, a 64 MiB upload ends whole with one bar that never went back and the success badge;
// after a reload in the middle, choosing the same file again goes on from the server's offset.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {after, before, test} from "node:test";

import {cuttingProxy} from "./cutting-proxy.mjs";
import {launchBrowser, openPage, startServer} from "./harness.mjs";

const size = 64 << 20;
let browser;
let sources;
let source;
let content;

before(async () => {
  browser = await launchBrowser();
  sources = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-resumable-"));
  source = path.join(sources, "movie.bin");
  content = crypto.randomBytes(size);
  fs.writeFileSync(source, content);
});

after(async () => {
  await browser.close();
  fs.rmSync(sources, {recursive: true, force: true});
});

// Records every percentage the bar shows and every badge that flashes.
async function watch(page) {
  await page.evaluate(() => {
    window.percents = [];
    window.badges = [];
    const pc = document.getElementById("upBarPc");
    new MutationObserver(() => window.percents.push(parseInt(pc.textContent, 10)))
      .observe(pc, {childList: true, characterData: true, subtree: true});
    for (const id of ["ok", "sad"]) {
      const badge = document.getElementById(id);
      new MutationObserver(() => {
        if (badge.classList.contains("runFade")) {
          window.badges.push(id);
        }
      }).observe(badge, {attributes: true, attributeFilter: ["class"]});
    }
  });
}

function stagedBytes(root) {
  const staging = path.join(root, ".tarnu-uploads");
  if (!fs.existsSync(staging)) {
    return 0;
  }
  return fs.readdirSync(staging).filter(n => n.endsWith(".part"))
    .reduce((sum, n) => sum + fs.statSync(path.join(staging, n)).size, 0);
}

async function batchEnded(page) {
  await page.waitForFunction(() => window.badges.length > 0, null, {timeout: 180000});
  return page.evaluate(() => ({badges: window.badges, percents: window.percents}));
}

test("a 64 MiB upload cut twice ends whole, its bar never going back", async () => {
  const server = await startServer({files: {"films/": null}});
  const proxy = await cuttingProxy(server.port);
  try {
    const page = await openPage(browser, proxy.url("/films/"));
    await watch(page);
    proxy.arm([20 << 20, 45 << 20]);
    await page.setInputFiles("#clickupload", source);
    const {badges, percents} = await batchEnded(page);
    assert.equal(proxy.cuts, 2);
    assert.deepEqual(badges, ["ok"]);
    assert.ok(percents.length > 2, JSON.stringify(percents));
    for (let i = 1; i < percents.length; i++) {
      assert.ok(percents[i] >= percents[i - 1], `the bar went back: ${JSON.stringify(percents)}`);
    }
    assert.equal(percents.at(-1), 100);
    const stored = fs.readFileSync(path.join(server.root, "films", "movie.bin"));
    assert.ok(stored.equals(content), "the stored file differs from the one chosen");
    assert.equal(stagedBytes(server.root), 0);
    // Resumed each time: each cut costs at most the append it cut (16 MiB) sent again, where
    // starting over would have sent 109 MiB in all.
    assert.ok(proxy.forwarded() < size + (40 << 20), `${proxy.forwarded()} bytes sent for ${size}`);
  } finally {
    proxy.server.close();
    await server.close();
  }
});

test("after a reload, the same file chosen again goes on from the server's offset", async () => {
  const server = await startServer({files: {"films/": null}});
  const proxy = await cuttingProxy(server.port);
  try {
    const page = await openPage(browser, proxy.url("/films/"));
    page.on("dialog", dialog => dialog.accept()); // the leave-page question
    await page.setInputFiles("#clickupload", source);
    const deadline = Date.now() + 120000;
    while (stagedBytes(server.root) < (24 << 20)) {
      assert.ok(Date.now() < deadline, "the first 24 MiB never reached the server");
      await new Promise(resolve => setTimeout(resolve, 50));
    }
    await page.reload({waitUntil: "load"});
    await page.waitForFunction(() => typeof window.setCursorTo === "function");
    await watch(page);
    const before = proxy.forwarded();
    await page.setInputFiles("#clickupload", source);
    const {badges} = await batchEnded(page);
    assert.deepEqual(badges, ["ok"]);
    const sentAgain = proxy.forwarded() - before;
    assert.ok(sentAgain < size - (20 << 20), `${sentAgain} bytes sent after the reload`);
    const stored = fs.readFileSync(path.join(server.root, "films", "movie.bin"));
    assert.ok(stored.equals(content), "the stored file differs from the one chosen");
    assert.equal(stagedBytes(server.root), 0);
  } finally {
    proxy.server.close();
    await server.close();
  }
});
