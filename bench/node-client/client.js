#!/usr/bin/env node
'use strict';
// A single-event-loop client of the Zorvik protocol for the load benchmark:
// N full-duplex conversations against a running zorvik-service, the same
// workload as bench_load's SDK client, and at the end one JSON document on
// stdout with the same facts (answers and their digests, the uplinks,
// pace and connect figures). See README.md.

const fs = require('fs');
const tls = require('tls');
const { Conversation, monotonicMicros } = require('./conversation');
const { Pacer } = require('./pacer');
const { BYTES_PER_MS, loadQuestion, speechEnd } = require('./question');

const USAGE = `client.js --url ws[s]://HOST:PORT/api-ws/v1/inference --pcm FILE [options]
  --api-key KEY            the service's key (default: $ZORVIK_API_KEY)
  --conversations N        concurrent conversations (default 10)
  --seconds S              streaming time (default 15)
  --chunk-ms MS            microphone audio per send (default 20)
  --ca FILE                wss: the PEM file of the authorities to trust (alone)
  --task-prefix TEXT       task ids are <prefix><index> (default node-<pid>-)
  --picture FILE           a JPEG each conversation sends once after connecting
  --picture-every-ms MS    and again every MS of streaming, as a camera sends it
  --connect-concurrency N  connections opened at once (default 8)
  --phases                 report each phase on stderr ("phase NAME") and wait
                           for SIGUSR2 before going on: ready, connected, streamed
  --quiet-phase            with --phases, one more before stopping: quiet, once
                           every answer has played (the connections stay idle)
`;

function parseArgs(argv) {
  const o = {
    url: '', pcm: '', apiKey: process.env.ZORVIK_API_KEY || '', conversations: 10,
    seconds: 15, chunkMs: 20, ca: '', taskPrefix: `node-${process.pid}-`, picture: '',
    connectConcurrency: 8, phases: false, quietPhase: false, pictureEveryMs: 0, pauseAfterAnswerMs: 500, answerWaitMs: 15000,
  };
  const valued = {
    '--url': ['url', String], '--pcm': ['pcm', String], '--api-key': ['apiKey', String],
    '--conversations': ['conversations', Number], '--seconds': ['seconds', Number],
    '--chunk-ms': ['chunkMs', Number], '--ca': ['ca', String], '--task-prefix': ['taskPrefix', String],
    '--picture': ['picture', String], '--picture-every-ms': ['pictureEveryMs', Number],
    '--connect-concurrency': ['connectConcurrency', Number],
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === '--phases') {
      o.phases = true;
    } else if (arg === '--quiet-phase') {
      o.quietPhase = true;
    } else if (arg === '--help' || arg === '-h') {
      process.stdout.write(USAGE);
      process.exit(0);
    } else if (valued[arg] && i + 1 < argv.length) {
      const [name, kind] = valued[arg];
      o[name] = kind(argv[++i]);
    } else {
      throw new Error(`bad argument ${arg} (see --help)`);
    }
  }
  if (!o.url || !o.pcm) throw new Error('--url and --pcm are needed (see --help)');
  if (!(o.conversations >= 1) || !(o.seconds > 0) || !(o.chunkMs >= 10 && o.chunkMs % 10 === 0)) {
    throw new Error('--conversations, --seconds or --chunk-ms out of range');
  }
  if (o.pictureEveryMs < 0 || o.pictureEveryMs % o.chunkMs !== 0 || (o.pictureEveryMs > 0 && !o.picture)) {
    throw new Error('--picture-every-ms needs --picture and a multiple of --chunk-ms');
  }
  return o;
}

// With --phases, bench_load samples this process's CPU and memory at each
// phase boundary before letting it go on.
function phase(options, name) {
  if (!options.phases) return Promise.resolve();
  return new Promise((resolve) => {
    // A signal listener alone does not keep the event loop alive.
    const keepAlive = setInterval(() => {}, 60000);
    process.once('SIGUSR2', () => {
      clearInterval(keepAlive);
      resolve();
    });
    process.stderr.write(`phase ${name}\n`);
  });
}

// The init parameters bench_load's SDK client gives Connect, less the key,
// are its `start` params.
function startParams(url, taskId) {
  return {
    url,
    mode: 'full_duplex',
    task_id: taskId,
    log_level: 'warn',
    upstream: { audio_format: 'pcm', sample_rate: 16000 },
    downstream: { audio_format: 'opus', sample_rate: 24000, intermediate_text: 'transcript,dialog' },
  };
}

