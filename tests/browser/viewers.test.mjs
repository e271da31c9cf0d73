// The viewers: which names open the editor, new files, the "?editor=" address, saving with the
// file's own line ends, saving while the server is away, the picture carousel and the player.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {BIN, launchBrowser, openPage, startServer} from './harness.mjs';

// A 1x1 PNG of one colour.
function png(r, g, b) {
  const crcTable = Array.from({length: 256}, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) {
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    return c >>> 0;
  });
  const crc = buf => {
    let c = 0xffffffff;
    for (const byte of buf) {
      c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    }
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.from([0, r, g, b]))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const editorNames = ['notes.TXT', 'readme.md', 'app.log.1', 'data.yml.gz', 'old.png.txt'];
// The text test comes first; without the editor, a name holding ".png" counts as a picture.
const isPicture = name => name.includes('.png');

const tree = {
  ...Object.fromEntries(editorNames.map(n => [`edit/${n}`, `text of ${n}`])),
  'new/existing.txt': 'e',
  'reopen/r.txt': 'reopened text',
  'save/lf.txt': 'one\ntwo\n',
  'save/crlf.txt': 'one\r\ntwo\r\n',
  'offline/o.txt': 'start',
  'big/huge.txt': 'x'.repeat(6 * 1024 * 1024),
  'gone/vanishing.txt': 'soon gone',
  'pics/a.png': png(255, 0, 0),
  'pics/b.png': png(0, 255, 0),
  'pics/c.png': png(0, 0, 255),
  'pics/notes.txt': 'not a picture',
  'shots.jpg/raw.bin': 'raw',
  'clips.mp4s/data.bin': 'data',
  'types/a.JPG': png(255, 255, 0),
  'types/holiday.png.old': png(0, 255, 255),
  'types/frames.png/inside.txt': 'a folder, not a picture',
  'media/': null,
  'refuse/close.txt': 'text of close.txt',
  'refuse/auto.txt': 'text of auto.txt',
};

let server;
let roServer;
let prefixServer;
let browser;

function song(file, seconds) {
  execFileSync('sox', ['-n', '-r', '8000', '-c', '1', file, 'synth', String(seconds), 'sine', '440']);
}

