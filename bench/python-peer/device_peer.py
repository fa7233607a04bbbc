#!/usr/bin/python3
"""One device's conversation in Python, on the websockets package (asyncio).

The scripting peer of bench/device/device_peer.cc, written from
docs/protocol.md: the same workload (full duplex, microphone audio in real
time taking turns, a camera picture at a fixed pace, player actions as a
player would send them) and the same command line, phases and summary line.
It speaks protocol version 1.
"""

import argparse
import asyncio
import base64
import json
import os
import signal
import ssl
import sys

import websockets  # Debian: python3-websockets

BYTES_PER_MS = 32  # 16 kHz, 16-bit, mono
PAUSE_AFTER_ANSWER_MS = 500
ANSWER_WAIT_MS = 15000


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--url', required=True)
    p.add_argument('--api-key', default=os.environ.get('ZORVIK_API_KEY', ''))
    p.add_argument('--pcm', required=True)
    p.add_argument('--picture', default='')
    p.add_argument('--chunk-ms', type=int, default=100)
    p.add_argument('--seconds', type=float, default=15)
    p.add_argument('--picture-every-ms', type=int, default=500)
    p.add_argument('--ca', default='', help='wss: the PEM file of the authorities to trust')
    p.add_argument('--phases', action='store_true')
    o = p.parse_args()
    if o.chunk_ms < 10 or o.picture_every_ms <= 0 or o.picture_every_ms % o.chunk_ms:
        p.error('--picture-every-ms must be a multiple of --chunk-ms')
    return o


class Peer:
    def __init__(self, options):
        self.o = options
        self.ws = None
        self.requests = 0
        self.events = 0
        self.answer_bytes = 0
        self.answers_ended = 0
        self.in_answer = False
        self.stopped = asyncio.Event()
        self.go = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGUSR2, self.go.set)

    async def phase(self, name):
        if not self.o.phases:
            return
        self.go.clear()
        sys.stderr.write(f'phase {name}\n')
        sys.stderr.flush()
        await self.go.wait()

    async def action(self, name):
        self.requests += 1
        await self.ws.send(json.dumps({'type': 'action', 'request_id': str(self.requests),
                                       'action': name}))

    async def connect(self):
        context = None
        if self.o.url.startswith('wss:'):
            context = ssl.create_default_context(cafile=self.o.ca or None)
        self.ws = await websockets.connect(
            self.o.url, ssl=context, compression=None, max_size=1 << 20,
            extra_headers={'Authorization': f'Bearer {self.o.api_key}'})
        await self.ws.send(json.dumps({'type': 'start', 'protocol': 1, 'params': {
            'mode': 'full_duplex',
            'upstream': {'audio_format': 'pcm', 'sample_rate': 16000},
            'downstream': {'audio_format': 'opus', 'sample_rate': 24000,
                           'intermediate_text': 'transcript,dialog'}}}))
        while True:
            message = json.loads(await self.ws.recv())
            if message['type'] == 'started':
                return
            if message['type'] == 'failed':
                raise RuntimeError(f"start refused: {message.get('code')}")

    async def receive(self):
        async for data in self.ws:
            self.events += 1
            if isinstance(data, bytes):
                self.answer_bytes += len(data)
                continue
            kind = json.loads(data)['type']
            if kind == 'output_started':
                self.in_answer = True
                await self.action('player_started')
            elif kind == 'output_completed':
                # As a player would: the answer has played, listen again.
                await self.action('player_stopped')
                self.in_answer = False
                self.answers_ended += 1
            elif kind in ('stopped', 'failed'):
                self.stopped.set()
        self.stopped.set()

    async def stream(self, question, picture):
        """Chunk k leaves at start + k chunks; a late wake-up catches up."""
        o = self.o
        chunk_bytes = BYTES_PER_MS * o.chunk_ms
        silence = bytes(chunk_bytes)
        question_chunks = len(question) // chunk_bytes
        total = int(o.seconds * 1000) // o.chunk_ms
        per_picture = o.picture_every_ms // o.chunk_ms
        question_chunk, speak_at, asked_at, answers_seen = 0, -1, 0, 0
        loop = asyncio.get_running_loop()
        start = loop.time()
        for k in range(total):
            delay = start + k * o.chunk_ms / 1000 - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            if question_chunk < 0 and speak_at < 0:
                if (self.answers_ended != answers_seen or
                        (k - asked_at) * o.chunk_ms >= ANSWER_WAIT_MS):
                    answers_seen = self.answers_ended
                    speak_at = k + PAUSE_AFTER_ANSWER_MS // o.chunk_ms
            if question_chunk < 0 and 0 <= speak_at <= k:
                question_chunk, speak_at = 0, -1
            chunk = silence
            if question_chunk >= 0:
                chunk = question[question_chunk * chunk_bytes:(question_chunk + 1) * chunk_bytes]
                question_chunk += 1
                if question_chunk == question_chunks:
                    question_chunk, asked_at, answers_seen = -1, k, self.answers_ended
            await self.ws.send(chunk)
            if picture and (k + 1) % per_picture == 0:
                await self.ws.send(picture)
        return total


async def main():
    o = parse_args()
    chunk_bytes = BYTES_PER_MS * o.chunk_ms
    with open(o.pcm, 'rb') as f:
        question = f.read()
    question += bytes(-len(question) % chunk_bytes)
    picture = ''
    if o.picture:
        with open(o.picture, 'rb') as f:
            picture = json.dumps({'type': 'update_info', 'payload': {
                'type': 'update_info', 'parameters': {'images': [{
                    'type': 'base64', 'value': base64.b64encode(f.read()).decode('ascii'),
                    'width': 480, 'height': 720}]}}})

    peer = Peer(o)
    await peer.phase('ready')
    await peer.connect()
    receiving = asyncio.create_task(peer.receive())
    if picture:
        await peer.ws.send(json.dumps({'type': 'response_data', 'payload': {
            'type': 'prompt', 'parameters': {'biz_params': {'videos': [
                {'action': 'connect', 'type': 'voicechat_video_channel'}]}}}}))
        await peer.ws.send(picture)
    await peer.phase('connected')
    chunks = await peer.stream(question, picture)
    await peer.phase('streamed')
    # The last answer plays out before the idle window begins.
    loop = asyncio.get_running_loop()
    quiet_by = loop.time() + 20
    while peer.in_answer and loop.time() < quiet_by:
        await asyncio.sleep(0.05)
    await peer.phase('quiet')

    await peer.ws.send(json.dumps({'type': 'stop'}))
    try:
        await asyncio.wait_for(peer.stopped.wait(), 2)
    except asyncio.TimeoutError:
        pass
    await peer.ws.close(1000)
    await receiving
    print(json.dumps({'client': 'python', 'answers': peer.answers_ended,
                      'answer_bytes': peer.answer_bytes, 'events': peer.events,
                      'chunks': chunks}), flush=True)


if __name__ == '__main__':
    asyncio.run(main())
