// The page's input in Debian's Chromium against the real console host, judged by the host's dry-run
// input lines: mouse, wheel, keys, the soft keyboard, the special-keys sheet, paste, and touches in
// both touch modes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { hostBinary, password, startHost, stopHost, launchBrowser, until, expectPattern, login, inputLines, expectInput } from './real_host.mjs';

let browser;
let home;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-input-'));
  process.env.HOME = home;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(home, { recursive: true, force: true });
});

// An X server of its own for the host's clipboard, or null without Xvfb.
async function startXvfb() {
  const probe = spawnSync('sh', ['-c', 'command -v Xvfb && command -v xclip']);
  if (probe.status !== 0) return null;
  const x = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '640x480x24'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    x.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(':' + out.trim());
    });
    x.once('exit', () => reject(new Error('Xvfb ended')));
    setTimeout(() => reject(new Error('Xvfb did not start')), 30000);
  });
  return { display, stop: () => new Promise((r) => { if (x.exitCode !== null) return r(); x.once('exit', r); x.kill(); }) };
}

// A whole page point near picture point (x, y), and the whole picture point the page makes of it.
const clientOf = (page, x, y) => page.evaluate(([x, y]) => {
  const r = document.getElementById('stage').getBoundingClientRect();
  const cx = Math.round(r.left + pointer.view.ox + (x + 0.5) * pointer.view.s);
  const cy = Math.round(r.top + pointer.view.oy + (y + 0.5) * pointer.view.s);
  const f = pointer.toFrame(cx, cy);
  const clamp = (v, n) => Math.round(Math.min(Math.max(v, 0), n - 1));
  return { x: cx, y: cy, px: clamp(f.x, video.frameW), py: clamp(f.y, video.frameH) };
}, [x, y]);
const move = (c) => `MouseMove { x: ${c.px}, y: ${c.py} }`;

async function openViewer(context, h) {
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${h.port}/`);
  await until(page, () => document.getElementById('subtitle').textContent.startsWith('Connecting to: '));
  await login(page, password);
  await expectPattern(page);
  return page;
}

test('mouse, wheel, keys, the soft keyboard, special keys and paste reach the computer', { skip: !hostBinary }, async () => {
  const x = await startXvfb();
  const h = await startHost(home, { env: x ? { DISPLAY: x.display } : {} });
  // Bands above and below the picture: 1280 × 720 shown 1000 wide on a stage about 640 high.
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  try {
    const page = await openViewer(context, h);
    let from = inputLines(h).length;
    const at = async (px, py) => { const c = await clientOf(page, px, py); await page.mouse.move(c.x, c.y); return c; };

    const first = await at(100, 200);
    await expectInput(h, from, [move(first)]);
    for (const [button, name] of [['left', 'Left'], ['right', 'Right'], ['middle', 'Middle']]) {
      from = inputLines(h).length;
      const c = await at(300, 400);
      await page.mouse.down({ button });
      await page.mouse.up({ button });
      await expectInput(h, from, [move(c), `MouseDown { button: ${name} }`, `MouseUp { button: ${name} }`]);
    }
    // In the band below the picture: the position is clamped to its bottom edge.
    from = inputLines(h).length;
    const bottom = await clientOf(page, 640, 719);
    await page.mouse.move(bottom.x, bottom.y + 12);
    await page.mouse.down();
    await page.mouse.up();
    await expectInput(h, from, [`MouseMove { x: ${bottom.px}, y: 719 }`, 'MouseDown { button: Left }', 'MouseUp { button: Left }']);

    from = inputLines(h).length;
    await at(640, 360);
    await page.mouse.wheel(0, 100);
    await page.mouse.wheel(0, -300);
    await expectInput(h, from, ['Scroll { dx: 0, dy: 1 }', 'Scroll { dx: 0, dy: -3 }']);

    from = inputLines(h).length;
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyA');
    await page.keyboard.up('Shift');
    await expectInput(h, from, ['Key { key: Shift, down: true }', "Key { key: Char('A'), down: true }", "Key { key: Char('A'), down: false }",
      'Key { key: Shift, down: false }']);

    // A key held while the window loses focus is released.
    from = inputLines(h).length;
    await page.keyboard.down('KeyB');
    await expectInput(h, from, ["Key { key: Char('b'), down: true }"]);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await expectInput(h, from, ["Key { key: Char('b'), down: true }", "Key { key: Char('b'), down: false }"]);
    await page.keyboard.up('KeyB');

    // The soft keyboard: typed text, then one character deleted as a phone keyboard does it.
    from = inputLines(h).length;
    await page.click('#bKeyboard');
    await until(page, () => document.activeElement === document.getElementById('softKbd'));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Input.insertText', { text: 'hi' });
    await expectInput(h, from, ['Text("hi")']);
    await page.evaluate(() => {
      const f = document.getElementById('softKbd');
      f.value = f.value.slice(0, -1);
      f.dispatchEvent(new InputEvent('input', { inputType: 'deleteContentBackward' }));
    });
    await expectInput(h, from, ['Text("hi")', 'Key { key: Backspace, down: true }', 'Key { key: Backspace, down: false }']);
    await page.click('#bKeyboard');

    // The sheet: Ctrl held, then Tab; then the Copy shortcut.
    from = inputLines(h).length;
    await page.click('#bKeys');
    await page.click('#sheetKeys [data-mod="Control"]');
    await page.click('#sheetKeys button:text-is("Tab")');
    await page.click('#sheetKeys button:text-is("Copy")');
    await expectInput(h, from, ['Key { key: Ctrl, down: true }', 'Key { key: Tab, down: true }', 'Key { key: Tab, down: false }',
      'Key { key: Ctrl, down: false }', 'Key { key: Ctrl, down: true }', "Key { key: Char('c'), down: true }",
      "Key { key: Char('c'), down: false }", 'Key { key: Ctrl, down: false }']);

    if (x) {
      from = inputLines(h).length;
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${h.port}` });
      await page.evaluate(() => navigator.clipboard.writeText('pasted from this device ✓'));
      await page.click('#pasteClip');
      await expectInput(h, from, ['Key { key: Ctrl, down: true }', "Key { key: Char('v'), down: true }", "Key { key: Char('v'), down: false }",
        'Key { key: Ctrl, down: false }']);
      const deadline = Date.now() + 30000;
      let got = '';
      while (got !== 'pasted from this device ✓' && Date.now() < deadline) {
        got = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8', timeout: 10000 }).stdout;
        if (got !== 'pasted from this device ✓') await new Promise((r) => setTimeout(r, 200));
      }
      assert.equal(got, 'pasted from this device ✓');
    }
  } finally {
    await context.close();
    await stopHost(h);
    if (x) await x.stop();
  }
});

