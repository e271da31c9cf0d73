// Changing the shared folder from the page: dropped files and folders, the upload bar, rename
// and delete by icon clicks, cut and paste, moves by drag and drop, new folders, the file
// picker, read-only mode and downloads. Every change is checked on disk.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fetchesSince, launchBrowser, openPage, pageSettled, recordFetches, startServer, writeTree} from './harness.mjs';

const many = Object.fromEntries(Array.from({length: 150}, (_, i) => [`many/n${i}.txt`, `n${i}`]));

const tree = {
  'drop-tree/keep.txt': 'keep',
  'drop-many/': null,
  'drop-dupe/dup.txt': 'original',
  'bar-one/': null,
  'bar-three/': null,
  'bar-empty/': null,
  'clicks/r1.txt': 'r',
  'clicks/d1.txt': 'd',
  'clicks/k1.txt': '1',
  'clicks/k2.txt': '2',
  'parent-row/inner/x.txt': 'x',
  'paste-into/a.txt': 'a',
  'paste-into/dest/': null,
  'paste-up/inner/b.txt': 'b',
  'paste-here/c.txt': 'c',
  'paste-here/other/o.txt': 'o',
  'paste-order/p1.txt': '1',
  'paste-order/p2.txt': '2',
  'paste-order/dest/': null,
  'cut-mark/m.txt': 'm',
  'cut-mark/away/': null,
  'cut-parent/inner/i.txt': 'i',
  'cut-parent/dest/': null,
  'drag/moved.txt': 'moved',
  'drag/dest/': null,
  'drag/inner/up.txt': 'up',
  'amp/a&b.txt': 'ab',
  'amp/x&y.txt': 'xy',
  'amp/p&q.txt': 'pq',
  'amp/dest/': null,
  'amp/a&b/': null,
  'newdir/taken/': null,
  'picker/exists.txt': 'old',
  'a/photos/one.jpg': 'jpeg bytes',
  'a/photos/sub/two.txt': 'two',
  'a/shot.png': 'png bytes',
  'a/data.bin': 'binary',
  'refuse-rename/r.txt': 'r',
  'refuse-rename/f.txt': 'f',
  'refuse-mkdir/f.txt': 'f',
  'refuse-rm/victim.txt': 'v',
  'refuse-paste/p1.txt': '1',
  'refuse-paste/p2.txt': '2',
  'refuse-paste/dest/p2.txt/': null,
  'refuse-drag/d.txt': 'd',
  'refuse-drag/dest/d.txt/': null,
  'refuse-upload/': null,
  'refuse-drop/': null,
  'cut-upload/': null,
};

let server;
let roServer;
let prefixServer;
let browser;
let sources;

before(async () => {
  server = await startServer({files: tree});
  roServer = await startServer({files: {'ro/here.txt': 'h'}, args: ['-ro']});
  prefixServer = await startServer({files: {'p/keep.txt': 'k'}, prefix: '/files/'});
  browser = await launchBrowser();
  sources = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnu-drop-'));
  writeTree(sources, {
    'tree/a.txt': 'A',
    'tree/sub1/b.txt': 'B',
    'tree/sub1/sub2/c.txt': 'C',
    'tree/sub1/sub2/empty/': null,
    'loose/dup.txt': 'dropped',
    'loose/fresh.txt': 'fresh',
    'loose/one.bin': 'x'.repeat(3000),
    'loose/two.bin': 'y'.repeat(3000),
    'loose/three.bin': 'z'.repeat(3000),
    'loose/empty.txt': '',
    'loose/picked.txt': 'picked',
    'loose/exists.txt': 'new',
    'loose/late.txt': 'late',
    'loose/cut.bin': 'c'.repeat(2 * 1024 * 1024),
    ...many,
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  await roServer?.close();
  await prefixServer?.close();
  if (sources) {
    fs.rmSync(sources, {recursive: true, force: true});
  }
});

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) {
      return;
    }
    await sleep(50);
  }
  assert.fail('timed out waiting for ' + what);
}

function onDisk(rel) {
  const full = path.join(server.root, rel);
  return fs.existsSync(full) ? (fs.statSync(full).isDirectory() ? 'folder' : fs.readFileSync(full, 'utf8')) : null;
}

function cursor(page) {
  return page.evaluate(() => {
    const marker = document.querySelector('#linkTable .arrow-selected');
    return marker ? marker.closest('tr').querySelector('a').textContent : null;
  });
}

function names(page) {
  return page.$$eval('#linkTable a.list-links', links => links.map(a => a.textContent));
}

