// The playground page in Debian's chromium (headless, fake microphone and
// camera fed from the samples) against the real zorvik-service on loopback:
// a full turn, an answer interrupted by speech, push to talk with the
// keyboard alone on a phone-sized screen, and the refusals a page must
// explain (a wrong key, a used ticket, a foreign origin). A screenshot of
// each case goes to OUT_DIR.
//
//   node playground_test.mjs SERVICE_BIN WEB_DIR MEDIA_DIR OUT_DIR
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const [serviceBin, webDir, mediaDir, outDir] = process.argv.slice(2);
const CHROMIUM = '/usr/bin/chromium';
const API_KEY = `pg-${randomBytes(12).toString('hex')}`;
const WAIT_MS = 30000;  // for one step of a turn; the whole run has ctest's bound

let service;
let serviceLog = '';
let port;
let work;

async function startService() {
  work = mkdtempSync(join(tmpdir(), 'zorvik-playground-'));
  writeFileSync(join(work, 'keys'), `${API_KEY}\n`, { mode: 0o600 });
  service = spawn(serviceBin, [
    '--host', '127.0.0.1', '--port', '0', '--port-file', join(work, 'port'),
    '--api-key-file', join(work, 'keys'), '--cert-dir', join(work, 'tls'),
    // No --web-dir: the build folder holds the page where the service looks.
    '--log-level', 'info',
    // A loaded machine (other tests beside this one) may hold the decoding
    // threads off the CPU for a while: they do not yield to it here, and a
    // turn heard late is not answered unrecognized.
    '--decoder-wait-ms', '20000', '--decoding-nice', '0',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  service.stderr.on('data', (chunk) => { serviceLog += chunk; });
  service.on('exit', (code) => { if (code) process.stderr.write(`service exited ${code}:\n${serviceLog}`); });
  const give_up = Date.now() + 60000;
  while (!existsSync(join(work, 'port'))) {
    if (Date.now() > give_up || service.exitCode !== null) throw new Error(`no service:\n${serviceLog}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  port = Number(readFileSync(join(work, 'port'), 'utf8'));
}

// A ticket fetched by the test itself, as the page would.
function fetchTicket() {
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1', port, path: '/api-ws/v1/tickets', method: 'POST',
      headers: { Authorization: `Bearer ${API_KEY}` }, rejectUnauthorized: false,
    }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body).ticket)
        : reject(new Error(`ticket: ${res.statusCode} ${body}`))));
    });
    req.on('error', reject);
    req.end();
  });
}

async function launch(wav, viewport = { width: 1000, height: 900 }) {
  const home = mkdtempSync(join(work, 'home-'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, HOME: home },
    args: [
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${join(mediaDir, wav)}`,
      `--use-file-for-fake-video-capture=${join(mediaDir, 'picture.mjpeg')}`,
      '--autoplay-policy=no-user-gesture-required',
      // Loopback only: the other site's name is the service too; nothing
      // else resolves.
      '--host-resolver-rules=MAP foreign.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost',
      '--disable-background-networking', '--disable-component-update', '--no-first-run',
    ],
  });
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport,
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  return { browser, page };
}

async function shot(page, name) {
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true });
}

// Enters the key and starts, with the keyboard alone.
async function startWithKeyboard(page, key) {
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'api-key');
  await page.keyboard.type(key);
  await page.keyboard.press('Enter');
}

const cell = (page, row, name) =>
  page.locator(`#turns tbody tr:nth-child(${row}) [data-cell=${name}]`).innerText();

async function waitForAnsweredTurn(page, row) {
  await page.waitForFunction((n) => {
    const tr = document.querySelector(`#turns tbody tr:nth-child(${n})`);
    return tr && tr.dataset.latencyMs && tr.querySelector('[data-cell=intent]').textContent !== '—';
  }, row, { timeout: WAIT_MS });
}

async function waitForStatus(page, pattern) {
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById('status').textContent),
    pattern.source, { timeout: WAIT_MS });
  return page.locator('#status').innerText();
}

before(startService);
after(() => {
  if (service && service.exitCode === null) service.kill('SIGTERM');
  // Kept beside the screenshots: what the service heard explains a failed step.
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'service.log'), serviceLog);
  if (work) rmSync(work, { recursive: true, force: true });
});

