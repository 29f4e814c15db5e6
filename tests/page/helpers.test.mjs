import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

test('the ID field keeps nine digits in groups of three', () => {
  const cases = [['', ''], ['12', '12'], ['1234', '123 4'], ['12a3-45 6x78999999', '123 456 789'], ['123 456 789', '123 456 789']];
  for (const [typed, shown] of cases) assert.equal(page.groupId(page.idDigits(typed)), shown, typed);
});

test('address fragments', () => {
  const cases = [
    ['', { id: '', hasPw: false, pw: '', jpeg: false }],
    ['#id=123456789&pw=s3cret', { id: '123456789', hasPw: true, pw: 's3cret', jpeg: false }],
    ['#id=123-456-7890&pw=', { id: '123456789', hasPw: true, pw: '', jpeg: false }],
    ['#jpeg', { id: '', hasPw: false, pw: '', jpeg: true }],
    ['#id=1&pw=a%20b&x=jpeg', { id: '1', hasPw: true, pw: 'a b', jpeg: true }],
  ];
  for (const [hash, want] of cases) assert.deepEqual({ ...page.readFragment(hash) }, want, hash);
});

test('recent computers: newest first, eight kept, six shown, bad IDs hidden', () => {
  let list = [];
  for (let n = 1; n <= 10; n++) list = page.addRecent(list, String(100000000 + n), 'pc' + n, n);
  assert.equal(list.length, 8);
  assert.deepEqual(list.map((r) => r.id.slice(-2)), ['10', '09', '08', '07', '06', '05', '04', '03']);
  list = page.addRecent(list, '100000005', 'again', 11);
  assert.equal(list.length, 8);
  assert.deepEqual([list[0].id, list[0].name, list[0].ts], ['100000005', 'again', 11]);
  assert.equal(list.filter((r) => r.id === '100000005').length, 1);
  assert.equal(page.addRecent([], '123456789', undefined, 1)[0].name, '');

  const shown = page.shownRecents([{ id: '12345678', name: 'short' }, ...list, 'junk']);
  assert.deepEqual(shown.map((r) => r.id), list.slice(0, 6).map((r) => r.id));
  assert.deepEqual(page.shownRecents('not a list'), []);
  assert.deepEqual(page.removeRecent(list, '100000005').length, 7);
});

test('password placeholder', () => {
  assert.equal(page.pwPlaceholder(true, true), 'Not needed: this device is trusted');
  assert.equal(page.pwPlaceholder(false, true), 'Saved — leave empty to use it');
  assert.equal(page.pwPlaceholder(false, false), 'Password shown on that computer');
});

test('automatic reconnects wait 0.7, 1.4, 2.1 and 2.8 s, four at most', () => {
  assert.equal(page.kAutoTries, 4);
  assert.deepEqual([1, 2, 3, 4].map(page.reconnectDelay), [700, 1400, 2100, 2800]);
});