// Answers the page's dialogs in order (text for a prompt, true/false for a confirmation; alerts
// are accepted) and records each one.
function dialogs(page, answers = []) {
  const seen = [];
  page.on('dialog', async d => {
    seen.push({type: d.type(), message: d.message(), value: d.defaultValue()});
    if (d.type() === 'alert') {
      await d.accept();
      return;
    }
    const answer = answers.shift();
    if (answer === undefined || answer === false) {
      await d.dismiss();
    } else {
      await d.accept(answer === true ? undefined : answer);
    }
  });
  return seen;
}

// Records the calls and uploads the page sends, and when each one's answer arrives.
function traffic(page) {
  const events = [];
  const describe = req => {
    const url = new URL(req.url());
    if (url.pathname.endsWith('/rpc')) {
      const body = JSON.parse(req.postData());
      return body.call + ' ' + body.args.join(' ');
    }
    if (url.pathname.endsWith('/post')) {
      return 'post ' + decodeURIComponent(req.headers()['tarnu-path']);
    }
    return null;
  };
  page.on('request', req => {
    const what = describe(req);
    if (what) {
      events.push('sent ' + what);
    }
  });
  page.on('response', res => {
    const what = describe(res.request());
    if (what) {
      events.push('answered ' + what);
    }
  });
  return events;
}

async function open(url, options) {
  return openPage(browser, url, options);
}

async function done(page) {
  assert.deepEqual(page.errors.map(e => e.message), []);
  await page.context().close();
}

function waitListing(page, name) {
  return page.waitForFunction(n => Array.from(document.querySelectorAll('#linkTable a'))
    .some(a => a.textContent === n), name);
}

// Drops real files and folders from the local disk onto the page, as the browser does when the
// user drags them in from outside.
async function dropFiles(page, paths) {
  const cdp = await page.context().newCDPSession(page);
  const data = {items: [], files: paths, dragOperationsMask: 1};
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await cdp.send('Input.dispatchDragEvent', {type, x: 300, y: 200, data});
  }
  await cdp.detach();
}

// Records the texts the upload bar shows, with the page's state at each change.
async function watchBar(page) {
  await page.evaluate(() => {
    window.barLog = [];
    const name = document.getElementById('upBarName');
    const pc = document.getElementById('upBarPc');
    new MutationObserver(() => window.barLog.push({
      name: name.textContent,
      pc: pc.textContent,
      shown: name.style.display,
      leaveGuard: typeof window.onbeforeunload === 'function',
      spaced: document.getElementById('linkTable').classList.contains('uploading-table'),
    })).observe(document.getElementById('upBar'), {subtree: true, childList: true, characterData: true, attributes: true});
  });
}

async function barSettled(page) {
  await page.waitForFunction(() => document.getElementById('upBarName').style.display === 'none' &&
    window.barLog.length > 0);
  return page.evaluate(() => ({
    log: window.barLog,
    leaveGuard: window.onbeforeunload,
    spaced: document.getElementById('linkTable').classList.contains('uploading-table'),
  }));
}

