// A scripted stand-in for the computer, for the page's browser tests: serves the assembled page
// with the host's security headers, answers "/info", and speaks the browser protocol on "/ws"
// (handshake on node's WebCrypto, sealed records, or the legacy plain mode). Loopback only.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const subtle = crypto.webcrypto.subtle;
const enc = new TextEncoder();
const b64 = (b) => Buffer.from(b).toString('base64');
const cat = (...p) => new Uint8Array(Buffer.concat(p.map((x) => Buffer.from(x))));

// The headers the real host sends with the page, read from its source so that the two agree.
export function securityHeaders() {
  const src = fs.readFileSync(path.resolve(here, '../../host/web/security_headers.hpp'), 'utf8');
  const out = {};
  for (const m of src.matchAll(/\{"([a-z-]+)",\s*((?:"[^"]*"\s*)+)\}/g)) out[m[1]] = [...m[2].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join('');
  return out;
}

// ---- a small WebSocket server side (RFC 6455): enough for one browser peer.

class WsPeer {
  constructor(socket, onMessage, onClose) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.parts = [];
    this.closed = false;
    socket.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.parse(onMessage); });
    socket.on('close', () => { this.closed = true; onClose(); });
    socket.on('error', () => {});
  }

  parse(onMessage) {
    for (;;) {
      const b = this.buf;
      if (b.length < 2) return;
      let len = b[1] & 0x7f, at = 2;
      if (len === 126) { if (b.length < 4) return; len = b.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (b.length < 10) return; len = Number(b.readBigUInt64BE(2)); at = 10; }
      const masked = b[1] & 0x80;
      if (b.length < at + (masked ? 4 : 0) + len) return;
      const mask = masked ? b.subarray(at, at + 4) : null;
      at += masked ? 4 : 0;
      const payload = Buffer.from(b.subarray(at, at + len));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      this.buf = b.subarray(at + len);
      const fin = b[0] & 0x80, op = b[0] & 0x0f;
      if (op === 8) { this.close(); return; }
      if (op === 9) { this.frame(10, payload); continue; }
      if (op === 10) continue;
      if (op !== 0) this.op = op;
      this.parts.push(payload);
      if (fin) {
        const data = Buffer.concat(this.parts);
        this.parts = [];
        onMessage(this.op === 1 ? data.toString('utf8') : new Uint8Array(data));
      }
    }
  }

  frame(op, payload) {
    if (this.closed || this.socket.destroyed) return;
    const n = payload.length;
    const head = n < 126 ? Buffer.from([0x80 | op, n]) : n < 65536 ? Buffer.from([0x80 | op, 126, n >> 8, n & 255])
      : Buffer.concat([Buffer.from([0x80 | op, 127]), (() => { const x = Buffer.alloc(8); x.writeBigUInt64BE(BigInt(n)); return x; })()]);
    this.socket.write(Buffer.concat([head, Buffer.from(payload)]));
  }

  sendText(text) { this.frame(1, Buffer.from(text, 'utf8')); }
  sendBinary(bytes) { this.frame(2, bytes); }
  close() {
    if (this.closed) return;
    this.frame(8, Buffer.alloc(0));
    this.closed = true;
    this.socket.end();
  }
}

// ---- the computer's side of one browser connection

async function pbkdf2(secret, salt, iter) {
  const k = await subtle.importKey('raw', enc.encode(secret), 'PBKDF2', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: iter }, k, 256));
}
async function hmac(key, data) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', k, data));
}
async function hkdf(ikm, salt, info, n) {
  const k = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, k, n * 8));
}
const nonce = (c) => { const n = new Uint8Array(12); new DataView(n.buffer).setBigUint64(4, BigInt(c)); return n; };
export const deviceIdOf = (token) => crypto.createHash('sha256').update('qv-device' + token.toLowerCase()).digest('hex').slice(0, 32);

