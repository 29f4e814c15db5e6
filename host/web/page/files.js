'use strict';
// The files sheet's workings: what the computer lets this viewer reach, its folder listings, one
// download into memory and uploads in pieces that wait for room on the way.

const kDownloadMax = 1073741824;
const kUploadMax = 536870912;
const kPiece = 196608;
const kRoomBytes = 1048576;
const kRoomSends = 4;
const kRoomWait = 20;
const kListWait = 10000;
const kListRedraw = 10500;

const kAccess = {
  shared: ['Shared folder only', 'That computer shares one folder with you: {shared}', '#5b84ff'],
  disk: ['Its folders and disks', 'System folders and hidden files stay hidden.', '#2fbf71'],
  all: ['Everything (your device)', 'All folders and disks of that computer.', '#2fbf71'],
  wait: ['Waiting for approval', "The computer's user is asked to let you use its files.", '#f5a524'],
  off: ['File transfer is off', "The computer's user turned file transfer off.", '#e5484d'],
};

function joinPath(base, name) {
  if (!base) return name;
  const sep = base.includes('\\') && !base.includes('/') ? '\\' : '/';
  return base.endsWith(sep) ? base + name : base + sep + name;
}

function humanSize(n) {
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return Math.floor(n / 1024) + ' KB';
  return n + ' B';
}

function transferId() {
  return Date.now() * 1000 + (crypto.getRandomValues(new Uint32Array(1))[0] % 1000);
}

// What a transfer box shows: "{verb} {name}", the percentage and the sizes line.
function showXfer(verb, name, done, total) {
  const pct = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 0;
  return { title: verb + ' ' + name, pct, line: humanSize(done) + ' of ' + humanSize(total) + ' · ' + humanSize(Math.max(0, total - done)) + ' left' };
}

// `env` holds what lies outside: send(o), now(), toast(text, ms), redraw() for the sheet,
// setTimer(fn, ms), sleep(ms), save(parts, name) for a finished download, readPiece(file, start,
// end) giving its bytes, room() giving { open, buffered, queued, direct } (the socket's and the
// direct channel's buffered bytes, the sealed sends queued) and newId().
class FileTransfers {
  constructor(env) {
    this.env = env;
    this.reset();
  }

  // The viewer stopped: nothing of the last session's files is kept.
  reset() {
    this.level = '';
    this.shared = '';
    this.max = 0;
    this.dir = null;
    this.lsAsked = 0;
    this.download = null;
    this.upload = null;
    this.sending = false;
  }

  filesInfo() {
    const row = kAccess[this.level];
    if (!row) return null;
    return { title: row[0], text: row[1].replace('{shared}', this.shared || 'Downloads/Quorvane'), dot: row[2] };
  }

  sendDir() {
    if ((this.level === 'disk' || this.level === 'all') && this.dir && this.dir.path) return this.dir.path;
    return '';
  }

  listDir(path) {
    this.lsAsked = this.env.now();
    this.env.send({ t: 'ls', path });
    this.env.setTimer(() => this.env.redraw(), kListRedraw);
    this.env.redraw();
  }

  // The sheet opened: the computer hears it, and the starting place is listed the first time.
  opened() {
    this.env.send({ t: 'files_hello' });
    if (!this.dir && !this.lsAsked) this.listDir('');
  }

  retry() {
    this.env.send({ t: 'files_hello' });
    this.listDir(this.dir && typeof this.dir.path === 'string' ? this.dir.path : '');
  }

  // What the listing part of the sheet shows: 'none', 'loading', 'no-answer' or 'listing'.
  listingState() {
    if (this.lsAsked && this.env.now() - this.lsAsked > kListWait) return 'no-answer';
    if (!this.dir) return this.lsAsked ? 'loading' : 'none';
    return 'listing';
  }

  onLs(m) {
    this.lsAsked = 0;
    if (m.wait === true) this.level = 'wait';
    if (typeof m.level === 'string') this.level = m.level;
    const error = typeof m.error === 'string' ? m.error : '';
    const shown = this.dir && (this.dir.path || (Array.isArray(this.dir.entries) && this.dir.entries.length > 0));
    if (error && shown) {
      this.dir = Object.assign({}, this.dir, { error });
    } else {
      this.dir = {
        path: typeof m.path === 'string' ? m.path : '',
        parent: typeof m.parent === 'string' ? m.parent : null,
        entries: Array.isArray(m.entries) ? m.entries.filter((e) => e && typeof e === 'object' && typeof e.n === 'string') : [],
        error,
      };
    }
    this.env.redraw();
  }

  onAccess(m) {
    const before = this.level;
    this.level = typeof m.level === 'string' ? m.level : '';
    this.shared = typeof m.shared === 'string' ? m.shared : '';
    this.max = typeof m.max === 'number' && m.max > 0 ? m.max : 0;
    if (before === 'wait' && ['shared', 'disk', 'all'].includes(this.level)) this.listDir('');
    else this.env.redraw();
  }

  // ---- download

  startDownload(path, name, size) {
    if (this.download) return this.env.toast('A download is already running');
    if (size > kDownloadMax) return this.env.toast('Files over 1 GB can only be downloaded with the desktop app', 4000);
    const id = this.env.newId();
    this.download = { id, name, listed: typeof size === 'number' ? size : kDownloadMax, total: 0, got: 0, parts: [] };
    this.env.send({ t: 'get', path, id });
    this.env.redraw();
  }

