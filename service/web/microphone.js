// The microphone as 20 ms frames of 16 kHz PCM (capture-worklet.js), with a
// voice detector of the service's kind (RMS 300 or more is voiced) that
// remembers when the last voiced audio ended, for the latency figure.
const VOICED_RMS = 300;

export class Microphone {
  constructor(ctx, stream, onFrame) {
    this.ctx = ctx;
    this.stream = stream;
    this.onFrame = onFrame;
    this.level = 0;
    this.lastVoicedEnd = null;  // context time
  }

  async start() {
    await this.ctx.audioWorklet.addModule('capture-worklet.js');
    this.source = this.ctx.createMediaStreamSource(this.stream);
    this.node = new AudioWorkletNode(this.ctx, 'capture-16k', { numberOfInputs: 1, numberOfOutputs: 0 });
    this.node.port.onmessage = (event) => {
      const { pcm, level, time } = event.data;
      this.level = level;
      if (level >= VOICED_RMS) this.lastVoicedEnd = time;
      this.onFrame(pcm);
    };
    this.source.connect(this.node);
  }

  stop() {
    if (this.source) this.source.disconnect();
    if (this.node) this.node.port.onmessage = null;
    this.source = null;
    this.node = null;
  }
}