before(async () => {
  server = await startServer({files: tree});
  song(path.join(server.root, 'media/song.mp3'), 100);
  song(path.join(server.root, 'types/song.mp3'), 2);
  roServer = await startServer({files: Object.fromEntries(editorNames.map(n => [`edit/${n}`, n])), args: ['-ro']});
  prefixServer = await startServer({files: {'plain/data.bin': 'data'}, prefix: '/my.mp3s/'});
  song(path.join(prefixServer.root, 'plain/song.mp3'), 2);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await roServer?.close();
  await prefixServer?.close();
});

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Starts a stopped server again on its old port, so the open page reaches it again.
async function restart(srv) {
  srv.child = spawn(BIN, ['-p', String(srv.port), ...srv.args, srv.root], {stdio: ['ignore', 'ignore', 'pipe']});
  srv.child.stderr.on('data', chunk => {
    srv.stderr += chunk;
  });
  await until(() => new Promise(resolve => {
    const socket = net.connect(srv.port, '127.0.0.1', () => {
      socket.end();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  }), 'the server to listen again');
}

// The deadline of every wait for a state; one that also waits for the 5 s autosave adds that.
const DEADLINE = 10000;
const AUTOSAVE_WAIT = 5000 + DEADLINE;

async function until(check, what, ms = DEADLINE) {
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
  return fs.existsSync(full) ? fs.readFileSync(full, 'latin1') : null;
}

function cursor(page) {
  return page.evaluate(() => {
    const marker = document.querySelector('#linkTable .arrow-selected');
    return marker ? marker.closest('tr').querySelector('a').textContent : null;
  });
}

function dialogs(page, answers = []) {
  const seen = [];
  page.on('dialog', async d => {
    seen.push({type: d.type(), message: d.message()});
    if (d.type() === 'alert' || d.type() === 'beforeunload') {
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

// Keeps, in window.alerts, each text the page gives alert() as it was (dialogs report line
// ends as LF).
function recordAlerts(page) {
  return page.evaluate(() => {
    window.alerts = [];
    const show = window.alert;
    window.alert = text => {
      window.alerts.push(text);
      show.call(window, text);
    };
  });
}

function display(page, id) {
  return page.evaluate(i => document.getElementById(i).style.display, id);
}

function editorOpen(page) {
  return page.waitForFunction(() => document.getElementById('text-editor').style.display === 'block');
}

function editorClosed(page) {
  return page.waitForFunction(() => document.getElementById('text-editor').style.display === 'none');
}

async function open(url, options) {
  return openPage(browser, url, options);
}

async function done(page) {
  assert.deepEqual(page.errors.map(e => e.message), []);
  await page.context().close();
}

describe('editor', () => {
  for (const name of editorNames) {
    test(`${name} opens in the editor`, async () => {
      const page = await open(server.url('/edit/'));
      await page.click(`text="${name}"`);
      await editorOpen(page);
      assert.equal(await page.inputValue('#text-editor'), `text of ${name}`);
      assert.equal(await display(page, 'quitAll'), 'block');
      assert.equal(await display(page, 'linkTable'), 'none');
      assert.equal(await page.evaluate(() => typeof window.onbeforeunload), 'function');
      assert.equal(decodeURIComponent(new URL(page.url()).search), `?editor=${name}`);
      await page.keyboard.press('Escape');
      await editorClosed(page);
      assert.equal(page.url(), server.url('/edit/'));
      assert.equal(await page.evaluate(() => window.onbeforeunload), null);
      assert.equal(onDisk(`edit/${name}`), `text of ${name}`);
      await done(page);
    });

    test(`${name} does not open the editor in read-only mode`, async () => {
      const page = await open(roServer.url('/edit/'));
      if (isPicture(name)) {
        await page.click(`text="${name}"`);
        await page.waitForFunction(() => document.getElementById('pics').style.display === 'flex');
      } else {
        const [download] = await Promise.all([page.waitForEvent('download'), page.click(`text="${name}"`)]);
        assert.equal(download.suggestedFilename(), name);
        assert.equal(page.url(), roServer.url('/edit/'));
      }
      assert.equal(await display(page, 'text-editor'), 'none');
      await done(page);
    });
  }

  test('a new file named todo becomes todo.txt; a taken name alerts and opens nothing', async () => {
    const page = await open(server.url('/new/'));
    const seen = dialogs(page, ['existing.txt', 'todo']);
    await page.click('.icon-large-pad');
    await until(() => seen.length === 2, 'the alert');
    assert.equal(await display(page, 'text-editor'), 'none');
    await page.click('.icon-large-pad');
    await editorOpen(page);
    assert.equal(new URL(page.url()).search, '?editor=todo.txt');
    await page.keyboard.type('hello');
    await page.keyboard.press('Escape');
    await editorClosed(page);
    assert.equal(onDisk('new/todo.txt'), 'hello');
    await page.waitForFunction(() => document.body.textContent.includes('todo.txt'));
    assert.equal(await cursor(page), 'todo.txt');
    assert.deepEqual(seen, [
      {type: 'prompt', message: 'new filename'},
      {type: 'alert', message: 'existing.txt already already exists'},
      {type: 'prompt', message: 'new filename'},
    ]);
    await done(page);
  });

  test('the editor address reopens the file after a reload; closing restores the folder', async () => {
    const page = await open(server.url('/reopen/'));
    await page.click('text="r.txt"');
    await editorOpen(page);
    assert.equal(page.url(), server.url('/reopen/?editor=r.txt'));
    await page.reload();
    await editorOpen(page);
    assert.equal(await page.inputValue('#text-editor'), 'reopened text');
    assert.equal(await cursor(page), 'r.txt');
    await page.evaluate(() => document.getElementById('ok').classList.remove('runFade'));
    await page.keyboard.press('Escape');
    await editorClosed(page);
    assert.equal(page.url(), server.url('/reopen/'));
    await page.waitForFunction(() => document.getElementById('ok').classList.contains('runFade'));
    await done(page);
  });

  const lineEnds = [
    {file: 'lf.txt', saved: 'one\ntwo\nthree\n', closed: 'one\ntwo\nthree\nfour'},
    {file: 'crlf.txt', saved: 'one\r\ntwo\r\nthree\r\n', closed: 'one\r\ntwo\r\nthree\r\nfour'},
  ];
  for (const {file, saved, closed} of lineEnds) {
    test(`${file} keeps its line ends through autosave and closing`, async () => {
      const original = onDisk(`save/${file}`);
      const page = await open(server.url('/save/'));
      await page.click(`text="${file}"`);
      await editorOpen(page);
      // Autosave runs every 5 s: each wait below allows for that, then the usual deadline.
      const stored = [];
      page.on('requestfinished', r => {
        if (new URL(r.url()).pathname === '/post') {
          stored.push(Date.now());
        }
      });
      await until(() => stored.length === 1, 'the first autosave to be answered', AUTOSAVE_WAIT);
      assert.equal(onDisk(`save/${file}`), original);

      await page.keyboard.press('Control+End');
      await page.keyboard.type('three');
      await page.keyboard.press('Enter');
      await until(() => onDisk(`save/${file}`) === saved, 'the autosaved text', AUTOSAVE_WAIT);
      await page.keyboard.type('four');
      await page.keyboard.press('Escape');
      await editorClosed(page);
      await until(() => onDisk(`save/${file}`) === closed, 'the text saved on closing');
      await done(page);
    });
  }

  test('a server that goes away shows the toast; closing alerts; nothing typed is lost', async () => {
    const page = await open(server.url('/offline/'));
    const seen = dialogs(page);
    await recordAlerts(page);
    await page.click('text="o.txt"');
    await editorOpen(page);
    await server.stop();
    try {
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' typed offline');
      await page.waitForFunction(() => document.getElementById('toast').style.display === 'block',
        null, {timeout: AUTOSAVE_WAIT});
      await page.keyboard.press('Escape');
      await until(() => seen.length === 1, 'the alert');
      assert.deepEqual(await page.evaluate(() => window.alerts),
        ['cant save!\r\nleave window open to resume saving\r\nwhen connection back up']);
      assert.equal(await display(page, 'text-editor'), 'block');
    } finally {
      await restart(server);
    }
    await page.waitForFunction(() => document.getElementById('toast').style.display === 'none',
      null, {timeout: AUTOSAVE_WAIT});
    await until(() => onDisk('offline/o.txt') === 'start typed offline', 'the saved text');
    assert.equal(await display(page, 'text-editor'), 'block');
    await page.keyboard.press('Escape');
    await editorClosed(page);
    await done(page);
  });

  // The server refuses a save once the file has become a folder. A refused save is a failed
  // one: the toast shows, closing alerts and leaves the editor open with its text, the success
  // badge never flashes, and the autosave stores the text once the file can be written again.
  const refusedSaves = [
    {when: 'closing', file: 'close.txt', close: true},
    {when: 'autosave', file: 'auto.txt', close: false},
  ];
  for (const {when, file, close} of refusedSaves) {
    test(`a save refused on ${when} shows the toast and the editor keeps its text`, async () => {
      const page = await open(server.url('/refuse/'));
      const seen = dialogs(page);
      await recordAlerts(page);
      await page.evaluate(() => {
        window.okFlashes = 0;
        const ok = document.getElementById('ok');
        new MutationObserver(() => {
          window.okFlashes += ok.classList.contains('runFade') ? 1 : 0;
        }).observe(ok, {attributes: true, attributeFilter: ['class']});
      });
      await page.click(`text="${file}"`);
      await editorOpen(page);
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' and more');
      const typed = `text of ${file} and more`;
      const full = path.join(server.root, 'refuse', file);
      fs.rmSync(full);
      fs.mkdirSync(full);
      try {
        if (close) {
          await page.keyboard.press('Escape');
          await until(() => seen.length === 1, 'the alert');
          assert.deepEqual(await page.evaluate(() => window.alerts),
            ['cant save!\r\nleave window open to resume saving\r\nwhen connection back up']);
        }
        await page.waitForFunction(() => document.getElementById('toast').style.display === 'block',
          null, {timeout: 15000});
        assert.equal(await display(page, 'text-editor'), 'block');
        assert.equal(await display(page, 'linkTable'), 'none');
        assert.equal(await page.inputValue('#text-editor'), typed);
        assert.equal(page.url(), server.url(`/refuse/?editor=${file}`));
        assert.equal(await page.evaluate(() => typeof window.onbeforeunload), 'function');
      } finally {
        fs.rmSync(full, {recursive: true, force: true});
      }
      await page.waitForFunction(() => document.getElementById('toast').style.display === 'none',
        null, {timeout: 15000});
      await until(() => onDisk(`refuse/${file}`) === typed, 'the text saved by the autosave', 15000);
      assert.equal(await display(page, 'text-editor'), 'block');
      assert.equal(await page.evaluate(() => window.okFlashes), 0);
      assert.equal(seen.length, close ? 1 : 0);
      await page.keyboard.press('Escape');
      await editorClosed(page);
      assert.equal(onDisk(`refuse/${file}`), typed);
      await done(page);
    });
  }

  test('a file above 5 MiB is downloaded instead of opened', async () => {
    const page = await open(server.url('/big/'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('text="huge.txt"')]);
    assert.equal(download.suggestedFilename(), 'huge.txt');
    assert.equal(await display(page, 'text-editor'), 'none');
    assert.equal(page.url(), server.url('/big/'));
    await done(page);
  });

  test('a file that cannot be read alerts and opens nothing', async () => {
    const page = await open(server.url('/gone/'));
    const seen = dialogs(page);
    fs.rmSync(path.join(server.root, 'gone/vanishing.txt'));
    await page.click('text="vanishing.txt"');
    await until(() => seen.length === 1, 'the alert');
    assert.deepEqual(seen, [{type: 'alert', message: 'cant read file'}]);
    assert.equal(await display(page, 'text-editor'), 'none');
    assert.equal(page.url(), server.url('/gone/'));
    await done(page);
  });
});

describe('pictures', () => {
  const steps = [
    {key: 'ArrowRight', shown: 'b.png'},
    {key: 'ArrowDown', shown: 'c.png'},
    {key: 'Enter', shown: 'a.png'},
    {key: 'ArrowLeft', shown: 'c.png'},
    {key: 'ArrowUp', shown: 'b.png'},
    {key: 'click', shown: 'c.png'},
    {key: 'Tab', shown: 'a.png'},
  ];

  test('pictures wrap both ways with the cursor and the address following', async () => {
    const page = await open(server.url('/pics/'));
    await page.click('text="a.png"');
    await page.waitForFunction(() => document.getElementById('pics').style.display === 'flex');
    assert.equal(page.url(), server.url('/pics/a.png'));
    for (const {key, shown} of steps) {
      if (key === 'click') {
        await page.click('#picsHolder');
      } else {
        await page.keyboard.press(key);
      }
      assert.equal(await page.evaluate(() => document.getElementById('picsHolder').src), server.url('/pics/' + shown), key);
      assert.equal(await cursor(page), shown);
      assert.equal(page.url(), server.url('/pics/' + shown));
      assert.equal(await page.evaluate(() => localStorage.getItem('last-selected/pics/')), shown);
    }
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), ['last-selected/pics/']);
    await page.keyboard.press('Escape');
    assert.equal(await display(page, 'pics'), 'none');
    assert.equal(await display(page, 'linkTable'), 'table');
    assert.equal(page.url(), server.url('/pics/'));
    assert.equal(await cursor(page), 'a.png');
    await done(page);
  });

  test('the back button closes the viewer only; a second back shows the previous folder', async () => {
    const page = await open(server.url('/'));
    await page.click('text="pics/"');
    await page.waitForFunction(() => document.querySelector('h1').textContent === './pics/');
    await page.click('text="b.png"');
    await page.waitForFunction(() => document.getElementById('pics').style.display === 'flex');
    await page.keyboard.press('ArrowRight');
    const next = server.url('/pics/c.png');
    await until(() => page.url() === next, `${next}, at ${page.url()}`);
    await page.goBack();
    await page.waitForFunction(() => document.getElementById('pics').style.display === 'none');
    assert.equal(page.url(), server.url('/pics/'));
    assert.equal(await page.textContent('h1'), './pics/');
    assert.equal(await cursor(page), 'c.png');
    await page.goBack();
    await page.waitForFunction(() => document.querySelector('h1').textContent === './');
    assert.equal(page.url(), server.url('/'));
    await done(page);
  });

  test('a folder named like a picture is not one of the pictures', async () => {
    const page = await open(server.url('/types/'));
    await page.click('text="a.JPG"');
    await page.waitForFunction(() => document.getElementById('pics').style.display === 'flex');
    for (const shown of ['holiday.png.old', 'a.JPG', 'holiday.png.old']) {
      await page.keyboard.press('ArrowRight');
      const want = server.url('/types/' + shown);
      await until(() => page.url() === want, `${want}, at ${page.url()}`);
    }
    await done(page);
  });
});

describe('what a click opens', () => {
  // The picture and media tests look at the entry's own name, never at the folders or the
  // URL prefix above it; within the name they are substring tests.
  const kinds = [
    {by: 'folder', srv: () => server, folder: '/clips.mp4s/', name: 'data.bin', opens: 'download'},
    {by: 'folder', srv: () => server, folder: '/shots.jpg/', name: 'raw.bin', opens: 'download'},
    {by: 'prefix', srv: () => prefixServer, folder: '/my.mp3s/plain/', name: 'data.bin', opens: 'download'},
    {by: 'prefix', srv: () => prefixServer, folder: '/my.mp3s/plain/', name: 'song.mp3', opens: 'player'},
    {by: 'name', srv: () => server, folder: '/types/', name: 'a.JPG', opens: 'picture'},
    {by: 'name', srv: () => server, folder: '/types/', name: 'holiday.png.old', opens: 'picture'},
    {by: 'name', srv: () => server, folder: '/types/', name: 'song.mp3', opens: 'player'},
  ];
  for (const {by, srv, folder, name, opens} of kinds) {
    const says = {download: 'downloads', picture: 'shows as a picture', player: 'plays'}[opens];
    test(`by ${by}: ${folder}${name} ${says}`, async () => {
      const page = await open(srv().url(folder));
      if (opens === 'download') {
        const [download] = await Promise.all([page.waitForEvent('download'), page.click(`text="${name}"`)]);
        assert.equal(download.suggestedFilename(), name);
        assert.equal(page.url(), srv().url(folder));
      } else if (opens === 'picture') {
        await page.click(`text="${name}"`);
        await page.waitForFunction(() => document.getElementById('pics').style.display === 'flex');
        assert.equal(await page.evaluate(() => document.getElementById('picsHolder').src), srv().url(folder + name));
      } else {
        await page.click(`text="${name}"`);
        await page.waitForFunction(() => document.getElementById('video').style.display === 'flex');
        await page.waitForFunction(() => !document.getElementById('videoHolder').paused);
        assert.equal(await page.evaluate(() => document.getElementById('videoHolder').src), srv().url(folder + name));
      }
      for (const [id, kind] of [['pics', 'picture'], ['video', 'player']]) {
        assert.equal(await display(page, id), opens === kind ? 'flex' : 'none', id);
      }
      await done(page);
    });
  }
});

describe('player', () => {
  test('a song reopens at the whole second it was closed at', async () => {
    const page = await open(server.url('/media/'));
    await page.evaluate(() => {
      window.starts = [];
      const media = document.getElementById('videoHolder');
      media.addEventListener('loadedmetadata', () => window.starts.push(media.currentTime));
    });
    await page.click('text="song.mp3"');
    await page.waitForFunction(() => document.getElementById('video').style.display === 'flex');
    assert.equal(page.url(), server.url('/media/song.mp3'));
    await page.waitForFunction(() => !document.getElementById('videoHolder').paused);
    assert.deepEqual(await page.evaluate(() => window.starts), [0]);

    // Hold playback still at 95.7 s, then close.
    await page.evaluate(() => new Promise(resolve => {
      const media = document.getElementById('videoHolder');
      media.pause();
      media.play = () => Promise.resolve();
      media.addEventListener('seeked', resolve, {once: true});
      media.currentTime = 95.7;
    }));
    await page.keyboard.press('Escape');
    assert.equal(await display(page, 'video'), 'none');
    assert.equal(page.url(), server.url('/media/'));
    const key = 'video-time' + server.url('/media/song.mp3');
    assert.equal(Number(await page.evaluate(k => localStorage.getItem(k), key)).toFixed(1), '95.7');

    await page.evaluate(() => delete document.getElementById('videoHolder').play);
    await page.click('text="song.mp3"');
    await page.waitForFunction(() => window.starts.length === 2);
    assert.deepEqual(await page.evaluate(() => window.starts), [0, 95]);
    await page.waitForFunction(() => !document.getElementById('videoHolder').paused);
    await done(page);
  });

  const volumes = [
    {from: 1, key: 'ArrowUp', to: 1},
    {from: 1, key: 'ArrowDown', to: 0.9},
    {from: 0.9, key: 'ArrowUp', to: 1},
    {from: 0, key: 'ArrowDown', to: 0},
    {from: 0.1, key: 'ArrowDown', to: 0},
  ];
  for (const {from, key, to} of volumes) {
    test(`${key} at volume ${from} gives ${to}`, async () => {
      const page = await open(server.url('/media/'));
      await page.click('text="song.mp3"');
      await page.waitForFunction(() => document.getElementById('video').style.display === 'flex');
      await page.evaluate(v => {
        document.getElementById('videoHolder').volume = v;
      }, from);
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.getElementById('videoHolder').volume), to);
      await done(page);
    });
  }

  test('ArrowRight and ArrowLeft move 10 s', async () => {
    const page = await open(server.url('/media/'));
    await page.click('text="song.mp3"');
    await page.waitForFunction(() => document.getElementById('videoHolder').readyState >= 1);
    await page.evaluate(() => {
      const media = document.getElementById('videoHolder');
      media.pause();
      media.play = () => Promise.resolve();
      media.currentTime = 30;
    });
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.getElementById('videoHolder').currentTime), 40);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.getElementById('videoHolder').currentTime), 20);
    await done(page);
  });
});