  cancelDownload() {
    if (!this.download) return;
    this.env.send({ t: 'get_cancel', id: this.download.id });
    this.download = null;
    this.env.redraw();
  }

  failDownload(text) {
    this.download = null;
    this.env.toast('Download failed: ' + text, 5000);
    this.env.redraw();
  }

  onFileData(m) {
    const d = this.download;
    if (!d || m.id !== d.id) return;
    const bytes = unb64(typeof m.data === 'string' ? m.data : '');
    if (bytes === null) {
      this.env.send({ t: 'get_cancel', id: d.id });
      return this.failDownload('the data could not be read');
    }
    if (typeof m.total === 'number' && m.total > d.total) d.total = m.total;
    // The computer said how much comes: more than that, or than the page keeps, is not taken.
    const bound = Math.min(d.listed, kDownloadMax, d.total > 0 ? d.total : kDownloadMax);
    if (d.got + bytes.length > bound) {
      this.env.send({ t: 'get_cancel', id: d.id });
      return this.failDownload('more data than announced');
    }
    if (bytes.length) d.parts.push(bytes);
    d.got += bytes.length;
    if (m.last === true) {
      this.download = null;
      this.env.save(d.parts, d.name);
      this.env.toast('✓ Downloaded ' + d.name + ' (saved by your browser, usually in Downloads)', 5000);
    }
    this.env.redraw();
  }

  onGetErr(m) {
    if (!this.download) return;
    this.failDownload(typeof m.msg === 'string' ? m.msg : '');
  }

  downloadBox() {
    const d = this.download;
    return d ? showXfer('Getting', d.name, d.got, d.total || d.listed) : null;
  }

  // ---- upload

  // Waits while the way out is full; fails once the socket is gone.
  async drain() {
    for (;;) {
      const r = this.env.room();
      if (!r.open) throw new Error('connection closed');
      if (r.buffered <= kRoomBytes && r.queued <= kRoomSends && r.direct <= kRoomBytes) return;
      await this.env.sleep(kRoomWait);
    }
  }

  // `files`: objects with name and size, read through env.readPiece. One batch at a time.
  async sendFiles(files) {
    if (this.sending) return;
    this.sending = true;
    try {
      const limit = this.max || kUploadMax;
      for (const file of files) {
        if (file.size > limit) {
          this.env.toast(file.name + ' is too big (' + humanSize(file.size) + '; that computer takes up to ' + humanSize(limit) + ')', 5000);
          continue;
        }
        if (!(await this.sendOne(file))) break;
      }
    } catch (e) {
      this.upload = null;
      this.env.toast('Send failed: ' + ((e && e.message) || String(e)), 4000);
    } finally {
      this.sending = false;
      if (this.upload && this.upload.cancel === false && this.upload.hidden) this.upload = null;
      this.env.redraw();
    }
  }

  // False when the batch must end.
  async sendOne(file) {
    const id = this.env.newId();
    const up = { id, name: file.name, cancel: false, failed: false, hidden: false, done: 0, total: file.size };
    this.upload = up;
    this.env.redraw();
    const dir = this.sendDir();
    if (dir) this.env.send({ t: 'put_dir', id, dir });
    if (file.size === 0) {
      this.env.send({ t: 'file', transfer_id: id, name: file.name, offset: 0, total: 0, data: '', last: true });
      return true;
    }
    for (let offset = 0; offset < file.size; offset += kPiece) {
      if (up.failed) return false;
      if (up.cancel) {
        this.env.send({ t: 'file_cancel', id });
        this.upload = null;
        this.env.toast('Sending ' + file.name + ' canceled', 3000);
        return false;
      }
      const end = Math.min(file.size, offset + kPiece);
      const data = b64(await this.env.readPiece(file, offset, end));
      await this.drain();
      if (up.failed) return false;
      this.env.send({ t: 'file', transfer_id: id, name: file.name, offset, total: file.size, data, last: end === file.size });
      up.done = end;
      up.hidden = false;
      this.env.redraw();
    }
    return true;
  }

  cancelUpload() {
    if (this.upload) this.upload.cancel = true;
  }

  onProgress(m) {
    const up = this.upload;
    if (!up || up.hidden || typeof m.total !== 'number' || m.total === 0) return;
    up.done = typeof m.got === 'number' ? m.got : up.done;
    up.total = m.total;
    this.env.redraw();
  }

  // The box hides; a batch still sending shows it again with its next piece.
  onDone(m) {
    if (this.upload) this.upload.hidden = true;
    const name = typeof m.name === 'string' && m.name ? m.name : 'file';
    const path = typeof m.path === 'string' && m.path ? m.path : '?';
    this.env.toast('✓ Sent ' + name + ' — saved on the computer as ' + path, 7000);
    this.env.redraw();
  }

  onFileErr(m) {
    if (this.upload) {
      this.upload.failed = true;
      this.upload.hidden = true;
    }
    this.env.toast('File not sent: ' + (typeof m.msg === 'string' ? m.msg : ''), 6000);
    this.env.redraw();
  }

  uploadBox() {
    const up = this.upload;
    return up && !up.hidden ? showXfer('Sending', up.name, up.done, up.total) : null;
  }
}
