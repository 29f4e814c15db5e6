'use strict';
// The page itself: its parts on screen, login, the socket and its reconnects, the secure channel
// of the socket, the running session and the viewer. Runs once when the document loads.

const $ = (id) => document.getElementById(id);

const caps = {
  video: window.isSecureContext && typeof VideoDecoder === 'function',
  webcrypto: window.isSecureContext && !!(window.crypto && crypto.subtle),
  touch: matchMedia('(pointer: coarse)').matches || navigator.maxTouchPoints > 0,
};
const vault = new Vault(caps.webcrypto && typeof indexedDB !== 'undefined');
// The crypto of the sealed channel: WebCrypto, or the bundled script crypto on a page that is not a
// secure context; null leaves only the legacy login, which is not encrypted. The bundle is a module
// script and has run once the document is parsed.
const cryptoReady = new Promise((resolve) => {
  const pick = () => resolve(pickCrypto(caps.webcrypto, globalThis.qvScriptCrypto));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', pick, { once: true });
  else pick();
});
let pageCrypto = null;
const fragment = readFragment(location.hash);
const pageHost = location.host;

const st = {
  role: 'relay', hostName: '', ws: null, connected: false, savedId: '', savedPw: '', pwTyped: false, token: '',
  resumeToken: '', autoTries: 0, autoReconnecting: false, pwAccepted: false, sec: null, reconnectTimer: 0,
  jpegMode: false, cursorInVideo: false, hostAudio: false, hostOs: '', safeView: false, perms: readPerms(null),
  screenList: [], screenCurrent: 0, screenOffered: false, screenPending: null, screenTimer: 0, screenNote: '',
  lastRx: 0, fps: 0, kbps: 0, rtt: null, clipPending: '', statT: 0, statFrames: 0, statBytes: 0,
  pingTimer: 0, statsTimer: 0, pings: 0, wakeLock: null, quality: 'balanced',
};

const pwKey = (id) => (st.role === 'host' ? 'qv_pw_lan_' + pageHost : 'qv_pw_' + id);
const devKey = (id) => (st.role === 'host' ? 'qv_dev_lan_' + pageHost : 'qv_dev_' + id);

async function loadToken(id) {
  const v = await vault.get(devKey(id));
  return isToken(v) ? v : '';
}

function viewerId() {
  const v = load('qv_vid', '');
  if (isViewerId(v)) return v;
  const id = hex(crypto.getRandomValues(new Uint8Array(16)));
  store('qv_vid', id);
  return id;
}

// ---- small pieces of the screen

let toastTimer = 0;
function toast(text, ms) {
  clearTimeout(toastTimer);
  const el = $('toast');
  el.textContent = text;
  el.hidden = false;
  placeToast();
  if (ms === undefined) ms = 2600;
  if (ms > 0) toastTimer = setTimeout(() => { el.hidden = true; }, ms);
}

// Above the clipboard bar while it shows, so that neither hides the other.
function placeToast() {
  const bar = $('clipBar');
  const above = !$('viewer').hidden && !bar.hidden;
  $('toast').style.bottom = above ? Math.ceil(window.innerHeight - bar.getBoundingClientRect().top + 8) + 'px' : '';
}

function showClipBar(on) {
  $('clipBar').hidden = !on;
  placeToast();
}

function hideToast() {
  clearTimeout(toastTimer);
  $('toast').hidden = true;
}

function showMsg(text, kind) {
  const el = $('msg');
  el.textContent = text || '';
  el.className = 'msg' + (kind === 'info' ? ' info' : '');
  el.hidden = !text;
}

function setBusy(on, text) {
  $('go').disabled = on;
  $('go').querySelector('.spin').hidden = !on;
  $('goText').textContent = on ? text || 'Connecting…' : 'Connect';
  $('cancel').hidden = !on;
}

function showLogin() {
  $('viewer').hidden = true;
  $('lost').hidden = true;
  $('login').hidden = false;
  setBusy(false);
  placeToast();
}

function closeSheets() {
  for (const el of document.querySelectorAll('.sheet')) el.hidden = true;
  for (const b of document.querySelectorAll('#toolbar .icon')) b.classList.remove('on');
}

function toggleSheet(sheet, button) {
  const open = !$(sheet).hidden;
  closeSheets();
  if (open) return;
  $(sheet).hidden = false;
  $(button).classList.add('on');
  if (sheet === 'sheetScreens') renderScreens();
  if (sheet === 'sheetFiles') {
    transfers.opened();
    renderFiles();
  }
  if (sheet === 'sheetSettings') {
    renderTouchRow();
    renderInfo();
  }
}

function textEl(tag, text, cls) {
  const el = document.createElement(tag);
  el.textContent = text;
  if (cls) el.className = cls;
  return el;
}

// ---- login card

async function updatePlaceholder() {
  const id = idDigits($('cid').value);
  $('pw').placeholder = pwPlaceholder(vault.has(devKey(id)), vault.has(pwKey(id)));
}

function drawRecents() {
  const rows = shownRecents(load('qv_recents', []));
  const list = $('recentList');
  list.replaceChildren();
  $('recent').hidden = st.role !== 'relay' || rows.length === 0;
  for (const r of rows) {
    const li = document.createElement('li');
    li.append(textEl('span', groupId(r.id), 'rid'), textEl('span', typeof r.name === 'string' ? r.name : '', 'rname'));
    if (vault.has(devKey(r.id))) li.append(textEl('span', '✓ trusted', 'trusted'));
    else if (vault.has(pwKey(r.id))) li.append(textEl('span', 'password saved', 'saved'));
    const when = new Date(Number(r.ts) || 0);
    li.append(textEl('span', when.toLocaleDateString(undefined, { day: 'numeric', month: 'short' }), 'small muted'));
    const rm = textEl('button', '✕', 'icon');
    rm.type = 'button';
    rm.title = 'Remove';
    rm.addEventListener('click', (ev) => {
      ev.stopPropagation();
      store('qv_recents', removeRecent(load('qv_recents', []), r.id));
      drawRecents();
    });
    li.append(rm);
    li.addEventListener('click', () => {
      $('cid').value = groupId(r.id);
      updatePlaceholder();
      if (vault.has(devKey(r.id)) || vault.has(pwKey(r.id))) {
        $('pw').value = '';
        connect(false, false);
      } else {
        $('pw').focus();
      }
    });
    list.append(li);
  }
}

