'use strict';
// Microphone audio for every conversation at real-time pace, as a user
// takes turns: the question, silence until its answer has played, a pause,
// the question again. Chunk k of a conversation is due at its offset plus
// k chunks' time; a late wake-up catches up.

const { monotonicMicros } = require('./conversation');

class Pacer {
  // `picture`: an update_info text sent every options.pictureEveryMs of
  // streaming ('' or 0: none).
  constructor(conversations, question, options, picture = '') {
    this.conversations = conversations;
    this.pcm = question.pcm;
    this.speechEndByte = question.speechEndByte;
    this.chunkMs = options.chunkMs;
    this.chunkBytes = question.chunkBytes;
    this.chunkMicros = 1000 * options.chunkMs;
    this.pauseAfterAnswerMs = options.pauseAfterAnswerMs;
    this.answerWaitMs = options.answerWaitMs;
    this.silence = Buffer.alloc(this.chunkBytes);
    this.picture = picture;
    this.chunksPerPicture = picture && options.pictureEveryMs > 0 ? options.pictureEveryMs / options.chunkMs : 0;
    this.questionChunks = this.pcm.length / this.chunkBytes;
    const n = conversations.length;
    // Offsets spread the sends over one chunk's time, and the first
    // questions over a turn (question, answer, pause): people do not all
    // finish their sentences at once.
    const turnChunks = this.questionChunks +
        Math.floor((3000 + this.pauseAfterAnswerMs) / this.chunkMs);
    this.streams = conversations.map((c, i) => ({
      conversation: c,
      offsetUs: Math.floor(i * this.chunkMicros / n),
      chunksSent: 0,
      questionChunk: -1, // the next chunk of the question; -1: not asking
      speakAtChunk: Math.floor(i * turnChunks / n), // -1: awaits the answer
      askedAtChunk: 0,
      answersSeen: 0,
      sendsRefused: 0,
    }));
  }

  // Streams for `seconds`; resolves with the figures once every chunk is out.
  run(seconds) {
    const totalChunks = Math.floor(seconds * 1e6 / this.chunkMicros);
    const startUs = monotonicMicros() + 20000;
    return new Promise((resolve) => {
      const tick = () => {
        const elapsedUs = monotonicMicros() - startUs;
        let nextDueUs = Infinity;
        for (const s of this.streams) {
          if (!s.conversation.connected) continue;
          const due = elapsedUs < s.offsetUs
              ? 0
              : Math.min(totalChunks, Math.floor((elapsedUs - s.offsetUs) / this.chunkMicros) + 1);
          for (; s.chunksSent < due; ++s.chunksSent) this.sendNext(s);
          if (s.chunksSent < totalChunks) {
            nextDueUs = Math.min(nextDueUs, s.offsetUs + s.chunksSent * this.chunkMicros);
          }
        }
        if (nextDueUs === Infinity) {
          resolve(this.figures(startUs));
          return;
        }
        // Wake at most every millisecond: finer wakes cost more than they pace.
        const wakeUs = Math.max(nextDueUs, elapsedUs + 1000);
        setTimeout(tick, Math.max(0, Math.round((wakeUs - (monotonicMicros() - startUs)) / 1000)));
      };
      setTimeout(tick, 20);
    });
  }

  sendNext(s) {
    const c = s.conversation;
    const { chunk, endsSpeech } = this.nextChunk(s);
    if (!c.sendAudio(chunk)) {
      ++s.sendsRefused;
      return;
    }
    if (this.chunksPerPicture > 0 && (s.chunksSent + 1) % this.chunksPerPicture === 0) {
      c.sendText(this.picture);
    }
    if (endsSpeech) {
      // The chunk left now; its voiced audio ended this long before its end.
      const afterSpeech = (this.chunkBytes - this.speechEndByte % this.chunkBytes) % this.chunkBytes;
      c.speechEndUs = monotonicMicros() - Math.floor(afterSpeech * 1000 / 32);
    }
  }

  // The stream's next chunk: the question's or silence.
  nextChunk(s) {
    const c = s.conversation;
    if (s.questionChunk < 0) {
      if (s.speakAtChunk < 0) {
        const gaveUp = (s.chunksSent - s.askedAtChunk) * this.chunkMs >= this.answerWaitMs;
        if (c.answersEnded !== s.answersSeen || gaveUp) {
          s.answersSeen = c.answersEnded;
          s.speakAtChunk = s.chunksSent + Math.floor(this.pauseAfterAnswerMs / this.chunkMs);
        }
      }
      if (s.speakAtChunk < 0 || s.chunksSent < s.speakAtChunk) return { chunk: this.silence, endsSpeech: false };
      s.questionChunk = 0;
      s.speakAtChunk = -1;
    }
    const at = s.questionChunk * this.chunkBytes;
    const endsSpeech = at < this.speechEndByte && this.speechEndByte <= at + this.chunkBytes;
    if (++s.questionChunk === this.questionChunks) {
      s.questionChunk = -1;
      s.askedAtChunk = s.chunksSent;
      s.answersSeen = c.answersEnded;
    }
    return { chunk: this.pcm.subarray(at, at + this.chunkBytes), endsSpeech };
  }

  figures(startUs) {
    let chunks = 0;
    let refused = 0;
    for (const s of this.streams) {
      chunks += s.chunksSent - s.sendsRefused;
      refused += s.sendsRefused;
    }
    return {
      stream_seconds: Math.max(0, (monotonicMicros() - startUs) / 1e6),
      audio_chunks_sent: chunks,
      audio_bytes_sent: chunks * this.chunkBytes,
      audio_sends_refused: refused,
    };
  }
}

module.exports = { Pacer };
