// The camera: a JPEG of the preview every 500 ms, as the demo sends one, in an
// `update_info` message. A frame is skipped while the previous one is still
// being encoded or the socket is backed up.
const PERIOD_MS = 500;
const LONG_SIDE = 720;
const MAX_BACKLOG = 512 * 1024;

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export class Camera {
  constructor(video) {
    this.video = video;
    this.canvas = document.createElement('canvas');
    this.timer = null;
    this.busy = false;
    this.sent = 0;
  }

  start(stream, socket) {
    this.video.srcObject = stream;
    this.socket = socket;
    this.timer = setInterval(() => this.grab(), PERIOD_MS);
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
    this.video.srcObject = null;
  }

  async grab() {
    const { videoWidth: w, videoHeight: h } = this.video;
    if (this.busy || w === 0 || h === 0 || !this.socket.canSend(MAX_BACKLOG)) return;
    this.busy = true;
    try {
      const scale = Math.min(1, LONG_SIDE / Math.max(w, h));
      this.canvas.width = Math.round(w * scale);
      this.canvas.height = Math.round(h * scale);
      this.canvas.getContext('2d').drawImage(this.video, 0, 0, this.canvas.width, this.canvas.height);
      const blob = await new Promise((resolve) => this.canvas.toBlob(resolve, 'image/jpeg', 0.85));
      if (!blob || !this.timer) return;
      const value = base64(new Uint8Array(await blob.arrayBuffer()));
      this.socket.sendJson({
        type: 'update_info',
        payload: { type: 'update_info', parameters: { images: [
          { type: 'base64', value, width: this.canvas.width, height: this.canvas.height }] } },
      });
      this.sent++;
    } finally {
      this.busy = false;
    }
  }
}
