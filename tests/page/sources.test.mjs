import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageDir, pageScripts, loadScriptCrypto } from './load.mjs';

// Texts from the computer, storage and the user reach the document as text only: no source may
// use a sink that parses HTML, nor run text as code.
const sinks = [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/, /\bdocument\s*\.\s*write(ln)?\b/, /\bDOMParser\b/,
  /\bcreateContextualFragment\b/, /\bsrcdoc\b/, /\bsetHTMLUnsafe\b/, /\bparseHTMLUnsafe\b/, /\beval\s*\(/, /\bnew\s+Function\b/,
  /\bsetTimeout\s*\(\s*['"`]/, /\bsetInterval\s*\(\s*['"`]/];

test('the page sources use no HTML-parsing sink', () => {
  const files = pageScripts();
  assert.ok(files.includes('app.js'));
  for (const file of files) {
    const text = fs.readFileSync(path.join(pageDir, file), 'utf8');
    for (const sink of sinks) assert.doesNotMatch(text, sink, file);
  }
});

test('the document has no inline event handlers and fetches nothing', () => {
  const html = fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /\s(src|href)\s*=\s*["'](?!#)/i);
});

// The bundled packages run inside the page under its content policy: they too may neither run text
// as code nor reach the network, and their licences travel with them at the pinned versions.
test('the crypto bundle: no sink, no network, each package named with its pinned version and licence', async () => {
  await loadScriptCrypto();
  const file = process.env.QV_PAGE_CRYPTO_FILE || globalThis.__qvScriptCryptoFile;
  const text = fs.readFileSync(file, 'utf8');
  for (const sink of [...sinks, /\bfetch\s*\(/, /\bXMLHttpRequest\b/, /\bWebSocket\b/, /\bimport\s*\(/, /\bimportScripts\b/]) {
    assert.doesNotMatch(text, sink);
  }
  const lock = JSON.parse(fs.readFileSync(path.join(pageDir, 'package-lock.json'), 'utf8'));
  const header = text.slice(0, text.indexOf('*/'));
  for (const name of ['@noble/ciphers', '@noble/curves', '@noble/hashes']) {
    assert.ok(header.includes(`${name} ${lock.packages['node_modules/' + name].version}\n`), name);
  }
  assert.equal(header.split('Permission is hereby granted').length - 1, 3);
});
