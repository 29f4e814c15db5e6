'use strict';
// The direct path: a WebRTC data channel offered inside the sealed session; records on it are sealed
// with the direct keys and counters and cut into 16 KiB fragments behind a flag byte.

const kFragment = 16384;
const kGatherWait = 2500;

function iceServers(protocol, hostname) {
  return protocol === 'https:' ? [{ urls: 'stun:' + hostname + ':3478' }] : [];
}

// The n-th ping since the viewer started crosses the server even while the direct path is open when
// n is a multiple of five, so that the server keeps the session.
const pingRelayOnly = (n) => n % 5 === 0;

// One channel message per piece: flag 1 while more pieces follow, 0 on the last.
function fragments(record) {
  const out = [];
  let at = 0;
  do {
    const end = Math.min(record.length, at + kFragment);
    const msg = new Uint8Array(1 + end - at);
    msg[0] = end < record.length ? 1 : 0;
    msg.set(record.subarray(at, end), 1);
    out.push(msg);
    at = end;
  } while (at < record.length);
  return out;
}

// `env` holds what lies outside: RTCPeerConnection (null without WebRTC), secure() giving the
// socket's SecureChannel, send(o) for sealed messages through the server, resend(plaintext) for a
// record that must go through the server after all, dispatch(plaintext), ice() for the ICE servers,
// setTimer(fn, ms) and changed() when the path opens or closes.
class DirectPath {
  constructor(env) {
    this.env = env;
    this.path = null;
  }

  isOpen() {
    const p = this.path;
    return !!(p && p.open && p.dc.readyState === 'open');
  }

  bufferedAmount() {
    return this.isOpen() ? this.path.dc.bufferedAmount : 0;
  }

  async startP2P() {
    const sec = this.env.secure();
    const Peer = this.env.RTCPeerConnection;
    if (this.path || !Peer || !sec || !sec.ready || !sec.dOut) return;
    let pc;
    try {
      pc = new Peer({ iceServers: this.env.ice() });
    } catch (e) {
      return;
    }
    const path = { pc, dc: null, open: false, frags: [], sec };
    this.path = path;
    const current = () => this.path === path;
    try {
      const dc = pc.createDataChannel('qv', { ordered: true });
      dc.binaryType = 'arraybuffer';
      path.dc = dc;
      dc.onopen = () => {
        if (!current()) return;
        path.open = true;
        this.env.changed();
      };
      dc.onclose = () => {
        if (!current()) return;
        path.open = false;
        this.env.changed();
      };
      dc.onmessage = (ev) => {
        if (current()) this.p2pData(path, new Uint8Array(ev.data));
      };
      pc.onconnectionstatechange = () => {
        if (!current() || !['failed', 'closed', 'disconnected'].includes(pc.connectionState)) return;
        path.open = false;
        this.env.changed();
      };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        this.env.setTimer(resolve, kGatherWait);
        pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
      });
      if (current()) this.env.send({ t: 'p2p_offer', sdp: pc.localDescription.sdp });
    } catch (e) {
      if (current()) this.stopP2P();
    }
  }

  onAnswer(m) {
    const path = this.path;
    if (!path || typeof m.sdp !== 'string') return;
    path.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp }).catch(() => {
      if (this.path === path) this.stopP2P();
    });
  }

  stopP2P() {
    const path = this.path;
    this.path = null;
    if (!path) return;
    try { if (path.dc) path.dc.close(); } catch (e) { /* already closed */ }
    try { path.pc.close(); } catch (e) { /* already closed */ }
    this.env.changed();
  }

  // Sealed in call order on the direct lane. A path found gone or closed by the time the record is
  // ready sends the same message through the server instead: a key or button release is never lost.
  sendDirect(plaintext) {
    const path = this.path;
    if (!path) return this.env.resend(plaintext);
    path.sec.seal('dOut', plaintext, (record) => {
      const p = this.path;
      if (p !== path || !p.open || p.dc.readyState !== 'open') return this.env.resend(plaintext);
      try {
        for (const msg of fragments(record)) p.dc.send(msg);
      } catch (e) {
        this.env.resend(plaintext);
      }
    }, () => {
      if (this.path === path) this.stopP2P();
      this.env.resend(plaintext);
    });
  }

  p2pData(path, bytes) {
    if (bytes.length === 0) return;
    path.frags.push(bytes.slice(1));
    if (bytes[0] === 1) return;
    const record = concatBytes(...path.frags);
    path.frags = [];
    path.sec.unseal('dIn', record, (pt) => {
      if (this.path === path) this.env.dispatch(pt);
    }, () => {
      if (this.path === path) this.stopP2P();
    });
  }
}
