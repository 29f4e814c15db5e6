import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, loadScriptCrypto, hex, unhex, vectors } from './load.mjs';

const page = loadPage();
// Both implementations the page can run on: the browser's WebCrypto and the bundled script crypto
// of a page that is not a secure context. Every vector is checked on each.
const libs = [page.webCrypto, page.scriptCrypto(await loadScriptCrypto())];

// The page's ephemeral key from the vector file, so that its messages come out byte for byte.
async function fixedPair(lib, secretHex, pubHex) {
  if (lib.name === 'script') return { secret: unhex(secretHex) };
  const pub = unhex(pubHex);
  const b64url = (b) => Buffer.from(b).toString('base64url');
  const jwk = { kty: 'EC', crv: 'P-256', d: b64url(unhex(secretHex)), x: b64url(pub.subarray(1, 33)), y: b64url(pub.subarray(33)) };
  const privateKey = await crypto.subtle.importKey('jwk', jwk, { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const publicKey = await crypto.subtle.importKey('raw', pub, { name: 'ECDH', namedCurve: 'P-256' }, true, []);
  return { privateKey, publicKey };
}

const offerOf = (o) => JSON.parse(o.e2e1);

test('password preparation matches the computer', () => {
  for (const c of vectors.cases.filter((c) => c.mode === 'password')) {
    assert.equal(page.preparePw(c.typed_password, c.norm), c.page_prepared, c.name);
    assert.equal(page.preparePw(c.host_password, c.norm), c.host_prepared, c.name);
  }
  assert.equal(page.preparePw(' Ab-c D\u00a0e\t', true), 'abcde');
  assert.equal(page.preparePw(' Ab-c D e\t', false), 'Ab-c D e');
});

test('the handshake, byte for byte against the vector file', async () => {
  for (const lib of libs) for (const c of vectors.cases) {
    const offer = offerOf(c.offers[c.offers.length - 1]);
    const salt = page.unb64(offer.salt), hostPub = page.unb64(offer.pub);
    const device = offer.mode === 'device';
    if (device) {
      assert.equal(await page.deviceId(lib, c.device_token), c.device_id);
      assert.equal(JSON.stringify({ t: 'e2e2d', dev: await page.deviceId(lib, c.device_token) }), c.e2e2d);
      assert.equal(page.offerProblem(offer, salt, hostPub, true), '');
    } else {
      assert.equal(page.offerProblem(offer, salt, hostPub, false), '');
    }
    const secret = device ? c.device_token.toLowerCase() : page.preparePw(c.typed_password, offer.norm);
    const r = await page.e2eCompute(lib, salt, hostPub, offer.iter, secret, await fixedPair(lib, c.page_secret, c.page_pub));
    assert.equal(JSON.stringify(r.e2e2), c.e2e2, lib.name + ': ' + c.name);
    assert.equal(hex(r.pending.transcript), c.transcript);
    assert.equal(hex(r.pending.hostProofKey), c.keys.host_proof);
    assert.deepEqual([r.pending.tx, r.pending.rx, r.pending.dTx, r.pending.dRx].map(hex),
      [c.keys.page_to_host, c.keys.host_to_page, c.keys.direct_page_to_host, c.keys.direct_host_to_page]);
    assert.equal(await page.hostProofMatches(lib, r.pending, unhex(c.host_proof)), true);
    if (c.e2e3) assert.equal(await page.hostProofMatches(lib, r.pending, page.unb64(JSON.parse(c.e2e3).mac)), true);
  }
});

test('a host proof off by one byte or of another length is refused', async () => {
  const c = vectors.cases[0];
  const offer = offerOf(c.offers[0]);
  const lib = libs[0];
  const r = await page.e2eCompute(lib, page.unb64(offer.salt), page.unb64(offer.pub), offer.iter,
    page.preparePw(c.typed_password, true), await fixedPair(lib, c.page_secret, c.page_pub));
  const good = unhex(c.host_proof);
  for (const l of libs) {
    for (const at of [0, 17, 31]) {
      const bad = good.slice();
      bad[at] ^= 1;
      assert.equal(await page.hostProofMatches(l, r.pending, bad), false, l.name + ' byte ' + at);
    }
    assert.equal(await page.hostProofMatches(l, r.pending, good.subarray(0, 31)), false);
    assert.equal(await page.hostProofMatches(l, r.pending, page.concatBytes(good, Uint8Array.of(0))), false);
    assert.equal(await page.hostProofMatches(l, r.pending, new Uint8Array(0)), false);
  }
});

test('a computer key that is not a point of the curve fails the handshake on either crypto', async () => {
  const c = vectors.cases[0];
  const offer = offerOf(c.offers[0]);
  const good = page.unb64(offer.pub);
  const offCurve = good.slice();
  offCurve[64] ^= 1;
  const compressed = good.slice();
  compressed[0] = 2;
  for (const lib of libs) {
    for (const [what, pub] of [['off the curve', offCurve], ['wrong form', compressed], ['zero', new Uint8Array(65)]]) {
      await assert.rejects(page.e2eCompute(lib, page.unb64(offer.salt), pub, 10000, 'x', await lib.ephemeral()), lib.name + ': ' + what);
    }
  }
});

test('script PBKDF2: the vector key, progress from 0 upwards and below 1, and the page gets turns meanwhile', async () => {
  const lib = libs[1];
  const c = vectors.cases[0];
  const offer = offerOf(c.offers[0]);
  const seen = [];
  let turns = 0;
  const timer = setInterval(() => { turns++; }, 1);
  try {
    const key = await lib.pbkdf2(page.utf8.encode(c.page_prepared), page.unb64(offer.salt), offer.iter, (f) => seen.push(f));
    assert.equal(hex(key), c.password_key);
  } finally {
    clearInterval(timer);
  }
  assert.equal(seen[0], 0);
  assert.ok(seen.length > 1, JSON.stringify(seen));
  assert.ok(seen.every((f, i) => f < 1 && (i === 0 || f >= seen[i - 1])), JSON.stringify(seen));
  assert.ok(turns > 1, 'turns ' + turns);
  // Without a listener nothing is timed first; the key is WebCrypto's.
  const args = [page.utf8.encode('other secret'), page.unb64(offer.salt), 20000];
  assert.equal(hex(await lib.pbkdf2(...args)), hex(await libs[0].pbkdf2(...args)));
});

test('which crypto a page runs on', () => {
  const bundled = page.qvScriptCrypto;
  const cases = [[true, bundled, 'webcrypto'], [true, undefined, 'webcrypto'], [false, bundled, 'script'], [false, undefined, null], [false, 'broken', null]];
  for (const [webcrypto, lib, want] of cases) {
    const got = page.pickCrypto(webcrypto, lib);
    assert.equal(got ? got.name : null, want, `${webcrypto} ${typeof lib}`);
  }
});

test('offer checks: version, iterations by mode, key and salt lengths', () => {
  const salt = new Uint8Array(16), pub = new Uint8Array(65);
  const cases = [
    [{ v: 1, iter: 300000, mode: 'password' }, false, ''],
    [{ v: 1, iter: 5000000, mode: 'password' }, false, ''],
    [{ v: 1, iter: 5000001, mode: 'password' }, false, 'bad handshake'],
    [{ v: 1, iter: 299999, mode: 'password' }, false, 'bad handshake'],
    [{ v: 1, iter: 10000, mode: 'password' }, true, 'bad handshake'],
    [{ v: 1, iter: 10000, mode: 'device' }, true, ''],
    [{ v: 1, iter: 9999, mode: 'device' }, true, 'bad handshake'],
    [{ v: 1, iter: 5000000, mode: 'device' }, true, ''],
    [{ v: 1, iter: 10000, mode: 'device' }, false, 'bad handshake'],
    [{ v: 2, iter: 300000, mode: 'password' }, false, 'bad handshake'],
    [{ v: 1, iter: '300000', mode: 'password' }, false, 'bad handshake'],
    [{ v: 1, iter: 300000.5, mode: 'password' }, false, 'bad handshake'],
  ];
  for (const [m, sentDevice, want] of cases) assert.equal(page.offerProblem(m, salt, pub, sentDevice), want, JSON.stringify(m) + sentDevice);
  const ok = { v: 1, iter: 300000, mode: 'password' };
  assert.equal(page.offerProblem(ok, new Uint8Array(15), pub, false), 'bad handshake');
  assert.equal(page.offerProblem(ok, salt, new Uint8Array(64), false), 'bad handshake');
  assert.equal(page.offerProblem(ok, null, pub, false), 'bad handshake');
});

test('nonce and records agree with the vector file', async () => {
  assert.equal(hex(page.nonce(0)), '000000000000000000000000');
  assert.equal(hex(page.nonce(2 ** 40 + 5)), '000000000000010000000005');
  for (const lib of libs) for (const c of vectors.cases.filter((v) => v.records)) await recordsAgree(lib, c);
});

async function recordsAgree(lib, c) {
  const p = { tx: unhex(c.keys.page_to_host), rx: unhex(c.keys.host_to_page), dTx: unhex(c.keys.direct_page_to_host), dRx: unhex(c.keys.direct_host_to_page) };
  const sec = new page.SecureChannel(lib, false);
  await sec.open(p);
  const sealed = [];
  for (const r of c.records.page_to_host) {
    if (r.kind === 1 && r.text) assert.equal(hex(page.jsonRecord(JSON.parse(r.text))), r.plaintext);
    sec.seal('out', unhex(r.plaintext), (b) => sealed.push(hex(b)), assert.fail);
  }
  await sec.out.chain;
  assert.deepEqual(sealed, c.records.page_to_host.map((r) => r.sealed));
  const opened = [];
  for (const r of c.records.host_to_page) sec.unseal('in', unhex(r.sealed), (pt) => opened.push(hex(pt)), assert.fail);
  await sec.in.chain;
  assert.deepEqual(opened, c.records.host_to_page.map((r) => r.plaintext));
  const direct = [];
  for (const r of c.records.direct_host_to_page) sec.unseal('dIn', unhex(r.sealed), (pt) => direct.push(hex(pt)), assert.fail);
  await sec.dIn.chain;
  assert.deepEqual(direct, c.records.direct_host_to_page.map((r) => r.plaintext));
  const sealedDirect = [];
  for (const r of c.records.direct_page_to_host) sec.seal('dOut', unhex(r.plaintext), (b) => sealedDirect.push(hex(b)), assert.fail);
  await sec.dOut.chain;
  assert.deepEqual(sealedDirect, c.records.direct_page_to_host.map((r) => r.sealed));
}

// By default the page on the script crypto and its peer on WebCrypto: what one seals the other opens.
async function pairOfChannels(pageLib = libs[1], hostLib = libs[0]) {
  const k = () => crypto.getRandomValues(new Uint8Array(32));
  const p = { tx: k(), rx: k(), dTx: k(), dRx: k() };
  const page1 = new page.SecureChannel(pageLib, false);
  const host = new page.SecureChannel(hostLib, false);
  await page1.open(p);
  await host.open({ tx: p.rx, rx: p.tx, dTx: p.dRx, dRx: p.dTx });
  return { page1, host, p };
}

test('JSON records hold the same bytes as JSON.stringify, file pieces with long Base64 data included', () => {
  const piece = Buffer.alloc(196608, 0).map((_, i) => (i * 7) & 0xff).toString('base64');
  const cases = [
    { t: 'file', transfer_id: 3, name: 'a.bin', offset: 0, total: 196608, data: piece, last: true },
    { t: 'file', transfer_id: 4, name: 'Grüße "x" \\ ✓ \u0001.txt', offset: 196608, total: 393217, data: piece + 'QQ==', last: false },
    { data: piece, t: 'file', name: 'data first' },
    { t: 'file', name: 'short', data: 'YWJj', last: true },
    { t: 'x', data: 'not Base64 ' + piece },
    { t: 'x', data: piece.slice(0, 5000) + '\u00e9' },
    { t: 'x', 'a"data': '', data: piece },
    { t: 'x', inner: { data: '' }, data: piece },
    { t: 'x', data: piece, inner: { data: '' } },
    { t: 'x', data: 42 },
    { t: 'pong', ts: 5 },
  ];
  for (const o of cases) {
    const want = Buffer.concat([Buffer.of(1), Buffer.from(JSON.stringify(o), 'utf8')]);
    assert.ok(Buffer.from(page.jsonRecord(o)).equals(want), JSON.stringify(o).slice(0, 60));
  }
});

test('quick sends reach the wire in counter order; outQueued counts what is in flight', async () => {
  const { page1, host } = await pairOfChannels();
  const wire = [];
  const msgs = [];
  for (let n = 0; n < 50; n++) msgs.push({ t: 'text', s: 'x'.repeat(n % 7 === 0 ? 100000 : 3) + n });
  for (const m of msgs) page1.seal('out', page.jsonRecord(m), (b) => wire.push(b), assert.fail);
  assert.equal(page1.outQueued, 50);
  await page1.out.chain;
  assert.equal(page1.outQueued, 0);
  // The receiving side opens them strictly in order: any swap would fail.
  const got = [];
  for (const b of wire) host.unseal('in', b, (pt) => page.dispatchPlain(pt, { json: (m) => got.push(m.s) }), assert.fail);
  await host.in.chain;
  assert.deepEqual(got, msgs.map((m) => m.s));
});

test('a lost, repeated or changed record fails once and opens nothing after it', async () => {
  for (const [pageLib, hostLib] of [[libs[1], libs[0]], [libs[0], libs[1]], [libs[1], libs[1]]]) {
    const { page1, p } = await pairOfChannels(pageLib, hostLib);
    const wire = [];
    for (let n = 0; n < 3; n++) page1.seal('out', page.jsonRecord({ n }), (b) => wire.push(b), assert.fail);
    await page1.out.chain;
    const changed = wire[1].slice();
    changed[3] ^= 0x40;
    const orders = { lost: [wire[0], wire[2], wire[1]], repeated: [wire[0], wire[0], wire[1]], changed: [wire[0], changed, wire[2]] };
    for (const [what, order] of Object.entries(orders)) {
      const host = new page.SecureChannel(hostLib, false);
      await host.open({ tx: p.rx, rx: p.tx, dTx: p.dRx, dRx: p.dTx });
      let failed = 0;
      const got = [];
      for (const b of order) host.unseal('in', b, (pt) => got.push(pt[0]), () => failed++);
      await host.in.chain;
      assert.deepEqual([got.length, failed], [1, 1], `${what}: ${pageLib.name} to ${hostLib.name}`);
    }
  }
});

test('a kind-7 record opens, spends its counter and is ignored', async () => {
  const { page1, host } = await pairOfChannels();
  const wire = [];
  page1.seal('out', Uint8Array.of(7, 1, 2, 3), (b) => wire.push(b), assert.fail);
  page1.seal('out', new Uint8Array(0), (b) => wire.push(b), assert.fail);
  page1.seal('out', page.jsonRecord({ t: 'pong', ts: 5 }), (b) => wire.push(b), assert.fail);
  await page1.out.chain;
  const seen = [];
  const to = { json: (m) => seen.push(m.t), frame: () => seen.push('frame'), sound: () => seen.push('sound') };
  for (const b of wire) host.unseal('in', b, (pt) => page.dispatchPlain(pt, to), assert.fail);
  await host.in.chain;
  assert.deepEqual(seen, ['pong']);
  assert.equal(host.in.counter, 3);
  const kinds = [];
  page.dispatchPlain(Uint8Array.of(0, 9), { frame: (b) => kinds.push(['frame', [...b]]) });
  page.dispatchPlain(Uint8Array.of(2, 8), { sound: (b) => kinds.push(['sound', [...b]]) });
  page.dispatchPlain(page.concatBytes(Uint8Array.of(1), page.utf8.encode('[1]')), { json: () => kinds.push('array') });
  page.dispatchPlain(page.concatBytes(Uint8Array.of(1), page.utf8.encode('{"t":')), { json: () => kinds.push('broken') });
  assert.deepEqual(kinds, [['frame', [9]], ['sound', [8]]]);
});

test('what is taken unsealed', () => {
  const cases = [
    ['e2e1', false, 'e2e1'], ['e2e1', true, 'e2e1'], ['e2e3', false, 'e2e3'],
    ['wait', false, 'handle'], ['wait', true, 'ignore'],
    ['reject', false, 'handle'], ['reject', true, 'reject-only'],
    ['welcome', false, 'outdated'], ['welcome', true, 'ignore'],
    ['ping', true, 'ignore'], ['clip', true, 'ignore'], ['clip', false, 'ignore'], [undefined, false, 'ignore'],
  ];
  for (const [t, ready, want] of cases) assert.equal(page.plainTextAction(t, ready), want, t + ' ' + ready);
  const binary = [
    [false, true, true, 'record'], [false, false, false, 'outdated'],
    [true, false, false, 'outdated'], [true, false, true, 'frame'],
  ];
  for (const [legacy, ready, welcomed, want] of binary) assert.equal(page.binaryAction(legacy, ready, welcomed), want);
});

test('storage that cannot seal keeps device tokens in memory only', async () => {
  localStorage.clear();
  const vault = new page.Vault(false);
  const token = 'ab'.repeat(32);
  await vault.put('qv_dev_123456789', token);
  await vault.put('qv_pw_123456789', 'pw');
  assert.equal(localStorage.getItem('qv_dev_123456789'), null);
  assert.equal(vault.has('qv_dev_123456789'), true);
  assert.equal(await vault.get('qv_dev_123456789'), token);
  assert.equal(await vault.get('qv_pw_123456789'), 'pw');
  vault.remove('qv_dev_123456789');
  assert.equal(vault.has('qv_dev_123456789'), false);
  await vault.put('qv_pw_123456789', '');
  assert.equal(vault.has('qv_pw_123456789'), false);
  localStorage.setItem('qv_vid', '{broken');
  assert.equal(page.load('qv_vid', 'fallback'), 'fallback');
});
