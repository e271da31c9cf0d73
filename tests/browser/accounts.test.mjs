// The page with accounts (-auth): the browser signs in once and sends the credentials with
// every request the page makes (listings, calls, uploads, downloads); a read-only account
// gets the read-only page.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {launchBrowser, openPage, startServer} from './harness.mjs';

// Passwords with a space and a non-ASCII letter; hashes as mkpasswd writes them.
const ALICE = {username: 'alice', password: 'wonder land é'};
const READER = {username: 'reader', password: 'only looking'};
const ACCOUNTS =
  'alice:$y$j9T$m5PYHh55bkSBYC1vEGMhE/$BYlw7tKjaISZudwepHj7nE8TX.YlXF5OyUJFSdViqQA\n' +
  'reader:$6$yB8IllBTmgpV8EGa$Qy6LfQlONlcM7rGOfu6FT.1wClbGPirBHKcCaGdv8migjyFHC7f8U54TBS.cvKUN/' +
  'AqpZJ33lM2sqy6mygnPn1:ro\n';

let server;
let browser;
let folder;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnu-accounts-'));
  fs.writeFileSync(path.join(folder, 'accounts'), ACCOUNTS);
  fs.writeFileSync(path.join(folder, 'pick.txt'), 'picked');
  server = await startServer({files: {'docs/inner.txt': 'hi', 'a.txt': 'a'},
                              args: ['-auth', path.join(folder, 'accounts')]});
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (folder) {
    fs.rmSync(folder, {recursive: true, force: true});
  }
});

function answered(page) {
  const statuses = [];
  page.on('response', response => {
    if (!response.url().startsWith('data:')) {
      statuses.push(response.status());
    }
  });
  return statuses;
}

function listed(page, name) {
  return page.waitForFunction(n => Array.from(document.querySelectorAll('#linkTable a'))
    .some(a => a.textContent === n), name);
}

test('a read-write account browses, creates a folder and uploads from the page', async () => {
  const page = await openPage(browser, server.url('/'), {httpCredentials: ALICE});
  const statuses = answered(page);
  assert.deepEqual(await page.evaluate(() => ({
    ro: window.ro, buttons: document.getElementById('icHolder').children.length})),
  {ro: false, buttons: 3});

  // A folder's listing comes by a background fetch.
  await page.click('#linkTable a[href="docs/"]');
  await listed(page, 'inner.txt');

  page.on('dialog', dialog => dialog.accept('made'));
  await page.keyboard.press('Control+KeyM');
  await listed(page, 'made/');
  assert.ok(fs.statSync(path.join(server.root, 'docs/made')).isDirectory());

  const [chooser] = await Promise.all([page.waitForEvent('filechooser'),
                                       page.keyboard.press('Control+KeyU')]);
  await chooser.setFiles(path.join(folder, 'pick.txt'));
  await listed(page, 'pick.txt');
  assert.equal(fs.readFileSync(path.join(server.root, 'docs/pick.txt'), 'utf8'), 'picked');

  // Every request after the page itself went through signed in.
  assert.ok(statuses.length >= 4, String(statuses));
  assert.deepEqual(statuses.filter(s => s >= 400), []);
  assert.deepEqual(page.errors.map(e => e.message), []);
  await page.context().close();
});

test('a read-only account gets the read-only page, and its calls are refused', async () => {
  const page = await openPage(browser, server.url('/'), {httpCredentials: READER});
  assert.deepEqual(await page.evaluate(() => ({
    ro: window.ro, buttons: document.getElementById('icHolder').children.length})),
  {ro: true, buttons: 0});
  const status = await page.evaluate(async () => (await fetch('rpc', {
    method: 'POST', body: JSON.stringify({call: 'mkdirp', args: ['/sneaky']})})).status);
  assert.equal(status, 403);
  assert.equal(fs.existsSync(path.join(server.root, 'sneaky')), false);
  assert.deepEqual(page.errors.map(e => e.message), []);
  await page.context().close();
});

test('a wrong password shows no page, and each attempt is logged without the password', async () => {
  const wrong = {username: 'alice', password: 'wonder land e'};
  const context = await browser.newContext({httpCredentials: wrong});
  const page = await context.newPage();
  const response = await page.goto(server.url('/docs/'));
  assert.equal(response.status(), 401);
  assert.equal(response.headers()['www-authenticate'], 'Basic realm="tarnu", charset="UTF-8"');
  assert.equal(await page.evaluate(() => typeof window.ro), 'undefined');
  await context.close();

  // Each failure is logged before its answer; the log reader may lag behind.
  const failures = () => server.log().split('\n').filter(l => l.includes('auth: failed sign-in'));
  const end = Date.now() + 10000;
  while (failures().length === 0 && Date.now() < end) {
    await new Promise(resolve => setTimeout(resolve, 50));
  }
  assert.ok(failures().length > 0, server.log());
  for (const line of failures()) {
    assert.match(line, /: wrong password for "alice" \(failure \d+ in a row/);
  }
  assert.ok(!server.log().includes(wrong.password));
});
