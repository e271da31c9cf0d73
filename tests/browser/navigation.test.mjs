// Browsing from the page: cursor rules and memory, wrapping, type-to-find, history, heading
// path, names with "#", read-only keys, downloads by Ctrl+click, page moves, failed navigation.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fetchesSince, launchBrowser, openPage, pageSettled, recordFetches, startServer} from './harness.mjs';

const longNames = Array.from({length: 80}, (_, i) => `f${String(i).padStart(2, '0')}.txt`);

const tree = {
  'alpha.txt': 'a',
  'beta.txt': 'b',
  'core.txt': 'c',
  'readme.md': 'r',
  'zeta.bin': 'z',
  'sub/one.txt': '1',
  'sub/two.txt': '2',
  'sub/three.txt': '3',
  'sub/deeper/x.txt': 'x',
  'only/': null,
  'nore/core.txt': 'c',
  'nore/zz.txt': 'z',
  'a#b/inside.txt': 'i',
  'a/b/a/c/x.txt': 'x',
  ...Object.fromEntries(longNames.map(n => [`long/${n}`, n])),
};

let server;
let roServer;
let prefixServer;
let emptyServer;
let browser;

before(async () => {
  server = await startServer({files: tree});
  roServer = await startServer({files: tree, args: ['-ro']});
  prefixServer = await startServer({files: {'sub/one.txt': '1', 'sub/two.txt': '2', 'top.txt': 't'}, prefix: '/files/'});
  emptyServer = await startServer({files: {}});
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const srv of [server, roServer, prefixServer, emptyServer]) {
    await srv?.close();
  }
});

// The name shown in the cursor row, or null.
function cursor(page) {
  return page.evaluate(() => {
    const marker = document.querySelectorAll('#linkTable .arrow-selected');
    if (marker.length > 1) {
      return 'several rows marked';
    }
    return marker.length ? marker[0].closest('tr').querySelector('a').textContent : null;
  });
}

function names(page) {
  return page.$$eval('#linkTable a.list-links', links => links.map(a => a.textContent));
}

function waitHeading(page, text) {
  return page.waitForFunction(t => document.querySelector('h1').textContent === t, text);
}

async function open(url, options) {
  const page = await openPage(browser, url, options);
  return page;
}

async function done(page) {
  assert.deepEqual(page.errors.map(e => e.message), []);
  await page.context().close();
}

async function waitFor(check, what, ms = 8000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) {
      assert.fail('timed out waiting for ' + what);
    }
    await new Promise(r => setTimeout(r, 50));
  }
}

// Clears the badge's fade so a new flash can be seen.
async function resetBadges(page) {
  await page.evaluate(() => {
    for (const id of ['ok', 'sad']) {
      document.getElementById(id).classList.remove('runFade');
    }
  });
}

function badgeFlashed(page, id) {
  return page.evaluate(i => document.getElementById(i).classList.contains('runFade'), id);
}

function storageKeys(page) {
  return page.evaluate(() => Object.keys(localStorage));
}