class Session {
  constructor(host, peer) {
    this.host = host;
    this.peer = peer;
    this.received = [];
    this.hello = null;
    this.secure = false;
    this.legacy = false;
    this.txCtr = 0;
    this.rxCtr = 0;
    this.chain = Promise.resolve();
    this.rxChain = Promise.resolve();
    this.waiters = [];
  }

  note(m) {
    this.received.push(m);
    this.host.log.push(m);
    for (const w of [...this.waiters]) if (w.pred(m)) { this.waiters.splice(this.waiters.indexOf(w), 1); w.resolve(m); }
  }

  waitFor(pred, ms = 20000) {
    const have = this.received.find(pred);
    if (have) return Promise.resolve(have);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      this.waiters.push(w);
      setTimeout(() => reject(new Error('fake host: no such message from the page')), ms);
    });
  }

  async onMessage(data) {
    if (typeof data !== 'string') {
      if (!this.secure) return;
      const ctr = this.rxCtr++;
      this.rxChain = this.rxChain.then(async () => {
        const pt = new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: nonce(ctr) }, this.rxKey, data));
        if (pt[0] !== 1) return;
        const m = JSON.parse(Buffer.from(pt.subarray(1)).toString('utf8'));
        this.note(m);
        if (m.t === 'auth') await this.host.script.onAuth(this, m);
        else if (this.host.script.onMessage) await this.host.script.onMessage(this, m);
      }).catch((e) => { this.host.errors.push(String(e)); this.peer.close(); });
      return;
    }
    const m = JSON.parse(data);
    this.note(m);
    if (!this.hello) {
      this.hello = m;
      if (m.e2e !== true) {
        this.legacy = true;
        return this.host.script.onAuth(this, m);
      }
      return this.offer('password');
    }
    if (m.t === 'e2e2d') {
      const dev = this.host.devices.get(m.dev);
      if (!dev) return this.sendPlain({ code: 'unknown_device', msg: 'this device is no longer trusted by the remote computer; enter the password', t: 'reject' });
      this.device = dev;
      return this.offer('device');
    }
    if (m.t === 'e2e2') return this.check(m);
  }

  async offer(mode) {
    this.mode = mode;
    this.pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    this.pub = new Uint8Array(await subtle.exportKey('raw', this.pair.publicKey));
    this.salt = mode === 'device' ? this.device.salt : crypto.randomBytes(16);
    const iter = mode === 'device' ? 10000 : (this.host.script.iter || 300000);
    this.iter = iter;
    const e2e1 = { dev: true, iter, mode, norm: false, pub: b64(this.pub), salt: b64(this.salt), t: 'e2e1', v: 1 };
    Object.assign(e2e1, this.host.script.offerPatch || {});
    this.sendPlain(e2e1);
  }

  async check(m) {
    const pagePub = new Uint8Array(Buffer.from(m.pub, 'base64'));
    const pageKey = await subtle.importKey('raw', pagePub, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
    const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: pageKey }, this.pair.privateKey, 256));
    const secret = this.mode === 'device' ? this.device.token : this.host.password.trim();
    const pwKey = await pbkdf2(secret, this.salt, this.iter);
    const transcript = cat(enc.encode('qv-e2e-v1'), this.salt, this.pub, pagePub);
    const th = new Uint8Array(await subtle.digest('SHA-256', transcript));
    const km = await hkdf(shared, pwKey, cat(enc.encode('qv-e2e-v1 keys'), th), 128);
    const want = await hmac(km.slice(0, 32), cat(enc.encode('client'), transcript));
    if (Buffer.compare(Buffer.from(want), Buffer.from(m.mac, 'base64')) !== 0) {
      await new Promise((r) => setTimeout(r, 100));
      this.sendPlain({ msg: this.mode === 'device' ? 'device key rejected' : 'wrong password', t: 'reject' });
      this.peer.close();
      return;
    }
    const hostProof = await hmac(km.slice(32, 64), cat(enc.encode('host'), transcript));
    this.txKey = await subtle.importKey('raw', km.slice(96, 128), 'AES-GCM', false, ['encrypt']);
    this.rxKey = await subtle.importKey('raw', km.slice(64, 96), 'AES-GCM', false, ['decrypt']);
    this.secure = true;
    this.sendPlain({ mac: b64(this.host.script.badProof ? hostProof.map((x, i) => (i === 0 ? x ^ 1 : x)) : hostProof), t: 'e2e3' });
  }

  sendPlain(o) { this.peer.sendText(typeof o === 'string' ? o : JSON.stringify(o)); }

  sealed(kind, payload) {
    const ctr = this.txCtr++;
    const pt = cat([kind], payload);
    this.chain = this.chain.then(async () => {
      const ct = await subtle.encrypt({ name: 'AES-GCM', iv: nonce(ctr) }, this.txKey, pt);
      this.peer.sendBinary(new Uint8Array(ct));
    });
    return this.chain;
  }

  // A control message: sealed in a secure session, plain text in legacy mode.
  send(o) {
    if (this.legacy) return this.sendPlain(o);
    return this.sealed(1, enc.encode(JSON.stringify(o)));
  }

  sendFrame(bytes) {
    if (this.legacy) return this.peer.sendBinary(bytes);
    return this.sealed(0, bytes);
  }

  close() { this.peer.close(); }
}

