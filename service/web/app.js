// The playground page: wires the form, the microphone, the camera, the
// player and the turn table to one conversation with the service.
import { Camera } from './camera.js';
import { Microphone } from './microphone.js';
import { Player } from './player.js';
import { Conversation, fetchTicket } from './session.js';
import { TurnTable } from './turns.js';

const $ = (id) => document.getElementById(id);
const form = $('connect-form');
const keyInput = $('api-key');
const connectButton = $('connect');
const disconnectButton = $('disconnect');
const talkButton = $('talk');
const statusLine = $('status');
const micLevel = $('mic-level');
const answerLevel = $('answer-level');
const turns = new TurnTable(document.querySelector('#turns tbody'));

let live = null;  // the running conversation and its devices

function setStatus(text, isError = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('error', isError);
  document.body.dataset.status = isError ? 'error' : 'ok';
}

function setPhase(phase) {
  document.body.dataset.phase = phase;
  const running = phase === 'connecting' || phase === 'connected';
  connectButton.disabled = running;
  disconnectButton.disabled = !running;
  talkButton.disabled = !(phase === 'connected' && live && live.mode === 'push_to_talk');
}

function selectedMode() {
  return form.querySelector('input[name=mode]:checked').value;
}

async function openDevices() {
  const audio = { echoCancellation: true, noiseSuppression: false, autoGainControl: false, channelCount: 1 };
  try {
    return await navigator.mediaDevices.getUserMedia({ audio, video: { width: { ideal: 640 } } });
  } catch (_) {
    // No camera (or it was refused): the service answers from no picture.
    return navigator.mediaDevices.getUserMedia({ audio });
  }
}

async function start() {
  const apiKey = keyInput.value.trim();
  if (!apiKey) {
    setStatus('Enter the API key first.', true);
    keyInput.focus();
    return;
  }
  if (!window.isSecureContext || !navigator.mediaDevices) {
    setStatus('The microphone needs a secure page: open it as https://localhost:PORT/.', true);
    return;
  }
  setPhase('connecting');
  setStatus('Opening the microphone and camera…');
  const ctx = new AudioContext({ latencyHint: 'interactive' });
  const state = {
    ctx, mode: selectedMode(), sending: false, held: false, round: '', answerRound: '',
    playingAnswer: false, firstSoundPending: false, speechEndAt: null, peak: 0,
  };
  live = state;
  try {
    await ctx.resume();
    state.stream = await openDevices();
    state.player = new Player(ctx);
    state.mic = new Microphone(ctx, state.stream, (pcm) => {
      if (state.sending && state.conversation) state.conversation.sendAudio(pcm);
    });
    await state.mic.start();
    setStatus('Getting a ticket…');
    const ticket = await fetchTicket(apiKey);
    setStatus('Connecting…');
    state.conversation = new Conversation({
      onEvent: (message) => onEvent(state, message),
      onAudio: (bytes) => onAudio(state, bytes),
      onEnd: (error) => onEnd(state, error),
    });
    const rate = ctx.sampleRate >= 8000 && ctx.sampleRate <= 48000 ? ctx.sampleRate : 24000;
    await state.conversation.open(ticket, {
      mode: state.mode,
      barge_in: true,
      // The browser cancels the echo of what it plays from the microphone.
      uplink_echo_free: true,
      upstream: { audio_format: 'pcm', sample_rate: 16000 },
      downstream: { audio_format: 'pcm', sample_rate: rate, intermediate_text: 'transcript,dialog,stages' },
    });
  } catch (error) {
    stopDevices(state);
    if (live === state) live = null;
    setPhase('idle');
    setStatus(error.message || String(error), true);
    return;
  }
  state.conversation.sendJson({
    type: 'response_data',
    payload: { type: 'prompt', parameters: { biz_params: { videos: [
      { action: 'connect', type: 'voicechat_video_channel' }] } } },
  });
  if (state.stream.getVideoTracks().length > 0) {
    state.camera = new Camera($('camera'));
    state.camera.start(state.stream, state.conversation);
  }
  state.sending = state.mode === 'full_duplex';
  state.meter = setInterval(() => showLevels(state), 50);
  setPhase('connected');
  setStatus(state.mode === 'full_duplex'
    ? 'Connected. Speak now; speaking over the answer interrupts it.'
    : 'Connected. Hold the talk button (or T) while you speak.');
  if (state.mode === 'push_to_talk') talkButton.focus();
}