describe('cursor', () => {
  const defaults = [
    {folder: '/', row: 'a/'},
    {folder: '/sub/', row: 'deeper/'},
    {folder: '/only/', row: '../'},
  ];
  for (const {folder, row} of defaults) {
    test(`first visit of ${folder} marks ${row} and remembers nothing`, async () => {
      const page = await open(server.url(folder));
      assert.equal(await cursor(page), row);
      assert.deepEqual(await storageKeys(page), []);
      await done(page);
    });
  }

  test('the remembered row is restored, also through background navigation', async () => {
    const page = await open(server.url('/sub/'));
    await page.keyboard.press('ArrowDown');
    assert.equal(await cursor(page), 'one.txt');
    assert.equal(await page.evaluate(() => localStorage.getItem('last-selected/sub/')), 'one.txt');
    await page.keyboard.press('ArrowLeft');
    await waitHeading(page, './');
    assert.equal(await cursor(page), 'a/');
    await page.click('text="sub/"');
    await waitHeading(page, './sub/');
    assert.equal(await cursor(page), 'one.txt');
    await page.reload();
    await page.waitForFunction(() => typeof window.setCursorTo === 'function');
    assert.equal(await cursor(page), 'one.txt');
    await done(page);
  });

  test('a remembered name that is missing stays remembered and wins once it exists', async () => {
    const page = await open(server.url('/sub/'));
    await page.evaluate(() => localStorage.setItem('last-selected/sub/', 'later.txt'));
    await page.reload();
    await page.waitForFunction(() => typeof window.setCursorTo === 'function');
    assert.equal(await cursor(page), 'deeper/');
    assert.equal(await page.evaluate(() => localStorage.getItem('last-selected/sub/')), 'later.txt');

    fs.writeFileSync(path.join(server.root, 'sub/later.txt'), 'now');
    try {
      await resetBadges(page);
      await page.keyboard.press('Control+KeyR');
      await page.waitForFunction(() => document.body.textContent.includes('later.txt'));
      assert.equal(await cursor(page), 'later.txt');
    } finally {
      fs.rmSync(path.join(server.root, 'sub/later.txt'));
    }
    await done(page);
  });

  const wraps = [
    {name: 'up from "../" goes to the last row', start: '../', key: 'ArrowUp', end: 'two.txt'},
    {name: 'down from the last row goes to "../"', start: 'two.txt', key: 'ArrowDown', end: '../'},
    {name: 'Tab moves down', start: '../', key: 'Tab', end: 'deeper/'},
    {name: 'Shift+Tab moves down too', start: 'deeper/', key: 'Shift+Tab', end: 'one.txt'},
  ];
  for (const {name, start, key, end} of wraps) {
    test(`wrapping: ${name}`, async () => {
      const page = await open(server.url('/sub/'));
      await page.evaluate(n => window.setCursorTo(n), start);
      assert.equal(await cursor(page), start);
      await page.keyboard.press(key);
      assert.equal(await cursor(page), end);
      assert.equal(await page.evaluate(() => localStorage.getItem('last-selected/sub/')), end);
      await done(page);
    });
  }

  test('the page works without local storage', async () => {
    const page = await open(server.url('/sub/'), {
      init: () => Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('blocked', 'SecurityError');
        },
      }),
    });
    assert.equal(await cursor(page), 'deeper/');
    await page.keyboard.press('ArrowDown');
    assert.equal(await cursor(page), 'one.txt');
    await page.keyboard.press('ArrowLeft');
    await waitHeading(page, './');
    assert.equal(await cursor(page), 'a/');
    await done(page);
  });

  test('scrolling to the cursor ends in a window shorter than a row', async () => {
    const page = await open(server.url('/long/'), {viewport: {width: 600, height: 20}});
    const end = await Promise.race([
      page.evaluate(() => {
        window.setCursorTo('f40.txt');
        return 'returned';
      }),
      new Promise(r => setTimeout(() => r('hung'), 10000)),
    ]);
    assert.equal(end, 'returned');
    assert.equal(await cursor(page), 'f40.txt');
    await done(page);
  });
});

describe('type-to-find', () => {
  // The page's clock stands still between the keys; a number lets that many milliseconds pass.
  async function typeCodes(page, steps) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    for (const step of steps) {
      if (typeof step === 'number') {
        await page.clock.runFor(step);
      } else {
        await page.evaluate(([code, key]) => document.body.dispatchEvent(
          new KeyboardEvent('keydown', {code, key, bubbles: true, cancelable: true})), step);
      }
    }
  }

  const cases = [
    {name: 'a prefix match wins over a match inside a name', folder: '/', steps: [['KeyR', 'r'], ['KeyE', 'e']], end: 'readme.md'},
    {name: 'without a prefix match, a match inside a name', folder: '/nore/', steps: [['KeyR', 'r'], ['KeyE', 'e']], end: 'core.txt'},
    {name: 'letters within one second add up', folder: '/', steps: [['KeyZ', 'z'], ['KeyA', 'a']], end: 'zeta.bin'},
    {name: 'after one second the search starts again', folder: '/', steps: [['KeyZ', 'z'], 1100, ['KeyB', 'b']], end: 'beta.txt'},
    {name: 'the key position counts, not the character produced', folder: '/', steps: [['KeyB', 'z']], end: 'beta.txt'},
    {name: 'digits and punctuation are ignored', folder: '/', steps: [['KeyZ', 'z'], ['Digit1', '1'], ['Period', '.'], ['KeyE', 'e']], end: 'zeta.bin'},
  ];
  for (const {name, folder, steps, end} of cases) {
    test(name, async () => {
      const page = await open(server.url(folder));
      await typeCodes(page, steps);
      assert.equal(await cursor(page), end);
      await done(page);
    });
  }
});