function newVisit() {
  st.screenOffered = false;
  st.screenPending = null;
  clearTimeout(st.screenTimer);
  st.screenNote = '';
}

let connecting = false;
async function connect(retry, auto) {
  if (connecting || (st.ws && st.ws.readyState <= 1)) return;
  connecting = true;
  try {
    await openConnection(retry, auto);
  } finally {
    connecting = false;
  }
}

async function openConnection(retry, auto) {
  pageCrypto = await cryptoReady;
  st.autoReconnecting = !!auto;
  if (!retry && !auto) newVisit();
  showMsg('');
  let id, pw;
  if (retry) {
    id = st.savedId;
    pw = st.savedPw;
  } else {
    id = idDigits($('cid').value);
    pw = $('pw').value;
  }
  if (st.role === 'relay' && id.length !== 9) {
    showMsg('Enter the full 9-digit computer ID.');
    $('cid').focus();
    return;
  }
  if (!retry && !pw) pw = await vault.get(pwKey(id));
  const token = await loadToken(id);
  if (!pw && !token) {
    showMsg('Enter the password.');
    $('pw').focus();
    return;
  }
  if (!retry) {
    st.pwTyped = $('pw').value !== '';
    st.pwAccepted = false;
  }
  st.savedId = id;
  st.savedPw = pw;
  st.token = token;
  setBusy(true, 'Connecting…');
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + pageHost + '/ws');
  ws.binaryType = 'arraybuffer';
  ws.qv = { quiet: false, reason: '', title: '', retrying: false, welcomed: false };
  st.ws = ws;
  st.sec = null;
  ws.onopen = () => {
    if (st.ws !== ws) return;
    const hello = { t: 'hello' };
    if (st.role === 'relay') hello.id = id;
    if (pageCrypto) {
      hello.e2e = true;
    } else {
      hello.password = pw;
    }
    if (!caps.video || readFragment(location.hash).jpeg) hello.jpeg = true;
    if (!pageCrypto) {
      if (st.autoReconnecting && st.resumeToken) hello.resume = st.resumeToken;
      hello.vid = viewerId();
    }
    ws.send(JSON.stringify(hello));
  };
  ws.onmessage = (ev) => {
    ws.qv.heard = true;
    if (st.ws === ws) onSocketMessage(ws, ev.data);
  };
  ws.onclose = () => {
    if (st.ws === ws) onClosed(ws);
  };
  // A reconnect to a computer that has frozen or gone off the network may never open nor fail: one that
  // hears nothing in the time a session may stay silent counts as a failed try, so the next one comes.
  if (auto) {
    setTimeout(() => {
      if (st.ws === ws && !ws.qv.heard) dropSocket(ws);
    }, kSilenceMs);
  }
}

function closeWith(ws, reason, title) {
  if (reason) ws.qv.reason = reason;
  if (title) ws.qv.title = title;
  ws.close();
}

// The page's own verdict on a socket is final: a closing handshake that the other end never answers (a
// frozen computer, a dead network) holds the socket for a minute, and the reconnect must not wait for it.
function dropSocket(ws, reason, title) {
  if (reason) ws.qv.reason = reason;
  if (title) ws.qv.title = title;
  ws.onopen = ws.onmessage = ws.onclose = null;
  try { ws.close(); } catch (e) { /* already closing */ }
  if (st.ws === ws) onClosed(ws);
}

function secFail(ws, text) {
  if (ws) closeWith(ws, text);
}

function onClosed(ws) {
  const wasConnected = st.connected;
  st.connected = false;
  stopViewer();
  if (ws.qv.retrying) return;
  if (ws.qv.quiet) {
    setBusy(false);
    return;
  }
  if ((wasConnected || st.autoReconnecting) && st.resumeToken && st.autoTries < kAutoTries && !ws.qv.reason) {
    st.autoTries++;
    toast('Connection lost, reconnecting… (' + st.autoTries + ')', 0);
    st.reconnectTimer = setTimeout(() => connect(true, true), reconnectDelay(st.autoTries));
    return;
  }
  // A refusal ends the reconnecting: the box's Reconnect would only be refused again.
  if (ws.qv.refused && !wasConnected) {
    st.autoReconnecting = false;
    hideToast();
    showLogin();
    showMsg(ws.qv.reason);
    $('pw').focus({ preventScroll: true });
    return;
  }
  if (wasConnected || st.autoReconnecting) {
    st.autoReconnecting = false;
    hideToast();
    setBusy(false);
    $('login').hidden = true;
    $('viewer').hidden = false;
    $('lostTitle').textContent = ws.qv.title || 'Connection lost';
    $('lostText').textContent = ws.qv.reason || 'The network dropped, or Quorvane was closed on that computer.';
    $('lost').hidden = false;
    return;
  }
  showLogin();
  showMsg(ws.qv.reason || 'Could not reach the server. Check your internet connection and the address.');
}

function disconnect() {
  const ws = st.ws;
  st.resumeToken = '';
  send({ t: 'bye' });
  if (ws) {
    ws.qv.quiet = true;
    setTimeout(() => ws.close(), 200);
  }
  st.connected = false;
  stopViewer();
  showLogin();
}

// ---- the secure channel of the current socket

function send(o) {
  const ws = st.ws;
  if (!ws || ws.readyState !== 1) return;
  if (!pageCrypto) return ws.send(JSON.stringify(o));
  if (st.sec && st.sec.ready) sendSecure(o, false);
}

// Through the direct path while it is open, except messages marked relay-only; else through the socket.
function sendSecure(o, relayOnly) {
  const plaintext = jsonRecord(o);
  if (!relayOnly && direct.isOpen()) return direct.sendDirect(plaintext);
  sendOnSocket(plaintext);
}

function sendOnSocket(plaintext) {
  const ws = st.ws, sec = st.sec;
  if (!ws || !sec || !sec.ready) return;
  sec.seal('out', plaintext, (record) => {
    if (ws.readyState === 1) ws.send(record);
  }, () => secFail(ws, 'Encryption failed'));
}

