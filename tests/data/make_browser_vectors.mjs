// Writes browser_vectors.json: fixed inputs of the browser handshake and the records that follow it,
// with every value the page and the host must agree on, computed here with node's own crypto so that
// the host's code and the page's script are both checked against an outside computation.
//
//   node make_browser_vectors.mjs            prints the file
//   node make_browser_vectors.mjs --write    rewrites browser_vectors.json beside this script
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const hex = (b) => Buffer.from(b).toString('hex');
const b64 = (b) => Buffer.from(b).toString('base64');
const utf8 = (s) => Buffer.from(s, 'utf8');
const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
const hmac = (key, ...parts) => crypto.createHmac('sha256', key).update(Buffer.concat(parts)).digest();

// Fixed "random" values: SHA-256 of a label, cut to length. Labels name what each value is for.
const fixed = (label, length) => sha256(utf8('qv browser vectors: ' + label)).subarray(0, length);

const P256_ORDER = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');
function ephemeral(label) {
  const secret = fixed(label, 32);
  const k = BigInt('0x' + hex(secret));
  if (k === 0n || k >= P256_ORDER) throw new Error('scalar out of range: ' + label);
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(secret);
  return { ecdh, secret, pub: ecdh.getPublicKey(null, 'uncompressed') };
}

// The host writes its JSON with keys in ascending byte order and no white space.
function sortedJson(value) {
  if (Array.isArray(value)) return '[' + value.map(sortedJson).join(',') + ']';
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(utf8(a), utf8(b)));
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + sortedJson(value[k])).join(',') + '}';
  }
  return JSON.stringify(value);
}

// The secret that enters PBKDF2. "norm" true: every white-space character and every "-" removed,
// the rest lower-cased; false: white space trimmed at both ends.
function prepareSecret(typed, norm) {
  return norm ? typed.replace(/[\s-]/gu, '').toLowerCase() : typed.trim();
}

const pbkdf2 = (secret, salt, iter) => crypto.pbkdf2Sync(utf8(secret), salt, iter, 32, 'sha256');

function offer(label, mode, salt, iter, norm) {
  const key = ephemeral(label);
  const e2e1 = sortedJson({
    t: 'e2e1', v: 1, salt: b64(salt), pub: b64(key.pub), norm, iter, dev: true, mode,
  });
  return {
    key,
    json: { mode, host_secret: hex(key.secret), host_pub: hex(key.pub), salt: hex(salt), iter, norm, e2e1 },
  };
}

// Everything both ends derive once the page has the host's offer and its own ephemeral key.
function handshake(hostOffer, pageKey, passwordKey) {
  const salt = Buffer.from(hostOffer.json.salt, 'hex');
  const transcript = Buffer.concat([utf8('qv-e2e-v1'), salt, hostOffer.key.pub, pageKey.pub]);
  if (transcript.length !== 155) throw new Error('transcript length');
  const shared = pageKey.ecdh.computeSecret(hostOffer.key.pub);
  if (!shared.equals(hostOffer.key.ecdh.computeSecret(pageKey.pub))) throw new Error('ECDH mismatch');
  const digest = sha256(transcript);
  const session = Buffer.from(crypto.hkdfSync('sha256', shared, passwordKey, Buffer.concat([utf8('qv-e2e-v1 keys'), digest]), 128));
  const direct = Buffer.from(crypto.hkdfSync('sha256', shared, passwordKey, Buffer.concat([utf8('qv-e2e-v1 direct'), digest]), 64));
  const keys = {
    page_proof: session.subarray(0, 32),
    host_proof: session.subarray(32, 64),
    page_to_host: session.subarray(64, 96),
    host_to_page: session.subarray(96, 128),
    direct_page_to_host: direct.subarray(0, 32),
    direct_host_to_page: direct.subarray(32, 64),
  };
  return {
    keys,
    shared,
    transcript,
    digest,
    pageProof: hmac(keys.page_proof, utf8('client'), transcript),
    hostProof: hmac(keys.host_proof, utf8('host'), transcript),
  };
}

function seal(key, counter, plaintext) {
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64BE(BigInt(counter), 4);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return Buffer.concat([body, cipher.getAuthTag()]);
}

