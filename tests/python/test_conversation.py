"""The Python SDK against the real zorvik-service on loopback: a full-duplex
turn over ws:// with events to a callback, push to talk over wss:// with
events through asyncio, a turn that goes on after its connection is cut
(the SDK resumes it), and calls the SDK refuses, as exceptions with its
codes.

Environment: ZORVIK_SERVICE_BIN (the service), ZORVIK_SAMPLES_DIR (the
spoken question and the picture), PYTHONPATH holding the built convsdk.
"""

import asyncio
import os
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import convsdk
from convsdk import Action, ConvError, EventType, RetCode

KEY = "python-test-key-" + os.urandom(6).hex()
SAMPLES = os.environ.get("ZORVIK_SAMPLES_DIR", "samples")
WAIT_S = 60  # one step of a turn, on a loaded machine


@pytest.fixture(scope="module")
def service():
    work = tempfile.mkdtemp(prefix="zorvik-python-")
    port_file = os.path.join(work, "port")
    env = dict(os.environ, ZORVIK_SERVICE_API_KEYS=KEY)
    # A file, not a pipe nobody reads: a full pipe would stop the service.
    log = open(os.path.join(work, "service.log"), "w+b")
    proc = subprocess.Popen(
        [os.environ["ZORVIK_SERVICE_BIN"], "--host", "127.0.0.1", "--port", "0",
         "--port-file", port_file, "--cert-dir", os.path.join(work, "tls"),
         "--resume-window-ms", "20000", "--decoder-wait-ms", "20000", "--decoding-nice", "0",
         "--log-level", "info"],
        env=env, stderr=log)
    give_up = time.monotonic() + 120
    while not (os.path.exists(port_file) and open(port_file).read().strip()):
        assert proc.poll() is None, open(log.name).read()
        assert time.monotonic() < give_up, "the service did not start"
        time.sleep(0.1)
    port = int(open(port_file).read())
    # wss:// trusts the service's own certificate (OpenSSL reads this).
    os.environ["SSL_CERT_FILE"] = os.path.join(work, "tls", "cert.pem")
    yield port
    proc.terminate()
    proc.wait(timeout=30)
    # Shown by pytest with the last test's output when that test failed.
    print("the service's log:\n" + open(log.name, errors="replace").read()[-8000:])
    log.close()


def question_pcm():
    with open(os.path.join(SAMPLES, "question.pcm"), "rb") as f:
        return f.read()


def params(url, mode, **more):
    p = {"url": url, "apikey": KEY, "mode": mode,
         "upstream": {"audio_format": "pcm", "sample_rate": 16000},
         "downstream": {"audio_format": "pcm", "sample_rate": 16000,
                        "intermediate_text": "transcript,dialog"}}
    p.update(more)
    return p


def stream(conv, pcm, chunk=3200, pace_s=0.02):
    """100 ms chunks, five times real time; then a second of silence."""
    for at in range(0, len(pcm), chunk):
        conv.send_audio(pcm[at:at + chunk])
        time.sleep(pace_s)
    for _ in range(10):
        conv.send_audio(b"\0" * chunk)
        time.sleep(pace_s)


class Collector:
    """Events from the callback, and a wait for one of a type."""

    def __init__(self):
        self.events = []
        self.cond = threading.Condition()

    def __call__(self, event):
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()

    def wait_for(self, event_type, count=1):
        with self.cond:
            ok = self.cond.wait_for(
                lambda: sum(e.type == event_type for e in self.events) >= count, WAIT_S)
        assert ok, f"no {event_type.name}; got {[e.name for e in self.events]}"

    def of(self, event_type):
        with self.cond:
            return [e for e in self.events if e.type == event_type]


def test_full_duplex_turn_over_ws_with_a_callback(service):
    events = Collector()
    with convsdk.Conversation(on_event=events) as conv:
        conv.connect(params(f"ws://127.0.0.1:{service}/api-ws/v1/inference", "full_duplex"))
        stream(conv, question_pcm())
        events.wait_for(EventType.DATA_OUTPUT_COMPLETED)
        conv.disconnect()
    finals = [e for e in events.of(EventType.HUMAN_SPEAKING_DETAIL) if '"final":true' in e.response]
    assert finals and '"intent":"describe"' in finals[-1].response
    audio = b"".join(e.data for e in events.of(EventType.BINARY))
    assert len(audio) > 16000  # more than half a second of 16 kHz speech
    assert events.of(EventType.RESPONDING_DETAIL)