function receiveSecure(bytes) {
  const ws = st.ws;
  st.sec.unseal('in', bytes, (pt) => {
    if (st.ws === ws) dispatchPlain(pt, consumers);
  }, () => secFail(ws, 'A message could not be decrypted (connection closed for safety).'));
}

const consumers = {
  json: (m) => handleJson(m),
  frame: (bytes) => video.onFrame(bytes),
  sound: (bytes) => sound.onAudio(bytes),
};

function onSocketMessage(ws, data) {
  const legacy = !pageCrypto;
  const ready = !!(st.sec && st.sec.ready);
  if (typeof data !== 'string') {
    const action = binaryAction(legacy, ready, ws.qv.welcomed);
    if (action === 'record') receiveSecure(new Uint8Array(data));
    else if (action === 'frame') video.onFrame(new Uint8Array(data));
    else if (action === 'outdated') closeWith(ws, kOutdated);
    return;
  }
  let m;
  try { m = JSON.parse(data); } catch (e) { return; }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return;
  if (legacy) return handleJson(m);
  switch (plainTextAction(m.t, ready)) {
    case 'e2e1': return e2eStart(ws, m);
    case 'e2e3': return e2eFinish(ws, m);
    case 'handle': return handleJson(m);
    case 'reject-only': {
      const out = rejectOutcome(m, false);
      return closeWith(ws, out.reason, out.title);
    }
    case 'outdated': return closeWith(ws, kOutdatedPlain);
    default: return;
  }
}

async function e2eStart(ws, m) {
  const salt = unb64(m.salt), hostPub = unb64(m.pub);
  const sentDevice = !!(st.sec && st.sec.sentDevice);
  const problem = offerProblem(m, salt, hostPub, sentDevice);
  if (problem) return secFail(ws, 'Secure connection failed: ' + problem);
  const lib = pageCrypto;
  try {
    if (m.mode !== 'device' && m.dev === true && st.token && !st.pwTyped) {
      const sec = new SecureChannel(lib, true);
      sec.sentDevice = true;
      st.sec = sec;
      setBusy(true, 'Logging in as a trusted device…');
      const dev = await deviceId(lib, st.token);
      if (st.ws === ws && ws.readyState === 1) ws.send(JSON.stringify({ t: 'e2e2d', dev }));
      return;
    }
    const device = m.mode === 'device';
    if (device && !st.token) return secFail(ws, 'Secure connection failed: no device key');
    const busy = device ? 'Logging in as a trusted device…' : 'Checking password…';
    setBusy(true, busy);
    const secret = device ? st.token.toLowerCase() : preparePw(st.savedPw, m.norm === true);
    // Only the script crypto tells how far the key derivation is: on a phone it takes seconds.
    const live = () => st.ws === ws && ws.readyState === 1;
    const progress = (f) => { if (live()) setBusy(true, busy + ' ' + Math.floor(f * 100) + '%'); };
    const r = await e2eCompute(lib, salt, hostPub, m.iter, secret, await lib.ephemeral(), progress);
    if (st.ws !== ws) return;
    if (live()) setBusy(true, busy);
    const sec = new SecureChannel(lib, device);
    sec.sentDevice = sentDevice;
    sec.pending = r.pending;
    st.sec = sec;
    if (ws.readyState === 1) ws.send(JSON.stringify(r.e2e2));
  } catch (e) {
    secFail(ws, 'Secure connection failed: ' + ((e && e.message) || String(e)));
  }
}

async function e2eFinish(ws, m) {
  const sec = st.sec;
  if (!sec || !sec.pending) return secFail(ws, 'Secure connection failed: unexpected handshake');
  const pending = sec.pending;
  sec.pending = null;
  try {
    if (!(await hostProofMatches(sec.lib, pending, unb64(m.mac) || new Uint8Array(0)))) {
      return secFail(ws, 'The remote computer could not prove it knows the password (connection refused for your safety).');
    }
    await sec.open(pending);
  } catch (e) {
    return secFail(ws, 'Secure connection failed: ' + ((e && e.message) || String(e)));
  }
  if (st.ws !== ws || st.sec !== sec) return;
  const auth = { t: 'auth', name: deviceName(navigator.userAgent), vid: viewerId() };
  if (!sec.deviceLogin && st.token) auth.device = st.token;
  if (st.autoReconnecting && st.resumeToken) auth.resume = st.resumeToken;
  sendSecure(auth, false);
}

// ---- session messages

function handleJson(m) {
  st.lastRx = performance.now();
  switch (m.t) {
    case 'wait':
      setBusy(true, 'Waiting for approval…');
      showMsg("Waiting for the remote computer's owner to answer.", 'info');
      if (st.autoReconnecting) toast('Waiting for approval on the remote computer…', 0);
      break;
    case 'reject': return onReject(m);
    case 'welcome': return onWelcome(m);
    case 'perms': return applyPerms(m, true);
    case 'clip': return showClip(m.text);
    case 'monitors': {
      const before = st.screenCurrent;
      applyMonitors(m);
      if (st.screenCurrent !== before) toast('Showing ' + screenName(st.screenList, st.screenCurrent), 1500);
      break;
    }
    case 'monitor_no':
      toast("The computer's user kept the current screen.", 3000);
      if (st.screenPending !== null) {
        settleScreen("The computer's user kept the current screen (screen " + (Number(st.screenPending) + 1) + ' was not shown).');
      }
      break;
    case 'share_ok':
      toast("The computer's user is sharing more screens: Quorvane restarts there.", 4000);
      if (st.screenPending !== null) settleScreen("The computer's user is sharing more screens: Quorvane restarts there. Connect again in a moment.");
      break;
    case 'share_no':
      if (st.screenPending !== null) settleScreen("The computer's user keeps sharing only the screens you see.");
      break;
    case 'quality': return markQuality(m.p);
    case 'pong':
      if (typeof m.ts === 'number') st.rtt = Math.round(performance.now() - m.ts);
      break;
    case 'note':
      if (typeof m.text === 'string' && m.text) toast(m.text, 7000);
      break;
    case 'files_access': return transfers.onAccess(m);
    case 'ls': return transfers.onLs(m);
    case 'fdata': return transfers.onFileData(m);
    case 'get_err': return transfers.onGetErr(m);
    case 'file_progress': return transfers.onProgress(m);
    case 'file_done': return transfers.onDone(m);
    case 'file_err': return transfers.onFileErr(m);
    case 'p2p_answer': return direct.onAnswer(m);
    case 'p2p_off': return direct.stopP2P();
    case 'host_busy':
      if (m.on === true) toast("The computer's user is using the mouse — yours waits until they stop", 2500);
      break;
    default:
      break;
  }
}