describe('history and heading', () => {
  test('ArrowLeft at the shared root does nothing', async () => {
    const page = await open(server.url('/'));
    const length = await page.evaluate(() => history.length);
    await resetBadges(page);
    await recordFetches(page);
    await page.keyboard.press('ArrowLeft');
    await pageSettled(page);
    assert.deepEqual(await fetchesSince(page), []);
    assert.equal(page.url(), server.url('/'));
    assert.equal(await page.evaluate(() => history.length), length);
    assert.equal(await badgeFlashed(page, 'sad'), false);
    assert.equal(await cursor(page), 'a/');
    await done(page);
  });

  test('ArrowLeft below the root shows the parent and pushes one entry', async () => {
    const page = await open(server.url('/sub/deeper/'));
    const length = await page.evaluate(() => history.length);
    await page.keyboard.press('ArrowLeft');
    await waitHeading(page, './sub/');
    assert.equal(page.url(), server.url('/sub/'));
    assert.equal(await page.evaluate(() => history.length), length + 1);
    assert.deepEqual(await names(page), ['../', 'deeper/', 'one.txt', 'three.txt', 'two.txt']);
    await done(page);
  });

  test('Ctrl+R pushes no entry and flashes the success badge', async () => {
    const page = await open(server.url('/sub/'));
    const length = await page.evaluate(() => history.length);
    await resetBadges(page);
    await page.keyboard.press('Control+KeyR');
    await page.waitForFunction(() => document.getElementById('ok').classList.contains('runFade'));
    assert.equal(await page.evaluate(() => history.length), length);
    assert.equal(page.url(), server.url('/sub/'));
    await done(page);
  });

  test('back and forward show the folders of their entries', async () => {
    const page = await open(server.url('/'));
    await page.click('text="sub/"');
    await waitHeading(page, './sub/');
    await page.click('text="deeper/"');
    await waitHeading(page, './sub/deeper/');
    assert.deepEqual(await names(page), ['../', 'x.txt']);
    await page.goBack();
    await waitHeading(page, './sub/');
    assert.equal(page.url(), server.url('/sub/'));
    assert.equal(await cursor(page), 'deeper/');
    await page.goBack();
    await waitHeading(page, './');
    await page.goForward();
    await waitHeading(page, './sub/');
    assert.deepEqual(await names(page), ['../', 'deeper/', 'one.txt', 'three.txt', 'two.txt']);
    await done(page);
  });

  test('the heading is one span per segment, each holding text only', async () => {
    const page = await open(server.url('/a/b/a/c/'));
    const spans = await page.$$eval('h1 > span', s => s.map(x => x.textContent));
    assert.deepEqual(spans, ['./', 'a/', 'b/', 'a/', 'c/', '']);
    await done(page);
  });

  const clicks = [
    {name: 'a segment leads to its folder, counted by position', span: 3, heading: './a/b/a/', url: '/a/b/a/'},
    {name: 'the first "a/" leads to /a/', span: 1, heading: './a/', url: '/a/'},
    {name: 'the leading "./" leads to the root', span: 0, heading: './', url: '/'},
    {name: 'outside every segment leads to the root', span: null, heading: './', url: '/'},
  ];
  for (const {name, span, heading, url} of clicks) {
    test(`heading click: ${name}`, async () => {
      const page = await open(server.url('/a/b/a/c/'));
      if (span === null) {
        const box = await page.locator('h1').boundingBox();
        await page.mouse.click(box.x + box.width - 3, box.y + box.height / 2);
      } else {
        await page.locator('h1 > span').nth(span).click();
      }
      await waitHeading(page, heading);
      assert.equal(page.url(), server.url(url));
      await done(page);
    });
  }

  test('a folder named a#b is entered and reloaded', async () => {
    const page = await open(server.url('/'));
    await page.click('text="a#b/"');
    await waitHeading(page, './a#b/');
    assert.equal(page.url(), server.url('/a%23b/'));
    assert.deepEqual(await names(page), ['../', 'inside.txt']);
    await page.reload();
    await page.waitForFunction(() => typeof window.setCursorTo === 'function');
    assert.equal(await page.textContent('h1'), './a#b/');
    assert.deepEqual(await names(page), ['../', 'inside.txt']);
    await done(page);
  });

  test('a folder asked for without its final "/" is shown at its address with one', async () => {
    const page = await open(server.url('/a%23b'));
    assert.equal(page.url(), server.url('/a%23b/'));
    assert.equal(await page.textContent('h1'), './a#b/');
    assert.deepEqual(await names(page), ['../', 'inside.txt']);
    // The relative links of the page now lead inside the folder and back up.
    await page.click('text="../"');
    await waitHeading(page, './');
    assert.equal(page.url(), server.url('/'));
    await page.click('text="sub/"');
    await waitHeading(page, './sub/');
    assert.equal(page.url(), server.url('/sub/'));
    await page.click('text="deeper/"');
    await waitHeading(page, './sub/deeper/');
    assert.equal(page.url(), server.url('/sub/deeper/'));
    await page.goBack();
    await waitHeading(page, './sub/');
    assert.equal(await cursor(page), 'deeper/');
    await done(page);
  });

  test('a failed navigation flashes the failure badge and keeps the listing', async () => {
    fs.mkdirSync(path.join(server.root, 'vanish'));
    const page = await open(server.url('/'));
    fs.rmdirSync(path.join(server.root, 'vanish'));
    const before = await names(page);
    const length = await page.evaluate(() => history.length);
    await resetBadges(page);
    await page.click('text="vanish/"');
    await page.waitForFunction(() => document.getElementById('sad').classList.contains('runFade'));
    assert.equal(await badgeFlashed(page, 'ok'), false);
    assert.deepEqual(await names(page), before);
    assert.equal(page.url(), server.url('/'));
    assert.equal(await page.textContent('h1'), './');
    assert.equal(await page.evaluate(() => history.length), length);
    await done(page);
  });
});

