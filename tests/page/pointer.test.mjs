import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage();

// A 1000 × 500 stage at (100, 50) showing a 1280 × 720 picture (fitted scale 0.6944…, bands above
// and below), with a hand-driven clock, timers and animation frames.
function makePointer({ mode = 'direct', picture = { w: 1280, h: 720 }, cursorInPicture = true } = {}) {
  const log = { sent: [], placed: [], dot: null, vibrated: 0, mods: 0, sheetsClosed: 0, saved: [] };
  let clock = 0;
  let timers = [];
  let frames = [];
  const env = {
    send: (o) => log.sent.push(o),
    picture: () => picture,
    stage: () => ({ left: 100, top: 50, width: 1000, height: 500 }),
    place: (ox, oy, s) => log.placed.push({ ox, oy, s }),
    dot: (x, y, shown, pressed) => { log.dot = { x, y, shown, pressed }; },
    frame: (fn) => frames.push(fn),
    now: () => clock,
    setTimer: (fn, ms) => { const t = { fn, at: clock + ms }; timers.push(t); return t; },
    clearTimer: (t) => { timers = timers.filter((x) => x !== t); },
    vibrate: (ms) => { log.vibrated = ms; },
    connected: () => true,
    cursorInPicture: () => cursorInPicture,
    closeSheets: () => log.sheetsClosed++,
    releaseOneShotMods: () => log.mods++,
    saveMode: (m) => log.saved.push(m),
  };
  const p = new page.PointerInput(env);
  p.mode = mode;
  p.layout();
  const run = {
    p, log, env,
    // Advances the clock, firing due timers, then runs the waiting animation frames.
    tick(ms = 0) {
      clock += ms;
      for (const t of timers.filter((x) => x.at <= clock)) { timers = timers.filter((x) => x !== t); t.fn(); }
      const due = frames;
      frames = [];
      for (const f of due) f();
    },
    sent() { const s = log.sent; log.sent = []; return s; },
    at: (x, y) => ({ clientX: 100 + x, clientY: 50 + y }),
  };
  return run;
}

const words = (sent) => sent.map((m) => (m.t === 'mouse' ? `mouse ${m.x},${m.y}` : m.t === 'scroll' ? `scroll ${m.dx},${m.dy}` : `${m.t} ${m.b}`));

test('view: fitted and centred at zoom 1, panned to the edges and no farther at zoom 2, zoom kept in 1 to 6', () => {
  const { p } = makePointer();
  const s1 = 500 / 720;
  assert.ok(Math.abs(p.view.s - s1) < 1e-9);
  // Bands left and right only: the picture is as high as the stage.
  assert.ok(Math.abs(p.view.ox - (1000 - 1280 * s1) / 2) < 1e-9);
  assert.equal(p.view.oy, 0);
  p.pan(300, 300);
  assert.ok(Math.abs(p.view.ox - (1000 - 1280 * s1) / 2) < 1e-9, 'a picture that fits stays centred');

  p.zoomAt(500, 250, 2);
  assert.equal(p.view.zoom, 2);
  const pw = 1280 * s1 * 2, ph = 720 * s1 * 2;
  const cases = [[1e5, 1e5, 0, 0], [-1e5, -1e5, 1000 - pw, 500 - ph]];
  for (const [dx, dy, ox, oy] of cases) {
    p.pan(dx, dy);
    assert.ok(Math.abs(p.view.ox - ox) < 1e-6 && Math.abs(p.view.oy - oy) < 1e-6, `${dx}: ${p.view.ox},${p.view.oy}`);
  }
  for (const [want, got] of [[9, 6], [0.2, 1], [3.5, 3.5]]) {
    p.zoomAt(500, 250, want);
    assert.equal(p.view.zoom, got);
  }
});

