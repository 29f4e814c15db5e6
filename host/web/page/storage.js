'use strict';
// What the page remembers in this browser. Plain settings are JSON values in local storage.
// Passwords and device tokens are sealed under one AES key that WebCrypto made unextractable and
// IndexedDB keeps; a page that cannot seal keeps device tokens in memory only.

function store(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* storage refused: nothing is remembered */ }
}

function load(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return fallback;
    return JSON.parse(raw);
  } catch (e) {
    return fallback;
  }
}

function erase(key) {
  try { localStorage.removeItem(key); } catch (e) { /* nothing to do */ }
}

class Vault {
  constructor(canSeal) {
    this.canSeal = canSeal;
    this.memory = new Map();
    this.keyPromise = null;
  }

  static isDeviceKey(key) {
    return key.startsWith('qv_dev_');
  }

  storageKey() {
    if (!this.keyPromise) {
      this.keyPromise = new Promise((resolve, reject) => {
        const req = indexedDB.open('qv_page', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('keys');
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const db = req.result;
          const get = db.transaction('keys').objectStore('keys').get('storage');
          get.onerror = () => reject(get.error);
          get.onsuccess = async () => {
            if (get.result) return resolve(get.result);
            try {
              const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
              const put = db.transaction('keys', 'readwrite').objectStore('keys').put(key, 'storage');
              put.onsuccess = () => resolve(key);
              put.onerror = () => reject(put.error);
            } catch (e) {
              reject(e);
            }
          };
        };
      });
      this.keyPromise.catch(() => { this.keyPromise = null; });
    }
    return this.keyPromise;
  }

  // Whether a secret is remembered, without opening it.
  has(key) {
    if (!this.canSeal && Vault.isDeviceKey(key)) return this.memory.has(key);
    const v = load(key, '');
    if (typeof v === 'string') return Vault.isDeviceKey(key) ? isToken(v) : v !== '';
    return !!(v && typeof v === 'object' && typeof v.n === 'string' && typeof v.c === 'string');
  }

  async get(key) {
    if (!this.canSeal) {
      if (Vault.isDeviceKey(key)) return this.memory.get(key) || '';
      const v = load(key, '');
      return typeof v === 'string' ? v : '';
    }
    const v = load(key, '');
    if (typeof v === 'string') {
      if (v !== '') await this.put(key, v);
      return v;
    }
    try {
      const iv = unb64(v.n);
      const ct = unb64(v.c);
      const pt = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, await this.storageKey(), ct);
      return utf8Dec.decode(pt);
    } catch (e) {
      erase(key);
      return '';
    }
  }

  async put(key, value) {
    if (!value) return this.remove(key);
    if (!this.canSeal) {
      if (Vault.isDeviceKey(key)) this.memory.set(key, value);
      else store(key, value);
      return;
    }
    try {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, await this.storageKey(), utf8.encode(value)));
      store(key, { n: b64(iv), c: b64(ct) });
    } catch (e) {
      // Rather nothing remembered than the secret in clear.
      erase(key);
    }
  }

  remove(key) {
    this.memory.delete(key);
    erase(key);
  }
}
