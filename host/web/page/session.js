'use strict';
// Decisions of the running session that need no document: what a rejection means, what changed
// in the permissions, the screen list and its map, and the figures line.

// What a "reject" does. `hasPw`: the attempt has a password to retry with; `pwAccepted`: that password
// logged in before, so a refusal of it means the computer has a new one.
function rejectOutcome(m, hasPw, pwAccepted) {
  const code = typeof m.code === 'string' ? m.code : '';
  let msg = typeof m.msg === 'string' ? m.msg : '';
  const out = { forgetDevice: false, forgetPw: false, retry: false, title: '', reason: '' };
  if (code === 'unknown_device' || msg === 'device key rejected') {
    out.forgetDevice = true;
    if (hasPw) {
      out.retry = true;
      return out;
    }
  }
  if (msg === 'wrong password') {
    out.forgetPw = true;
    msg = pwAccepted ? 'the computer has a new password. Enter the one shown on that computer.'
      : 'wrong password (the computer may have a new one)';
  }
  if (code === 'ended') {
    const text = msg || "the remote computer's user ended the session";
    out.title = 'Session ended';
    out.reason = text.charAt(0).toUpperCase() + text.slice(1) + '.';
  } else {
    out.reason = 'Rejected: ' + (msg || 'unknown reason');
  }
  return out;
}

const kPerms = [['control', 'Mouse and keyboard'], ['sound', 'Sound'], ['files', 'File transfer'], ['clipboard', 'Clipboard']];

function readPerms(p) {
  const out = {};
  for (const [k] of kPerms) out[k] = !(p && p[k] === false);
  return out;
}

function permsToast(before, after) {
  return kPerms.filter(([k]) => before[k] !== after[k])
    .map(([k, what]) => what + (after[k] ? ' allowed again' : ' turned off by the computer\'s user'))
    .join(' · ');
}

function screenList(m) {
  const list = Array.isArray(m.list) ? m.list.filter((s) => s && typeof s === 'object').map((s) => Object.assign({}, s)) : [];
  const known = new Set(list.map((s) => s.i));
  for (const u of Array.isArray(m.unshared) ? m.unshared : []) {
    if (!u || typeof u !== 'object' || known.has(u.i)) continue;
    known.add(u.i);
    list.push(Object.assign({}, u, { name: 'Screen ' + (Number(u.i) + 1), open: false, shared: false }));
  }
  return list;
}

function screenName(list, i) {
  const s = list.find((e) => e.i === i);
  return s && typeof s.name === 'string' ? s.name : 'screen ' + (Number(i) + 1);
}

const isDirectScreen = (s, control) => s.shared !== false && s.open === true && control;

// Where each screen's button goes on a map `roomW` wide and at most `roomH` high.
function screenLayout(list, roomW, roomH) {
  const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  let boxes = list.map((s) => ({
    i: s.i, w: Math.max(1, num(s.w, 1600)), h: Math.max(1, num(s.h, 900)), x: num(s.x, 0), y: num(s.y, 0),
  }));
  const placed = boxes.some((b) => b.x !== 0 || b.y !== 0);
  let overlap = false;
  for (let a = 0; a < boxes.length; a++) {
    for (let b = a + 1; b < boxes.length; b++) {
      const p = boxes[a], q = boxes[b];
      const across = Math.min(p.x + p.w, q.x + q.w) - Math.max(p.x, q.x);
      const down = Math.min(p.y + p.h, q.y + q.h) - Math.max(p.y, q.y);
      if (across > 1 && down > 1) overlap = true;
    }
  }
  if (!placed || overlap) {
    let x = 0;
    boxes = boxes.map((b) => { const r = Object.assign({}, b, { x, y: 0 }); x += b.w; return r; });
  }
  const minX = Math.min(...boxes.map((b) => b.x)), minY = Math.min(...boxes.map((b) => b.y));
  const totalW = Math.max(...boxes.map((b) => b.x + b.w)) - minX;
  const totalH = Math.max(...boxes.map((b) => b.y + b.h)) - minY;
  const scale = Math.min(roomW / totalW, roomH / totalH);
  const offset = (roomW - totalW * scale) / 2;
  return {
    height: Math.round(totalH * scale),
    buttons: boxes.map((b) => ({
      i: b.i,
      left: offset + (b.x - minX) * scale + 3,
      top: (b.y - minY) * scale + 3,
      width: Math.max(30, b.w * scale - 6),
      height: Math.max(30, b.h * scale - 6),
    })),
  };
}

// The way the session really takes: the direct path while it is open; else straight to the computer when
// the page came from it (host role), or through the server that served it (relay role).
function sessionPath(directOpen, role) {
  if (directOpen) return 'p2p';
  return role === 'host' ? 'local' : 'server';
}

function pathLine(path, sealed) {
  const how = sealed ? 'end-to-end encrypted' : 'not encrypted';
  if (path === 'p2p') return 'Direct (peer-to-peer), ' + how;
  if (path === 'local') return 'Direct (local network), ' + how;
  return 'Via the server, ' + how;
}

function filesPathNote(path, sealed) {
  const how = sealed ? 'end-to-end encrypted' : 'not encrypted';
  if (path === 'p2p') return 'Files go straight between the two devices (direct), ' + how + '.';
  if (path === 'local') return 'Files go straight to that computer over the local network, ' + how + '.';
  return sealed ? "Files go through the server, end-to-end encrypted: the server can't read them."
    : 'Files go through the server, not encrypted.';
}

function statsLine(f) {
  return statsLines(f).join(' · ');
}

// The figures in two lines, picture and network, each of at most 22 characters, so that the toolbar's
// fixed room shows them whole.
function statsLines(f) {
  const picture = (f.w && f.h ? f.w + '×' + f.h + ' · ' : '') + f.fps + ' fps';
  let network = (f.kbps / 1000).toFixed(1) + ' Mbit/s';
  if (f.rtt !== null && f.rtt !== undefined) network += ' · ' + f.rtt + ' ms';
  return [picture, network];
}

function clipLine(text) {
  const chars = Array.from(text);
  const shown = chars.length > 80 ? chars.slice(0, 80).join('') + '…' : text;
  return 'Copied on the computer: “' + shown + '”';
}
