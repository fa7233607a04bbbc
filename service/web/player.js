// Plays the answer's PCM frames back to back as they arrive (each scheduled
// where the previous one ends, so there are no gaps), through an analyser
// whose level the page shows. stop() silences everything scheduled at once.
const LEAD_S = 0.05;  // first frame: a little ahead, so the next one is in time

export class Player {
  constructor(ctx) {
    this.ctx = ctx;
    this.analyser = ctx.createAnalyser();
    this.analyser.fftSize = 1024;
    this.analyser.connect(ctx.destination);
    this.samples = new Float32Array(this.analyser.fftSize);
    this.sources = new Set();
    this.rate = 24000;
    this.nextTime = 0;
    this.firstSoundAt = null;
    this.onDrained = null;
  }

  begin(rate) {
    this.stop();
    this.rate = rate;
    this.firstSoundAt = null;
  }

  // `bytes`: 16-bit little-endian mono. Returns the context time it starts.
  push(bytes) {
    const pcm = new Int16Array(bytes, 0, Math.floor(bytes.byteLength / 2));
    if (pcm.length === 0) return null;
    const buffer = this.ctx.createBuffer(1, pcm.length, this.rate);
    const out = buffer.getChannelData(0);
    for (let i = 0; i < pcm.length; i++) out[i] = pcm[i] / 32768;
    const source = this.ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(this.analyser);
    const at = Math.max(this.nextTime, this.ctx.currentTime + LEAD_S);
    source.start(at);
    this.nextTime = at + buffer.duration;
    this.sources.add(source);
    source.onended = () => {
      this.sources.delete(source);
      if (this.sources.size === 0 && this.onDrained) {
        const done = this.onDrained;
        this.onDrained = null;
        done();
      }
    };
    if (this.firstSoundAt === null) this.firstSoundAt = at;
    return at;
  }

  // Calls `done` once everything scheduled has played (at once when nothing is).
  whenDrained(done) {
    if (this.sources.size === 0) done();
    else this.onDrained = done;
  }

  stop() {
    this.onDrained = null;
    for (const source of this.sources) {
      source.onended = null;
      try { source.stop(); } catch (_) { /* not started yet */ }
      source.disconnect();
    }
    this.sources.clear();
    this.nextTime = 0;
  }

  get playing() { return this.sources.size > 0; }

  // RMS of what the analyser hears now, 0..1.
  level() {
    this.analyser.getFloatTimeDomainData(this.samples);
    let sum = 0;
    for (const v of this.samples) sum += v * v;
    return Math.sqrt(sum / this.samples.length);
  }
}
