import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

function makeKeyboard({ clipboard = 'hello', clipAllowed = true, os = 'linux' } = {}) {
  const log = { sent: [], toasts: [], field: null, buttons: [], mods: null };
  const timers = [];
  const env = {
    send: (o) => log.sent.push(o),
    connected: () => true,
    viewerShown: () => true,
    releaseButtons: (sendUps) => log.buttons.push(sendUps),
    modsChanged: (held) => { log.mods = [...held]; },
    setField: (text) => { log.field = text; },
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    toast: (t) => log.toasts.push(t),
    readClipboard: () => (clipboard instanceof Error ? Promise.reject(clipboard) : Promise.resolve(clipboard)),
    clipboardAllowed: () => clipAllowed,
    os: () => os,
  };
  const kb = new page.Keyboard(env);
  return { kb, log, timers, sent() { const s = log.sent; log.sent = []; return s; } };
}

// "key" messages as "Name↓" / "Name↑", "text" as quoted text.
const words = (sent) => sent.map((m) => (m.t === 'key' ? m.code + (m.down ? '↓' : '↑') : m.t === 'text' ? JSON.stringify(m.s) : m.t));

const ev = (key, code, extra = {}) => ({ key, code, repeat: false, keyCode: 0, isComposing: false, ctrlKey: false, altKey: false,
  metaKey: false, altGraph: false, field: null, ...extra });

test('physical keys: Shift and a letter, repeats, releases without presses, AltGr characters, composition', () => {
  // [name, events as ['down'|'up', event], expected messages, expected "prevented" answers]
  const cases = [
    ['Shift+letter', [['down', ev('Shift', 'ShiftLeft')], ['down', ev('A', 'KeyA')], ['up', ev('A', 'KeyA')], ['up', ev('Shift', 'ShiftLeft')]],
      ['Shift↓', 'A↓', 'A↑', 'Shift↑'], [true, true, true, true]],
    ['released after Shift let go: the pressed name', [['down', ev('Shift', 'ShiftLeft')], ['down', ev('A', 'KeyA')], ['up', ev('Shift', 'ShiftLeft')], ['up', ev('a', 'KeyA')]],
      ['Shift↓', 'A↓', 'Shift↑', 'A↑'], [true, true, true, true]],
    ['a held key repeating', [['down', ev('x', 'KeyX')], ['down', ev('x', 'KeyX', { repeat: true })], ['down', ev('x', 'KeyX', { repeat: true })], ['up', ev('x', 'KeyX')]],
      ['x↓', 'x↑', 'x↓', 'x↑', 'x↓', 'x↑'], [true, true, true, true]],
    ['a release with no press', [['up', ev('q', 'KeyQ')]], [], [false]],
    ['AltGr on Windows: the reported Control goes, the character is text', [['down', ev('Control', 'ControlLeft')], ['down', ev('AltGraph', 'AltRight')],
      ['down', ev('@', 'KeyQ', { altGraph: true })], ['up', ev('Control', 'ControlLeft')]],
      ['Control↓', 'Control↑', '"@"'], [true, true, true, false]],
    ['composition and dead keys go to the text path', [['down', ev('Process', 'KeyA')], ['down', ev('Dead', 'BracketLeft')],
      ['down', ev('a', 'KeyA', { isComposing: true })], ['down', ev('a', 'KeyA', { keyCode: 229 })]], [], [false, false, false, false]],
    ['other text fields keep their keys', [['down', ev('a', 'KeyA', { field: 'text' })]], [], [false]],
    ['the soft field types single characters itself, but not shortcuts or named keys', [['down', ev('a', 'KeyA', { field: 'soft' })],
      ['down', ev('c', 'KeyC', { field: 'soft', ctrlKey: true })], ['down', ev('Enter', 'Enter', { field: 'soft' })]],
      ['c↓', 'Enter↓'], [false, true, true]],
  ];
  for (const [name, events, want, prevented] of cases) {
    const r = makeKeyboard();
    const answers = events.map(([dir, e]) => (dir === 'down' ? r.kb.onKeyDown(e) : r.kb.onKeyUp(e)));
    assert.deepEqual(words(r.sent()), want, name);
    assert.deepEqual(answers, prevented, name);
  }
});

test('losing focus releases held keys and buttons; a stopped viewer only forgets them', () => {
  const r = makeKeyboard();
  r.kb.onKeyDown(ev('Control', 'ControlLeft'));
  r.kb.onKeyDown(ev('b', 'KeyB'));
  r.sent();
  r.kb.releaseAllKeys(true);
  assert.deepEqual(words(r.sent()), ['Control↑', 'b↑']);
  assert.deepEqual(r.log.buttons, [true]);
  r.kb.onKeyDown(ev('b', 'KeyB'));
  r.sent();
  r.kb.releaseAllKeys(false);
  assert.deepEqual(r.sent(), []);
  r.kb.onKeyUp(ev('b', 'KeyB'));
  assert.deepEqual(r.sent(), [], 'nothing is noted any more');
});

