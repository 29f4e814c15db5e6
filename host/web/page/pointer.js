'use strict';
// The picture's place on the stage (zoom and pan), and the mouse, wheel and touches on it turned into
// the computer's pointer moves, buttons and scroll steps.

const kZoomMax = 6;
const kFollowMargin = 40;
const kTapMove = 10;
const kTapTime = 400;
const kLongPress = 550;
const kPinchStart = 45;
const kTwoMoved = 8;
const kScrollStep = 28;
const kVibrate = 15;
const kTouchModes = ['trackpad', 'direct'];

const mouseButton = (n) => (n === 2 ? 'right' : n === 1 ? 'middle' : 'left');
const distance = (a, b) => Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
const centroid = (t) => ({ clientX: (t[0].clientX + t[1].clientX) / 2, clientY: (t[0].clientY + t[1].clientY) / 2 });

// Whole steps out of an accumulator, toward zero; sums such as three thirds count as whole.
function takeSteps(acc) {
  return Math.trunc(acc + (acc > 0 ? 1e-9 : -1e-9));
}

function trackpadGain(speed) {
  return speed > 14 ? 2.4 : speed > 6 ? 1.6 : 1.0;
}

// `env` holds what lies outside: send(o), picture() giving { w, h } (zeros before the first picture),
// stage() giving the stage's { left, top, width, height }, place(ox, oy, s) for the canvas,
// dot(x, y, shown, pressed) for the pointer dot, frame(fn) for the next animation frame, now(),
// setTimer(fn, ms) and clearTimer(id), vibrate(ms), connected(), cursorInPicture(), closeSheets(),
// releaseOneShotMods() and saveMode(m).
class PointerInput {
  constructor(env) {
    this.env = env;
    this.view = { zoom: 1, s: 1, ox: 0, oy: 0 };
    this.cur = { x: -1, y: -1 };
    this.lastSent = null;
    this.buttonsDown = new Set();
    this.mode = 'direct';
    this.moveWaiting = false;
    this.wheelX = this.wheelY = 0;
    this.gesture = null;
  }

  hasPicture() {
    const p = this.env.picture();
    return p.w > 0 && p.h > 0;
  }

  active() {
    return this.env.connected() && this.hasPicture();
  }

  fitted() {
    const p = this.env.picture(), st = this.env.stage();
    if (!(p.w > 0 && p.h > 0)) return 1;
    return Math.min(st.width / p.w, st.height / p.h);
  }

  // A picture smaller than the stage is centred; a larger one shows no empty band at an edge.
  clampView() {
    const p = this.env.picture(), st = this.env.stage(), v = this.view;
    const pw = p.w * v.s, ph = p.h * v.s;
    v.ox = pw <= st.width ? (st.width - pw) / 2 : Math.min(0, Math.max(st.width - pw, v.ox));
    v.oy = ph <= st.height ? (st.height - ph) / 2 : Math.min(0, Math.max(st.height - ph, v.oy));
  }

  applyView() {
    this.clampView();
    this.env.place(this.view.ox, this.view.oy, this.view.s);
    this.placeCursor();
  }

  // The picture point at the stage's centre stays there while the scale follows the stage.
  layout() {
    if (!this.hasPicture()) return;
    const st = this.env.stage(), v = this.view;
    if (v.zoom === 1) {
      v.ox = v.oy = 0;
      v.s = this.fitted();
    } else {
      const cx = (st.width / 2 - v.ox) / v.s, cy = (st.height / 2 - v.oy) / v.s;
      v.s = this.fitted() * v.zoom;
      v.ox = st.width / 2 - cx * v.s;
      v.oy = st.height / 2 - cy * v.s;
    }
    this.applyView();
  }

