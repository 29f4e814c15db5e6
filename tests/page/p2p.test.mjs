import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

test('records cut into 16 KiB fragments behind a flag byte', () => {
  // [record length, expected (piece length, flag) per message]
  const cases = [[40000, [[16384, 1], [16384, 1], [7232, 0]]], [16384, [[16384, 0]]], [16385, [[16384, 1], [1, 0]]], [16, [[16, 0]]]];
  for (const [n, want] of cases) {
    const record = Uint8Array.from({ length: n }, (_, i) => i & 0xff);
    const msgs = page.fragments(record);
    assert.deepEqual(msgs.map((m) => [m.length - 1, m[0]]), want, String(n));
    assert.deepEqual(Buffer.concat(msgs.map((m) => Buffer.from(m.subarray(1)))), Buffer.from(record));
  }
});

test('STUN only for a page served over https, on its own host name and port 3478', () => {
  assert.deepEqual(page.iceServers('http:', '192.168.1.5'), []);
  assert.deepEqual(page.iceServers('https:', 'relay.example.org'), [{ urls: 'stun:relay.example.org:3478' }]);
});

test('every fifth ping since the viewer started crosses the server', () => {
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15].map(page.pingRelayOnly), [false, false, false, false, true, false, false, false, false, true, true]);
});

// A channel pair of lanes on one key each way, so that what one side seals the other opens.
async function lanes() {
  const raw = crypto.getRandomValues(new Uint8Array(32));
  const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const sec = new page.SecureChannel(page.webCrypto, false);
  sec.ready = true;
  sec.dOut = new page.RecordLane(page.webCrypto, key, true);
  sec.dIn = new page.RecordLane(page.webCrypto, key, false);
  return sec;
}

function makeDirect(sec) {
  const log = { resent: [], dispatched: [], sent: [] };
  const d = new page.DirectPath({
    RTCPeerConnection: null,
    secure: () => sec,
    send: (o) => log.sent.push(o),
    resend: (pt) => log.resent.push(Buffer.from(pt).toString()),
    dispatch: (pt) => log.dispatched.push(Buffer.from(pt).toString()),
    ice: () => [],
    setTimer: () => {},
    changed: () => {},
  });
  return { d, log };
}

const text = (s) => new TextEncoder().encode(s);

test('sending direct: pieces on an open channel, the server path when the channel closed meanwhile; receiving joins and opens', async () => {
  const sec = await lanes();
  const { d, log } = makeDirect(sec);
  const channel = { readyState: 'open', sent: [], send(m) { this.sent.push(m); }, close() {} };
  d.path = { pc: { close() {} }, dc: channel, open: true, frags: [], sec };
  const big = 'k'.repeat(20000);
  d.sendDirect(text(big));
  await sec.dOut.chain;
  // Closed while the next record is being sealed: the release goes through the server instead.
  d.sendDirect(text('{"t":"key","code":"a","down":false}'));
  channel.readyState = 'closing';
  await sec.dOut.chain;
  assert.deepEqual(channel.sent.map((m) => m[0]), [1, 0]);
  assert.deepEqual(log.resent, ['{"t":"key","code":"a","down":false}']);
  assert.equal(sec.dOut.counter, 2, 'the dropped record spent its counter');

  // The channel's messages back in through the receiving side: joined, opened, handed on.
  for (const m of channel.sent) d.p2pData(d.path, m);
  await sec.dIn.chain;
  assert.deepEqual(log.dispatched, [big]);
  d.p2pData(d.path, new Uint8Array(0));

  // A record that does not open ends the path silently.
  d.p2pData(d.path, Uint8Array.of(0, 1, 2, 3));
  await sec.dIn.chain;
  assert.equal(d.path, null);
  d.sendDirect(text('{"t":"up","b":"left"}'));
  assert.deepEqual(log.resent.at(-1), '{"t":"up","b":"left"}');
});