export function frameBytes({ jpeg, w, h, seq, data }) {
  const b = new Uint8Array(16 + data.length);
  const dv = new DataView(b.buffer);
  b[0] = 3;
  b[1] = jpeg ? 2 : 0;
  dv.setUint32(4, w, true);
  dv.setUint32(8, h, true);
  dv.setUint32(12, seq, true);
  b.set(data, 16);
  return b;
}

// `script`: { info (object or null for no answer), iter, offerPatch, badProof,
//   onAuth(session, authOrHello), onMessage(session, m) }.
export class FakeHost {
  constructor(pageFile, script) {
    this.page = fs.readFileSync(pageFile);
    this.script = script;
    this.password = 'right horse';
    this.devices = new Map();
    this.sessions = [];
    this.log = [];
    this.errors = [];
    this.refuse = false;
    // Upgrades left unanswered, as by a computer that froze; each kept with whether the page closed it.
    this.unanswered = 0;
    this.hung = [];
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.route(req, res));
    this.server.on('connection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
    this.server.on('upgrade', (req, socket) => this.upgrade(req, socket));
  }

  trust(token) {
    const salt = crypto.randomBytes(16);
    this.devices.set(deviceIdOf(token), { token, salt });
  }

  listen() {
    return new Promise((r) => this.server.listen(0, '127.0.0.1', () => { this.port = this.server.address().port; r(this); }));
  }

  stop() {
    for (const s of this.sockets) s.destroy();
    return new Promise((r) => this.server.close(() => r()));
  }

  route(req, res) {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', ...securityHeaders() });
      return res.end(this.page);
    }
    if (url.pathname === '/info' && this.script.info) {
      res.writeHead(200, { 'content-type': 'application/json', ...securityHeaders() });
      return res.end(JSON.stringify(this.script.info));
    }
    res.writeHead(404);
    res.end();
  }

  upgrade(req, socket) {
    if (this.unanswered > 0) {
      this.unanswered--;
      const hung = { closed: false };
      for (const ev of ['end', 'close']) socket.on(ev, () => { hung.closed = true; });
      socket.on('error', () => {});
      socket.resume();
      this.hung.push(hung);
      return;
    }
    if (this.refuse || new URL(req.url, 'http://x').pathname !== '/ws') return socket.destroy();
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ' + accept + '\r\n\r\n');
    let session;
    const peer = new WsPeer(socket, (d) => session.onMessage(d).catch((e) => this.errors.push(String(e))), () => {});
    session = new Session(this, peer);
    this.sessions.push(session);
  }

  // Drops every open connection, as a host that stopped would.
  dropAll() {
    for (const s of this.sessions) s.peer.socket.destroy();
  }

  lastSession() { return this.sessions[this.sessions.length - 1]; }
}