  // Zooms to `zoom` (kept within 1 to 6) with the picture point under stage point (sx, sy) staying there.
  zoomAt(sx, sy, zoom) {
    const v = this.view;
    const px = (sx - v.ox) / v.s, py = (sy - v.oy) / v.s;
    v.zoom = Math.min(kZoomMax, Math.max(1, zoom));
    v.s = this.fitted() * v.zoom;
    v.ox = sx - px * v.s;
    v.oy = sy - py * v.s;
    this.applyView();
  }

  resetZoom() {
    this.view.zoom = 1;
    this.layout();
  }

  pan(dx, dy) {
    this.view.ox += dx;
    this.view.oy += dy;
    this.applyView();
  }

  stagePoint(clientX, clientY) {
    const st = this.env.stage();
    return { x: clientX - st.left, y: clientY - st.top };
  }

  toFrame(clientX, clientY) {
    const p = this.stagePoint(clientX, clientY), v = this.view;
    return { x: (p.x - v.ox) / v.s, y: (p.y - v.oy) / v.s };
  }

  setCursor(pt) {
    this.cur.x = pt.x;
    this.cur.y = pt.y;
  }

  // At zoom above 1 the view moves so that the pointer stays 40 px inside the stage's edges.
  followCursor() {
    const v = this.view;
    if (v.zoom > 1) {
      const st = this.env.stage();
      const x = v.ox + this.cur.x * v.s, y = v.oy + this.cur.y * v.s;
      if (x < kFollowMargin) v.ox += kFollowMargin - x;
      else if (x > st.width - kFollowMargin) v.ox -= x - (st.width - kFollowMargin);
      if (y < kFollowMargin) v.oy += kFollowMargin - y;
      else if (y > st.height - kFollowMargin) v.oy -= y - (st.height - kFollowMargin);
      this.applyView();
    } else {
      this.placeCursor();
    }
  }

  placeCursor() {
    const v = this.view;
    const shown = this.mode === 'trackpad' && this.hasPicture() && !this.env.cursorInPicture() && this.cur.x >= 0;
    this.env.dot(v.ox + this.cur.x * v.s, v.oy + this.cur.y * v.s, shown, this.buttonsDown.size > 0);
  }

  // The pointer clamped to the picture and made whole.
  wholePoint() {
    const p = this.env.picture();
    if (this.cur.x < 0 && this.cur.y < 0) this.setCursor({ x: p.w / 2, y: p.h / 2 });
    const clamp = (v, n) => Math.round(Math.min(Math.max(v, 0), Math.max(0, n - 1)));
    return { x: clamp(this.cur.x, p.w), y: clamp(this.cur.y, p.h) };
  }

  sendMove() {
    if (this.moveWaiting) return;
    this.moveWaiting = true;
    this.env.frame(() => {
      if (!this.moveWaiting) return;
      this.moveWaiting = false;
      if (!this.hasPicture()) return;
      const p = this.wholePoint();
      if (this.lastSent && this.lastSent.x === p.x && this.lastSent.y === p.y) return;
      this.lastSent = p;
      this.env.send({ t: 'mouse', x: p.x, y: p.y });
    });
  }

  moveNow() {
    this.moveWaiting = false;
    if (!this.hasPicture()) return;
    const p = this.wholePoint();
    this.lastSent = p;
    this.env.send({ t: 'mouse', x: p.x, y: p.y });
  }

  click(b) {
    b = b || 'left';
    this.moveNow();
    this.env.send({ t: 'down', b });
    this.env.send({ t: 'up', b });
    this.env.releaseOneShotMods();
  }

  btnDown(b) {
    this.moveNow();
    this.buttonsDown.add(b);
    this.env.send({ t: 'down', b });
    this.placeCursor();
  }

  btnUp(b) {
    if (!this.buttonsDown.has(b)) return;
    this.buttonsDown.delete(b);
    this.moveNow();
    this.env.send({ t: 'up', b });
    this.placeCursor();
    this.env.releaseOneShotMods();
  }

