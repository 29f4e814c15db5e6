// Reads a packet capture (tcpdump's pcap file) back into what crossed the network: the TCP
// connections to one port, each direction's bytes in order, and on a WebSocket connection its
// messages with the page's masking undone, so that a test sees what anyone on the way would.
import fs from 'node:fs';

// Link layers tcpdump writes: Ethernet, Linux "cooked" v1 (-i any, older) and v2 (-i any).
const kLinkHeader = { 1: { size: 14, type: 12 }, 113: { size: 16, type: 14 }, 276: { size: 20, type: 0 } };

function packets(file) {
  const b = fs.readFileSync(file);
  if (b.length < 24) throw new Error('capture: no pcap header');
  const magic = b.readUInt32LE(0);
  const le = magic === 0xa1b2c3d4 || magic === 0xa1b23c4d;
  if (!le && b.readUInt32BE(0) !== 0xa1b2c3d4 && b.readUInt32BE(0) !== 0xa1b23c4d) throw new Error('capture: not a pcap file');
  const u32 = (at) => (le ? b.readUInt32LE(at) : b.readUInt32BE(at));
  const link = kLinkHeader[u32(20)];
  if (!link) throw new Error('capture: unknown link type ' + u32(20));
  const out = [];
  for (let at = 24; at + 16 <= b.length;) {
    const caught = u32(at + 8);
    const whole = u32(at + 12);
    const data = b.subarray(at + 16, at + 16 + caught);
    at += 16 + caught;
    if (caught !== whole) throw new Error('capture: a packet was cut short (snap length)');
    if (data.length < link.size || data.readUInt16BE(link.type) !== 0x0800) continue;
    const ip = data.subarray(link.size);
    if ((ip[0] >> 4) !== 4) continue;
    const ipLen = (ip[0] & 15) * 4;
    // A packet the kernel coalesced past 64 KiB (GRO, "big TCP") carries 0 as its total length: it then
    // runs to the end of what was captured.
    const total = ip.readUInt16BE(2) || ip.length;
    if (ip[9] === 17) {
      out.push({ udp: true, payload: ip.subarray(ipLen + 8, total) });
      continue;
    }
    if (ip[9] !== 6) continue;
    const tcp = ip.subarray(ipLen, total);
    out.push({
      src: `${ip[12]}.${ip[13]}.${ip[14]}.${ip[15]}:${tcp.readUInt16BE(0)}`,
      dst: `${ip[16]}.${ip[17]}.${ip[18]}.${ip[19]}:${tcp.readUInt16BE(2)}`,
      seq: tcp.readUInt32BE(4),
      syn: (tcp[13] & 2) !== 0,
      payload: tcp.subarray((tcp[12] >> 4) * 4),
    });
  }
  return out;
}

// One direction's bytes in sequence order, a packet seen twice (loopback under -i any) or resent
// counted once; `gap` tells that bytes are missing (the kernel dropped packets), after which
// `bytes` stops.
function stitch(segments) {
  const syn = segments.find((s) => s.syn);
  let next = syn ? (syn.seq + 1) >>> 0 : Math.min(...segments.map((s) => s.seq));
  const base = next;
  const rel = (seq) => (seq - base) >>> 0;
  const data = segments.filter((s) => s.payload.length).sort((a, b) => rel(a.seq) - rel(b.seq));
  const parts = [];
  let gap = false;
  for (const s of data) {
    const start = rel(s.seq), end = start + s.payload.length, have = rel(next);
    if (end <= have) continue;
    if (start > have) { gap = true; break; }
    parts.push(s.payload.subarray(have - start));
    next = (next + (end - have)) >>> 0;
  }
  return { bytes: Buffer.concat(parts), gap };
}

// The TCP connections to `port`: for each, what the client sent (`up`) and the server (`down`).
export function connections(file, port) {
  const byKey = new Map();
  for (const p of packets(file)) {
    if (p.udp) continue;
    const toServer = p.dst.endsWith(':' + port);
    if (!toServer && !p.src.endsWith(':' + port)) continue;
    const key = toServer ? p.src + '>' + p.dst : p.dst + '>' + p.src;
    if (!byKey.has(key)) byKey.set(key, { up: [], down: [] });
    byKey.get(key)[toServer ? 'up' : 'down'].push(p);
  }
  return [...byKey.values()].map((c) => ({ up: stitch(c.up), down: stitch(c.down) }));
}

// The WebSocket messages in one direction after the HTTP upgrade: {text} or {binary}, masks undone.
// Stops at the first frame that is not whole (`cut` set).
export function wsMessages(stream) {
  const b = stream.bytes;
  let at = b.indexOf('\r\n\r\n');
  if (at < 0) return { messages: [], cut: true };
  at += 4;
  const messages = [];
  let parts = [], op = 0;
  while (at < b.length) {
    if (at + 2 > b.length) return { messages, cut: true };
    const fin = b[at] & 0x80, code = b[at] & 15, masked = b[at + 1] & 0x80;
    let len = b[at + 1] & 0x7f, head = 2;
    if (len === 126) { if (at + 4 > b.length) return { messages, cut: true }; len = b.readUInt16BE(at + 2); head = 4; }
    else if (len === 127) { if (at + 10 > b.length) return { messages, cut: true }; len = Number(b.readBigUInt64BE(at + 2)); head = 10; }
    const mask = masked ? b.subarray(at + head, at + head + 4) : null;
    head += masked ? 4 : 0;
    if (at + head + len > b.length) return { messages, cut: true };
    const payload = Buffer.from(b.subarray(at + head, at + head + len));
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    at += head + len;
    if (code >= 8) continue;
    if (code !== 0) op = code;
    parts.push(payload);
    if (fin) {
      const whole = Buffer.concat(parts);
      parts = [];
      messages.push(op === 1 ? { text: whole.toString('utf8') } : { binary: whole });
    }
  }
  return { messages, cut: stream.gap };
}

// Every UDP payload (the direct path's data channel, STUN), as sent.
export function udpPayloads(file) {
  return packets(file).filter((p) => p.udp).map((p) => p.payload);
}