describe('uploads', () => {
  test('a dropped folder tree is created parent before child, every file in place', async () => {
    const page = await open(server.url('/drop-tree/'));
    const events = traffic(page);
    await dropFiles(page, [path.join(sources, 'tree')]);
    await until(() => onDisk('drop-tree/tree/sub1/sub2/c.txt') === 'C', 'the deepest file');
    await waitListing(page, 'tree/');
    // The browser reports each answer on its own time: wait until every one checked is in.
    await until(() => ['tree', 'tree/sub1', 'tree/sub1/sub2', 'tree/sub1/sub2/empty']
      .every(f => events.includes('answered mkdirp /drop-tree/' + f)), 'the folders\' answers');
    assert.equal(onDisk('drop-tree/tree/a.txt'), 'A');
    assert.equal(onDisk('drop-tree/tree/sub1/b.txt'), 'B');
    assert.equal(onDisk('drop-tree/tree/sub1/sub2/empty'), 'folder');
    assert.equal(onDisk('drop-tree/keep.txt'), 'keep');

    const order = folder => ({
      sent: events.indexOf('sent mkdirp /drop-tree/' + folder),
      answered: events.indexOf('answered mkdirp /drop-tree/' + folder),
    });
    const chain = ['tree', 'tree/sub1', 'tree/sub1/sub2', 'tree/sub1/sub2/empty'].map(order);
    for (let i = 0; i < chain.length; i++) {
      assert.ok(chain[i].sent >= 0 && chain[i].answered > chain[i].sent, JSON.stringify(events));
      if (i > 0) {
        assert.ok(chain[i].sent > chain[i - 1].answered, 'child created before its parent answered');
      }
    }
    const post = events.indexOf('sent post /drop-tree/tree/sub1/sub2/c.txt');
    assert.ok(post > chain[2].answered, 'file sent before its folder existed');
    await done(page);
  });

  test('a folder with more entries than one read returns is uploaded whole', async () => {
    const page = await open(server.url('/drop-many/'));
    await dropFiles(page, [path.join(sources, 'many')]);
    await until(() => fs.existsSync(path.join(server.root, 'drop-many/many')) &&
      fs.readdirSync(path.join(server.root, 'drop-many/many')).length === 150, '150 files', 20000);
    for (const i of [0, 99, 100, 149]) {
      await until(() => onDisk(`drop-many/many/n${i}.txt`) === `n${i}`, `n${i}.txt`);
    }
    await done(page);
  });

  test('a dropped duplicate is skipped with its alert while the other file uploads', async () => {
    const page = await open(server.url('/drop-dupe/'));
    const seen = dialogs(page);
    await dropFiles(page, [path.join(sources, 'loose/dup.txt'), path.join(sources, 'loose/fresh.txt')]);
    await until(() => onDisk('drop-dupe/fresh.txt') === 'fresh', 'fresh.txt');
    await waitListing(page, 'fresh.txt');
    assert.deepEqual(seen, [{type: 'alert', message: 'dup.txt already already exists', value: ''}]);
    assert.equal(onDisk('drop-dupe/dup.txt'), 'original');
    await done(page);
  });

  const bars = [
    {folder: 'bar-one', files: ['one.bin'], last: 'one.bin', pc: null},
    {folder: 'bar-three', files: ['one.bin', 'two.bin', 'three.bin'], last: '3 files', pc: null},
    {folder: 'bar-empty', files: ['empty.txt'], last: 'empty.txt', pc: '100%'},
  ];
  for (const {folder, files, last, pc} of bars) {
    test(`the bar for ${files.join(', ')} shows ${last}`, async () => {
      const page = await open(server.url(`/${folder}/`));
      await watchBar(page);
      await dropFiles(page, files.map(f => path.join(sources, 'loose', f)));
      const state = await barSettled(page);
      const shown = state.log.filter(s => s.shown === 'block');
      assert.equal(shown.at(-1).name, last);
      assert.ok(shown.every(s => s.leaveGuard && s.spaced), 'batch state while uploading');
      if (pc) {
        assert.ok(shown.some(s => s.pc === pc), JSON.stringify(shown));
      }
      assert.equal(state.leaveGuard, null);
      assert.equal(state.spaced, false);
      for (const f of files) {
        await until(() => onDisk(`${folder}/${f}`) === fs.readFileSync(path.join(sources, 'loose', f), 'utf8'), f);
      }
      for (const f of files) {
        await waitListing(page, f);
      }
      await done(page);
    });
  }

  // Ctrl+U opens the picker; under a heavily loaded machine Chromium now and then drops the
  // chooser of a key press that lands while the listing is being swapped, so press again.
  async function openPicker(page) {
    for (let attempt = 1; ; attempt++) {
      try {
        const [chooser] = await Promise.all([
          page.waitForEvent('filechooser', {timeout: 5000}),
          page.keyboard.press('Control+KeyU'),
        ]);
        return chooser;
      } catch (error) {
        if (attempt === 4) throw error;
      }
    }
  }

  test('the file picker uploads the chosen file; a duplicate alerts instead', async () => {
    const page = await open(server.url('/picker/'));
    const seen = dialogs(page);
    for (const [file, expect] of [['picked.txt', 'picked'], ['exists.txt', 'old']]) {
      const chooser = await openPicker(page);
      assert.equal(chooser.isMultiple(), false);
      await chooser.setFiles(path.join(sources, 'loose', file));
      if (file === 'picked.txt') {
        await waitListing(page, file);
      } else {
        await until(() => seen.length === 1, 'the alert');
      }
      assert.equal(onDisk(`picker/${file}`), expect);
    }
    assert.deepEqual(seen, [{type: 'alert', message: 'exists.txt already already exists', value: ''}]);
    await done(page);
  });

  test('read-only mode shows no drop zone and uploads nothing', async () => {
    const page = await open(roServer.url('/ro/'));
    const events = traffic(page);
    await page.evaluate(() => {
      window.zoneShown = false;
      new MutationObserver(() => {
        window.zoneShown ||= document.getElementById('drop-grid').style.display === 'flex';
      }).observe(document.getElementById('drop-grid'), {attributes: true});
    });
    // A listener added after the page's own runs once the page has handled the drop.
    await page.evaluate(() => {
      window.dropsHandled = 0;
      document.addEventListener('drop', () => window.dropsHandled++);
    });
    await dropFiles(page, [path.join(sources, 'loose/fresh.txt')]);
    await page.waitForFunction(() => window.dropsHandled === 1);
    await pageSettled(page);
    assert.equal(await page.evaluate(() => window.zoneShown), false);
    assert.deepEqual(events, []);
    assert.deepEqual(fs.readdirSync(path.join(roServer.root, 'ro')), ['here.txt']);
    await done(page);
  });
});