function onReject(m) {
  const ws = st.ws;
  const out = rejectOutcome(m, !!st.savedPw, st.pwAccepted);
  if (out.forgetDevice) {
    vault.remove(devKey(st.savedId));
    st.token = '';
  }
  if (out.retry) {
    ws.qv.quiet = ws.qv.retrying = true;
    ws.close();
    setTimeout(() => connect(true, st.autoReconnecting), 150);
    return;
  }
  if (out.forgetPw) vault.remove(pwKey(st.savedId));
  ws.qv.refused = true;
  closeWith(ws, out.reason, out.title);
}

function onWelcome(m) {
  const ws = st.ws;
  ws.qv.welcomed = true;
  st.connected = true;
  st.resumeToken = typeof m.resume === 'string' ? m.resume : '';
  const id = st.savedId;
  // A page without WebCrypto cannot keep a token sealed at rest: it never takes one.
  if (caps.webcrypto && isToken(m.device)) {
    vault.put(devKey(id), m.device);
    toast(m.ask === true ? 'Trusted ✓ No password next time (the owner still confirms)' : 'Trusted ✓ No password next time', 3500);
  }
  if (st.autoReconnecting) toast('Reconnected ✓', 1800);
  st.autoTries = 0;
  st.autoReconnecting = false;
  st.jpegMode = m.jpeg === true || m.codec === 'jpeg';
  if (typeof m.name === 'string') st.hostName = m.name;
  st.cursorInVideo = m.cursor === true;
  st.hostAudio = m.audio === true;
  st.hostOs = typeof m.os === 'string' ? m.os : '';
  st.safeView = m.safe === true;
  if (m.perms && typeof m.perms === 'object') applyPerms(m.perms, false);
  if (m.monitors && typeof m.monitors === 'object') applyMonitors(m.monitors);
  if (m.v !== undefined && m.v !== 6) toast('Warning: the remote computer runs a different version (' + String(m.v) + '). Update both.', 6000);
  if (st.role === 'relay') {
    store('qv_recents', addRecent(load('qv_recents', []), id, m.name, Date.now()));
    drawRecents();
  }
  if (st.savedPw && !(st.sec && st.sec.deviceLogin)) {
    st.pwAccepted = true;
    if ($('remember').checked) vault.put(pwKey(id), st.savedPw);
    else vault.remove(pwKey(id));
  }
  markQuality(typeof m.preset === 'string' ? m.preset : 'balanced');
  showMsg('');
  setBusy(false);
  $('pw').value = '';
  startViewer();
  updateSoundBtn();
  sound.startSound();
  direct.startP2P();
}

function startViewer() {
  $('login').hidden = true;
  $('viewer').hidden = false;
  $('lost').hidden = true;
  $('waiting').hidden = false;
  $('waitText').textContent = 'Waiting for video…';
  placeToast();
  video.reset();
  pointer.reset();
  const mode = load('qv_mode', '');
  pointer.mode = kTouchModes.includes(mode) ? mode : caps.touch ? 'trackpad' : 'direct';
  $('stage').style.cursor = caps.touch ? '' : 'default';
  st.statT = performance.now();
  st.statFrames = video.drawnCount;
  st.statBytes = 0;
  st.rtt = null;
  st.lastRx = performance.now();
  st.pings = 0;
  clearInterval(st.pingTimer);
  clearInterval(st.statsTimer);
  st.pingTimer = setInterval(pingTick, 2000);
  st.statsTimer = setInterval(updateStats, 1000);
  if (navigator.wakeLock && navigator.wakeLock.request) {
    navigator.wakeLock.request('screen').then((l) => { st.wakeLock = l; }, () => {});
  }
}

function stopViewer() {
  clearInterval(st.pingTimer);
  clearInterval(st.statsTimer);
  st.pingTimer = st.statsTimer = 0;
  video.stop();
  keyboard.releaseAllKeys(false);
  pointer.endGesture();
  transfers.reset();
  sound.stopSound(false);
  direct.stopP2P();
  closeSheets();
  if (st.wakeLock) {
    st.wakeLock.release().catch(() => {});
    st.wakeLock = null;
  }
}

function pingTick() {
  const ws = st.ws;
  if (!ws) return;
  if (document.visibilityState === 'visible' && performance.now() - st.lastRx > kSilenceMs) {
    dropSocket(ws, '', 'The computer stopped answering');
    return;
  }
  st.pings++;
  const ping = { t: 'ping', ts: performance.now() };
  if (!pageCrypto) return send(ping);
  if (st.sec && st.sec.ready && ws.readyState === 1) sendSecure(ping, pingRelayOnly(st.pings));
}

function updateStats() {
  const now = performance.now();
  const secs = Math.max(0.001, (now - st.statT) / 1000);
  st.fps = Math.round((video.drawnCount - st.statFrames) / secs);
  st.kbps = Math.round((st.statBytes * 8) / 1000 / secs);
  st.statT = now;
  st.statFrames = video.drawnCount;
  st.statBytes = 0;
  drawStats({ w: video.frameW, h: video.frameH, fps: st.fps, kbps: st.kbps, rtt: st.rtt });
  if (!$('sheetSettings').hidden) renderInfo();
}

function drawStats(f) {
  const el = $('stats');
  el.textContent = statsLines(f).join('\n');
  el.title = statsLine(f);
}

function renderInfo() {
  const rows = [
    ['Computer', st.hostName || '—'],
    ['Encoding', st.jpegMode ? 'JPEG (slow path)' : 'H.264 (WebCodecs)'],
    ['Resolution', video.frameW ? video.frameW + ' × ' + video.frameH : '—'],
    ['Frame rate', st.fps + ' fps'],
    ['Data rate', st.kbps + ' kbit/s'],
    ['Latency (RTT)', st.rtt === null ? '—' : st.rtt + ' ms'],
    ['View', st.safeView ? 'Safe: Quorvane and private apps are hidden' : 'Everything'],
    ['Path', pathLine(sessionPath(direct.isOpen(), st.role), sealedSession())],
    ['Sound', sound.infoText()],
  ];
  const dl = $('info');
  dl.replaceChildren();
  for (const [k, v] of rows) dl.append(textEl('dt', k), textEl('dd', v));
}