describe('keys', () => {
  // Records, after the page's own listener, whether each key's default action was prevented.
  async function watchDefaults(page) {
    await page.evaluate(() => {
      window.prevented = [];
      window.addEventListener('keydown', e => {
        if (!/^(Control|Meta|Shift|Alt)/.test(e.code)) {
          window.prevented.push([e.code, e.defaultPrevented]);
        }
      });
      window.copies = 0;
      const copy = document.execCommand.bind(document);
      document.execCommand = cmd => {
        window.copies += 1;
        return copy(cmd);
      };
    });
  }

  test('read-only mode: Ctrl+C and Ctrl+H do nothing and are swallowed', async () => {
    const page = await open(roServer.url('/'));
    await watchDefaults(page);
    await page.keyboard.press('Control+KeyC');
    await page.keyboard.press('Control+KeyH');
    assert.deepEqual(await page.evaluate(() => window.prevented), [['KeyC', true], ['KeyH', true]]);
    assert.equal(await page.evaluate(() => window.copies), 0);
    assert.equal(await page.evaluate(() => document.getElementById('help').style.display), 'none');
    await done(page);
  });

  test('read-only mode: Ctrl+R refreshes and Ctrl+Enter downloads', async () => {
    const page = await open(roServer.url('/'));
    const length = await page.evaluate(() => history.length);
    await resetBadges(page);
    await page.keyboard.press('Control+KeyR');
    await page.waitForFunction(() => document.getElementById('ok').classList.contains('runFade'));
    assert.equal(await page.evaluate(() => history.length), length);
    await page.evaluate(() => window.setCursorTo('beta.txt'));
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.keyboard.press('Control+Enter'),
    ]);
    assert.equal(download.suggestedFilename(), 'beta.txt');
    await done(page);
  });

  test('Ctrl+C copies the address and Ctrl+H toggles the help, which any key closes', async () => {
    const page = await open(server.url('/sub/'));
    await watchDefaults(page);
    await page.keyboard.press('Control+KeyC');
    assert.equal(await page.evaluate(() => window.copies), 1);
    await page.keyboard.press('Control+KeyH');
    assert.equal(await page.evaluate(() => document.getElementById('help').style.display), 'block');
    assert.equal(await page.evaluate(() => document.getElementById('linkTable').style.display), 'none');
    await page.keyboard.press('KeyQ');
    assert.equal(await page.evaluate(() => document.getElementById('help').style.display), 'none');
    assert.equal(await page.evaluate(() => document.getElementById('linkTable').style.display), 'table');
    assert.deepEqual(await page.evaluate(() => window.prevented),
      [['KeyC', true], ['KeyH', true], ['KeyQ', true]]);
    assert.equal(await cursor(page), 'deeper/');
    await done(page);
  });

  test('Ctrl+click on a folder downloads its archive; Meta+click opens it', async () => {
    const page = await open(server.url('/'));
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('text="sub/"', {modifiers: ['Control']}),
    ]);
    assert.equal(new URL(download.url()).pathname, '/zip');
    assert.equal(new URL(download.url()).search, '?zipPath=%2Fsub%2F&zipName=sub');
    assert.equal(page.url(), server.url('/'));
    assert.equal(await page.getAttribute('text="sub/"', 'href'), 'sub/');
    assert.equal(await cursor(page), 'sub/');

    await page.click('text="sub/"', {modifiers: ['Meta']});
    await waitHeading(page, './sub/');
    await done(page);
  });

  test('PageDown does nothing when the whole table fits', async () => {
    const page = await open(server.url('/sub/'));
    await page.keyboard.press('PageDown');
    assert.equal(await cursor(page), 'deeper/');
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await done(page);
  });

  test('PageDown and PageUp in a long folder', async () => {
    const page = await open(server.url('/long/'), {viewport: {width: 1000, height: 400}});
    const lastVisible = () => page.evaluate(() => {
      const links = Array.from(document.querySelectorAll('#linkTable a'));
      const below = links.findIndex(a => a.getBoundingClientRect().bottom > window.innerHeight);
      return links[below - 1].textContent;
    });
    const expected = await lastVisible();
    await page.keyboard.press('PageDown');
    assert.equal(await cursor(page), expected);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await page.keyboard.press('PageDown');
    assert.equal(await page.evaluate(() => window.scrollY), 300);
    assert.equal(await cursor(page), expected);

    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.keyboard.press('PageDown');
    assert.equal(await cursor(page), 'f79.txt');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.keyboard.press('PageUp');
    assert.equal(await cursor(page), '../');
    await done(page);
  });
});