// The camera picture's update_info, made once; '' without a picture.
function pictureUpdate(pictureBase64) {
  if (!pictureBase64) return '';
  return JSON.stringify({ type: 'update_info', payload: { type: 'update_info', parameters: {
    images: [{ type: 'base64', value: pictureBase64, width: 480, height: 720 }] } } });
}

// Resolves once no answer is playing, or after limitMs.
function untilQuiet(conversations, limitMs) {
  const until = Date.now() + limitMs;
  return new Promise((resolve) => {
    const check = () => {
      if (Date.now() >= until || !conversations.some((c) => c.inAnswer)) resolve();
      else setTimeout(check, 50);
    };
    check();
  });
}

async function connectAll(conversations, options, picture) {
  const failures = {};
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < conversations.length; i = next++) {
      const c = conversations[i];
      const failure = await c.connect();
      if (failure !== null) {
        failures[failure] = (failures[failure] || 0) + 1;
      } else if (picture) {
        c.ws.send(JSON.stringify({ type: 'response_data', payload: { type: 'prompt', parameters: {
          biz_params: { videos: [{ action: 'connect', type: 'voicechat_video_channel' }] } } } }));
        c.ws.send(picture);
      }
    }
  };
  const workers = [];
  for (let w = 0; w < Math.max(1, options.connectConcurrency); ++w) workers.push(worker());
  await Promise.all(workers);
  return failures;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const chunkBytes = BYTES_PER_MS * options.chunkMs;
  const pcm = loadQuestion(options.pcm, chunkBytes);
  const question = { pcm, chunkBytes, speechEndByte: speechEnd(pcm) };
  const pictureBase64 = options.picture ? fs.readFileSync(options.picture).toString('base64') : '';
  let measuring = false;
  const settings = {
    url: options.url,
    apiKey: options.apiKey,
    // A context per connection would parse the whole bundle each time.
    secureContext: options.ca ? tls.createSecureContext({ ca: fs.readFileSync(options.ca) }) : undefined,
    startParams: (taskId) => startParams(options.url, taskId),
    measuring: () => measuring,
  };
  const conversations = [];
  for (let i = 0; i < options.conversations; ++i) {
    conversations.push(new Conversation(options.taskPrefix + i, settings));
  }
  const picture = pictureUpdate(pictureBase64);
  const pacer = new Pacer(conversations, question, options, picture);

  await phase(options, 'ready');
  const connectBegan = monotonicMicros();
  const connectFailures = await connectAll(conversations, options, picture);
  const connectSeconds = (monotonicMicros() - connectBegan) / 1e6;

  await phase(options, 'connected');
  measuring = true;
  const streamed = await pacer.run(options.seconds);
  measuring = false;

  await phase(options, 'streamed');
  if (options.quietPhase) {
    await untilQuiet(conversations, 20000);
    await phase(options, 'quiet');
  }
  const connected = conversations.filter((c) => c.connected);
  // `stopped` is the service's last event: once it came, so did every
  // answer byte before it.
  await Promise.all(connected.map((c) => c.stop(10000)));

  const sum = (f) => conversations.reduce((total, c) => total + f(c), 0);
  const result = {
    client: 'node',
    node_version: process.version,
    conversations: options.conversations,
    connected: connected.length,
    connect_failures: connectFailures,
    connect_seconds: connectSeconds,
    ...streamed,
    events: sum((c) => c.events),
    latencies_us: conversations.flatMap((c) => c.latenciesUs),
    answers: conversations.flatMap((c) => c.answers),
    answers_cut: sum((c) => (c.inAnswer ? 1 : 0)),
    failed_events: sum((c) => c.failedEvents),
    completed: sum((c) => (c.completed ? 1 : 0)),
    disconnects: sum((c) => c.disconnects),
    reconnects: 0, // version 1: a lost connection is not resumed
    interrupts_accepted: sum((c) => c.interruptsAccepted),
    interrupts_denied: sum((c) => c.interruptsDenied),
    resume_us: [],
    uplinks: connected.map((c) => c.uplink()),
  };
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

main().catch((error) => {
  process.stderr.write(`client.js: ${error.message}\n`);
  process.exit(2);
});