function onEvent(state, m) {
  switch (m.type) {
    case 'dialog_state':
      $('dialog-state').textContent = m.state_name;
      if (m.state_name === 'listening' && m.round_id !== state.round) {
        state.round = m.round_id;
        state.speechEndAt = null;
      }
      break;
    case 'speech_ended':
      state.speechEndAt = state.mic.lastVoicedEnd;
      break;
    case 'transcript':
      $('transcript').textContent = m.text || '(nothing recognized)';
      if (m.final) {
        $('intent').textContent = m.intent || '—';
        turns.heard(m.round_id, m.text, m.intent);
      } else {
        $('intent').textContent = '…';
      }
      break;
    case 'output_started':
      state.player.begin(m.sample_rate);
      state.answerRound = m.round_id;
      state.playingAnswer = true;
      state.firstSoundPending = true;
      state.peak = 0;
      $('answer').textContent = '…';
      break;
    case 'turn_stages':
      turns.stages(m.round_id, m.stages || {});
      break;
    case 'responding_text':
      $('answer').textContent = m.text;
      break;
    case 'voice_interrupt':
      if (m.accepted) stopAnswer(state, m.round_id);
      break;
    case 'output_completed':
      if (m.cut) {
        stopAnswer(state, m.round_id);
      } else {
        state.playingAnswer = false;
        state.player.whenDrained(() => state.conversation && state.conversation.action('player_stopped'));
      }
      break;
    default:
      break;
  }
}

// The user spoke over the answer (or it was cut): silence it now.
function stopAnswer(state, round) {
  if (!state.playingAnswer && !state.player.playing) return;
  state.playingAnswer = false;
  state.player.stop();
  turns.cut(round);
  $('answer').textContent = '(interrupted)';
}

function onAudio(state, bytes) {
  if (!state.playingAnswer) return;
  const at = state.player.push(bytes);
  if (state.firstSoundPending && at !== null) {
    state.firstSoundPending = false;
    if (state.speechEndAt !== null) turns.firstSound(state.answerRound, (at - state.speechEndAt) * 1000);
  }
}

function onEnd(state, error) {
  stopDevices(state);
  if (live !== state) return;
  live = null;
  setPhase('idle');
  if (error) setStatus(error.message, true);
  else setStatus('Stopped.');
}

function showLevels(state) {
  micLevel.value = Math.min(1, state.mic.level / 3000);
  const level = state.player.level();
  state.peak = Math.max(state.peak, level);
  answerLevel.value = Math.min(1, level * 4);
  answerLevel.dataset.peak = state.peak.toFixed(4);
  const playing = state.player.playing;
  $('playing').textContent = playing ? 'playing' : 'silent';
  document.body.dataset.playing = String(playing);
}

function stopDevices(state) {
  clearInterval(state.meter);
  if (state.camera) state.camera.stop();
  if (state.mic) state.mic.stop();
  if (state.player) state.player.stop();
  if (state.stream) for (const track of state.stream.getTracks()) track.stop();
  state.ctx.close().catch(() => {});
  document.body.dataset.playing = 'false';
}

function press() {
  const state = live;
  if (!state || state.mode !== 'push_to_talk' || state.held || !state.conversation) return;
  state.held = true;
  talkButton.setAttribute('aria-pressed', 'true');
  state.conversation.action('start_speech');
  state.sending = true;
}

function release() {
  const state = live;
  if (!state || !state.held) return;
  state.held = false;
  talkButton.setAttribute('aria-pressed', 'false');
  state.sending = false;
  state.conversation.action('stop_speech');
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  start();
});
disconnectButton.addEventListener('click', () => {
  if (live && live.conversation) live.conversation.close();
  else if (live) onEnd(live, null);
});

talkButton.addEventListener('pointerdown', (event) => {
  talkButton.setPointerCapture(event.pointerId);
  press();
});
talkButton.addEventListener('pointerup', release);
talkButton.addEventListener('pointercancel', release);
talkButton.addEventListener('keydown', (event) => {
  if (event.key !== ' ' && event.key !== 'Enter') return;
  event.preventDefault();
  if (!event.repeat) press();
});
talkButton.addEventListener('keyup', (event) => {
  if (event.key !== ' ' && event.key !== 'Enter') return;
  event.preventDefault();
  release();
});
// T held anywhere but in a text field also talks.
document.addEventListener('keydown', (event) => {
  if (event.code !== 'KeyT' || event.repeat || event.target instanceof HTMLInputElement) return;
  press();
});
document.addEventListener('keyup', (event) => {
  if (event.code === 'KeyT') release();
});

setPhase('idle');
