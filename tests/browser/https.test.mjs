// The page over HTTPS: the server's certificate comes from a test CA, and chromium trusts that
// one certificate by its public key (no certificate error is ignored wholesale). The listing
// loads from the https:// address and a file given to the picker's input is uploaded.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {launchBrowser, openPage, startServer} from './harness.mjs';

let server, browser, tmp, pair;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnu-page-tls-'));
  const made = execFileSync('python3', ['../integration/certificates.py', path.join(tmp, 'ca')],
                            {encoding: 'utf8'});
  pair = JSON.parse(made);
  fs.writeFileSync(path.join(tmp, 'picked.txt'), 'picked over tls');
  server = await startServer({files: {'a.txt': 'hello', 'sub/': null},
                              args: ['-tls-cert', pair.cert, '-tls-key', pair.key]});
  browser = await launchBrowser({args: [`--ignore-certificate-errors-spki-list=${pair.spki}`]});
});

after(async () => {
  await browser?.close();
  await server?.close();
  fs.rmSync(tmp, {recursive: true, force: true});
});

test('the listing loads over https and a file from the picker is uploaded through it', async () => {
  const page = await openPage(browser, `https://127.0.0.1:${server.port}/sub/`);
  assert.equal(new URL(page.url()).protocol, 'https:');
  const names = () => page.evaluate(() =>
    Array.from(document.querySelectorAll('#linkTable a')).map(a => a.textContent));
  assert.ok((await names()).includes('../'), 'the listing of sub/');

  // The picker's own input, given a file as the chooser would give it.
  await page.setInputFiles('#clickupload', path.join(tmp, 'picked.txt'));
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#linkTable a'))
    .some(a => a.textContent === 'picked.txt'));
  assert.equal(fs.readFileSync(path.join(server.root, 'sub/picked.txt'), 'utf8'),
               'picked over tls');
  assert.ok(page.requests.every(url => url.startsWith('https://')), page.requests.join(' '));
  assert.deepEqual(page.errors.map(e => e.message), []);
  await page.context().close();
});
