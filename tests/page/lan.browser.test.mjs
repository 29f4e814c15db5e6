// The page as a person on the local network opens it: by the computer's name over plain http, so
// not a secure context and without WebCrypto. The session must still be sealed end to end: the test
// runs itself again inside a private network namespace (unshare -n, a veth pair with an address),
// where the host serves on the veth address, Chromium reaches it by the computer's name, and tcpdump
// records everything that crosses (the socket and any direct path); the capture is then read as
// anyone on the way would read it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { hostBinary, lanName, password, startHost, stopHost, launchBrowser, until, text, expectPattern, login, inputLines, expectInput } from './real_host.mjs';
import { connections, udpPayloads, wsMessages } from './capture.mjs';

const self = fileURLToPath(import.meta.url);
const inside = process.env.QV_PAGE_NETNS === '1';
const address = '10.99.0.1';
const setup = ['ip link set lo up', 'ip link add qva type veth peer name qvb', `ip addr add ${address}/24 dev qva`, 'ip link set qva up',
  'ip link set qvb up', 'ip route add default via 10.99.0.2 dev qva'].join(' && ');

function namespaceRefused() {
  if (!hostBinary) return 'no host binary';
  if (spawnSync('tcpdump', ['--version']).error) return 'tcpdump is not installed (scripts/setup installs it)';
  const r = spawnSync('unshare', ['-n', 'sh', '-c', setup], { encoding: 'utf8' });
  if (r.error) return 'unshare is not installed';
  if (r.status !== 0) return 'a private network namespace is refused here: ' + (r.stderr || '').trim();
  return '';
}

// tcpdump on every interface of the namespace, writing each packet as it comes; resolves once it listens.
function startCapture(file) {
  const child = spawn('tcpdump', ['-i', 'any', '-U', '-n', '-s', '0', '-B', '65536', '-Z', 'root', '-w', file],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  return new Promise((resolve, reject) => {
    const late = setTimeout(() => reject(new Error('tcpdump did not start: ' + err)), 30000);
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('listening on')) {
        clearTimeout(late);
        resolve({ child, output: () => err });
      }
    });
    child.on('exit', () => reject(new Error('tcpdump ended: ' + err)));
  });
}

function stopCapture(c) {
  if (c.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => { c.child.once('exit', resolve); c.child.kill('SIGINT'); });
}

if (!inside) {
  const refused = namespaceRefused();
  test('the page by the computer\'s name over plain http, in a private network namespace', { skip: refused || false }, () => {
    // The inner run is a test run of its own: the outer runner's marker would make it skip everything.
    const env = { ...process.env, QV_PAGE_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    // The kernel now and then hands tcpdump a session's later packets in a form it does not record, so
    // that the capture ends after the handshake: a run whose capture came out short is made again, up to
    // three times. A password or control message in clear fails every run.
    let r, out = '';
    for (let attempt = 0; attempt < 3; ++attempt) {
      r = spawnSync('unshare', ['-n', 'sh', '-c', `${setup} && exec "$0" --test "$1"`, process.execPath, self],
        { env, encoding: 'utf8', timeout: 540000 });
      out += (r.stdout || '') + (r.stderr || '');
      if (r.status === 0 || !/no socket carried the whole handshake/.test(out)) break;
    }
    assert.equal(r.status, 0, out);
    assert.match(out, /^# pass 1$/m, out);
  });
} else {
  test('not a secure context: the sealed handshake, pictures and input, and nothing readable on the wire', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-lan-'));
    process.env.HOME = home;
    const file = path.join(home, 'session.pcap');
    const capture = await startCapture(file);
    // Few pictures a second: the capture must keep every packet of the session.
    const h = await startHost(home, { env: { QV_WEB_BIND: address, QV_JPEG_FPS: '4' }, address });
    const browser = await launchBrowser(address);
    try {
      const page = await (await browser.newContext()).newPage();
      await page.goto(`http://${lanName}:${h.port}/`);
      await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
      assert.equal(await page.evaluate(() => window.isSecureContext), false);
      assert.equal(await page.evaluate(() => typeof crypto.subtle), 'undefined');
      await login(page, password);
      await expectPattern(page);
      await page.click('#bSettings');
      assert.match(await text(page, 'info'), /Path(Via the server|Direct \((peer-to-peer|local network)\)), end-to-end encrypted/);
      await page.click('#bSettings');
      const from = inputLines(h).length;
      await page.keyboard.press('KeyQ');
      await expectInput(h, from, ["Key { key: Char('q'), down: true }", "Key { key: Char('q'), down: false }"]);
      await page.click('#bDisconnect');
      await until(page, () => !document.getElementById('login').hidden);
      assert.doesNotMatch(h.output(), /without encryption/);
    } finally {
      await browser.close();
      await stopHost(h);
      await stopCapture(capture);
    }

    // One socket, or more if the page had to reconnect on a loaded machine: each is checked alike.
    const sockets = connections(file, h.port).filter((c) => c.up.bytes.subarray(0, 8).toString() === 'GET /ws ');
    assert.ok(sockets.length >= 1, capture.output());
    const texts = (msgs) => msgs.filter((m) => m.text !== undefined).map((m) => JSON.parse(m.text));
    const needles = [password, JSON.stringify(password), '"auth"', '"welcome"', '"perms"', '"ping"', '"pong"', '"ack"', '"key"', '"text"', '"bye"', '"vid"'];
    const haystacks = udpPayloads(file);
    let sessions = 0;
    for (const ws of sockets) {
      const up = wsMessages(ws.up);
      const down = wsMessages(ws.down);
      // Everything the page sent is in the capture, so nothing it sent escapes the checks below.
      assert.equal(up.cut, false, 'the capture lost packets from the page: ' + capture.output());
      // In clear only the handshake: the page's hello (no password in it) and its key and proof; the
      // computer's offer and proof. Everything else is sealed records. A socket the page gave up on
      // during the handshake (and reconnected) holds the start of it.
      const upTexts = texts(up.messages);
      const upKinds = upTexts.map((m) => m.t);
      const downKinds = texts(down.messages).map((m) => m.t);
      assert.ok(upKinds.length >= 1, 'the page said nothing in clear');
      assert.deepEqual(upKinds, ['hello', 'e2e2'].slice(0, upKinds.length));
      assert.deepEqual(downKinds, ['e2e1', 'e2e3'].slice(0, downKinds.length));
      assert.equal(upTexts[0].e2e, true);
      assert.deepEqual(Object.keys(upTexts[0]).sort(), ['e2e', 'jpeg', 't']);
      if (upKinds.length === 2 && downKinds.length === 2 && up.messages.filter((m) => m.binary).length >= 3) sessions += 1;
      haystacks.push(ws.up.bytes, ws.down.bytes, ...up.messages.concat(down.messages).map((m) => m.binary || Buffer.from(m.text)));
    }
    assert.ok(sessions >= 1, 'no socket carried the whole handshake and sealed records from the page');
    // No trace of the password or of a control message: in the messages with their masks undone, in
    // the raw bytes either way, nor in any UDP payload.
    for (const hay of haystacks) for (const needle of needles) assert.equal(hay.indexOf(needle), -1, `"${needle}" crossed the network in clear`);
    fs.rmSync(home, { recursive: true, force: true });
  });
}