describe('mouse', () => {
  test('the document carries no inline event handlers', async () => {
    const page = await open(server.url('/sub/'));
    const inline = await page.evaluate(() => Array.from(document.querySelectorAll('*')).flatMap(
      el => Array.from(el.attributes).filter(a => a.name.startsWith('on')).map(a => `${el.tagName} ${a.name}`)));
    assert.deepEqual(inline, []);
    await done(page);
  });

  test('a right click puts the cursor on the row and leaves the browser its menu', async () => {
    const page = await open(server.url('/sub/'));
    await page.evaluate(() => document.addEventListener('contextmenu', e => {
      window.menuPrevented = e.defaultPrevented;
    }));
    await page.click('text="three.txt"', {button: 'right'});
    assert.equal(await cursor(page), 'three.txt');
    assert.equal(await page.evaluate(() => window.menuPrevented), false);
    assert.equal(page.url(), server.url('/sub/'));
    await done(page);
  });

  // Each control answers a click through the listener of its box; a prompt is dismissed.
  const controls = [
    {name: 'the toolbar folder button asks for a folder name', click: '.icon-large-folder', prompt: 'new folder name'},
    {name: 'the toolbar pad button asks for a file name', click: '.icon-large-pad', prompt: 'new filename'},
    {name: 'the toolbar upload button opens the picker', click: '.icon-large-upload', chooser: true},
    {name: 'a click on the help closes it', before: 'Control+KeyH', click: '#help', shown: {help: 'none', linkTable: 'table'}},
    {name: 'a click on the close icon closes the editor', before: 'readme.md', click: '#quitAll', shown: {'text-editor': 'none', linkTable: 'table'}},
  ];
  for (const c of controls) {
    test(c.name, async () => {
      const page = await open(server.url('/'), {viewport: {width: 700, height: 800}});
      const prompts = [];
      page.on('dialog', d => {
        prompts.push(d.message());
        d.dismiss();
      });
      if (c.before && c.before.includes('+')) {
        await page.keyboard.press(c.before);
        await page.waitForFunction(() => document.getElementById('help').style.display === 'block');
      } else if (c.before) {
        await page.click(`text="${c.before}"`);
        await page.waitForFunction(() => document.getElementById('text-editor').style.display === 'block');
      }
      if (c.chooser) {
        const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(c.click)]);
        assert.equal(chooser.isMultiple(), false);
      } else {
        await page.click(c.click);
      }
      if (c.prompt) {
        await waitFor(() => prompts.length === 1, 'the prompt');
        assert.deepEqual(prompts, [c.prompt]);
      }
      for (const [id, value] of Object.entries(c.shown || {})) {
        await page.waitForFunction(([i, v]) => document.getElementById(i).style.display === v, [id, value]);
      }
      await done(page);
    });
  }
});