// Whether this session's messages are sealed end to end (the legacy login sends them in the clear).
const sealedSession = () => !!(st.sec && st.sec.ready);

function markQuality(p) {
  st.quality = p;
  for (const b of document.querySelectorAll('#qualityRow button')) b.classList.toggle('on', b.dataset.q === p);
}

function applyPerms(p, announce) {
  const before = st.perms;
  const now = readPerms(p);
  st.perms = now;
  $('banner').hidden = now.control;
  $('bFiles').disabled = !now.files;
  updateSoundBtn();
  if (!now.clipboard) showClipBar(false);
  if (announce) {
    const text = permsToast(before, now);
    if (text) toast(text, 4000);
  }
  if (before.control !== now.control && !$('sheetScreens').hidden) renderScreens();
}

function showClip(text) {
  if (typeof text !== 'string' || !text || !st.perms.clipboard) return;
  st.clipPending = text;
  $('clipText').textContent = clipLine(text);
  showClipBar(true);
}

// ---- screens

function settleScreen(note) {
  st.screenPending = null;
  clearTimeout(st.screenTimer);
  st.screenNote = note;
  if (!$('sheetScreens').hidden) renderScreens();
}

function applyMonitors(m) {
  st.screenList = screenList(m);
  st.screenCurrent = typeof m.current === 'number' ? m.current : 0;
  $('bScreens').hidden = st.screenList.length < 2;
  if (st.screenPending !== null && st.screenPending === st.screenCurrent) {
    st.screenPending = null;
    clearTimeout(st.screenTimer);
    closeSheets();
  }
  if (st.screenList.length > 1 && !st.screenOffered) {
    st.screenOffered = true;
    if ($('sheetScreens').hidden) toggleSheet('sheetScreens', 'bScreens');
  }
  if (!$('sheetScreens').hidden) renderScreens();
}

function pickScreen(i) {
  if (i === st.screenCurrent) return closeSheets();
  if (st.screenPending !== null) return;
  const s = st.screenList.find((e) => e.i === i);
  if (!s) return;
  if (s.shared === false) send({ t: 'share_screens' });
  else send({ t: 'monitor', i });
  st.screenNote = '';
  if (isDirectScreen(s, st.perms.control)) return closeSheets();
  st.screenPending = i;
  clearTimeout(st.screenTimer);
  st.screenTimer = setTimeout(() => {
    if (st.screenPending === i) settleScreen("No answer from the computer's user.");
  }, 35000);
  renderScreens();
}

function renderScreens() {
  const list = st.screenList;
  $('screensLine').textContent = 'This computer has ' + list.length + ' screens. Which one do you want to see?';
  const map = $('screenMap');
  const layout = screenLayout(list, map.clientWidth || 380, 170);
  map.style.height = layout.height + 'px';
  map.replaceChildren();
  for (const box of layout.buttons) {
    const s = list.find((e) => e.i === box.i);
    const name = typeof s.name === 'string' ? s.name : 'screen ' + (Number(s.i) + 1);
    const direct = isDirectScreen(s, st.perms.control);
    const asking = st.screenPending === s.i;
    const current = s.i === st.screenCurrent;
    const size = typeof s.w === 'number' && typeof s.h === 'number' ? s.w + '×' + s.h : '';
    const b = document.createElement('button');
    b.type = 'button';
    b.style.left = box.left + 'px';
    b.style.top = box.top + 'px';
    b.style.width = box.width + 'px';
    b.style.height = box.height + 'px';
    if (current) b.classList.add('current');
    else if (s.shared === false && !asking) b.classList.add('unshared');
    else if (!direct || asking) b.classList.add('asks');
    if (s.primary === true) b.append(textEl('span', 'main', 'main'));
    b.append(textEl('span', String(Number(s.i) + 1), 'num'));
    let tag, tip;
    if (current) [tag, tip] = ['shown now', ' — shown now'];
    else if (asking) [tag, tip] = ['asking…', " — the computer's user is asked first"];
    else if (s.shared === false) [tag, tip] = ['not shared', " — not shared: the computer's user is asked to share it"];
    else if (direct) [tag, tip] = [size || 'direct', ''];
    else [tag, tip] = ['asks first', " — the computer's user is asked first"];
    b.append(textEl('span', tag, 'tag'));
    b.title = name + (size ? ' · ' + size : '') + tip;
    b.addEventListener('click', () => pickScreen(s.i));
    map.append(b);
  }
  const note = $('screenNote');
  let text = '';
  if (st.screenPending !== null) text = 'Asked the computer\'s user to show screen ' + (Number(st.screenPending) + 1) + '…';
  else if (st.screenNote) text = st.screenNote;
  else if (list.some((s) => s.shared === false)) {
    text = '“Not shared”: that computer\'s desktop gives Quorvane only the screens its user picked. Asking for one asks them to share more; Quorvane restarts there and you connect again.';
  } else if (!st.perms.control) text = "Without mouse & keyboard permission, the computer's user is asked before the screen changes.";
  note.textContent = text;
  note.classList.toggle('warn', !!st.screenNote && st.screenPending === null);
}

// ---- the picture on the canvas

const canvas = $('screen');
const ctx2d = canvas.getContext('2d', { alpha: false, desynchronized: true });
function frameSize(w, h) {
  if (w === video.frameW && h === video.frameH) return;
  const oldW = video.frameW, oldH = video.frameH;
  video.frameW = w;
  video.frameH = h;
  canvas.width = w;
  canvas.height = h;
  canvas.style.width = w + 'px';
  canvas.style.height = h + 'px';
  pointer.pictureResized(oldW, oldH);
  pointer.layout();
}

const video = new Video({
  send: (o) => send(o),
  now: () => performance.now(),
  VideoDecoder: caps.video ? VideoDecoder : null,
  EncodedVideoChunk: caps.video ? EncodedVideoChunk : null,
  decodeImage: (bytes) => createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })),
  paint: (picture, w, h) => {
    frameSize(w, h);
    ctx2d.drawImage(picture, 0, 0);
  },
  note: (text) => { $('waitText').textContent = text; },
  firstPicture: () => {
    $('waiting').hidden = true;
    pointer.layout();
  },
  received: (n) => { st.statBytes += n; },
  touch: () => { st.lastRx = performance.now(); },
});

