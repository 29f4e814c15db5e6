'use strict';
// Keys for the computer: the physical keyboard, the phone's on-screen keyboard through a hidden
// field, the special-keys sheet, and this device's clipboard pasted on the computer.

const kSoftBuffer = ' '.repeat(16);
const kClipMax = 200000;
const kTypedMax = 4000;
const kPasteDelay = 150;
const kComposeKeys = ['Process', 'Unidentified', 'Dead'];

const kSheetGroups = [
  ['Modifiers (tap to hold)', 'mod', [['Ctrl', 'Control'], ['Alt', 'Alt'], ['Shift', 'Shift'], ['Win/⌘', 'Meta']]],
  ['Keys', 'key', [['Esc', 'Escape'], ['Tab', 'Tab'], ['Enter', 'Enter'], ['⌫', 'Backspace'], ['Del', 'Delete'], ['Home', 'Home'],
    ['End', 'End'], ['PgUp', 'PageUp'], ['PgDn', 'PageDown'], ['←', 'ArrowLeft'], ['↑', 'ArrowUp'], ['↓', 'ArrowDown'], ['→', 'ArrowRight']]],
  ['Shortcuts', 'combo', [['Copy', 'Control+c'], ['Paste', 'Control+v'], ['Cut', 'Control+x'], ['Undo', 'Control+z'],
    ['Select all', 'Control+a'], ['Alt+Tab', 'Alt+Tab'], ['Alt+F4', 'Alt+F4'], ['Start', 'Meta']]],
  ['F keys', 'key', Array.from({ length: 12 }, (_, i) => ['F' + (i + 1), 'F' + (i + 1)])],
];

const isOneChar = (key) => typeof key === 'string' && Array.from(key).length === 1;

// `env` holds what lies outside: send(o), connected(), viewerShown(), releaseButtons(sendUps),
// modsChanged(held) for the sheet's highlight, setField(text) for the soft-keyboard field,
// setTimer(fn, ms), toast(text), readClipboard() (a promise of text), clipboardAllowed() and os().
class Keyboard {
  constructor(env) {
    this.env = env;
    this.pressed = new Map();
    this.stickyMods = new Set();
    this.kbLast = kSoftBuffer;
    this.composing = false;
  }

  keyDown(name) {
    this.env.send({ t: 'key', code: name, down: true });
  }

  keyUp(name) {
    this.env.send({ t: 'key', code: name, down: false });
  }

  tapKey(name) {
    this.keyDown(name);
    this.keyUp(name);
    this.releaseOneShotMods();
  }

  typeText(s) {
    this.env.send({ t: 'text', s });
    this.releaseOneShotMods();
  }

  releaseOneShotMods() {
    if (this.stickyMods.size === 0) return;
    const held = [...this.stickyMods];
    this.stickyMods.clear();
    for (const m of held) this.keyUp(m);
    this.env.modsChanged(this.stickyMods);
  }

  // Lets go of every noted key and held button: with releases sent when `sendUps`, else only forgotten.
  releaseAllKeys(sendUps) {
    if (sendUps) for (const name of this.pressed.values()) this.keyUp(name);
    this.pressed.clear();
    this.env.releaseButtons(sendUps);
    this.releaseOneShotMods();
  }

  // `k`: the event's key, code, repeat, keyCode, isComposing, ctrlKey, altKey, metaKey, altGraph (its
  // modifier state) and field: 'soft' for the soft-keyboard field, 'text' for another text field.
  // True when the browser's own handling of the key must be prevented.
  onKeyDown(k) {
    if (!this.env.connected() || !this.env.viewerShown()) return false;
    if (k.field === 'text') return false;
    if (k.isComposing || kComposeKeys.includes(k.key) || k.keyCode === 229) return false;
    if (k.field === 'soft' && isOneChar(k.key) && !k.ctrlKey && !k.altKey && !k.metaKey) return false;
    if (k.key === 'AltGraph') {
      // Browsers on Windows report a Control press before AltGr; the computer must not keep it.
      if (this.pressed.has('ControlLeft')) {
        this.keyUp(this.pressed.get('ControlLeft'));
        this.pressed.delete('ControlLeft');
      }
      return true;
    }
    if (k.altGraph && isOneChar(k.key)) {
      this.typeText(k.key);
      return true;
    }
    const phys = k.code || k.key;
    if (k.repeat && this.pressed.has(phys)) {
      const name = this.pressed.get(phys);
      this.keyUp(name);
      this.keyDown(name);
      return true;
    }
    this.pressed.set(phys, k.key);
    this.keyDown(k.key);
    return true;
  }

  // The name sent when the key went down is the one released, whatever Shift did in between.
  onKeyUp(k) {
    if (!this.env.connected()) return false;
    const phys = k.code || k.key;
    if (!this.pressed.has(phys)) return false;
    const name = this.pressed.get(phys);
    this.pressed.delete(phys);
    this.keyUp(name);
    return true;
  }

  // ---- the soft keyboard: the field always holds some spaces so that Backspace has something to delete.

  kbReset() {
    this.kbLast = kSoftBuffer;
    this.env.setField(kSoftBuffer);
  }

  // Sends what changed from the field's last value to `now`: removed characters as Backspace taps,
  // added text as "text" pieces with an Enter tap at each line break.
  kbDiff(now) {
    const before = Array.from(this.kbLast), after = Array.from(now);
    let same = 0;
    while (same < before.length && same < after.length && before[same] === after[same]) same++;
    for (let i = same; i < before.length; i++) this.tapKey('Backspace');
    const pieces = after.slice(same).join('').split(/\r\n|\r|\n/);
    pieces.forEach((piece, i) => {
      if (piece) this.typeText(piece);
      if (i < pieces.length - 1) this.tapKey('Enter');
    });
    this.kbLast = now;
  }

  onFieldInput(value) {
    this.kbDiff(value);
    if (!this.composing && (value.length < 8 || value.length > 64)) this.kbReset();
  }

  onCompositionStart() {
    this.composing = true;
  }

  onCompositionEnd(value) {
    this.composing = false;
    this.kbDiff(value);
    this.kbReset();
  }

  // ---- the special-keys sheet

  toggleMod(name) {
    if (this.stickyMods.has(name)) {
      this.stickyMods.delete(name);
      this.keyUp(name);
    } else {
      this.stickyMods.add(name);
      this.keyDown(name);
    }
    this.env.modsChanged(this.stickyMods);
  }

  shortcut(combo) {
    const names = combo.split('+');
    for (const n of names) this.keyDown(n);
    for (const n of [...names].reverse()) this.keyUp(n);
    this.releaseOneShotMods();
  }

  async paste() {
    let text;
    try {
      text = await this.env.readClipboard();
    } catch (e) {
      return this.env.toast('Could not read the clipboard (permission denied or not HTTPS)');
    }
    if (typeof text !== 'string' || text === '') return this.env.toast('Clipboard is empty');
    const chars = Array.from(text);
    if (this.env.clipboardAllowed()) {
      this.env.send({ t: 'clip', text: chars.slice(0, kClipMax).join('') });
      this.env.setTimer(() => {
        const mod = this.env.os() === 'macos' ? 'Meta' : 'Control';
        this.keyDown(mod);
        this.keyDown('v');
        this.keyUp('v');
        this.keyUp(mod);
      }, kPasteDelay);
      this.env.toast('Pasted (' + chars.length + ' characters)');
    } else {
      const typed = chars.slice(0, kTypedMax);
      this.typeText(typed.join(''));
      this.env.toast('Typed clipboard text (' + typed.length + ' characters)');
    }
  }
}
