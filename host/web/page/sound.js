'use strict';
// The computer's sound: Opus through WebCodecs, or 16-bit PCM where the browser has no Opus decoder,
// played through Web Audio a little ahead of the context clock.

const kLead = 0.08;
const kLeadMin = 0.01;
const kLeadMax = 0.35;
const kPcmRate = 24000;
const kOpusConfig = { codec: 'opus', sampleRate: 48000, numberOfChannels: 2 };

// `env` holds what lies outside: AudioContext and AudioDecoder (null where missing),
// EncodedAudioChunk, send(o), connected(), hostAudio(), secureReady(), store(on) for the switch and
// changed() when the button must be drawn again.
class Sound {
  constructor(env, soundOn) {
    this.env = env;
    this.soundOn = soundOn !== false;
    this.soundReq = false;
    this.actx = null;
    this.adec = null;
    this.aNext = 0;
    this.aCodec = '';
  }

  unlockAudio() {
    const Ctx = this.env.AudioContext;
    if (!Ctx || !this.soundOn) return;
    try {
      if (!this.actx) this.actx = new Ctx({ latencyHint: 'interactive' });
      if (this.actx.state !== 'running') this.actx.resume().catch(() => {});
    } catch (e) { /* no sound on this browser */ }
  }

  async pickCodec() {
    const Dec = this.env.AudioDecoder;
    if (!Dec || !Dec.isConfigSupported) return 'pcm';
    try {
      const r = await Dec.isConfigSupported(kOpusConfig);
      return r && r.supported ? 'opus' : 'pcm';
    } catch (e) {
      return 'pcm';
    }
  }

  closeDecoder() {
    const d = this.adec;
    this.adec = null;
    if (d && d.state !== 'closed') {
      try { d.close(); } catch (e) { /* already closed */ }
    }
  }

  async startSound() {
    if (!this.env.hostAudio() || !this.soundOn || !this.env.AudioContext || !this.env.secureReady()) return;
    this.unlockAudio();
    let codec = await this.pickCodec();
    if (!this.env.connected() || !this.soundOn) return this.stopSound(false);
    this.closeDecoder();
    if (codec === 'opus') {
      try {
        const dec = new this.env.AudioDecoder({
          output: (data) => this.playAudioData(data),
          error: () => { if (this.adec === dec) this.closeDecoder(); },
        });
        dec.configure(kOpusConfig);
        this.adec = dec;
      } catch (e) {
        codec = 'pcm';
      }
    }
    this.aNext = 0;
    this.soundReq = true;
    this.aCodec = codec;
    this.env.send({ t: 'audio', on: true, codec });
    this.env.changed();
  }

  stopSound(tellHost) {
    if (tellHost && this.soundReq) this.env.send({ t: 'audio', on: false });
    this.soundReq = false;
    this.closeDecoder();
    this.env.changed();
  }

  // The switch in the toolbar; true when sound is now on.
  toggle() {
    this.soundOn = !this.soundOn;
    this.env.store(this.soundOn);
    if (this.soundOn) this.startSound();
    else this.stopSound(true);
    this.env.changed();
    return this.soundOn;
  }

  onAudio(bytes) {
    if (!this.soundReq || !this.actx || this.actx.state !== 'running' || bytes.length < 6) return;
    const seq = new DataView(bytes.buffer, bytes.byteOffset + 1, 4).getUint32(0);
    const data = bytes.subarray(5);
    if (bytes[0] === 0) {
      const dec = this.adec;
      if (!dec || dec.state !== 'configured') return;
      try {
        dec.decode(new this.env.EncodedAudioChunk({ type: 'key', timestamp: seq * 20000, data }));
      } catch (e) { /* a packet the decoder refuses is skipped */ }
      return;
    }
    const frames = data.length >> 2;
    const dv = new DataView(data.buffer, data.byteOffset, frames * 4);
    const left = new Float32Array(frames), right = new Float32Array(frames);
    for (let i = 0; i < frames; i++) {
      left[i] = dv.getInt16(4 * i, true) / 32768;
      right[i] = dv.getInt16(4 * i + 2, true) / 32768;
    }
    this.playPcm(left, right, kPcmRate);
  }

  playAudioData(d) {
    try {
      const n = d.numberOfFrames;
      const left = new Float32Array(n);
      d.copyTo(left, { planeIndex: 0, format: 'f32-planar' });
      let right = left;
      if (d.numberOfChannels >= 2) {
        right = new Float32Array(n);
        d.copyTo(right, { planeIndex: 1, format: 'f32-planar' });
      }
      this.playPcm(left, right, d.sampleRate);
    } catch (e) {
      /* a frame that cannot be copied is not played */
    } finally {
      d.close();
    }
  }

  // A gap (the computer sends nothing during silence) or a lead grown too long starts the schedule again.
  playPcm(left, right, rate) {
    if (!this.soundReq || !this.actx || left.length === 0) return;
    const ctx = this.actx;
    const now = ctx.currentTime;
    if (this.aNext < now + kLeadMin || this.aNext > now + kLeadMax) this.aNext = now + kLead;
    const buf = ctx.createBuffer(2, left.length, rate);
    buf.copyToChannel(left, 0);
    buf.copyToChannel(right, 1);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(ctx.destination);
    src.start(this.aNext);
    this.aNext += buf.duration;
  }

  infoText() {
    if (this.soundReq) return this.aCodec === 'opus' ? 'On (Opus)' : 'On (PCM)';
    return this.env.hostAudio() ? 'Off' : 'Not available';
  }
}