test('soft keyboard: additions as text, removals as Backspace taps, line breaks as Enter', () => {
  const pad = ' '.repeat(16);
  // [name, field values one after another (the field starts with 16 spaces), expected messages]
  const cases = [
    ['typing', [pad + 'h', pad + 'hi'], ['"h"', '"i"']],
    ['deleting three', [pad + 'abc', pad], ['"abc"', 'Backspace↓', 'Backspace↑', 'Backspace↓', 'Backspace↑', 'Backspace↓', 'Backspace↑']],
    ['a line break in the middle', [pad + 'one\ntwo'], ['"one"', 'Enter↓', 'Enter↑', '"two"']],
    ['a word replaced by a suggestion', [pad + 'teh', pad + 'the '], ['"teh"', 'Backspace↓', 'Backspace↑', 'Backspace↓', 'Backspace↑', '"he "']],
    ['a Backspace into the spaces', [' '.repeat(15)], ['Backspace↓', 'Backspace↑']],
  ];
  for (const [name, values, want] of cases) {
    const r = makeKeyboard();
    r.kb.kbReset();
    for (const v of values) r.kb.onFieldInput(v);
    assert.deepEqual(words(r.sent()), want, name);
  }
});

test('soft keyboard: the field is reset when it runs short or long, not during a composition', () => {
  const r = makeKeyboard();
  r.kb.kbReset();
  r.log.field = null;
  r.kb.onFieldInput(' '.repeat(7));
  assert.equal(r.log.field, ' '.repeat(16));
  r.kb.onCompositionStart();
  r.log.field = null;
  r.kb.onFieldInput(' '.repeat(16) + 'x'.repeat(60));
  assert.equal(r.log.field, null);
  r.kb.onCompositionEnd(' '.repeat(16) + 'x'.repeat(60) + 'y');
  assert.equal(r.log.field, ' '.repeat(16));
  assert.equal(words(r.sent()).join('').replace(/"/g, '').replace(/Backspace[↓↑]/g, ''), 'x'.repeat(60) + 'y');
});

test('special keys: held modifiers are one-shot, shortcuts press in order and release in reverse', () => {
  const r = makeKeyboard();
  r.kb.toggleMod('Control');
  assert.deepEqual(r.log.mods, ['Control']);
  r.kb.tapKey('Tab');
  assert.deepEqual(words(r.sent()), ['Control↓', 'Tab↓', 'Tab↑', 'Control↑']);
  assert.deepEqual(r.log.mods, []);
  r.kb.toggleMod('Alt');
  r.kb.toggleMod('Alt');
  assert.deepEqual(words(r.sent()), ['Alt↓', 'Alt↑']);
  r.kb.toggleMod('Shift');
  r.kb.shortcut('Alt+F4');
  assert.deepEqual(words(r.sent()), ['Shift↓', 'Alt↓', 'F4↓', 'F4↑', 'Alt↑', 'Shift↑']);
  r.kb.toggleMod('Meta');
  r.kb.typeText('x');
  assert.deepEqual(words(r.sent()), ['Meta↓', '"x"', 'Meta↑']);
});

test('paste: clipboard text to the computer then its paste shortcut, or typed when the clipboard is off', async () => {
  const long = 'é'.repeat(250000);
  const cases = [
    { name: 'allowed, long', opts: { clipboard: long }, clip: 200000, shortcut: ['Control↓', 'v↓', 'v↑', 'Control↑'], toast: 'Pasted (250000 characters)' },
    { name: 'allowed, to a Mac', opts: { clipboard: 'abc', os: 'macos' }, clip: 3, shortcut: ['Meta↓', 'v↓', 'v↑', 'Meta↑'], toast: 'Pasted (3 characters)' },
    { name: 'clipboard off', opts: { clipboard: long, clipAllowed: false }, typed: 4000, toast: 'Typed clipboard text (4000 characters)' },
    { name: 'empty', opts: { clipboard: '' }, toast: 'Clipboard is empty' },
    { name: 'refused', opts: { clipboard: new Error('denied') }, toast: 'Could not read the clipboard (permission denied or not HTTPS)' },
  ];
  for (const c of cases) {
    const r = makeKeyboard(c.opts);
    await r.kb.paste();
    const sent = r.sent();
    assert.deepEqual(r.log.toasts, [c.toast], c.name);
    if (c.clip !== undefined) {
      assert.deepEqual(sent.map((m) => m.t), ['clip'], c.name);
      assert.equal(Array.from(sent[0].text).length, c.clip, c.name);
      assert.deepEqual(r.timers.map((t) => t.ms), [150]);
      r.timers[0].fn();
      assert.deepEqual(words(r.sent()), c.shortcut, c.name);
    } else if (c.typed !== undefined) {
      assert.deepEqual(sent.map((m) => m.t), ['text'], c.name);
      assert.equal(sent[0].s.length, c.typed);
    } else {
      assert.deepEqual(sent, [], c.name);
    }
  }
});