test('zoom about a point keeps the picture point under it', () => {
  const { p } = makePointer();
  const before = p.toFrame(100 + 700, 50 + 300);
  p.zoomAt(700, 300, 2.5);
  const after = p.toFrame(100 + 700, 50 + 300);
  assert.ok(Math.abs(before.x - after.x) < 1e-6 && Math.abs(before.y - after.y) < 1e-6);
});

test('wheel: pixel, line and page deltas in whole steps, remainders kept', () => {
  const cases = [
    { name: '40 px then 60 px', events: [[0, 40], [0, 60]], want: [[], ['scroll 0,1']] },
    { name: 'one line then two more', events: [[1, 1], [1, 2]], want: [[], ['scroll 0,1']] },
    { name: 'three lines at once', events: [[1, 3]], want: [['scroll 0,1']] },
    { name: 'one page', events: [[2, 1]], want: [['scroll 0,3']] },
    { name: 'up and sideways together', events: [[0, -250, 120]], want: [['scroll 1,-2']] },
  ];
  for (const c of cases) {
    const r = makePointer();
    c.events.forEach(([deltaMode, deltaY, deltaX = 0], k) => {
      r.p.onWheel({ deltaMode, deltaX, deltaY });
      assert.deepEqual(words(r.sent()), c.want[k], c.name);
    });
  }
});

test('mouse: clicks beside the picture are clamped to its edge; releases only for held buttons; one move per frame', () => {
  const r = makePointer();
  const { p } = r;
  // The band left of the picture: x clamps to 0.
  p.onMouseDown({ ...r.at(5, 250), button: 0 });
  p.onMouseUp({ ...r.at(999, 499), button: 0 });
  // The release goes where the pointer is, wherever in the window the button comes up.
  assert.deepEqual(words(r.sent()), ['mouse 0,360', 'down left', 'mouse 0,360', 'up left']);
  assert.equal(r.log.sheetsClosed, 1);
  assert.equal(r.log.mods, 1);
  p.onMouseUp({ ...r.at(500, 250), button: 2 });
  assert.deepEqual(r.sent(), [], 'a release of a button that was not pressed sends nothing');
  for (const [button, b] of [[2, 'right'], [1, 'middle'], [4, 'left']]) {
    p.onMouseDown({ ...r.at(500, 250), button });
    p.onMouseUp({ ...r.at(500, 250), button });
    assert.deepEqual(words(r.sent()).filter((w) => !w.startsWith('mouse')), [`down ${b}`, `up ${b}`]);
  }
  for (let x = 300; x < 320; x++) p.onMouseMove(r.at(x, 100));
  r.tick(16);
  p.onMouseMove(r.at(319, 100));
  r.tick(16);
  assert.equal(r.sent().length, 1, 'moves faster than the frames: one message, none when unchanged');
});

test('touch taps and long presses in both modes', () => {
  // [mode, hold ms, finger path (stage points), expected messages]
  const cases = [
    ['direct', 100, [[400, 200]], ['mouse 496,288', 'mouse 496,288', 'down left', 'up left']],
    ['trackpad', 100, [[400, 200]], ['mouse 640,360', 'down left', 'up left']],
    ['direct', 600, [[400, 200]], ['mouse 496,288', 'mouse 496,288', 'down right', 'up right']],
    ['trackpad', 600, [[400, 200]], ['mouse 640,360', 'down left', 'mouse 640,360', 'up left']],
    ['direct', 450, [[400, 200]], ['mouse 496,288']],
    ['trackpad', 450, [[400, 200]], []],
    // 11 px of movement first: neither a long press nor a tap; touchscreen mode drags instead.
    ['direct', 600, [[400, 200], [411, 200]], ['mouse 496,288', 'mouse 496,288', 'down left', 'mouse 512,288', 'mouse 512,288', 'up left']],
    ['trackpad', 600, [[400, 200], [411, 200]], ['mouse 665,360']],
  ];
  for (const [mode, hold, path, want] of cases) {
    const r = makePointer({ mode });
    const [first, ...rest] = path;
    r.p.onTouchStart([r.at(...first)]);
    r.tick(16);
    for (const pt of rest) { r.p.onTouchMove([r.at(...pt)]); r.tick(16); }
    r.tick(hold - 16 * path.length);
    r.p.onTouchEnd([]);
    r.tick(16);
    assert.deepEqual(words(r.sent()), want, `${mode} ${hold} ms ${JSON.stringify(path)}`);
    if (hold === 600 && path.length === 1) assert.equal(r.log.vibrated, 15);
  }
});

