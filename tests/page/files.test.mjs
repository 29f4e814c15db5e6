import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

function makeFiles({ room = () => ({ open: true, buffered: 0, queued: 0, direct: 0 }) } = {}) {
  const log = { sent: [], toasts: [], saved: [], timers: [] };
  let clock = 1000;
  let ids = 0;
  const env = {
    send: (o) => log.sent.push(o),
    now: () => clock,
    toast: (text, ms) => log.toasts.push(text),
    redraw: () => {},
    setTimer: (fn, ms) => log.timers.push(ms),
    sleep: async () => {},
    save: (parts, name) => log.saved.push({ name, bytes: Buffer.concat(parts.map((p) => Buffer.from(p))) }),
    readPiece: async (file, start, end) => new Uint8Array(end - start).fill(file.fill || 7),
    room,
    newId: () => ++ids,
  };
  const f = new page.FileTransfers(env);
  return { f, log, tick: (ms) => { clock += ms; }, sent() { const s = log.sent; log.sent = []; return s; } };
}

const pieces = (sent) => sent.filter((m) => m.t === 'file').map((m) => [m.name, m.offset, Buffer.from(m.data, 'base64').length, m.total, m.last]);

test('paths joined with the base\'s own separator, sizes in the units people read', () => {
  const joins = [['', 'a.txt', 'a.txt'], ['/home/ann', 'a.txt', '/home/ann/a.txt'], ['/', 'etc', '/etc'], ['C:\\Users', 'x', 'C:\\Users\\x'],
    ['C:\\', 'x', 'C:\\x'], ['C:/mixed\\dir', 'x', 'C:/mixed\\dir/x']];
  for (const [base, name, want] of joins) assert.equal(page.joinPath(base, name), want, base);
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1536, '1 KB'], [1048575, '1023 KB'], [1572864, '1.5 MB'], [1073741824, '1.0 GB']];
  for (const [n, want] of sizes) assert.equal(page.humanSize(n), want);
  assert.deepEqual(page.showXfer('Getting', 'a', 50, 200), { title: 'Getting a', pct: 25, line: '50 B of 200 B · 150 B left' });
  assert.deepEqual(page.showXfer('Sending', 'a', 10, 0).pct, 0);
});

test('uploads: pieces of 192 KiB, an empty file, a file too big in the middle, put_dir only with a folder of its own', async () => {
  const K = 196608;
  const cases = [
    { name: 'exactly one piece', files: [{ name: 'a', size: K }], want: [['a', 0, K, K, true]] },
    { name: 'one byte more', files: [{ name: 'a', size: K + 1 }], want: [['a', 0, K, K + 1, false], ['a', K, 1, K + 1, true]] },
    { name: 'empty', files: [{ name: 'e', size: 0 }], want: [['e', 0, 0, 0, true]] },
    { name: 'second too big', max: 100, files: [{ name: 'a', size: 10 }, { name: 'big', size: 101 }, { name: 'c', size: 5 }],
      want: [['a', 0, 10, 10, true], ['c', 0, 5, 5, true]], toasts: ['big is too big (101 B; that computer takes up to 100 B)'] },
  ];
  for (const c of cases) {
    const r = makeFiles();
    if (c.max) r.f.onAccess({ level: 'shared', max: c.max });
    await r.f.sendFiles(c.files);
    assert.deepEqual(pieces(r.sent()), c.want, c.name);
    assert.deepEqual(r.log.toasts, c.toasts || [], c.name);
  }
  for (const [level, putDir] of [['shared', false], ['disk', true], ['all', true]]) {
    const r = makeFiles();
    r.f.onAccess({ level });
    r.f.onLs({ path: '/home/ann', parent: '/home', entries: [] });
    await r.f.sendFiles([{ name: 'a', size: 3 }]);
    const sent = r.sent().map((m) => m.t);
    assert.deepEqual(sent, putDir ? ['put_dir', 'file'] : ['file'], level);
  }
});

test('an upload cancelled in the second of three files ends the batch; a refusal ends it too', async () => {
  const r = makeFiles();
  const files = [{ name: 'one', size: 10 }, { name: 'two', size: 196608 * 3 }, { name: 'three', size: 10 }];
  const readPiece = r.f.env.readPiece;
  r.f.env.readPiece = async (file, start, end) => {
    if (file.name === 'two' && start === 196608) r.f.cancelUpload();
    return readPiece(file, start, end);
  };
  await r.f.sendFiles(files);
  const sent = r.sent();
  assert.deepEqual(pieces(sent).map((p) => p[0] + '@' + p[1]), ['one@0', 'two@0', 'two@196608']);
  assert.deepEqual(sent.filter((m) => m.t === 'file_cancel').map((m) => m.id), [2]);
  assert.deepEqual(r.log.toasts, ['Sending two canceled']);
  assert.equal(r.f.uploadBox(), null);

  const q = makeFiles();
  q.f.env.readPiece = async (file, start, end) => {
    if (start === 196608) q.f.onFileErr({ msg: 'disk full' });
    return new Uint8Array(end - start);
  };
  await q.f.sendFiles([{ name: 'x', size: 196608 * 2 }, { name: 'y', size: 1 }]);
  assert.deepEqual(pieces(q.sent()).map((p) => p[0] + '@' + p[1]), ['x@0']);
  assert.deepEqual(q.log.toasts, ['File not sent: disk full']);
});

