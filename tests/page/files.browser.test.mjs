// The files sheet in Debian's Chromium against the real console host: listings, downloads into the
// browser, uploads in pieces, and paths the host keeps within reach whatever the page sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { hostBinary, password, startHost, stopHost, launchBrowser, until, text, expectPattern, login } from './real_host.mjs';

let browser;
let home;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-files-'));
  process.env.HOME = home;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
});

const maxBytes = 4 * 1024 * 1024;

async function openFiles(context, h) {
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${h.port}/`);
  await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
  await login(page, password);
  await expectPattern(page);
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => window.__toasts.push(document.getElementById('toast').textContent))
      .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('#bFiles');
  return page;
}

const toasts = (page) => page.evaluate(() => window.__toasts);
const untilToast = (page, t) => until(page, (want) => window.__toasts.includes(want), t);
const row = (page, label) => page.locator('#fList .entry', { hasText: label }).first();

// Files chosen in the page's file picker are written to disk first and handed over by path: the browser
// reads them itself, where contents handed over in the call are encoded, sent and decoded in the page,
// which for megabytes can outlast the call's time on a loaded machine.
async function pick(page, files) {
  const dir = fs.mkdtempSync(path.join(home, 'pick-'));
  const paths = files.map(([name, contents]) => {
    fs.writeFileSync(path.join(dir, name), contents);
    return path.join(dir, name);
  });
  await page.setInputFiles('#filePick', paths, { timeout: 90000 });
}

test('listings, downloads and uploads through the files sheet', { skip: !hostBinary }, async () => {
  const h = await startHost(home, { env: { QV_MAX_FILE_BYTES: String(maxBytes) } });
  // A browser allowed automatically reaches the shared folder: the files to list are put there.
  const shared = path.join(h.dir, '.config', 'quorvane', 'received');
  const docs = path.join(shared, 'docs');
  fs.mkdirSync(path.join(docs, 'inner'), { recursive: true });
  const content = Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 7) & 0xff));
  fs.writeFileSync(path.join(docs, 'a.bin'), content);
  fs.writeFileSync(path.join(docs, 'empty.txt'), '');
  fs.writeFileSync(path.join(docs, 'big.bin'), Buffer.alloc(24 * 1024 * 1024, 1));
  const sparse = fs.openSync(path.join(docs, 'sparse.img'), 'w');
  fs.ftruncateSync(sparse, 2 * 1024 * 1024 * 1024);
  fs.closeSync(sparse);
  const context = await browser.newContext({ acceptDownloads: true });
  try {
    const page = await openFiles(context, h);
    await until(page, () => document.querySelectorAll('#fList .entry').length > 0);
    await row(page, '📁 docs').click();
    await until(page, () => document.getElementById('fPath').textContent.endsWith('docs'));
    assert.ok(await row(page, '📁 inner').isVisible());
    await row(page, '📁 inner').click();
    await until(page, () => document.getElementById('fPath').textContent.endsWith('inner'));
    assert.equal(await text(page, 'fList'), 'Empty folder');
    await page.click('#fUp');
    await until(page, () => document.getElementById('fPath').textContent.endsWith('docs'));
    await page.click('#fStart');
    await until(page, () => !document.getElementById('fPath').textContent.endsWith('docs') && document.querySelectorAll('#fList .entry').length > 0);
    await row(page, '📁 docs').click();
    await until(page, () => document.getElementById('fPath').textContent.endsWith('docs'));

    for (const [name, want] of [['a.bin', content], ['empty.txt', Buffer.alloc(0)]]) {
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), row(page, '📄 ' + name).click()]);
      assert.equal(download.suggestedFilename(), name);
      const got = fs.readFileSync(await download.path());
      assert.ok(got.equals(want), name);
    }

    // A second download while one runs, and a file listed over 1 GiB.
    await page.evaluate(() => {
      const rows = [...document.querySelectorAll('#fList .entry')];
      rows.find((r) => r.textContent.includes('big.bin')).click();
      rows.find((r) => r.textContent.includes('a.bin')).click();
    });
    await untilToast(page, 'A download is already running');
    // Pressed from inside the page: while the pieces pour in, a click through the browser's input queue
    // can wait longer than the download itself. A download that ended first needs no cancelling.
    await until(page, () => {
      const box = document.getElementById('fDownBox');
      if (!box.hidden) {
        box.querySelector('.xcancel').click();
        return true;
      }
      return window.__toasts.some((t) => t.startsWith('✓ Downloaded big.bin'));
    });
    await row(page, '📄 sparse.img').click();
    await untilToast(page, 'Files over 1 GB can only be downloaded with the desktop app');

    // Three files, the second over the computer's limit; then an empty one. With the shared folder only,
    // they go there whatever folder is shown.
    await pick(page, [['one.txt', Buffer.from('first')], ['huge.bin', Buffer.alloc(maxBytes + 1)], ['three.txt', Buffer.from('third')]]);
    await untilToast(page, 'huge.bin is too big (4.0 MB; that computer takes up to 4.0 MB)');
    const arrived = async (name, want) => {
      const deadline = Date.now() + 30000;
      while (Date.now() < deadline) {
        if (fs.existsSync(path.join(shared, name)) && fs.readFileSync(path.join(shared, name)).equals(want)) return;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.fail(`${name} did not arrive in ${shared}: ${fs.readdirSync(shared)}`);
    };
    await arrived('one.txt', Buffer.from('first'));
    await arrived('three.txt', Buffer.from('third'));
    assert.ok(!fs.existsSync(path.join(shared, 'huge.bin')));
    await pick(page, [['nothing.txt', Buffer.alloc(0)]]);
    await arrived('nothing.txt', Buffer.alloc(0));

    // Cancelled in the middle: nothing of the third file is sent.
    await pick(page, [['before.txt', Buffer.from('b')], ['slow.bin', Buffer.alloc(maxBytes, 3)], ['after.txt', Buffer.from('a')]]);
    // The box's figures change with every piece, so the button is pressed as soon as it shows.
    await until(page, () => {
      const box = document.getElementById('fUpBox');
      if (box.hidden || box.querySelector('.xtitle').textContent !== 'Sending slow.bin') return false;
      box.querySelector('.xcancel').click();
      return true;
    });
    await untilToast(page, 'Sending slow.bin canceled');
    await arrived('before.txt', Buffer.from('b'));
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(!fs.existsSync(path.join(shared, 'after.txt')), 'the batch ended');

    // A hostile folder and name sent straight through the channel stay within the computer's reach.
    const outside = path.join(os.tmpdir(), `qv-page-evil-${process.pid}`);
    fs.mkdirSync(outside, { recursive: true });
    await page.evaluate(([dir]) => {
      send({ t: 'put_dir', id: 77, dir: '/proc/self' });
      send({ t: 'file', transfer_id: 77, name: '../../../../../../' + dir.slice(1) + '/evil.txt', offset: 0, total: 3, data: 'YWJj', last: true });
      send({ t: 'file', transfer_id: 78, name: '/' + dir.slice(1) + '/evil2.txt', offset: 0, total: 3, data: 'YWJj', last: true });
    }, [outside]);
    await until(page, () => window.__toasts.filter((t) => t.startsWith('✓ Sent') || t.startsWith('File not sent')).length >= 5);
    assert.deepEqual(fs.readdirSync(outside), []);
    fs.rmSync(outside, { recursive: true, force: true });
    assert.deepEqual((await toasts(page)).filter((t) => t.startsWith('Send failed')), []);
  } finally {
    await context.close();
    await stopHost(h);
  }
});
