'use strict';
// The spoken question as bench_load prepares it: 16 kHz 16-bit mono PCM
// padded with silence to a whole chunk, and where its voiced audio ends.

const fs = require('fs');

const BYTES_PER_MS = 32; // 16 kHz, 16-bit, mono

function loadQuestion(file, chunkBytes) {
  const raw = fs.readFileSync(file);
  const even = raw.length & ~1;
  const padded = Math.ceil(even / chunkBytes) * chunkBytes;
  const pcm = Buffer.alloc(padded); // zeros: the padding is silence
  raw.copy(pcm, 0, 0, even);
  return pcm;
}

// Where the last 20 ms frame loud enough to be speech ends (the service's
// endpointer counts a frame of RMS 300 or more as voiced).
function speechEnd(pcm) {
  const frameBytes = 640;
  let end = 0;
  for (let at = 0; at + frameBytes <= pcm.length; at += frameBytes) {
    let energy = 0;
    for (let i = at; i < at + frameBytes; i += 2) {
      const sample = pcm.readInt16LE(i);
      energy += sample * sample;
    }
    if (Math.sqrt(energy / (frameBytes / 2)) >= 300) end = at + frameBytes;
  }
  return end;
}

module.exports = { BYTES_PER_MS, loadQuestion, speechEnd };