// Payload layouts: a picture behind the 16-byte frame header, a sound packet behind its 5-byte head.
function framePayload(frame) {
  const head = Buffer.alloc(16);
  head[0] = 3;
  head[1] = (frame.key ? 1 : 0) | (frame.jpeg ? 2 : 0);
  head.writeUInt32LE(frame.width, 4);
  head.writeUInt32LE(frame.height, 8);
  head.writeUInt32LE(Number(BigInt(frame.seq) & 0xffffffffn), 12);
  return Buffer.concat([head, Buffer.from(frame.picture, 'hex')]);
}

function soundPayload(sound) {
  const head = Buffer.alloc(5);
  head[0] = sound.codec;
  head.writeUInt32BE(Number(BigInt(sound.seq) & 0xffffffffn), 1);
  return Buffer.concat([head, Buffer.from(sound.data, 'hex')]);
}

// One direction's first records, counters from 0. Each entry is {kind, text} (kind 1), {kind, frame},
// {kind, sound}, or {kind, payload} (raw payload hex; an empty plaintext when kind is null).
function records(key, entries) {
  return entries.map((entry, counter) => {
    let payload;
    if (entry.text !== undefined) payload = utf8(entry.text);
    else if (entry.frame) payload = framePayload(entry.frame);
    else if (entry.sound) payload = soundPayload(entry.sound);
    else payload = Buffer.from(entry.payload ?? '', 'hex');
    const plaintext = entry.kind === null ? Buffer.alloc(0) : Buffer.concat([Buffer.from([entry.kind]), payload]);
    return { counter, ...entry, plaintext: hex(plaintext), sealed: hex(seal(key, counter, plaintext)) };
  });
}

const H264_KEY = '0000000167428028da0000000168ce3c800000000165888040';  // SPS, PPS, IDR slice start
const JPEG_TINY = 'ffd8ffe000104a46494600010100000100010000ffd9';

function sessionRecords(result, flavour) {
  const k = result.keys;
  const frame = flavour.jpeg
    ? { key: true, jpeg: true, width: 1280, height: 720, seq: 1, picture: JPEG_TINY }
    : { key: true, jpeg: false, width: 1920, height: 1080, seq: 4294967301, picture: H264_KEY };
  const sound = flavour.pcm
    ? { codec: 1, seq: 65536, data: '0100ff7f0080feff' }
    : { codec: 0, seq: 7, data: 'fcfffe' };
  return {
    host_to_page: records(k.host_to_page, [
      { kind: 1, text: '{"t":"wait"}' },
      { kind: 0, frame },
      { kind: 2, sound },
    ]),
    page_to_host: records(k.page_to_host, [
      { kind: 1, text: flavour.auth },
      { kind: 0, payload: '03000000' },
      { kind: 2, payload: '0000000001ff' },
      { kind: null },
      { kind: 1, text: '{"t":"ping","ts":1712345678901.5}' },
    ]),
    direct_host_to_page: records(k.direct_host_to_page, [
      { kind: 0, frame: { ...frame, key: false, seq: frame.seq + 1 } },
      { kind: 1, text: '{"t":"pong","ts":17.25}' },
    ]),
    direct_page_to_host: records(k.direct_page_to_host, [
      { kind: 1, text: '{"t":"kf"}' },
    ]),
  };
}

function describe(result) {
  return {
    shared_secret: hex(result.shared),
    transcript: hex(result.transcript),
    transcript_sha256: hex(result.digest),
    keys: Object.fromEntries(Object.entries(result.keys).map(([n, v]) => [n, hex(v)])),
    page_proof: hex(result.pageProof),
    host_proof: hex(result.hostProof),
  };
}

function e2e2(pageKey, proof) {
  return JSON.stringify({ t: 'e2e2', pub: b64(pageKey.pub), mac: b64(proof) });
}