// ---- the pointer, the view and the touch modes

const pointer = new PointerInput({
  send: (o) => send(o),
  picture: () => ({ w: video.frameW, h: video.frameH }),
  stage: () => {
    const r = $('stage').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  },
  place: (ox, oy, s) => { canvas.style.transform = 'translate(' + ox + 'px,' + oy + 'px) scale(' + s + ')'; },
  dot: (x, y, shown, pressed) => {
    const el = $('tpointer');
    el.hidden = !shown;
    el.style.transform = 'translate(' + x + 'px,' + y + 'px)' + (pressed ? ' scale(0.85)' : '');
  },
  frame: (fn) => requestAnimationFrame(fn),
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (id) => clearTimeout(id),
  vibrate: (ms) => { if (navigator.vibrate) navigator.vibrate(ms); },
  connected: () => st.connected,
  cursorInPicture: () => st.cursorInVideo,
  closeSheets: () => closeSheets(),
  releaseOneShotMods: () => releaseOneShotMods(),
  saveMode: (m) => {
    store('qv_mode', m);
    renderTouchRow();
  },
});

const kTouchHelp = {
  trackpad: 'Slide a finger to move the pointer. Tap: click. Two-finger tap: right click. Two-finger slide: scroll. Press and hold, then move: drag. Pinch: zoom.',
  direct: 'Tap to click where you touch. Press and hold: right click. Slide: drag. Two fingers: scroll, or pan when zoomed in; pinch: zoom.',
};

function renderTouchRow() {
  for (const b of document.querySelectorAll('#touchRow button')) b.classList.toggle('on', b.dataset.mode === pointer.mode);
  $('touchHelp').textContent = kTouchHelp[pointer.mode] || '';
}

// Touches as plain points, for the gesture machine.
const fingers = (list) => Array.from(list, (t) => ({ clientX: t.clientX, clientY: t.clientY }));

function wirePointer() {
  const stage = $('stage');
  stage.addEventListener('mousemove', (ev) => {
    if (ev.sourceCapabilities && ev.sourceCapabilities.firesTouchEvents) return;
    pointer.onMouseMove(ev);
  });
  stage.addEventListener('mousedown', (ev) => {
    if (ev.sourceCapabilities && ev.sourceCapabilities.firesTouchEvents) return;
    ev.preventDefault();
    pointer.onMouseDown(ev);
  });
  window.addEventListener('mouseup', (ev) => {
    if (ev.sourceCapabilities && ev.sourceCapabilities.firesTouchEvents) return;
    pointer.onMouseUp(ev);
  });
  stage.addEventListener('contextmenu', (ev) => ev.preventDefault());
  stage.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    pointer.onWheel(ev);
  }, { passive: false });
  const touch = (handler) => (ev) => {
    ev.preventDefault();
    handler(fingers(ev.touches));
  };
  stage.addEventListener('touchstart', touch((t) => pointer.onTouchStart(t)), { passive: false });
  stage.addEventListener('touchmove', touch((t) => pointer.onTouchMove(t)), { passive: false });
  stage.addEventListener('touchend', touch((t) => pointer.onTouchEnd(t)), { passive: false });
  stage.addEventListener('touchcancel', (ev) => {
    ev.preventDefault();
    pointer.onTouchCancel();
  }, { passive: false });
  for (const b of document.querySelectorAll('#touchRow button')) b.addEventListener('click', () => pointer.setMode(b.dataset.mode));
}

// ---- keys

const keyboard = new Keyboard({
  send: (o) => send(o),
  connected: () => st.connected,
  viewerShown: () => !$('viewer').hidden,
  releaseButtons: (sendUps) => pointer.releaseButtons(sendUps),
  modsChanged: (held) => {
    for (const b of document.querySelectorAll('#sheetKeys [data-mod]')) b.classList.toggle('on', held.has(b.dataset.mod));
  },
  setField: (text) => {
    const f = $('softKbd');
    f.value = text;
    f.setSelectionRange(text.length, text.length);
  },
  setTimer: (fn, ms) => setTimeout(fn, ms),
  toast: (text) => toast(text),
  readClipboard: () => {
    if (!window.isSecureContext || !navigator.clipboard || !navigator.clipboard.readText) return Promise.reject(new Error('no clipboard'));
    return navigator.clipboard.readText();
  },
  clipboardAllowed: () => st.perms.clipboard,
  os: () => st.hostOs,
});

function releaseOneShotMods() {
  keyboard.releaseOneShotMods();
}

function keyFacts(ev) {
  const t = ev.target;
  let field = null;
  if (t === $('softKbd')) field = 'soft';
  else if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) field = 'text';
  return {
    key: ev.key, code: ev.code, repeat: ev.repeat, keyCode: ev.keyCode, isComposing: ev.isComposing,
    ctrlKey: ev.ctrlKey, altKey: ev.altKey, metaKey: ev.metaKey,
    altGraph: !!(ev.getModifierState && ev.getModifierState('AltGraph')), field,
  };
}

function buildKeysSheet() {
  const sheet = $('sheetKeys');
  for (const [title, kind, keys] of kSheetGroups) {
    sheet.append(textEl('h2', title));
    const row = document.createElement('div');
    row.className = 'row';
    for (const [label, name] of keys) {
      const b = textEl('button', label, 'secondary');
      b.type = 'button';
      if (kind === 'mod') {
        b.dataset.mod = name;
        b.addEventListener('click', () => keyboard.toggleMod(name));
      } else if (kind === 'combo') {
        b.addEventListener('click', () => keyboard.shortcut(name));
      } else {
        b.addEventListener('click', () => keyboard.tapKey(name));
      }
      row.append(b);
    }
    sheet.append(row);
  }
  const paste = textEl('button', "📋 Paste this device's clipboard on the computer", 'secondary');
  paste.type = 'button';
  paste.id = 'pasteClip';
  paste.addEventListener('click', () => keyboard.paste());
  const row = document.createElement('div');
  row.className = 'row';
  row.append(paste);
  sheet.append(row);
}