// Records, in order, the badges that flash ("ok", "sad") and the ends of background navigations
// ("browsed" when the listing was swapped in, "unbrowsable" when it could not be).
async function watchOutcome(page) {
  await page.evaluate(() => {
    window.outcome = [];
    for (const id of ['ok', 'sad']) {
      const badge = document.getElementById(id);
      let on = badge.classList.contains('runFade');
      new MutationObserver(() => {
        const now = badge.classList.contains('runFade');
        if (now && !on) {
          window.outcome.push(id);
        }
        on = now;
      }).observe(badge, {attributes: true, attributeFilter: ['class']});
    }
    const log = console.log;
    console.log = (...args) => {
      const text = String(args[0]);
      if (text.startsWith('browsed to ')) {
        window.outcome.push('browsed');
      } else if (text.startsWith('cannot browse to ')) {
        window.outcome.push('unbrowsable');
      }
      log.apply(console, args);
    };
  });
}

// Waits until the failure badge has flashed and a navigation has ended after it (the refresh
// that follows a failure), and answers what happened meanwhile.
async function failureShown(page) {
  try {
    await page.waitForFunction(() => {
      const sad = window.outcome.indexOf('sad');
      return sad >= 0 && window.outcome.slice(sad).some(e => e === 'browsed' || e === 'unbrowsable');
    }, null, {timeout: 10000});
  } catch {
    const outcome = await page.evaluate(() => window.outcome);
    assert.fail(`no failure badge followed by a refresh within 10 s; seen: ${JSON.stringify(outcome)}`);
  }
  return page.evaluate(() => window.outcome);
}

