'use strict';
// Decisions of the running session that need no document: what a rejection means, what changed
// in the permissions, the screen list and its map, and the figures line.

// What a "reject" does. `hasPw`: the attempt has a password to retry with.
function rejectOutcome(m, hasPw) {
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
    msg = 'wrong password (the computer may have a new one)';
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

function statsLine(f) {
  let s = f.w && f.h ? f.w + '×' + f.h + ' · ' : '';
  s += f.fps + ' fps · ' + (f.kbps / 1000).toFixed(1) + ' Mbit/s';
  if (f.rtt !== null && f.rtt !== undefined) s += ' · ' + f.rtt + ' ms';
  return s;
}

function clipLine(text) {
  const chars = Array.from(text);
  const shown = chars.length > 80 ? chars.slice(0, 80).join('') + '…' : text;
  return 'Copied on the computer: “' + shown + '”';
}