function passwordCase(name, hostPassword, typedPassword, norm, flavour) {
  const hostOffer = offer(name + ' host ephemeral', 'password', fixed(name + ' salt', 16), 300000, norm);
  const pageKey = ephemeral(name + ' page ephemeral');
  const pageSecret = prepareSecret(typedPassword, norm);
  const hostSecret = prepareSecret(hostPassword, norm);
  const pageKeyPbkdf2 = pbkdf2(pageSecret, fixed(name + ' salt', 16), 300000);
  const result = handshake(hostOffer, pageKey, pageKeyPbkdf2);
  const out = {
    name,
    mode: 'password',
    host_password: hostPassword,
    typed_password: typedPassword,
    norm,
    host_prepared: hostSecret,
    page_prepared: pageSecret,
    offers: [hostOffer.json],
    page_secret: hex(pageKey.secret),
    page_pub: hex(pageKey.pub),
    password_key: hex(pageKeyPbkdf2),
    ...describe(result),
    e2e2: e2e2(pageKey, result.pageProof),
  };
  if (hostSecret === pageSecret) {
    out.accepted = true;
    out.e2e3 = sortedJson({ t: 'e2e3', mac: b64(result.hostProof) });
    out.records = sessionRecords(result, flavour);
  } else {
    out.accepted = false;
    out.reject = sortedJson({ t: 'reject', msg: 'wrong password' });
  }
  return out;
}

function deviceCase(name, token, flavour) {
  const first = offer(name + ' host ephemeral 1', 'password', fixed(name + ' salt 1', 16), 300000, true);
  const deviceId = hex(sha256(utf8('qv-device'), utf8(token.toLowerCase())).subarray(0, 16));
  const deviceSalt = fixed(name + ' device salt', 16);
  const deviceKey = pbkdf2(token.toLowerCase(), deviceSalt, 10000);
  const second = offer(name + ' host ephemeral 2', 'device', deviceSalt, 10000, false);
  const pageKey = ephemeral(name + ' page ephemeral');
  const result = handshake(second, pageKey, deviceKey);
  return {
    name,
    mode: 'device',
    device_token: token,
    device_id: deviceId,
    device_salt: hex(deviceSalt),
    device_key: hex(deviceKey),
    offers: [first.json, second.json],
    e2e2d: JSON.stringify({ t: 'e2e2d', dev: deviceId }),
    page_secret: hex(pageKey.secret),
    page_pub: hex(pageKey.pub),
    password_key: hex(deviceKey),
    ...describe(result),
    e2e2: e2e2(pageKey, result.pageProof),
    accepted: true,
    e2e3: sortedJson({ t: 'e2e3', mac: b64(result.hostProof) }),
    records: sessionRecords(result, flavour),
  };
}

const AUTH = '{"t":"auth","name":"Firefox on Linux","vid":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}';
const DEVICE_AUTH = '{"t":"auth","name":"Chrome on Windows","vid":"00112233445566778899aabbccddeeff"}';

const vectors = {
  about: 'Made by make_browser_vectors.mjs with node crypto. Binary values are lower-case hex; ' +
    'texts are the exact messages on the wire. Secrets and salts are fixed test values.',
  cases: [
    // A generated access code typed with other case, a dash moved, a no-break space and a tab.
    passwordCase('access code', 'k7qxm-2pd9r', ' K7QX-M\u00a02pd9R\t', true, { auth: AUTH, jpeg: false, pcm: false }),
    // A password from the environment: only white space at the ends goes.
    passwordCase('fixed password', '  Correct Horse-Battery ', 'Correct Horse-Battery\n', false,
      { auth: AUTH, jpeg: true, pcm: true }),
    // The same password typed in lower case does not match when "norm" is false.
    passwordCase('fixed password, other case', 'Correct Horse-Battery', 'correct horse-battery', false, {}),
    deviceCase('trusted device', '5f0c9a1b2e3d4c5b6a79881726354453a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7',
      { auth: DEVICE_AUTH, jpeg: true, pcm: false }),
  ],
  rejects: [
    { msg: 'wrong password' },
    { msg: 'device key rejected' },
    { msg: 'too many wrong attempts; try again in 42 s' },
    { msg: 'this device is no longer trusted by the remote computer; enter the password', code: 'unknown_device' },
    { msg: 'the remote computer denied the connection' },
    { msg: "the remote computer's user ended the session", code: 'ended' },
    { msg: 'Quorvane was closed on the remote computer', code: 'ended' },
  ].map((r) => ({ ...r, text: sortedJson({ t: 'reject', ...r }) })),
};

const text = JSON.stringify(vectors, null, 2) + '\n';
if (process.argv.includes('--write')) {
  fs.writeFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'browser_vectors.json'), text);
} else {
  process.stdout.write(text);
}