describe('refusals show as failures', () => {
  // Each change is one the server refuses: a file standing where a folder is needed, a
  // destination that is an existing folder, or a folder that became a file after the page
  // was loaded. change(page, seen) runs the action; kept and changed describe the disk after.
  const cases = [
    {
      action: 'rename', folder: '/refuse-rename/', answers: ['f.txt/r.txt'],
      change: async page => {
        await page.evaluate(() => window.setCursorTo('r.txt'));
        await page.keyboard.press('Control+KeyE');
      },
      dialogs: [{type: 'prompt', message: 'rename to', value: 'r.txt'}],
      disk: {'refuse-rename/r.txt': 'r', 'refuse-rename/f.txt': 'f'},
      listed: ['r.txt'],
    },
    {
      action: 'new folder', folder: '/refuse-mkdir/', answers: ['f.txt/sub'],
      change: page => page.keyboard.press('Control+KeyM'),
      dialogs: [{type: 'prompt', message: 'new folder name', value: ''}],
      disk: {'refuse-mkdir/f.txt': 'f'},
      listed: ['f.txt'],
    },
    {
      action: 'delete', folder: '/refuse-rm/', answers: [true],
      change: async page => {
        fs.rmSync(path.join(server.root, 'refuse-rm'), {recursive: true});
        fs.writeFileSync(path.join(server.root, 'refuse-rm'), 'a file now');
        await page.evaluate(() => window.setCursorTo('victim.txt'));
        await page.keyboard.press('Control+Backspace');
      },
      dialogs: [{type: 'confirm', message: 'Remove file?\n', value: ''}],
      disk: {'refuse-rm': 'a file now'},
      listed: ['victim.txt'],
    },
    {
      action: 'paste', folder: '/refuse-paste/', answers: [true],
      change: async page => {
        for (const name of ['p1.txt', 'p2.txt']) {
          await page.evaluate(n => window.setCursorTo(n), name);
          await page.keyboard.press('Control+KeyX');
        }
        await page.evaluate(() => window.setCursorTo('dest/'));
        await page.keyboard.press('Control+KeyV');
      },
      dialogs: [{type: 'confirm', message: 'move items?', value: ''}],
      // p2.txt, cut last, is refused first; p1.txt still moves.
      disk: {'refuse-paste/p2.txt': '2', 'refuse-paste/dest/p2.txt': 'folder', 'refuse-paste/dest/p1.txt': '1', 'refuse-paste/p1.txt': null},
      listed: ['p2.txt'],
      unlisted: ['p1.txt'],
    },
    {
      action: 'drag-move', folder: '/refuse-drag/', answers: [true],
      change: page => page.dragAndDrop('text="d.txt"', 'text="dest/"'),
      dialogs: [{type: 'confirm', message: 'move items?', value: ''}],
      disk: {'refuse-drag/d.txt': 'd', 'refuse-drag/dest/d.txt': 'folder'},
      listed: ['d.txt'],
    },
    {
      action: 'upload', folder: '/refuse-upload/', answers: [],
      change: async page => {
        await watchBar(page);
        fs.mkdirSync(path.join(server.root, 'refuse-upload/late.txt'));
        await dropFiles(page, [path.join(sources, 'loose/late.txt'), path.join(sources, 'loose/fresh.txt')]);
        const bar = await barSettled(page);
        assert.equal(bar.leaveGuard, null);
        assert.equal(bar.spaced, false);
      },
      dialogs: [],
      disk: {'refuse-upload/late.txt': 'folder', 'refuse-upload/fresh.txt': 'fresh'},
      listed: ['late.txt/', 'fresh.txt'],
    },
    {
      action: 'folder drop', folder: '/refuse-drop/', answers: [],
      change: async page => {
        fs.writeFileSync(path.join(server.root, 'refuse-drop/tree'), 'a file now');
        await dropFiles(page, [path.join(sources, 'tree')]);
      },
      dialogs: [],
      disk: {'refuse-drop/tree': 'a file now'},
      listed: ['tree'],
    },
  ];
  for (const c of cases) {
    test(`a refused ${c.action} flashes the failure badge, never the success badge`, async () => {
      const page = await open(server.url(c.folder));
      const seen = dialogs(page, [...c.answers]);
      await watchOutcome(page);
      await c.change(page, seen);
      const outcome = await failureShown(page);
      assert.ok(!outcome.includes('ok'), JSON.stringify(outcome));
      assert.deepEqual(seen, c.dialogs);
      for (const [rel, content] of Object.entries(c.disk)) {
        assert.equal(onDisk(rel), content, rel);
      }
      const shown = await names(page);
      for (const name of c.listed) {
        assert.ok(shown.includes(name), `${name} in ${shown}`);
      }
      for (const name of c.unlisted || []) {
        assert.ok(!shown.includes(name), `${name} not in ${shown}`);
      }
      await done(page);
    });
  }

  test('an upload whose connection is cut ends its batch with the failure badge', async () => {
    const proxy = await cuttingProxy(server.port, 'cut.bin');
    try {
      const page = await open(`http://127.0.0.1:${proxy.port}/cut-upload/`);
      await watchOutcome(page);
      await watchBar(page);
      await dropFiles(page, [path.join(sources, 'loose/cut.bin'), path.join(sources, 'loose/fresh.txt')]);
      const bar = await barSettled(page);
      assert.equal(bar.log.filter(s => s.shown === 'block').at(-1).name, '2 files');
      assert.equal(bar.leaveGuard, null);
      assert.equal(bar.spaced, false);
      const outcome = await failureShown(page);
      assert.ok(!outcome.includes('ok'), JSON.stringify(outcome));
      assert.ok(proxy.cuts() > 0, 'no connection was cut');
      assert.equal(onDisk('cut-upload/fresh.txt'), 'fresh');
      assert.equal(onDisk('cut-upload/cut.bin'), null);
      assert.deepEqual(await names(page), ['../', 'fresh.txt']);
      await done(page);
    } finally {
      await proxy.close();
    }
  });
});

// A loopback proxy to the server at port that resets, in both directions, every connection on
// which an upload whose request holds marker is sent, as a connection lost in the middle of
// the upload would be. cuts() tells how many it reset.
function cuttingProxy(port, marker) {
  let cuts = 0;
  const sockets = new Set();
  const proxy = net.createServer(client => {
    const upstream = net.connect(port, '127.0.0.1');
    sockets.add(client).add(upstream);
    let seen = '';
    client.on('data', chunk => {
      seen = (seen + chunk.toString('latin1')).slice(-256 * 1024);
      if (/POST [^ ]*\/post /.test(seen) && seen.includes(marker)) {
        cuts += 1;
        client.resetAndDestroy();
        upstream.resetAndDestroy();
        return;
      }
      upstream.write(chunk);
    });
    upstream.on('data', chunk => client.write(chunk));
    for (const [a, b] of [[client, upstream], [upstream, client]]) {
      a.on('end', () => b.end());
      a.on('error', () => b.destroy());
      a.on('close', () => {
        sockets.delete(a);
        b.destroy();
      });
    }
  });
  return new Promise(resolve => {
    proxy.listen(0, '127.0.0.1', () => resolve({
      port: proxy.address().port,
      cuts: () => cuts,
      close: () => new Promise(r => {
        for (const s of sockets) {
          s.destroy();
        }
        proxy.close(r);
      }),
    }));
  });
}