test('touches in both modes: tap, long press and two-finger scroll', { skip: !hostBinary }, async () => {
  const h = await startHost(home);
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 }, hasTouch: true, isMobile: false });
  try {
    const page = await openViewer(context, h);
    const cdp = await context.newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    // A long press: the finger stays down until the host has seen what the press does. A finger lifted
    // after a fixed time may be lifted, in the page, before the long press fires: on a loaded machine
    // the page runs the queued touch end ahead of the late timer.
    const holdUntil = async (c, line) => {
      const from = inputLines(h).length;
      await touch('touchStart', [[c.x, c.y]]);
      await pause(900);
      await expectInput(h, from, [line]);
      await touch('touchEnd', []);
    };
    // A tap must end within 400 ms: on a loaded machine two protocol round trips may take longer, so
    // the finger goes down and up within one task of the page.
    const tap = (c) => page.evaluate(([x, y]) => {
      const stage = document.getElementById('stage');
      const t = new Touch({ identifier: 1, target: stage, clientX: x, clientY: y });
      stage.dispatchEvent(new TouchEvent('touchstart', { touches: [t], changedTouches: [t], bubbles: true, cancelable: true }));
      stage.dispatchEvent(new TouchEvent('touchend', { touches: [], changedTouches: [t], bubbles: true, cancelable: true }));
    }, [c.x, c.y]);
    // Touch devices start in touchpad mode.
    assert.equal(await page.evaluate(() => pointer.mode), 'trackpad');
    const setMode = async (label) => {
      await page.click('#bSettings');
      await page.click(`#touchRow button:text-is("${label}")`);
      await page.click('#bSettings');
    };

    // Touchpad: the pointer starts at the picture's centre; a tap clicks there, not under the finger.
    let from = inputLines(h).length;
    const c = await clientOf(page, 200, 150);
    await tap(c);
    await expectInput(h, from, ['MouseMove { x: 640, y: 360 }', 'MouseDown { button: Left }', 'MouseUp { button: Left }']);
    from = inputLines(h).length;
    await holdUntil(c, 'MouseDown { button: Left }');
    await expectInput(h, from, ['MouseDown { button: Left }', 'MouseUp { button: Left }']);
    assert.ok(!inputLines(h).slice(from).includes('MouseDown { button: Right }'));

    from = inputLines(h).length;
    await touch('touchStart', [[400, 400], [500, 400]]);
    for (let y = 390; y >= 300; y -= 10) await touch('touchMove', [[400, y], [500, y]]);
    await touch('touchEnd', []);
    // 100 px upward: three steps down.
    const steps = async () => inputLines(h).slice(from).filter((l) => l.startsWith('Scroll')).map((l) => Number(l.match(/dy: (-?\d+)/)[1]));
    await until(page, () => true);
    const deadline = Date.now() + 30000;
    while ((await steps()).reduce((a, b) => a + b, 0) < 3 && Date.now() < deadline) await pause(100);
    assert.equal((await steps()).reduce((a, b) => a + b, 0), 3);

    await setMode('Touchscreen');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_mode')), '"direct"');
    from = inputLines(h).length;
    await tap(c);
    await expectInput(h, from, [move(c), 'MouseDown { button: Left }', 'MouseUp { button: Left }']);
    from = inputLines(h).length;
    const d = await clientOf(page, 900, 500);
    await holdUntil(d, 'MouseDown { button: Right }');
    await expectInput(h, from, [move(d), 'MouseDown { button: Right }', 'MouseUp { button: Right }']);

    from = inputLines(h).length;
    await touch('touchStart', [[400, 300], [500, 300]]);
    for (let y = 310; y <= 400; y += 10) await touch('touchMove', [[400, y], [500, y]]);
    await touch('touchEnd', []);
    const up = Date.now() + 30000;
    while ((await steps()).reduce((a, b) => a + b, 0) > -3 && Date.now() < up) await pause(100);
    assert.equal((await steps()).reduce((a, b) => a + b, 0), -3);
  } finally {
    await context.close();
    await stopHost(h);
  }
});