test('name of this browser', () => {
  const cases = [
    ['Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36', 'Chrome on Android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit Version/17.0 Mobile Safari/604.1', 'Safari on iPhone'],
    ['Mozilla/5.0 (Windows NT 10.0) AppleWebKit Chrome/120.0 Safari/537.36 Edg/120.0', 'Edge on Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox on Linux'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit Version/17 Safari/605.1.15', 'Safari on Mac'],
    ['Mozilla/5.0 (Linux; Android 13) SamsungBrowser/23.0 Chrome/115.0 Mobile Safari/537.36', 'Samsung Internet on Android'],
    ['curl/8', 'Browser on unknown system'],
  ];
  for (const [ua, want] of cases) assert.equal(page.deviceName(ua), want);
});

test('rejections', () => {
  // [message, has a password, that password logged in before, outcome]
  const cases = [
    [{ msg: 'wrong password' }, true, false, { forgetPw: true, reason: 'Rejected: wrong password (the computer may have a new one)' }],
    [{ msg: 'wrong password' }, true, true,
      { forgetPw: true, reason: 'Rejected: the computer has a new password. Enter the one shown on that computer.' }],
    [{ msg: 'device key rejected' }, true, false, { forgetDevice: true, retry: true }],
    [{ msg: 'device key rejected' }, false, false, { forgetDevice: true, reason: 'Rejected: device key rejected' }],
    [{ code: 'unknown_device', msg: 'this device is no longer trusted by the remote computer; enter the password' }, true, false, { forgetDevice: true, retry: true }],
    [{ code: 'unknown_device', msg: 'x' }, false, false, { forgetDevice: true, reason: 'Rejected: x' }],
    [{ code: 'ended' }, true, false, { title: 'Session ended', reason: "The remote computer's user ended the session." }],
    [{ code: 'ended', msg: 'Quorvane was closed on the remote computer' }, true, false, { title: 'Session ended', reason: 'Quorvane was closed on the remote computer.' }],
    [{ msg: 'the remote computer denied the connection' }, true, false, { reason: 'Rejected: the remote computer denied the connection' }],
    [{}, true, false, { reason: 'Rejected: unknown reason' }],
    [{ msg: 42, code: 7 }, true, false, { reason: 'Rejected: unknown reason' }],
  ];
  for (const [m, hasPw, accepted, want] of cases) {
    const base = { forgetDevice: false, forgetPw: false, retry: false, title: '', reason: '' };
    assert.deepEqual({ ...page.rejectOutcome(m, hasPw, accepted) }, { ...base, ...want }, JSON.stringify(m));
  }
});

test('permissions: missing counts as allowed, one toast for every change in a fixed order', () => {
  const all = page.readPerms(null);
  assert.deepEqual({ ...page.readPerms({ control: true, files: 0 }) }, { control: true, sound: true, files: true, clipboard: true });
  const off = page.readPerms({ control: false, files: false });
  assert.equal(page.permsToast(all, off),
    "Mouse and keyboard turned off by the computer's user · File transfer turned off by the computer's user");
  assert.equal(page.permsToast(off, page.readPerms({ control: false, files: false, sound: true })), '');
  assert.equal(page.permsToast(page.readPerms({ sound: false, clipboard: false }), all), 'Sound allowed again · Clipboard allowed again');
});

test('screen list adds unshared screens once', () => {
  const list = page.screenList({
    list: [{ i: 0, name: 'A', w: 1920, h: 1080, shared: true, open: true }],
    unshared: [{ i: 0, w: 1 }, { i: 2, w: 800, h: 600, x: 1920 }],
  });
  assert.deepEqual(list.map((s) => [s.i, s.name, s.open, s.shared]), [[0, 'A', true, true], [2, 'Screen 3', false, false]]);
  assert.deepEqual(page.screenList({ list: 'x' }), []);
  assert.equal(page.screenName(list, 2), 'Screen 3');
  assert.equal(page.screenName(list, 5), 'screen 6');
  assert.equal(page.isDirectScreen(list[0], true), true);
  assert.equal(page.isDirectScreen(list[0], false), false);
  assert.equal(page.isDirectScreen(list[1], true), false);
});

test('screen map geometry', () => {
  const round = (l) => ({ height: l.height, buttons: l.buttons.map((b) => [b.i, ...[b.left, b.top, b.width, b.height].map((v) => Math.round(v * 100) / 100)]) });
  // Two 1920x1080 screens side by side: total 3840x1080, scale min(380/3840, 170/1080) = 0.09896.
  const placed = page.screenLayout([{ i: 0, w: 1920, h: 1080, x: 0, y: 0 }, { i: 1, w: 1920, h: 1080, x: 1920, y: 0 }], 380, 170);
  assert.deepEqual(round(placed), { height: 107, buttons: [[0, 3, 3, 184, 100.88], [1, 193, 3, 184, 100.88]] });
  // All at 0,0: laid side by side, same as above.
  const stacked = page.screenLayout([{ i: 0, w: 1920, h: 1080 }, { i: 1, w: 1920, h: 1080 }], 380, 170);
  assert.deepEqual(round(stacked), round(placed));
  // Overlapping by more than one unit: side by side too; touching edges are not an overlap.
  const overlap = page.screenLayout([{ i: 0, w: 1920, h: 1080, x: 0, y: 0 }, { i: 1, w: 1920, h: 1080, x: 1000, y: 10 }], 380, 170);
  assert.deepEqual(round(overlap), round(placed));
  // One above the other, with a negative place and missing sizes (1600x900): height bound, centred.
  const tall = page.screenLayout([{ i: 0, x: 0, y: -900 }, { i: 1, x: 0, y: 0 }], 380, 170);
  const s = 170 / 1800;
  assert.deepEqual(round(tall), round({ height: 170, buttons: [
    { i: 0, left: (380 - 1600 * s) / 2 + 3, top: 3, width: 1600 * s - 6, height: 900 * s - 6 },
    { i: 1, left: (380 - 1600 * s) / 2 + 3, top: 900 * s + 3, width: 1600 * s - 6, height: 900 * s - 6 }] }));
  // Tiny screens still get 30 px buttons; zero sizes count as 1.
  const tiny = page.screenLayout([{ i: 0, w: 100, h: 100, x: 0, y: 0 }, { i: 1, w: 0, h: 0, x: 100000, y: 0 }], 380, 170);
  assert.ok(tiny.buttons.every((b) => b.width >= 30 && b.height >= 30));
});

test('figures line and clipboard line', () => {
  assert.equal(page.statsLine({ w: 1920, h: 1080, fps: 30, kbps: 2450, rtt: 12 }), '1920×1080 · 30 fps · 2.5 Mbit/s · 12 ms');
  assert.equal(page.statsLine({ w: 0, h: 0, fps: 0, kbps: 0, rtt: null }), '0 fps · 0.0 Mbit/s');
  assert.deepEqual([...page.statsLines({ w: 1920, h: 1080, fps: 30, kbps: 2450, rtt: 12 })], ['1920×1080 · 30 fps', '2.5 Mbit/s · 12 ms']);
  assert.equal(page.clipLine('x'.repeat(80)), 'Copied on the computer: “' + 'x'.repeat(80) + '”');
  assert.equal(page.clipLine('x'.repeat(81)), 'Copied on the computer: “' + 'x'.repeat(80) + '…”');
});

test('the path named in the connection list and the files sheet', () => {
  // [direct path open, role, sealed, Path row, files note]
  const cases = [
    [true, 'host', true, 'Direct (peer-to-peer), end-to-end encrypted', 'Files go straight between the two devices (direct), end-to-end encrypted.'],
    [false, 'host', true, 'Direct (local network), end-to-end encrypted', 'Files go straight to that computer over the local network, end-to-end encrypted.'],
    [false, 'host', false, 'Direct (local network), not encrypted', 'Files go straight to that computer over the local network, not encrypted.'],
    [false, 'relay', true, 'Via the server, end-to-end encrypted', "Files go through the server, end-to-end encrypted: the server can't read them."],
    [true, 'relay', true, 'Direct (peer-to-peer), end-to-end encrypted', 'Files go straight between the two devices (direct), end-to-end encrypted.'],
  ];
  for (const [direct, role, sealed, line, note] of cases) {
    const path = page.sessionPath(direct, role);
    assert.deepEqual([page.pathLine(path, sealed), page.filesPathNote(path, sealed)], [line, note], `${direct} ${role} ${sealed}`);
  }
});

test('Base64 of any length matches the standard encoding', () => {
  for (const n of [0, 1, 2, 3, 4, 5, 32767, 32768, 32769, 196608]) {
    const bytes = new Uint8Array(n).map((_, i) => (i * 31 + 7) & 0xff);
    assert.equal(page.b64(bytes), Buffer.from(bytes).toString('base64'), String(n));
  }
});