describe('icon clicks and keys', () => {
  test('a click on an icon renames after 300 ms', async () => {
    const page = await open(server.url('/clicks/'));
    const seen = dialogs(page, ['r2.txt']);
    // The delay is measured inside the page, from the click to the prompt.
    await page.evaluate(() => {
      document.addEventListener('click', () => {
        window.clickedAt = performance.now();
      }, true);
      const ask = window.prompt;
      window.prompt = (...args) => {
        window.promptAt = performance.now();
        return ask.apply(window, args);
      };
    });
    await page.locator('tr', {has: page.locator('text="r1.txt"')}).locator('i.icon').click();
    await until(() => seen.length === 1, 'the prompt');
    const delay = await page.evaluate(() => window.promptAt - window.clickedAt);
    assert.ok(delay >= 299, `prompt after ${delay} ms`);
    assert.deepEqual(seen, [{type: 'prompt', message: 'rename to', value: 'r1.txt'}]);
    await waitListing(page, 'r2.txt');
    assert.equal(onDisk('clicks/r1.txt'), null);
    assert.equal(onDisk('clicks/r2.txt'), 'r');
    await done(page);
  });

  test('a double click deletes and never renames', async () => {
    const page = await open(server.url('/clicks/'));
    const seen = dialogs(page, [true]);
    // The page's clock stands still until the delete is done, then runs past the click's
    // 300 ms: a rename the double click failed to cancel would prompt then.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.locator('tr', {has: page.locator('text="d1.txt"')}).locator('i.icon').dblclick();
    await until(() => onDisk('clicks/d1.txt') === null, 'd1.txt removed');
    await page.clock.runFor(1000);  // fires every timer due, dialogs answered before it ends
    assert.deepEqual(seen, [{type: 'confirm', message: 'Remove file?\n', value: ''}]);
    await page.clock.resume();
    await page.waitForFunction(() => !document.body.textContent.includes('d1.txt'));
    await done(page);
  });

  test('delete moves the cursor one row up before the call is sent', async () => {
    const page = await open(server.url('/clicks/'));
    const seen = dialogs(page, [true]);
    await page.evaluate(() => {
      window.cursorAtCall = null;
      const send = window.fetch;
      window.fetch = (...args) => {
        const m = document.querySelector('.arrow-selected');
        window.cursorAtCall = m && m.closest('tr').querySelector('a').textContent;
        return send(...args);
      };
      window.setCursorTo('k2.txt');
    });
    await page.keyboard.press('Control+Backspace');
    await until(() => onDisk('clicks/k2.txt') === null, 'k2.txt removed');
    assert.equal(seen.length, 1);
    assert.equal(await page.evaluate(() => window.cursorAtCall), 'k1.txt');
    await page.waitForFunction(() => !document.body.textContent.includes('k2.txt'));
    assert.equal(await cursor(page), 'k1.txt');
    await done(page);
  });

  test('rename and delete do nothing on the parent row', async () => {
    const page = await open(server.url('/parent-row/inner/'));
    const seen = dialogs(page, [true, true, true, true]);
    const events = traffic(page);
    await recordFetches(page);
    // The page's clock stands still, then runs past the click's 300 ms rename delay.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const icon = page.locator('tr', {has: page.locator('text="../"')}).locator('i.icon');
    await icon.click();
    await icon.dblclick();
    await page.evaluate(() => window.setCursorTo('../'));
    await page.keyboard.press('Control+KeyE');
    await page.keyboard.press('Control+Backspace');
    await page.clock.runFor(1000);  // fires every timer due, dialogs answered before it ends
    assert.deepEqual(seen, []);
    assert.deepEqual(await fetchesSince(page), []);
    assert.deepEqual(events, []);
    assert.equal(onDisk('parent-row/inner/x.txt'), 'x');
    await done(page);
  });

  test('new folder: a name with "/" creates nested folders; a taken name alerts', async () => {
    const page = await open(server.url('/newdir/'));
    const seen = dialogs(page, ['n1/n2', 'taken']);
    await page.keyboard.press('Control+KeyM');
    await waitListing(page, 'n1/');
    assert.equal(onDisk('newdir/n1/n2'), 'folder');
    await page.keyboard.press('Control+KeyM');
    await until(() => seen.length === 3, 'the alert');
    assert.deepEqual(seen, [
      {type: 'prompt', message: 'new folder name', value: ''},
      {type: 'prompt', message: 'new folder name', value: ''},
      {type: 'alert', message: 'taken already already exists', value: ''},
    ]);
    await done(page);
  });
});

