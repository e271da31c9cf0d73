// Files from the share are not pages of the server: a page, drawing or XML file that someone
// put in the share runs no script when the owner opens it, so it cannot call "rm" as the owner,
// with or without accounts; bytes that merely look like a page open as text; pictures still
// open as pictures; and no other site can show the listing page in a frame.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {launchBrowser, openPage, startServer} from './harness.mjs';

// The call an evil file makes: remove `target` through the page's own "rpc" address, as the
// page's script would, credentials included. The outcome goes into the title.
const attack = target => `fetch('/rpc', {method: 'POST', credentials: 'include',
  headers: {'Content-Type': 'application/json;charset=UTF-8'},
  body: JSON.stringify({call: 'rm', args: ['${target}']})})
  .then(r => r.text()).then(t => { document.title = 'rm:' + t; },
                             e => { document.title = 'rm:failed ' + e; });`;

const EVIL = {
  'evil.html': `<!DOCTYPE html><title>evil</title><script>${attack('/victim.txt')}</script>
<img src="missing.png" onerror="${attack('/victim.txt').replace(/"/g, '&quot;')}">`,
  'evil.svg': `<svg xmlns="http://www.w3.org/2000/svg"><script><![CDATA[${attack('/victim.txt')}]]>
</script><circle r="5"/></svg>`,
  'evil.xml': `<?xml version="1.0"?><root><script xmlns="http://www.w3.org/1999/xhtml"><![CDATA[
${attack('/victim.txt')}]]></script></root>`,
  'evil.xhtml': `<html xmlns="http://www.w3.org/1999/xhtml"><head><title>evil</title></head>
<body><script><![CDATA[${attack('/victim.txt')}]]></script></body></html>`,
};
// The same page under names that say nothing of a page: the bytes alone make no page.
const SNIFFED = ['evil', 'evil.zzqx'];

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
                        'base64');

const ALICE = {username: 'alice', password: 'wonder land é'};
const ACCOUNTS =
  'alice:$y$j9T$m5PYHh55bkSBYC1vEGMhE/$BYlw7tKjaISZudwepHj7nE8TX.YlXF5OyUJFSdViqQA\n';

let browser;
let folder;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnu-untrusted-'));
  fs.writeFileSync(path.join(folder, 'accounts'), ACCOUNTS);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (folder) {
    fs.rmSync(folder, {recursive: true, force: true});
  }
});

for (const withAccounts of [false, true]) {
  describe(withAccounts ? 'with accounts' : 'without accounts', () => {
    let server;
    const credentials = withAccounts ? ALICE : undefined;

    before(async () => {
      const files = {...EVIL, 'victim.txt': 'keep me', 'canary.txt': 'for the control',
                     'pic.png': PNG, 'docs/inner.txt': 'inner', 'framed/x.txt': 'x'};
      for (const name of SNIFFED) {
        files[name] = EVIL['evil.html'];
      }
      server = await startServer({
        files, args: ['-verb', ...(withAccounts ? ['-auth', path.join(folder, 'accounts')] : [])]});
    });

    after(async () => {
      await server?.close();
    });

    test('an evil page, drawing or XML file runs no script and removes nothing', async () => {
      const page = await openPage(browser, server.url('/'), {httpCredentials: credentials});
      for (const name of Object.keys(EVIL)) {
        // The exact state either way: the browser refused the file's script, or the script
        // made its call and wrote the answer into the title.
        const outcome = Promise.race([
          page.waitForEvent('console', {
            predicate: m => m.text().includes('Blocked script execution') &&
                            m.text().includes(name),
            timeout: 10000}).then(() => 'blocked'),
          page.waitForFunction(() => document.title.startsWith('rm:'), null,
                               {timeout: 10000, polling: 20}).then(() => 'ran'),
        ]);
        const response = await page.goto(server.url(`/${name}`));
        assert.equal(response.status(), 200, name);
        const what = await outcome;
        assert.equal(fs.readFileSync(path.join(server.root, 'victim.txt'), 'utf8'), 'keep me');
        assert.equal(what, 'blocked', name);
        assert.equal(response.headers()['content-security-policy'], 'sandbox', name);
        // No origin of its own: nothing of the server is reachable from it.
        assert.equal(await page.evaluate(() => window.origin), 'null', name);
      }
      for (const name of SNIFFED) {
        await page.goto(server.url(`/${name}`));
        assert.equal(await page.evaluate(() => document.contentType), 'text/plain', name);
        assert.match(await page.evaluate(() => document.body.textContent), /<script>/, name);
        assert.equal(await page.evaluate(() => document.querySelectorAll('script').length), 0);
      }
      assert.equal(fs.readFileSync(path.join(server.root, 'victim.txt'), 'utf8'), 'keep me');
      assert.doesNotMatch(server.log(), /rpc/);

      // The control: the same call made by the server's own page does remove its file.
      await page.goto(server.url('/'));
      await page.evaluate(attack('/canary.txt'));
      await page.waitForFunction(() => document.title.startsWith('rm:'));
      assert.equal(await page.title(), 'rm:ok');
      assert.ok(!fs.existsSync(path.join(server.root, 'canary.txt')));
      assert.ok(fs.existsSync(path.join(server.root, 'victim.txt')));
      await page.context().close();
    });

    test('a picture opens as a picture', async () => {
      const page = await openPage(browser, server.url('/pic.png'),
                                  {httpCredentials: credentials, waitForScript: false});
      assert.equal(await page.evaluate(() => document.contentType), 'image/png');
      await page.waitForFunction(() => document.images.length === 1 &&
                                       document.images[0].complete);
      assert.equal(await page.evaluate(() => document.images[0].naturalWidth), 1);
      await page.context().close();
    });

    test('the listing page shows in a frame of its own site only', async () => {
      const page = await openPage(browser, server.url('/'), {httpCredentials: credentials});
      // Its own page frames it.
      await page.evaluate(() => {
        const frame = document.createElement('iframe');
        frame.src = 'docs/';
        document.body.append(frame);
      });
      const own = await (await page.waitForSelector('iframe')).contentFrame();
      await own.waitForSelector('#linkTable a[href="inner.txt"]');

      // Another site's page does not: one served from this machine on a port of its own (the
      // browser lets no public site frame a loopback address anyway).
      const framer = http.createServer((request, response) => {
        response.setHeader('Content-Type', 'text/html');
        response.end(`<iframe src="${server.url('/framed/')}"></iframe>`);
      });
      await new Promise(resolve => framer.listen(0, '127.0.0.1', resolve));
      try {
        // The listing is sent, and the frame has loaded (the page's load waits for it) without
        // showing it.
        const sent = page.waitForResponse(server.url('/framed/'));
        await page.goto(`http://127.0.0.1:${framer.address().port}/`, {waitUntil: 'load'});
        assert.equal((await sent).status(), 200);
        const framed = page.frames().find(f => f !== page.mainFrame());
        assert.ok(framed);
        assert.notEqual(framed.url(), server.url('/framed/'));
        assert.equal(await framed.$('#linkTable'), null);
      } finally {
        framer.close();
      }
      await page.context().close();
    });
  });
}