  // Lets go of every held button: with "up" messages when `sendUps`, else only forgotten.
  releaseButtons(sendUps) {
    for (const b of [...this.buttonsDown]) {
      if (sendUps) this.btnUp(b);
      else this.buttonsDown.delete(b);
    }
  }

  setMode(m) {
    if (!kTouchModes.includes(m)) return;
    this.mode = m;
    this.env.saveMode(m);
    this.placeCursor();
  }

  // A new size of the picture keeps the pointer's relative place; an unset one, or one outside, goes to the centre.
  pictureResized(oldW, oldH) {
    const p = this.env.picture();
    const c = this.cur;
    if (c.x < 0 || c.y < 0 || !(oldW > 0 && oldH > 0) || c.x >= oldW || c.y >= oldH) {
      this.setCursor({ x: p.w / 2, y: p.h / 2 });
    } else {
      this.setCursor({ x: (c.x * p.w) / oldW, y: (c.y * p.h) / oldH });
    }
    this.lastSent = null;
  }

  // A new viewer: zoom 1, no buttons, no gesture.
  reset() {
    this.view.zoom = 1;
    this.buttonsDown.clear();
    this.moveWaiting = false;
    this.lastSent = null;
    this.wheelX = this.wheelY = 0;
    this.endGesture();
  }

  // ---- mouse and wheel; `ev` carries clientX, clientY and button as the browser's event does.

  onMouseMove(ev) {
    if (!this.active()) return;
    this.setCursor(this.toFrame(ev.clientX, ev.clientY));
    this.sendMove();
  }

  onMouseDown(ev) {
    if (!this.active()) return;
    this.env.closeSheets();
    this.setCursor(this.toFrame(ev.clientX, ev.clientY));
    this.btnDown(mouseButton(ev.button));
  }

  onMouseUp(ev) {
    if (!this.env.connected()) return;
    this.btnUp(mouseButton(ev.button));
  }

  onWheel(ev) {
    if (!this.env.connected()) return;
    const unit = ev.deltaMode === 1 ? 1 / 3 : ev.deltaMode === 2 ? 3 : 1 / 100;
    this.wheelX += (ev.deltaX || 0) * unit;
    this.wheelY += (ev.deltaY || 0) * unit;
    const dx = takeSteps(this.wheelX), dy = takeSteps(this.wheelY);
    this.wheelX -= dx;
    this.wheelY -= dy;
    if (dx || dy) this.env.send({ t: 'scroll', dx, dy });
  }

  // ---- touches; `touches` lists the fingers on the surface now, each with clientX and clientY.

  endGesture() {
    if (this.gesture && this.gesture.timer) this.env.clearTimer(this.gesture.timer);
    this.gesture = null;
  }

  onTouchStart(touches) {
    if (!this.active() || touches.length === 0) return;
    const now = this.env.now();
    if (!this.gesture) {
      const at = { clientX: touches[0].clientX, clientY: touches[0].clientY };
      const g = { kind: 'one', t0: now, start: at, last: at, far: 0, drag: false, fired: false, timer: 0 };
      this.gesture = g;
      if (this.mode === 'direct') {
        this.setCursor(this.toFrame(at.clientX, at.clientY));
        this.sendMove();
      }
      g.timer = this.env.setTimer(() => this.longPress(g), kLongPress);
    }
    const g = this.gesture;
    if (touches.length >= 2 && g.kind !== 'two') {
      if (g.timer) this.env.clearTimer(g.timer);
      g.timer = 0;
      if (g.drag) {
        g.drag = false;
        this.btnUp('left');
      }
      g.moved = g.kind === 'one' && g.far > kTapMove;
      g.kind = 'two';
      g.t0 = now;
      g.d0 = Math.max(1, distance(touches[0], touches[1]));
      g.z0 = this.view.zoom;
      g.c0 = centroid(touches);
      g.cLast = g.c0;
      g.zooming = false;
      g.accX = g.accY = 0;
    } else if (touches.length >= 3 && g.kind === 'two') {
      g.moved = true;
    }
  }