// A file of the page as the service serves it.
function fetchPageFile(path) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, rejectUnauthorized: false }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('playground page', () => {
  test('served from the build folder with no flag: the source files as they are', async () => {
    for (const [path, file] of [['/', 'index.html'], ['/app.js', 'app.js']]) {
      const { status, body } = await fetchPageFile(path);
      assert.equal(status, 200, path);
      assert.equal(body, readFileSync(join(webDir, file), 'utf8'), path);
    }
  });

  test('a full turn: transcript, intent, answer text, answer sound and its latency', async () => {
    const { browser, page } = await launch('turn.wav');
    try {
      await page.goto(`https://localhost:${port}/`);
      await startWithKeyboard(page, API_KEY);
      await waitForStatus(page, /Connected/);
      await waitForAnsweredTurn(page, 1);
      await page.waitForFunction(() => /I see/.test(document.getElementById('answer').textContent),
        null, { timeout: WAIT_MS });
      // Played to its end, the answer lets the service open the next round.
      await page.waitForFunction(() => document.getElementById('dialog-state').textContent === 'listening' &&
        document.body.dataset.playing === 'false', null, { timeout: WAIT_MS });
      await shot(page, 'full-turn');
      assert.match(await page.locator('#transcript').innerText(), /^what do you see in (this|the) picture$/);
      assert.equal(await page.locator('#intent').innerText(), 'describe');
      assert.match(await page.locator('#answer').innerText(), /^I see .*picture/);
      const peak = Number(await page.locator('#answer-level').getAttribute('data-peak'));
      assert.ok(peak > 0.01, `answer level at the output: ${peak}`);
      const latency = Number(await page.locator('#turns tbody tr:nth-child(1)').getAttribute('data-latency-ms'));
      assert.ok(latency > 0, `latency ${latency}`);
      for (const stage of ['turn_end_ms', 'transcript_ms', 'text_ms', 'first_encoded_ms', 'first_sent_ms']) {
        assert.match(await cell(page, 1, stage), /^\d+$/, stage);
      }
      assert.equal(await cell(page, 1, 'cut'), 'no');
      // The key went into no storage, cookie or URL of the page.
      const kept = await page.evaluate(() => JSON.stringify([
        Object.entries(localStorage), Object.entries(sessionStorage), document.cookie,
        location.href, performance.getEntriesByType('resource').map((e) => e.name)]));
      assert.ok(!kept.includes(API_KEY), kept);
    } finally {
      await browser.close();
    }
  });

  test('speech over the answer stops it at once and is the next turn', async () => {
    const { browser, page } = await launch('barge-in.wav');
    try {
      await page.goto(`https://localhost:${port}/`);
      await startWithKeyboard(page, API_KEY);
      await page.waitForFunction(() => {
        const tr = document.querySelector('#turns tbody tr:nth-child(1)');
        return tr && tr.dataset.cut === 'true';
      }, null, { timeout: WAIT_MS });
      // Silent before the next answer starts: the cut answer was stopped,
      // not left to play out what was scheduled.
      await page.waitForFunction(() => document.body.dataset.playing === 'false', null, { timeout: 1000 });
      assert.equal(await page.locator('#answer').innerText(), '(interrupted)');
      await waitForAnsweredTurn(page, 2);
      await shot(page, 'barge-in');
      assert.equal(await cell(page, 1, 'intent'), 'describe');
      assert.equal(await cell(page, 1, 'cut'), 'yes');
      assert.equal(await cell(page, 2, 'intent'), 'colours');
    } finally {
      await browser.close();
    }
  });

  test('push to talk with the keyboard alone, on a phone-sized screen, over plain http to localhost', async () => {
    const { browser, page } = await launch('push-to-talk.wav', { width: 390, height: 844 });
    try {
      // Plain http: a browser counts http://localhost as a secure context,
      // so the microphone works without trusting the certificate.
      await page.goto(`http://localhost:${port}/`);
      await page.keyboard.press('Tab');
      await page.keyboard.type(API_KEY);
      // Key, the mode radios (arrows move within them), then Start.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.value), 'full_duplex');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.value), 'push_to_talk');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'connect');
      await page.keyboard.press('Enter');
      await waitForStatus(page, /Connected/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'talk');
      // The fake microphone plays the question in a loop: in a pause, hold
      // Space, wait for the question to be spoken, and let go after it.
      const pause = () => page.waitForFunction(() => {
        const quiet = document.getElementById('mic-level').value < 0.02;
        window.quietSince = quiet ? (window.quietSince || performance.now()) : 0;
        return quiet && performance.now() - window.quietSince > 600;
      }, null, { timeout: WAIT_MS, polling: 50 });
      await pause();
      await page.keyboard.down(' ');
      await page.waitForFunction(() => document.getElementById('mic-level').value > 0.1, null,
        { timeout: WAIT_MS, polling: 20 });
      await page.evaluate(() => { window.quietSince = 0; });
      await pause();
      assert.equal(await page.locator('#talk').getAttribute('aria-pressed'), 'true');
      await page.keyboard.up(' ');
      await waitForAnsweredTurn(page, 1);
      await shot(page, 'push-to-talk');
      assert.equal(await cell(page, 1, 'intent'), 'describe');
      assert.equal(await page.locator('#talk').getAttribute('aria-pressed'), 'false');
      // Nothing but the turn table (which scrolls in its own box) is wider
      // than the screen.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
        'the page scrolls sideways');
    } finally {
      await browser.close();
    }
  });

  test('refusals: a wrong key, a used ticket and a foreign origin, each said on the page', async () => {
    const { browser, page } = await launch('turn.wav');
    try {
      await page.goto(`https://localhost:${port}/`);
      await startWithKeyboard(page, 'not-the-key-at-all');
      assert.equal(await waitForStatus(page, /refused/), 'The API key was refused.');
      assert.equal(await page.evaluate(() => document.body.dataset.status), 'error');
      await shot(page, 'refused-key');

      // The page is handed a ticket that already opened a session.
      const ticket = await fetchTicket();
      await page.route('**/api-ws/v1/tickets', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ticket }) }));
      await page.fill('#api-key', API_KEY);
      await page.click('#connect');
      await waitForStatus(page, /Connected/);
      await page.click('#disconnect');
      await waitForStatus(page, /Stopped/);
      await page.click('#connect');
      assert.match(await waitForStatus(page, /ticket was refused/), /used already or has expired/);
      await shot(page, 'refused-ticket');
      await page.unroute('**/api-ws/v1/tickets');

      // The same page from another site: the ticket exchange refuses it...
      const foreign = `https://foreign.test:${port}/`;
      await page.goto(foreign);
      await startWithKeyboard(page, API_KEY);
      assert.match(await waitForStatus(page, /origin/), /origin is not allowed/);
      // ...and so does the upgrade, even with a good ticket.
      const good = await fetchTicket();
      await page.route('**/api-ws/v1/tickets', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ticket: good }) }));
      await page.click('#connect');
      await page.waitForFunction(() => document.body.dataset.phase === 'connecting', null, { timeout: WAIT_MS })
        .catch(() => {});
      assert.match(await waitForStatus(page, /origin/), /origin is not allowed/);
      await shot(page, 'refused-origin');
    } finally {
      await browser.close();
    }
  });
});