function wireKeys() {
  window.addEventListener('keydown', (ev) => {
    if (keyboard.onKeyDown(keyFacts(ev))) ev.preventDefault();
  }, true);
  window.addEventListener('keyup', (ev) => {
    if (keyboard.onKeyUp(keyFacts(ev))) ev.preventDefault();
  }, true);
  window.addEventListener('blur', () => keyboard.releaseAllKeys(true));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') keyboard.releaseAllKeys(true);
  });
  const field = $('softKbd');
  field.addEventListener('compositionstart', () => keyboard.onCompositionStart());
  field.addEventListener('compositionend', () => keyboard.onCompositionEnd(field.value));
  field.addEventListener('input', () => keyboard.onFieldInput(field.value));
  field.addEventListener('blur', () => $('bKeyboard').classList.remove('on'));
  $('bKeyboard').addEventListener('click', () => {
    if (document.activeElement === field) {
      field.blur();
      return;
    }
    keyboard.kbReset();
    field.focus({ preventScroll: true });
    $('bKeyboard').classList.add('on');
  });
  buildKeysSheet();
}

// ---- files

const transfers = new FileTransfers({
  send: (o) => send(o),
  now: () => performance.now(),
  toast: (text, ms) => toast(text, ms),
  redraw: () => renderFiles(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  save: (parts, name) => {
    const url = URL.createObjectURL(new Blob(parts));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  },
  readPiece: async (file, start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()),
  room: () => {
    const ws = st.ws;
    return {
      open: !!ws && ws.readyState === 1,
      buffered: ws ? ws.bufferedAmount : 0,
      queued: st.sec ? st.sec.outQueued : 0,
      direct: direct.bufferedAmount(),
    };
  },
  newId: () => transferId(),
});

function fillXfer(box, x) {
  box.hidden = !x;
  if (!x) return;
  box.querySelector('.xtitle').textContent = x.title;
  box.querySelector('.xpct').textContent = x.pct + '%';
  box.querySelector('.bar div').style.width = x.pct + '%';
  box.querySelector('.xline').textContent = x.line;
}

let shownListing = null;

function renderFiles() {
  if ($('sheetFiles').hidden) return;
  const t = transfers;
  const info = t.filesInfo();
  $('fAccess').hidden = !info;
  if (info) {
    $('fDot').style.background = info.dot;
    $('fAccessTitle').textContent = info.title;
    $('fAccessText').textContent = info.text;
  }
  $('fPathNote').textContent = filesPathNote(sessionPath(direct.isOpen(), st.role), sealedSession());
  $('fChoose').disabled = t.level === 'wait' || t.level === 'off';
  $('fDest').textContent = 'Goes to: ' + (t.sendDir() || t.shared || 'Downloads/Quorvane');
  fillXfer($('fUpBox'), t.uploadBox());
  fillXfer($('fDownBox'), t.downloadBox());
  const dir = t.dir;
  $('fPath').textContent = dir ? dir.path || 'That computer' : '';
  $('fUp').disabled = !dir || dir.parent === null || dir.parent === undefined;
  const list = $('fList');
  const state = t.listingState();
  // Rebuilt only when the listing or its state changed: progress redraws come many times a second, and a
  // row replaced between a press and its release loses the click.
  if (shownListing && shownListing.dir === dir && shownListing.state === state) return;
  shownListing = { dir, state };
  list.replaceChildren();
  if (state === 'no-answer') {
    const p = textEl('p', 'No answer from that computer. ', 'small');
    const retry = textEl('button', 'Retry', 'secondary');
    retry.type = 'button';
    retry.addEventListener('click', () => t.retry());
    p.append(retry);
    list.append(p);
    return;
  }
  if (state === 'loading') return list.append(textEl('p', 'Loading…', 'small muted'));
  if (state === 'none') return;
  if (dir.error) list.append(textEl('p', dir.error, 'small warn'));
  for (const e of dir.entries) {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'entry';
    const path = joinPath(dir.path, e.n);
    if (e.d === true) {
      row.append(textEl('span', '📁 ' + e.n));
      row.addEventListener('click', () => t.listDir(path));
    } else {
      const size = typeof e.s === 'number' ? e.s : 0;
      row.append(textEl('span', '📄 ' + e.n), textEl('span', humanSize(size) + ' · ⬇', 'size'));
      row.addEventListener('click', () => t.startDownload(path, e.n, size));
    }
    list.append(row);
  }
  if (dir.entries.length === 0 && !dir.error) list.append(textEl('p', 'Empty folder', 'small muted'));
}

function wireFiles() {
  $('fChoose').addEventListener('click', () => $('filePick').click());
  $('filePick').addEventListener('change', () => {
    const files = Array.from($('filePick').files || []);
    $('filePick').value = '';
    if (files.length) transfers.sendFiles(files);
  });
  $('fUp').addEventListener('click', () => {
    if (transfers.dir && typeof transfers.dir.parent === 'string') transfers.listDir(transfers.dir.parent);
  });
  $('fStart').addEventListener('click', () => transfers.listDir(''));
  $('fUpBox').querySelector('.xcancel').addEventListener('click', () => transfers.cancelUpload());
  $('fDownBox').querySelector('.xcancel').addEventListener('click', () => transfers.cancelDownload());
}

// ---- sound

const webAudio = typeof AudioContext === 'function' ? AudioContext : typeof webkitAudioContext === 'function' ? webkitAudioContext : null;
const sound = new Sound({
  AudioContext: webAudio,
  AudioDecoder: window.isSecureContext && typeof AudioDecoder === 'function' ? AudioDecoder : null,
  EncodedAudioChunk: typeof EncodedAudioChunk === 'function' ? EncodedAudioChunk : null,
  send: (o) => send(o),
  connected: () => st.connected,
  hostAudio: () => st.hostAudio,
  secureReady: () => !!(st.sec && st.sec.ready),
  store: (on) => store('qv_sound', on),
  changed: () => updateSoundBtn(),
}, load('qv_sound', true) !== false);

function updateSoundBtn() {
  const b = $('bSound');
  b.hidden = !(st.hostAudio && webAudio && st.sec && st.sec.ready);
  b.disabled = !st.perms.sound;
  b.querySelector('use').setAttribute('href', sound.soundOn ? '#i-sound' : '#i-mute');
  const label = sound.soundOn ? 'Sound on (tap to mute)' : 'Sound off (tap to hear the computer)';
  b.title = label;
  b.setAttribute('aria-label', label);
  if (!$('sheetSettings').hidden) renderInfo();
}

function wireSound() {
  $('bSound').addEventListener('click', () => {
    const on = sound.toggle();
    toast(on ? 'Sound on' : 'Sound off', 1200);
  });
  const unlock = () => { if (sound.soundReq) sound.unlockAudio(); };
  window.addEventListener('pointerdown', unlock, true);
  window.addEventListener('touchend', unlock, true);
}

// ---- the direct path

const direct = new DirectPath({
  RTCPeerConnection: typeof RTCPeerConnection === 'function' ? RTCPeerConnection : null,
  secure: () => st.sec,
  send: (o) => sendSecure(o, true),
  resend: (plaintext) => sendOnSocket(plaintext),
  dispatch: (pt) => dispatchPlain(pt, consumers),
  ice: () => iceServers(location.protocol, location.hostname),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  changed: () => {
    if (!$('sheetSettings').hidden) renderInfo();
    renderFiles();
  },
});

// ---- fullscreen

function toggleFullscreen() {
  const d = document, el = d.documentElement;
  if (d.fullscreenElement || d.webkitFullscreenElement) {
    (d.exitFullscreen || d.webkitExitFullscreen).call(d);
  } else if (el.requestFullscreen) {
    el.requestFullscreen().catch(() => {});
  } else if (el.webkitRequestFullscreen) {
    el.webkitRequestFullscreen();
  } else {
    toast('This browser does not support fullscreen');
  }
}

// ---- start

function wire() {
  $('cid').addEventListener('input', () => {
    $('cid').value = groupId(idDigits($('cid').value));
    updatePlaceholder();
  });
  $('eye').addEventListener('click', () => {
    const pw = $('pw');
    pw.type = pw.type === 'password' ? 'text' : 'password';
  });
  $('loginCard').addEventListener('submit', (ev) => {
    ev.preventDefault();
    sound.unlockAudio();
    connect(false, false);
  });
  $('cancel').addEventListener('click', () => {
    const ws = st.ws;
    if (ws && ws.readyState <= 1) {
      ws.qv.quiet = true;
      ws.close();
    }
    setBusy(false);
  });
  $('lostReconnect').addEventListener('click', () => {
    $('lost').hidden = true;
    st.autoTries = 0;
    showLogin();
    connect(true, !!st.resumeToken);
  });
  $('lostClose').addEventListener('click', () => {
    $('lost').hidden = true;
    showLogin();
  });
  $('bDisconnect').addEventListener('click', disconnect);
  $('bKeys').addEventListener('click', () => toggleSheet('sheetKeys', 'bKeys'));
  $('bSettings').addEventListener('click', () => toggleSheet('sheetSettings', 'bSettings'));
  $('bFiles').addEventListener('click', () => toggleSheet('sheetFiles', 'bFiles'));
  $('bScreens').addEventListener('click', () => {
    st.screenNote = '';
    toggleSheet('sheetScreens', 'bScreens');
  });
  $('keepScreen').addEventListener('click', closeSheets);
  $('bFull').addEventListener('click', toggleFullscreen);
  $('bHide').addEventListener('click', () => {
    closeSheets();
    $('toolbar').classList.toggle('folded');
  });
  for (const b of document.querySelectorAll('#qualityRow button')) {
    b.addEventListener('click', () => {
      markQuality(b.dataset.q);
      send({ t: 'quality', p: b.dataset.q });
    });
  }
  $('resetZoom').addEventListener('click', () => {
    pointer.resetZoom();
    closeSheets();
  });
  $('clipCopy').addEventListener('click', () => {
    const text = st.clipPending;
    showClipBar(false);
    const done = () => toast('Copied to this device', 1500);
    const refused = () => toast('This browser did not allow copying');
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, refused);
    else refused();
  });
  $('clipClose').addEventListener('click', () => showClipBar(false));
  for (const ev of ['fullscreenchange', 'webkitfullscreenchange']) {
    document.addEventListener(ev, () => setTimeout(() => pointer.layout(), 50));
  }
  window.addEventListener('resize', () => {
    pointer.layout();
    placeToast();
  });
  // The stage also changes size when the clipboard bar or the view-only banner comes or goes.
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => pointer.layout()).observe($('stage'));
  wirePointer();
  wireKeys();
  wireFiles();
  wireSound();
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') st.lastRx = performance.now();
  });
}

