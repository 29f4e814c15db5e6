// Loads the page's script files, in the order the build joins them, into this process as the
// browser would: one shared global scope. app.js, which drives the document, is left out.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageDir = path.resolve(here, '../../host/web/page');

export function pageScripts() {
  const cmake = fs.readFileSync(path.join(pageDir, 'page.cmake'), 'utf8');
  const block = cmake.match(/set\(QV_PAGE_JS([^)]*)\)/)[1];
  return [...block.matchAll(/\/([\w-]+\.js)/g)].map((m) => m[1]);
}

class MemoryStorage {
  constructor() { this.items = new Map(); }
  getItem(k) { return this.items.has(k) ? this.items.get(k) : null; }
  setItem(k, v) { this.items.set(k, String(v)); }
  removeItem(k) { this.items.delete(k); }
  clear() { this.items.clear(); }
}

let loaded = null;

// The page's top-level names, read from the shared global scope.
export function loadPage() {
  if (loaded) return loaded;
  globalThis.localStorage = new MemoryStorage();
  for (const file of pageScripts().filter((f) => f !== 'app.js')) {
    vm.runInThisContext(fs.readFileSync(path.join(pageDir, file), 'utf8'), { filename: file });
  }
  loaded = new Proxy({}, { get: (_, name) => vm.runInThisContext(String(name)) });
  return loaded;
}

export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
export const vectors = JSON.parse(fs.readFileSync(path.resolve(here, '../data/browser_vectors.json'), 'utf8'));

// The page's bundled crypto module as the build made it (QV_PAGE_CRYPTO_FILE), or else bundled here
// from host/web/page's pinned packages; it puts `qvScriptCrypto` in the global scope, as in the page.
export async function loadScriptCrypto() {
  if (!globalThis.qvScriptCrypto) {
    let file = process.env.QV_PAGE_CRYPTO_FILE;
    if (!file) {
      const { bundle } = await import(pathToFileURL(path.join(pageDir, 'bundle.mjs')).href);
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-crypto-'));
      process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
      file = await bundle(path.join(dir, 'page_crypto.mjs'));
    }
    await import(pathToFileURL(file).href);
    globalThis.__qvScriptCryptoFile = file;
  }
  return globalThis.qvScriptCrypto;
}