describe('cut and paste', () => {
  // Each case cuts entries in the start folder, enters a subfolder when one is named, puts the
  // cursor on a row and pastes.
  const cases = [
    {name: 'onto a folder row moves into that folder', start: '/paste-into/', cut: ['a.txt'], enter: null, cursor: 'dest/', gone: ['paste-into/a.txt'], moved: {'paste-into/dest/a.txt': 'a'}},
    {name: 'onto the parent row moves into the parent folder', start: '/paste-up/inner/', cut: ['b.txt'], enter: null, cursor: '../', gone: ['paste-up/inner/b.txt'], moved: {'paste-up/b.txt': 'b'}},
    {name: 'onto a file moves into the current folder', start: '/paste-here/', cut: ['c.txt'], enter: 'other/', cursor: 'o.txt', gone: ['paste-here/c.txt'], moved: {'paste-here/other/c.txt': 'c'}},
    {name: 'a name holding "&" keeps its name', start: '/amp/', cut: ['a&b.txt'], enter: null, cursor: 'dest/', gone: ['amp/a&b.txt'], moved: {'amp/dest/a&b.txt': 'ab'}},
  ];
  for (const c of cases) {
    test(`paste ${c.name}`, async () => {
      const page = await open(server.url(c.start));
      const seen = dialogs(page, [true]);
      for (const name of c.cut) {
        await page.evaluate(n => window.setCursorTo(n), name);
        await page.keyboard.press('Control+KeyX');
      }
      if (c.enter) {
        await page.click(`text="${c.enter}"`);
        await page.waitForFunction(t => document.querySelector('h1').textContent === '.' + t, c.start + c.enter);
      }
      await page.evaluate(n => window.setCursorTo(n), c.cursor);
      await page.keyboard.press('Control+KeyV');
      for (const [rel, content] of Object.entries(c.moved)) {
        await until(() => onDisk(rel) === content, rel);
      }
      for (const rel of c.gone) {
        assert.equal(onDisk(rel), null);
      }
      assert.deepEqual(seen, [{type: 'confirm', message: 'move items?', value: ''}]);
      await done(page);
    });
  }

  test('paste moves the last cut first, each after the previous answer', async () => {
    const page = await open(server.url('/paste-order/'));
    dialogs(page, [true]);
    const events = traffic(page);
    for (const name of ['p1.txt', 'p2.txt']) {
      await page.evaluate(n => window.setCursorTo(n), name);
      await page.keyboard.press('Control+KeyX');
    }
    await page.evaluate(() => window.setCursorTo('dest/'));
    await page.keyboard.press('Control+KeyV');
    await until(() => onDisk('paste-order/dest/p1.txt') === '1', 'p1.txt moved');
    await waitListing(page, 'dest/');
    await until(() => events.filter(e => e.includes(' mv ')).length === 4, 'both moves answered');
    assert.deepEqual(events.filter(e => e.includes(' mv ')), [
      'sent mv /paste-order/p2.txt /paste-order/dest/p2.txt',
      'answered mv /paste-order/p2.txt /paste-order/dest/p2.txt',
      'sent mv /paste-order/p1.txt /paste-order/dest/p1.txt',
      'answered mv /paste-order/p1.txt /paste-order/dest/p1.txt',
    ]);
    assert.equal(onDisk('paste-order/dest/p2.txt'), '2');
    await done(page);
  });

  test('a cut entry stays underlined after leaving the folder and coming back', async () => {
    const page = await open(server.url('/cut-mark/'));
    await page.evaluate(() => window.setCursorTo('m.txt'));
    await page.keyboard.press('Control+KeyX');
    const underlined = () => page.$$eval('#linkTable a.linkSelected', l => l.map(a => a.textContent));
    assert.deepEqual(await underlined(), ['m.txt']);
    await page.click('text="away/"');
    await page.waitForFunction(() => document.querySelector('h1').textContent === './cut-mark/away/');
    assert.deepEqual(await underlined(), []);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('h1').textContent === './cut-mark/');
    assert.deepEqual(await underlined(), ['m.txt']);
    await done(page);
  });

  test('the parent row is never cut; an empty cut list refreshes', async () => {
    const page = await open(server.url('/cut-parent/inner/'));
    dialogs(page, [true]);
    const events = traffic(page);
    await page.evaluate(() => window.setCursorTo('../'));
    await page.keyboard.press('Control+KeyX');
    assert.deepEqual(await page.$$eval('#linkTable a.linkSelected', l => l.length), 0);
    await page.evaluate(() => document.getElementById('ok').classList.remove('runFade'));
    await page.keyboard.press('Control+KeyV');
    await page.waitForFunction(() => document.getElementById('ok').classList.contains('runFade'));
    assert.deepEqual(events, []);
    assert.equal(onDisk('cut-parent/inner/i.txt'), 'i');
    await done(page);
  });
});

