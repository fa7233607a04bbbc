'use strict';
// One conversation of the protocol (version 1) on one WebSocket: connects
// and starts it, takes the answers as a player would (player_started on the
// first byte's message, player_stopped once played), hashes every answer
// and the microphone audio it sent, and stops it.

const crypto = require('crypto');
const WebSocket = require('ws');

// CLOCK_MONOTONIC in microseconds, the clock of the service's sent_us.
function monotonicMicros() {
  return Number(process.hrtime.bigint() / 1000n);
}

// The SDK's limit on outgoing bytes not yet written.
const MAX_QUEUED_BYTES = 16 * 1024 * 1024;
const CONNECT_TIMEOUT_MS = 10000;

class Conversation {
  constructor(taskId, settings) {
    this.taskId = taskId;
    this.settings = settings;
    this.ws = null;
    this.connected = false;
    this.requestCounter = 0;

    // Received side.
    this.events = 0;
    this.latenciesUs = [];
    this.answers = [];
    this.inAnswer = false;
    this.answerRound = '';
    this.answerBytes = 0;
    this.answerHash = null;
    this.firstByteUs = 0;
    this.answerSpeechEndUs = 0;
    this.failedEvents = 0;
    this.completed = false;
    this.disconnects = 0;
    this.interruptsAccepted = 0;
    this.interruptsDenied = 0;
    this.stopping = false;
    this.closed = null; // resolves once the socket has closed

    // Shared with the pacer: when the last voiced audio of the question
    // left (0 once an answer has taken it), and answers ended.
    this.speechEndUs = 0;
    this.answersEnded = 0;

    // Sent side.
    this.uplinkBytes = 0;
    this.uplinkHash = crypto.createHash('sha256');
  }

  // Resolves with null once `started` came, else with why it did not.
  connect() {
    const s = this.settings;
    return new Promise((resolve) => {
      let settled = false;
      const settle = (failure) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (failure === null) this.connected = true;
        else this.ws.terminate();
        resolve(failure);
      };
      const timer = setTimeout(() => settle('timeout'), CONNECT_TIMEOUT_MS);
      this.ws = new WebSocket(s.url, {
        headers: { Authorization: `Bearer ${s.apiKey}` },
        perMessageDeflate: false, // the service takes no extension
        // wss: one context for all, made once; its authorities alone are
        // trusted, as with SSL_CERT_FILE.
        secureContext: s.secureContext,
        handshakeTimeout: CONNECT_TIMEOUT_MS,
      });
      this.closed = new Promise((done) => this.ws.once('close', done));
      this.ws.on('unexpected-response', (request, response) => {
        settle(`http-${response.statusCode}`);
      });
      this.ws.on('error', (error) => settle(`error-${error.code || 'connect'}`));
      this.ws.on('open', () => {
        this.ws.send(JSON.stringify({ type: 'start', protocol: 1, params: s.startParams(this.taskId) }));
      });
      this.ws.on('close', () => {
        settle('closed');
        if (this.connected && !this.stopping) ++this.disconnects;
      });
      this.ws.on('message', (data, isBinary) => {
        const enteredUs = monotonicMicros();
        if (!settled) {
          ++this.events;
          const message = isBinary ? null : JSON.parse(data);
          if (message && message.type === 'started') settle(null);
          else if (message && message.type === 'failed') settle(`failed-${message.code}`);
          return;
        }
        if (isBinary) this.onAnswerAudio(data, enteredUs);
        else this.onEvent(JSON.parse(data), enteredUs);
      });
    });
  }

  onAnswerAudio(data, enteredUs) {
    ++this.events;
    if (!this.inAnswer) return;
    if (this.answerBytes === 0) {
      this.firstByteUs = enteredUs;
      this.answerSpeechEndUs = this.speechEndUs;
      this.speechEndUs = 0;
    }
    this.answerHash.update(data);
    this.answerBytes += data.length;
  }

  onEvent(message, enteredUs) {
    ++this.events;
    if (message.sent_us > 0 && this.settings.measuring()) {
      this.latenciesUs.push(enteredUs - message.sent_us);
    }
    switch (message.type) {
      case 'output_started':
        this.inAnswer = true;
        this.answerRound = message.round_id;
        this.answerBytes = 0;
        this.firstByteUs = 0;
        this.answerSpeechEndUs = 0;
        this.answerHash = crypto.createHash('sha256');
        this.action('player_started');
        break;
      case 'output_completed':
        if (!this.inAnswer) break;
        this.inAnswer = false;
        this.answers.push({
          task_id: this.taskId,
          round_id: this.answerRound,
          bytes: this.answerBytes,
          sha256: this.answerHash.digest('hex'),
          speech_end_us: this.answerSpeechEndUs,
          first_byte_us: this.firstByteUs,
        });
        // As a player would: the answer has played, listen again.
        this.action('player_stopped');
        ++this.answersEnded;
        break;
      case 'failed':
        ++this.failedEvents;
        break;
      case 'voice_interrupt':
        if (message.accepted) ++this.interruptsAccepted;
        else ++this.interruptsDenied;
        break;
      case 'stopped':
        this.completed = true;
        this.ws.close(1000);
        break;
      default:
        break;
    }
  }

  action(name) {
    if (this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(JSON.stringify({ type: 'action', request_id: String(++this.requestCounter), action: name }));
  }

  // False when refused: not open, or too much waiting to be written.
  sendAudio(chunk) {
    if (this.ws.readyState !== WebSocket.OPEN) return false;
    if (this.ws.bufferedAmount + chunk.length > MAX_QUEUED_BYTES) return false;
    this.ws.send(chunk, { binary: true });
    this.uplinkHash.update(chunk);
    this.uplinkBytes += chunk.length;
    return true;
  }

  sendText(text) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(text);
  }

  // Sends `stop`; resolves once the socket closed (after `stopped`, or
  // when `limitMs` ran out and it was closed anyway).
  stop(limitMs) {
    this.stopping = true;
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ type: 'stop' }));
    else if (this.ws.readyState !== WebSocket.CLOSED) this.ws.terminate();
    let timer;
    const limit = new Promise((done) => {
      timer = setTimeout(() => {
        this.ws.terminate();
        done();
      }, limitMs);
    });
    return Promise.race([this.closed, limit]).finally(() => clearTimeout(timer));
  }

  uplink() {
    return { task_id: this.taskId, bytes: this.uplinkBytes, sha256: this.uplinkHash.digest('hex') };
  }
}

module.exports = { Conversation, monotonicMicros };
