// The service side of the page: the API key is exchanged for a single-use
// ticket (POST with the Authorization header; a browser cannot set that
// header on a WebSocket), then the WebSocket opens with the ticket. The key
// lives only in this call: it is not kept, logged or put in a URL.
const TICKET_PATH = '/api-ws/v1/tickets';
const SOCKET_PATH = '/api-ws/v1/inference';

// What each refusal means to the person at the page.
const REFUSALS = {
  1001: 'The API key was refused.',
  1007: 'The service is busy; try again in a moment.',
  1009: 'The service is shutting down.',
  1011: 'The ticket was refused: it was used already or has expired. Press Start again.',
  1012: "This page's origin is not allowed to use the service.",
};

export class RefusedError extends Error {
  constructor(code, detail) {
    super(REFUSALS[code] || detail || 'The service refused the connection.');
    this.code = code;
    this.detail = detail;
  }
}

export async function fetchTicket(apiKey) {
  let response;
  try {
    response = await fetch(TICKET_PATH, {
      method: 'POST',
      headers: { Authorization: `Bearer ${apiKey}` },
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch (_) {
    throw new Error('The service cannot be reached.');
  }
  let body = {};
  try { body = await response.json(); } catch (_) { /* not JSON */ }
  if (!response.ok) throw new RefusedError(body.code, body.message || `HTTP ${response.status}`);
  return body.ticket;
}

// One conversation over one WebSocket. `handlers` gets every event by its
// type (onEvent(message)), binary answer audio (onAudio(bytes)), and the end
// (onEnd(error or null)).
export class Conversation {
  constructor(handlers) {
    this.handlers = handlers;
    this.socket = null;
    this.failure = null;
    this.nextRequest = 1;
    this.ended = false;
  }

  open(ticket, params) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const url = `${scheme}//${location.host}${SOCKET_PATH}?ticket=${encodeURIComponent(ticket)}`;
    return new Promise((resolve, reject) => {
      let started = false;
      const socket = new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      socket.onopen = () => this.sendJson({ type: 'start', protocol: 1, params });
      socket.onmessage = (event) => {
        if (typeof event.data !== 'string') {
          this.handlers.onAudio(event.data);
          return;
        }
        let message;
        try { message = JSON.parse(event.data); } catch (_) { return; }
        if (message.type === 'failed') this.failure = new RefusedError(message.code, message.message);
        if (message.type === 'started') {
          started = true;
          resolve();
        }
        if (!started && message.type === 'failed') reject(this.failure);
        // After `stopped` the client starts the close.
        if (message.type === 'stopped') socket.close(1000);
        this.handlers.onEvent(message);
      };
      socket.onclose = (event) => {
        const error = this.failure ||
          (this.ended ? null : new Error(`The connection was lost (close code ${event.code}).`));
        if (!started) reject(error || new Error('The service closed the connection.'));
        this.socket = null;
        this.handlers.onEnd(error);
      };
    });
  }

  sendJson(message) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) {
      this.socket.send(JSON.stringify(message));
    }
  }

  sendAudio(pcm) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(pcm);
  }

  canSend(backlog) {
    return !!this.socket && this.socket.readyState === WebSocket.OPEN &&
      this.socket.bufferedAmount < backlog;
  }

  action(name) {
    this.sendJson({ type: 'action', request_id: String(this.nextRequest++), action: name });
  }

  close() {
    this.ended = true;
    if (!this.socket) return;
    this.sendJson({ type: 'stop' });
    const socket = this.socket;
    // The service answers `stopped`; close ourselves if it does not.
    setTimeout(() => { if (socket.readyState === WebSocket.OPEN) socket.close(1000); }, 2000);
  }
}