async def _push_to_talk(port):
    loop = asyncio.get_running_loop()
    conv = convsdk.Conversation(loop=loop)
    try:
        url = f"wss://localhost:{port}/api-ws/v1/inference"
        await loop.run_in_executor(None, conv.connect, params(url, "push_to_talk"))
        await loop.run_in_executor(None, conv.set_action, Action.START_HUMAN_SPEECH)
        await loop.run_in_executor(None, stream, conv, question_pcm())
        await loop.run_in_executor(None, conv.set_action, Action.STOP_HUMAN_SPEECH)
        seen, audio = [], 0
        while EventType.DATA_OUTPUT_COMPLETED not in seen:
            event = await asyncio.wait_for(conv.next_event_async(), WAIT_S)
            seen.append(EventType(event.type))
            audio += len(event.data)
        assert EventType.DATA_OUTPUT_STARTED in seen and audio > 16000
        await loop.run_in_executor(None, conv.disconnect)
    finally:
        await loop.run_in_executor(None, conv.close)


def test_push_to_talk_over_wss_with_asyncio_events(service):
    asyncio.run(_push_to_talk(service))


class CuttingProxy:
    """A TCP proxy that cuts its first connection once `after` bytes have
    gone from the service to the client; later connections pass whole."""

    def __init__(self, port, after):
        self.port, self.after = port, after
        self.server = socket.create_server(("127.0.0.1", 0))
        self.listen_port = self.server.getsockname()[1]
        self.cuts = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        first = True
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port))
            limit = self.after if first else None
            first = False
            threading.Thread(target=self._pipe, args=(client, upstream, None), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, limit), daemon=True).start()

    def _pipe(self, src, dst, limit):
        passed = 0
        try:
            while True:
                data = src.recv(4096)
                if not data:
                    break
                if limit is not None and passed + len(data) >= limit:
                    self.cuts += 1
                    break
                dst.sendall(data)
                passed += len(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.server.close()


def test_a_cut_connection_is_resumed_and_the_turn_completes(service):
    # Cut in the middle of the answer audio (about 60 KB of it at 16 kHz).
    proxy = CuttingProxy(service, after=20000)
    events = Collector()
    try:
        with convsdk.Conversation(on_event=events) as conv:
            conv.connect(params(f"ws://127.0.0.1:{proxy.listen_port}/api-ws/v1/inference",
                                "push_to_talk"))
            conv.set_action(Action.START_HUMAN_SPEECH)
            stream(conv, question_pcm())
            conv.set_action(Action.STOP_HUMAN_SPEECH)
            events.wait_for(EventType.DATA_OUTPUT_COMPLETED)
            conv.disconnect()
    finally:
        proxy.close()
    assert proxy.cuts == 1
    assert events.of(EventType.CONNECTION_DISCONNECTED), "the cut was not seen"
    assert events.of(EventType.CONNECTION_CONNECTED), "the conversation was not resumed"
    assert not events.of(EventType.CONVERSATION_FAILED)


@pytest.mark.parametrize("make_params, code", [
    (lambda port: "{not json", RetCode.INVALID_PARAMETER),
    (lambda port: {"apikey": KEY, "mode": "push_to_talk"}, RetCode.INVALID_URL),
    (lambda port: dict(params(f"ws://127.0.0.1:{port}/api-ws/v1/inference", "push_to_talk"),
                       apikey="wrong-key-123456"), RetCode.CONNECT_KEY_REFUSED),
    (lambda port: params(f"ws://127.0.0.1:{port}/api-ws/v1/inference", "push_to_talk",
                         barge_in="yes"), RetCode.INVALID_PARAMETER),
])
def test_bad_parameters_raise_with_the_sdks_code(service, make_params, code):
    with convsdk.Conversation() as conv:
        with pytest.raises(ConvError) as error:
            conv.connect(make_params(service))
        assert error.value.code == code


def test_calls_out_of_order_raise_and_a_closed_conversation_stays_closed(service):
    conv = convsdk.Conversation()
    with pytest.raises(ConvError) as error:
        conv.set_action(Action.START_HUMAN_SPEECH)
    assert error.value.code == RetCode.INVALID_STATE
    conv.close()
    conv.close()  # twice is harmless
    assert conv.closed
    with pytest.raises(ConvError) as error:
        conv.send_audio(b"\0" * 320)
    assert error.value.code == RetCode.INVALID_STATE
    assert len(convsdk.random_uuid()) == 36