test('waiting for room: a full way out holds the next piece, a closed socket fails the batch', async () => {
  const states = [{ buffered: 2 << 20, queued: 0, direct: 0 }, { buffered: 0, queued: 5, direct: 0 }, { buffered: 0, queued: 0, direct: 2 << 20 },
    { buffered: 1 << 20, queued: 4, direct: 1 << 20 }];
  let calls = 0;
  const full = makeFiles({ room: () => ({ open: true, ...states[Math.min(calls++, 3)] }) });
  await full.f.sendFiles([{ name: 'a', size: 1 }]);
  assert.equal(calls, 4, 'over 1 MiB buffered, over 4 sends queued, over 1 MiB on the direct channel: each waits');
  assert.deepEqual(pieces(full.sent()), [['a', 0, 1, 1, true]]);

  const closed = makeFiles({ room: () => ({ open: false, buffered: 0, queued: 0, direct: 0 }) });
  await closed.f.sendFiles([{ name: 'a', size: 1 }, { name: 'b', size: 1 }]);
  assert.deepEqual(pieces(closed.sent()), []);
  assert.deepEqual(closed.log.toasts, ['Send failed: connection closed']);
});

test('downloads: one at a time, none over 1 GiB, the parts saved under the name, and no more than announced', () => {
  const r = makeFiles();
  r.f.startDownload('/home/ann/a.bin', 'a.bin', 6);
  r.f.startDownload('/home/ann/b.bin', 'b.bin', 6);
  assert.deepEqual(r.log.toasts, ['A download is already running']);
  assert.deepEqual(r.sent(), [{ t: 'get', path: '/home/ann/a.bin', id: 1 }]);
  r.f.onFileData({ id: 99, data: 'AAAA', last: true });
  r.f.onFileData({ id: 1, offset: 0, total: 6, data: Buffer.from('abc').toString('base64'), last: false });
  r.f.onFileData({ id: 1, offset: 3, total: 6, data: Buffer.from('def').toString('base64'), last: true });
  assert.deepEqual(r.log.saved.map((s) => [s.name, s.bytes.toString()]), [['a.bin', 'abcdef']]);
  assert.equal(r.log.toasts.at(-1), '✓ Downloaded a.bin (saved by your browser, usually in Downloads)');

  const empty = makeFiles();
  empty.f.startDownload('/e', 'e', 0);
  empty.f.onFileData({ id: 1, offset: 0, total: 0, data: '', last: true });
  assert.deepEqual(empty.log.saved.map((s) => [s.name, s.bytes.length]), [['e', 0]]);

  const huge = makeFiles();
  huge.f.startDownload('/sparse', 'sparse', 1073741825);
  assert.deepEqual(huge.sent(), []);
  assert.deepEqual(huge.log.toasts, ['Files over 1 GB can only be downloaded with the desktop app']);

  // [listed size, "total" the computer announces, bytes sent in pieces]
  for (const [listed, total, parts] of [[4, 4, [3, 3]], [10, 4, [3, 3]], [4, 100, [3, 3]]]) {
    const m = makeFiles();
    m.f.startDownload('/x', 'x', listed);
    m.sent();
    for (const n of parts) m.f.onFileData({ id: 1, total, data: Buffer.alloc(n).toString('base64'), last: false });
    assert.deepEqual(m.sent(), [{ t: 'get_cancel', id: 1 }], `${listed}/${total}`);
    assert.deepEqual(m.log.toasts, ['Download failed: more data than announced']);
    assert.equal(m.f.download, null);
  }

  const err = makeFiles();
  err.f.startDownload('/x', 'x', 4);
  err.f.onGetErr({ msg: 'no such file' });
  assert.deepEqual(err.log.toasts, ['Download failed: no such file']);
  assert.equal(err.f.download, null);
});

test('listings: a refused folder keeps the one shown, access granted later lists the start, no answer after 10 s', () => {
  const r = makeFiles();
  r.f.opened();
  assert.deepEqual(r.sent(), [{ t: 'files_hello' }, { t: 'ls', path: '' }]);
  assert.equal(r.f.listingState(), 'loading');
  r.f.onLs({ path: '/home', parent: '/', entries: [{ n: 'ann', d: true, s: 0 }] });
  r.f.onLs({ path: '/root', error: 'access denied' });
  assert.deepEqual([r.f.dir.path, r.f.dir.entries.length, r.f.dir.error], ['/home', 1, 'access denied']);
  r.f.listDir('/home/ann');
  r.tick(10001);
  assert.equal(r.f.listingState(), 'no-answer');

  const w = makeFiles();
  w.f.onAccess({ level: 'wait' });
  assert.deepEqual(w.f.filesInfo().title, 'Waiting for approval');
  w.f.onAccess({ level: 'disk' });
  assert.deepEqual(w.sent(), [{ t: 'ls', path: '' }]);
  w.f.onAccess({ level: 'shared' });
  assert.equal(w.f.filesInfo().text, 'That computer shares one folder with you: Downloads/Quorvane');
  w.f.onAccess({ level: 'shared', shared: '/srv/share' });
  assert.equal(w.f.filesInfo().text, 'That computer shares one folder with you: /srv/share');
  w.f.onAccess({ level: 'strange' });
  assert.equal(w.f.filesInfo(), null);
});