test('two fingers: a tap right-clicks, a slide scrolls one step per 28 px, a spread beyond 45 px zooms', () => {
  const r = makePointer({ mode: 'trackpad' });
  const two = (ax, ay, bx, by) => [r.at(ax, ay), r.at(bx, by)];
  r.p.onTouchStart(two(400, 200, 500, 200));
  r.tick(100);
  r.p.onTouchEnd([r.at(500, 200)]);
  assert.deepEqual(r.sent(), [], 'nothing until the last finger lifts');
  r.p.onTouchEnd([]);
  assert.deepEqual(words(r.sent()), ['mouse 640,360', 'down right', 'up right']);

  r.p.onTouchStart(two(400, 300, 500, 300));
  for (let y = 290; y >= 300 - 70; y -= 10) { r.p.onTouchMove(two(400, y, 500, y)); }
  r.p.onTouchEnd([]);
  // 70 px up: two whole steps down, natural scrolling.
  assert.deepEqual(words(r.sent()).filter((w) => w.startsWith('scroll')).reduce((n, w) => n + Number(w.split(',')[1]), 0), 2);

  r.p.onTouchStart(two(450, 250, 550, 250));
  r.p.onTouchMove(two(430, 250, 570, 250));
  assert.equal(r.p.view.zoom, 1, '40 px more apart: not yet a pinch');
  r.p.onTouchMove(two(420, 250, 580, 250));
  assert.ok(Math.abs(r.p.view.zoom - 1.6) < 1e-9, `zoom ${r.p.view.zoom}`);
  r.p.onTouchMove(two(0, 250, 1000, 250));
  assert.equal(r.p.view.zoom, 6);
  r.p.onTouchEnd([]);
  assert.deepEqual(r.sent().filter((m) => m.t !== 'mouse'), [], 'a pinch neither clicks nor scrolls');
});

test('the touchpad pointer speeds up on quick strokes and the dot shows only where the computer draws none', () => {
  const r = makePointer({ mode: 'trackpad', cursorInPicture: false });
  r.p.setCursor({ x: 640, y: 360 });
  r.p.onTouchStart([r.at(100, 100)]);
  const s = r.p.view.s;
  const steps = [[5, 1.0], [10, 1.6], [20, 2.4]];
  let x = 100;
  for (const [dx, gain] of steps) {
    const before = r.p.cur.x;
    x += dx;
    r.p.onTouchMove([r.at(x, 100)]);
    assert.ok(Math.abs(r.p.cur.x - before - (dx * gain) / s) < 1e-9, `${dx} px`);
  }
  assert.equal(r.log.dot.shown, true);
  r.p.setMode('direct');
  assert.equal(r.log.dot.shown, false);
  assert.deepEqual(r.log.saved, ['direct']);
});

test('a new picture size keeps the pointer\'s relative place; an unset one goes to the centre', () => {
  const picture = { w: 1280, h: 720 };
  const r = makePointer({ picture });
  r.p.setCursor({ x: 320, y: 180 });
  Object.assign(picture, { w: 1920, h: 1080 });
  r.p.pictureResized(1280, 720);
  assert.deepEqual(r.p.cur, { x: 480, y: 270 });
  r.p.setCursor({ x: 1920, y: 10 });
  Object.assign(picture, { w: 800, h: 600 });
  r.p.pictureResized(1920, 1080);
  assert.deepEqual(r.p.cur, { x: 400, y: 300 });
});
