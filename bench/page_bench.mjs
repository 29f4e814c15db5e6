// Benchmarks of the browser page's hot paths, run in node on the page's own script files:
//   node bench/page_bench.mjs
// - splitNals + toAvccSample on a 200 KB access unit, beside a plain copy of the same bytes;
//   run it three times: on a loaded machine single figures wander;
// - opening 1 MB of 64 KB records through the receive queue, beside bare WebCrypto decryption.
import { loadPage } from '../tests/page/load.mjs';

const page = loadPage();

// Medians of `runs` timed runs of two functions, taken in turns after untimed warm-up turns, so
// that both meet the same allocator and machine state (large buffers cost page faults until the
// allocator has settled).
async function timePair(runs, fa, fb) {
  for (let i = 0; i < 30; i++) { await fa(); await fb(); }
  const ta = [], tb = [];
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    await fa();
    ta.push(performance.now() - t0);
    t0 = performance.now();
    await fb();
    tb.push(performance.now() - t0);
  }
  const median = (t) => t.sort((x, y) => x - y)[Math.floor(t.length / 2)];
  return [median(ta), median(tb)];
}

function accessUnit(size) {
  const au = new Uint8Array(size);
  crypto.getRandomValues(au.subarray(0, 65536));
  for (let at = 65536; at < size; at += 65536) au.set(au.subarray(0, Math.min(65536, size - at)), at);
  // Emulation prevention keeps 00 00 0x out of slice data; do the same so only real start codes remain.
  for (let i = 2; i < size; i++) if (au[i - 2] === 0 && au[i - 1] === 0 && au[i] <= 3) au[i] = 4;
  const head = [0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65];
  au.set(head, 0);
  return au;
}

// The picture data sits in a record after the kind byte and the frame header, off a word boundary;
// the sample goes into one buffer kept across pictures, as the viewer does.
const record = new Uint8Array(17 + 200 * 1024);
record.set(accessUnit(200 * 1024), 17);
const au = record.subarray(17);
const scratch = new Uint8Array(au.length + 1024);
// The plain copy into a new buffer, as the comparison is set; a copy into a kept buffer (mostly
// cache to cache) is printed beside it for scale.
const copyOut = new Uint8Array(au.length);
const [split, copy] = await timePair(2000, () => page.toAvccSample(page.splitNals(au), scratch),
  () => { const out = new Uint8Array(au.length); out.set(au); return out; });
const [, kept] = await timePair(2000, () => {}, () => { copyOut.set(au); return copyOut; });
console.log(`splitNals + toAvccSample, 200 KB: ${(split * 1000).toFixed(1)} µs; plain copy ${(copy * 1000).toFixed(1)} µs; ratio ${(split / copy).toFixed(2)} (target <= 2); copy into a kept buffer ${(kept * 1000).toFixed(1)} µs`);

const raw = crypto.getRandomValues(new Uint8Array(32));
const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
const records = [];
for (let c = 0; c < 16; c++) {
  const pt = crypto.getRandomValues(new Uint8Array(65536));
  records.push(new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: page.nonce(c) }, key, pt)));
}
const [queued, bare] = await timePair(100, async () => {
  const lane = new page.RecordLane(key, false);
  let opened = 0;
  for (const r of records) lane.push(r, () => opened++, () => { throw new Error('record did not open'); });
  await lane.chain;
  if (opened !== records.length) throw new Error('records lost');
}, async () => {
  for (let c = 0; c < records.length; c++) await crypto.subtle.decrypt({ name: 'AES-GCM', iv: page.nonce(c) }, key, records[c]);
});
console.log(`receive queue, 1 MB in 64 KB records: ${queued.toFixed(2)} ms; bare WebCrypto ${bare.toFixed(2)} ms; ratio ${(queued / bare).toFixed(2)} (target <= 1.2)`);
