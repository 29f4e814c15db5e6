// What a page without WebCrypto (plain http on the local network) takes from the audited noble
// packages: P-256, SHA-256, HMAC, HKDF, PBKDF2 and AES-256-GCM. bundle.mjs makes one module of it
// that the page embeds; channel.js adapts it to the channel's needs.
import { gcm } from '@noble/ciphers/aes.js';
import { p256 } from '@noble/curves/nist.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { pbkdf2, pbkdf2Async } from '@noble/hashes/pbkdf2.js';
import { sha256 } from '@noble/hashes/sha2.js';

Object.defineProperty(globalThis, 'qvScriptCrypto', {
  value: Object.freeze({ p256, sha256, hmac, hkdf, pbkdf2, pbkdf2Async, gcm }),
  enumerable: false, writable: false, configurable: false,
});