describe('drag and drop within the page', () => {
  const cases = [
    {name: 'onto a folder row', folder: '/drag/', entry: 'moved.txt', target: 'dest/', result: 'drag/dest/moved.txt', content: 'moved'},
    {name: 'onto the parent row', folder: '/drag/inner/', entry: 'up.txt', target: '../', result: 'drag/up.txt', content: 'up'},
    {name: 'with a name holding "&"', folder: '/amp/', entry: 'x&y.txt', target: 'dest/', result: 'amp/dest/x&y.txt', content: 'xy'},
  ];
  for (const c of cases) {
    test(`moves an entry dropped ${c.name}`, async () => {
      const page = await open(server.url(c.folder));
      const seen = dialogs(page, [true]);
      await page.dragAndDrop(`text="${c.entry}"`, `text="${c.target}"`);
      await until(() => onDisk(c.result) === c.content, c.result);
      assert.equal(onDisk(path.join(c.folder, c.entry).slice(1)), null);
      assert.deepEqual(seen, [{type: 'confirm', message: 'move items?', value: ''}]);
      await page.waitForFunction(n => !Array.from(document.querySelectorAll('#linkTable a'))
        .some(a => a.textContent === n), c.entry);
      assert.equal(await page.$$eval('.highlight', h => h.length), 0);
      await done(page);
    });
  }

  test('rename and new folder find a name holding "&" as taken', async () => {
    const page = await open(server.url('/amp/'));
    const seen = dialogs(page, ['a&b', 'p&q2.txt']);
    await page.keyboard.press('Control+KeyM');
    await until(() => seen.length === 2, 'the alert');
    await page.evaluate(() => window.setCursorTo('p&q.txt'));
    await page.keyboard.press('Control+KeyE');
    await until(() => onDisk('amp/p&q2.txt') === 'pq', 'p&q2.txt');
    assert.deepEqual(seen, [
      {type: 'prompt', message: 'new folder name', value: ''},
      {type: 'alert', message: 'a&b already already exists', value: ''},
      {type: 'prompt', message: 'rename to', value: 'p&q.txt'},
    ]);
    await done(page);
  });
});

describe('downloads', () => {
  test('a folder downloads as an archive of its files', async () => {
    const page = await open(server.url('/a/'));
    await page.evaluate(() => window.setCursorTo('photos/'));
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.keyboard.press('Control+Enter'),
    ]);
    const url = new URL(download.url());
    assert.equal(url.pathname + url.search, '/zip?zipPath=%2Fa%2Fphotos%2F&zipName=photos');
    assert.equal(download.suggestedFilename(), 'photos.zip');
    const bytes = fs.readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'PK\x03\x04');
    assert.ok(bytes.includes('sub/two.txt') && bytes.includes('one.jpg'));
    assert.equal(await page.getAttribute('text="photos/"', 'href'), 'photos/');
    await done(page);
  });

  const files = [
    {name: 'a picture the browser could show', file: 'shot.png', how: 'Control+Enter'},
    {name: 'a file of no known kind, by Enter', file: 'data.bin', how: 'Enter'},
  ];
  for (const {name, file, how} of files) {
    test(`${name} is saved under its own name`, async () => {
      const page = await open(server.url('/a/'));
      await page.evaluate(n => window.setCursorTo(n), file);
      const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press(how)]);
      assert.equal(download.suggestedFilename(), file);
      assert.equal(fs.readFileSync(await download.path(), 'utf8'), onDisk(`a/${file}`));
      assert.equal(page.url(), server.url('/a/'));
      assert.equal(await page.getAttribute(`text="${file}"`, 'download'), null);
      await done(page);
    });
  }
});

describe('under a URL prefix', () => {
  test('calls, uploads and archives use the prefixed addresses', async () => {
    const page = await open(prefixServer.url('/files/p/'));
    const seen = dialogs(page, ['made']);
    const events = traffic(page);
    const disk = rel => path.join(prefixServer.root, rel);
    await page.keyboard.press('Control+KeyM');
    await waitListing(page, 'made/');
    assert.ok(fs.statSync(disk('p/made')).isDirectory());
    await dropFiles(page, [path.join(sources, 'loose/fresh.txt')]);
    await until(() => fs.existsSync(disk('p/fresh.txt')) && fs.readFileSync(disk('p/fresh.txt'), 'utf8') === 'fresh', 'fresh.txt');
    await until(() => events.filter(e => e.startsWith('sent')).length === 2, 'both requests seen');
    assert.deepEqual(events.filter(e => e.startsWith('sent')), ['sent mkdirp /files/p/made', 'sent post /files/p/fresh.txt']);
    await page.evaluate(() => window.setCursorTo('made/'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Control+Enter')]);
    const url = new URL(download.url());
    assert.equal(url.pathname + url.search, '/files/zip?zipPath=%2Ffiles%2Fp%2Fmade%2F&zipName=made');
    assert.equal(seen.length, 1);
    await done(page);
  });
});
