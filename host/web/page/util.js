'use strict';
// Plain helpers of the page: bytes and text, the computer ID, the address fragment, recent
// computers and the name of this browser. Nothing here touches the document.

const utf8 = new TextEncoder();
const utf8Dec = new TextDecoder();

// The browser's own encoder where it has one: the loop below costs milliseconds per file piece.
function b64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// Empty bytes for a missing value; null for text that is not Base64.
function unb64(text) {
  if (typeof text !== 'string') return new Uint8Array(0);
  let s;
  try { s = atob(text); } catch (e) { return null; }
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function hex(bytes) {
  let s = '';
  for (const b of bytes) s += (b < 16 ? '0' : '') + b.toString(16);
  return s;
}

function concatBytes(...parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function idDigits(text) {
  return String(text || '').replace(/\D/g, '').slice(0, 9);
}

function groupId(digits) {
  return (String(digits).match(/\d{1,3}/g) || []).join(' ');
}

const isToken = (v) => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
const isViewerId = (v) => typeof v === 'string' && /^[0-9a-f]{32}$/.test(v);

// The address fragment read as query parameters; "jpeg" anywhere in it forces JPEG video.
function readFragment(hash) {
  const raw = String(hash || '').replace(/^#/, '');
  const params = new URLSearchParams(raw);
  return {
    id: params.has('id') ? idDigits(params.get('id')) : '',
    hasPw: params.has('pw'),
    pw: params.get('pw') || '',
    jpeg: raw.includes('jpeg'),
  };
}

const kRecentsKept = 8;
const kRecentsShown = 6;

function cleanRecents(value) {
  if (!Array.isArray(value)) return [];
  return value.filter((r) => r && typeof r === 'object' && typeof r.id === 'string');
}

function shownRecents(list) {
  return cleanRecents(list).filter((r) => /^\d{9}$/.test(r.id)).slice(0, kRecentsShown);
}

function addRecent(list, id, name, now) {
  const rest = cleanRecents(list).filter((r) => r.id !== id);
  return [{ id, name: typeof name === 'string' ? name : '', ts: now }, ...rest].slice(0, kRecentsKept);
}

function removeRecent(list, id) {
  return cleanRecents(list).filter((r) => r.id !== id);
}

function pwPlaceholder(hasToken, hasPw) {
  if (hasToken) return 'Not needed: this device is trusted';
  if (hasPw) return 'Saved — leave empty to use it';
  return 'Password shown on that computer';
}

const kAutoTries = 4;
// A session that hears nothing for this long is taken as lost.
const kSilenceMs = 15000;
const reconnectDelay = (tries) => 700 * tries;

function deviceName(ua) {
  ua = String(ua || '');
  const systems = [['iPhone', 'iPhone'], ['iPad', 'iPad'], ['Android', 'Android'], ['Mac OS X', 'Mac'],
    ['Windows', 'Windows'], ['Linux', 'Linux']];
  const browsers = [[['Edg/'], 'Edge'], [['SamsungBrowser'], 'Samsung Internet'], [['Firefox/', 'FxiOS'], 'Firefox'],
    [['Chrome/', 'CriOS'], 'Chrome'], [['Safari/'], 'Safari']];
  const system = (systems.find(([k]) => ua.includes(k)) || [null, 'unknown system'])[1];
  const browser = (browsers.find(([ks]) => ks.some((k) => ua.includes(k))) || [null, 'Browser'])[1];
  return browser + ' on ' + system;
}