describe('shared folder variants', () => {
  test('under a URL prefix: addresses, memory keys and the top of the tree', async () => {
    const page = await open(prefixServer.url('/files/'));
    assert.equal(await page.evaluate(() => window.extraPath), '/files');
    await page.click('text="sub/"');
    await waitHeading(page, './sub/');
    assert.equal(page.url(), prefixServer.url('/files/sub/'));
    await page.keyboard.press('ArrowDown');
    assert.equal(await cursor(page), 'two.txt');
    assert.deepEqual(await page.evaluate(() => Object.entries(localStorage).sort()),
      [['last-selected/files/files/', 'sub/'], ['last-selected/files/files/sub/', 'two.txt']]);
    await page.keyboard.press('ArrowLeft');
    await waitHeading(page, './');
    assert.equal(page.url(), prefixServer.url('/files/'));
    const length = await page.evaluate(() => history.length);
    await recordFetches(page);
    await page.keyboard.press('ArrowLeft');
    await pageSettled(page);
    assert.deepEqual(await fetchesSince(page), []);
    assert.equal(page.url(), prefixServer.url('/files/'));
    assert.equal(await page.evaluate(() => history.length), length);
    // The top of the heading shows the same folder again: its rows are swapped in anew.
    await page.evaluate(() => {
      window.tableSwaps = 0;
      new MutationObserver(() => window.tableSwaps++).observe(document.getElementById('linkTable'), {childList: true});
    });
    await page.locator('h1 > span').nth(0).click();
    await page.waitForFunction(() => window.tableSwaps > 0);
    assert.deepEqual(await fetchesSince(page), [prefixServer.url('/files/')]);
    assert.equal(await page.textContent('h1'), './');
    assert.equal(page.url(), prefixServer.url('/files/'));
    await done(page);
  });

  test('an empty shared folder has no cursor and keys on the entry do nothing', async () => {
    const page = await open(emptyServer.url('/'));
    assert.deepEqual(await names(page), []);
    assert.equal(await cursor(page), null);
    for (const key of ['ArrowDown', 'ArrowUp', 'Enter', 'ArrowRight', 'Control+KeyC', 'Control+Enter',
      'Control+KeyX', 'KeyA', 'PageDown', 'Space']) {
      await page.keyboard.press(key);
    }
    assert.equal(await cursor(page), null);
    assert.equal(page.url(), emptyServer.url('/'));
    await done(page);
  });

  test('a folder asked for without its final "/" gets it, so its links resolve inside it', async () => {
    const page = await open(server.url('/sub'));
    assert.equal(page.url(), server.url('/sub/'));
    await page.click('text="deeper/"');
    await waitHeading(page, './sub/deeper/');
    assert.deepEqual(await names(page), ['../', 'x.txt']);
    await done(page);
  });
});