async function start() {
  wire();
  if (!vault.canSeal) $('remember').checked = false;
  try {
    const r = await fetch('info', { cache: 'no-store' });
    if (r.ok) {
      const info = await r.json();
      if (info && typeof info.role === 'string' && info.role) {
        st.role = info.role === 'host' ? 'host' : 'relay';
        st.hostName = typeof info.name === 'string' ? info.name : '';
      }
    }
  } catch (e) { /* no answer: the relay's page */ }
  if (st.role === 'host') {
    $('idRow').hidden = true;
    $('subtitle').textContent = st.hostName ? 'Connecting to: ' + st.hostName : 'Connect to this computer';
    $('hintText').textContent = 'The password is shown in the Quorvane window on that computer. Someone there must approve the connection.';
  } else {
    drawRecents();
  }
  if (!caps.video) {
    $('hint').append(textEl('p', '⚠️ This page is not served over HTTPS, or the browser is outdated: video will use the slower JPEG mode.'));
  }
  pageCrypto = await cryptoReady;
  if (!pageCrypto) {
    $('hint').append(textEl('p', '⚠️ Not encrypted: this browser cannot run the page\'s encryption, so the password and the whole session cross the network in clear.'));
  }
  if (fragment.id) $('cid').value = groupId(fragment.id);
  if (fragment.hasPw) history.replaceState(history.state, '', location.pathname + location.search);
  updatePlaceholder();
  if (fragment.pw && st.role === 'relay' && idDigits($('cid').value)) {
    $('pw').value = fragment.pw;
    $('remember').checked = false;
    updatePlaceholder();
    connect(false, false);
    return;
  }
  ((st.role === 'host' || fragment.id) ? $('pw') : $('cid')).focus({ preventScroll: true });
}

start();