  longPress(g) {
    if (this.gesture !== g || g.kind !== 'one' || g.far > kTapMove) return;
    g.timer = 0;
    g.fired = true;
    this.env.vibrate(kVibrate);
    if (this.mode === 'direct') {
      this.click('right');
    } else {
      this.btnDown('left');
      g.drag = true;
    }
  }

  onTouchMove(touches) {
    const g = this.gesture;
    if (!g || !this.active() || touches.length === 0) return;
    if (g.kind === 'one') {
      const p = touches[0];
      const dx = p.clientX - g.last.clientX, dy = p.clientY - g.last.clientY;
      g.last = { clientX: p.clientX, clientY: p.clientY };
      g.far = Math.max(g.far, distance(p, g.start));
      if (this.mode === 'trackpad') {
        const pic = this.env.picture();
        const gain = trackpadGain(Math.hypot(dx, dy)) / this.view.s;
        if (this.cur.x < 0 || this.cur.y < 0) this.setCursor({ x: pic.w / 2, y: pic.h / 2 });
        this.setCursor({
          x: Math.min(Math.max(this.cur.x + dx * gain, 0), pic.w - 1),
          y: Math.min(Math.max(this.cur.y + dy * gain, 0), pic.h - 1),
        });
        this.followCursor();
        this.sendMove();
        return;
      }
      this.setCursor(this.toFrame(p.clientX, p.clientY));
      if (!g.drag && !g.fired && g.far > kTapMove) {
        if (g.timer) this.env.clearTimer(g.timer);
        g.timer = 0;
        this.setCursor(this.toFrame(g.start.clientX, g.start.clientY));
        this.btnDown('left');
        this.setCursor(this.toFrame(p.clientX, p.clientY));
        g.drag = true;
      }
      if (g.drag) this.sendMove();
      return;
    }
    if (touches.length < 2) return;
    const d = distance(touches[0], touches[1]);
    const c = centroid(touches);
    const mx = c.clientX - g.cLast.clientX, my = c.clientY - g.cLast.clientY;
    g.cLast = c;
    if (!g.zooming && Math.abs(d - g.d0) > kPinchStart) {
      g.zooming = true;
      g.moved = true;
    }
    if (g.zooming) {
      const sp = this.stagePoint(c.clientX, c.clientY);
      this.zoomAt(sp.x, sp.y, (g.z0 * d) / g.d0);
      this.pan(mx, my);
      return;
    }
    if (distance(c, g.c0) > kTwoMoved) g.moved = true;
    if (this.mode === 'direct' && this.view.zoom > 1.01) {
      this.pan(mx, my);
    } else if (g.moved) {
      g.accX -= mx / kScrollStep;
      g.accY -= my / kScrollStep;
      const sx = takeSteps(g.accX), sy = takeSteps(g.accY);
      g.accX -= sx;
      g.accY -= sy;
      if (sx || sy) this.env.send({ t: 'scroll', dx: sx, dy: sy });
    }
  }

  // `touches`: the fingers still on the surface after the lift.
  onTouchEnd(touches) {
    const g = this.gesture;
    if (!g || touches.length > 0) return;
    this.endGesture();
    if (!this.env.connected()) return;
    const quick = this.env.now() - g.t0 < kTapTime;
    if (g.kind === 'two') {
      if (!g.moved && quick) this.click('right');
    } else if (g.drag) {
      this.btnUp('left');
    } else if (!g.fired && g.far <= kTapMove && quick) {
      if (this.mode === 'direct') this.setCursor(this.toFrame(g.start.clientX, g.start.clientY));
      this.click('left');
    }
  }

  onTouchCancel() {
    const g = this.gesture;
    if (!g) return;
    this.endGesture();
    if (g.drag) this.btnUp('left');
  }
}
