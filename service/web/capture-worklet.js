// Runs on the audio thread: turns the microphone into 16 kHz 16-bit mono PCM
// in 20 ms frames (320 samples), low-passed before the rate change so that
// nothing above 8 kHz folds back into the speech band. Each frame goes to the
// page with its RMS level (in 16-bit units) and the context time of its end.
const OUT_RATE = 16000;
const FRAME = 320;
const TAPS = 63;

function lowPass(inRate) {
  // Windowed sinc at 7 kHz: below the output's 8 kHz Nyquist with room to fall.
  const cutoff = 7000 / inRate;
  const h = new Float32Array(TAPS);
  const mid = (TAPS - 1) / 2;
  let sum = 0;
  for (let k = 0; k < TAPS; k++) {
    const x = k - mid;
    const sinc = x === 0 ? 2 * cutoff : Math.sin(2 * Math.PI * cutoff * x) / (Math.PI * x);
    const window = 0.54 - 0.46 * Math.cos((2 * Math.PI * k) / (TAPS - 1));
    h[k] = sinc * window;
    sum += h[k];
  }
  for (let k = 0; k < TAPS; k++) h[k] /= sum;
  return h;
}

class CaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.step = sampleRate / OUT_RATE;  // input samples per output sample
    this.filter = sampleRate > OUT_RATE ? lowPass(sampleRate) : null;
    this.delay = new Float32Array(TAPS);
    this.at = 0;
    this.count = 0;  // input samples filtered so far
    this.next = 0;   // input position of the next output sample
    this.last = 0;
    this.frame = new Int16Array(FRAME);
    this.filled = 0;
    this.squares = 0;
  }

  filtered(x) {
    if (!this.filter) return x;
    this.delay[this.at] = x;
    let acc = 0;
    let j = this.at;
    for (let k = 0; k < TAPS; k++) {
      acc += this.filter[k] * this.delay[j];
      j = j === 0 ? TAPS - 1 : j - 1;
    }
    this.at = (this.at + 1) % TAPS;
    return acc;
  }

  emit(v) {
    const s = Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
    this.frame[this.filled++] = s;
    this.squares += s * s;
    if (this.filled === FRAME) {
      const level = Math.sqrt(this.squares / FRAME);
      this.port.postMessage({ pcm: this.frame.buffer, level, time: currentTime }, [this.frame.buffer]);
      this.frame = new Int16Array(FRAME);
      this.filled = 0;
      this.squares = 0;
    }
  }

  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (!channel) return true;
    for (let n = 0; n < channel.length; n++) {
      const y = this.filtered(channel[n]);
      // Output samples between the previous input sample and this one,
      // linearly interpolated.
      while (this.next <= this.count) {
        const frac = this.next - (this.count - 1);
        this.emit(this.last + (y - this.last) * frac);
        this.next += this.step;
      }
      this.last = y;
      this.count++;
    }
    return true;
  }
}

registerProcessor('capture-16k', CaptureProcessor);
