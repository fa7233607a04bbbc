"""The conversation SDK for Python, over libconversation.so.

    import convsdk
    conv = convsdk.Conversation()            # events in a queue
    conv.connect({"url": ..., "apikey": ..., "mode": "push_to_talk", ...})
    conv.set_action(convsdk.Action.START_HUMAN_SPEECH)
    conv.send_audio(pcm_bytes)
    event = conv.next_event(timeout=5)

Events come to a callable given as ``on_event`` (called on an SDK thread;
it should return quickly), or else to a queue: ``next_event`` blocks on it,
and with ``loop=`` an asyncio loop they go to an ``asyncio.Queue`` read with
``await next_event_async()``. Calls that wait (``connect``, the speech
actions, ``disconnect``, ``close``) release the GIL; from asyncio run them
in an executor. A failed call raises ``ConvError`` with the SDK's code.
"""

import asyncio
import enum
import json
import queue

from . import _native

__all__ = ["Action", "Conversation", "ConvError", "DialogState", "Event", "EventType",
           "LogLevel", "RetCode", "base64_from_file", "random_uuid"]


class RetCode(enum.IntEnum):
    SUCCESS = 0
    INVALID_PARAMETER = 1
    INVALID_URL = 2
    INVALID_STATE = 3
    CONNECT_UNREACHABLE = 10
    CONNECT_TLS_FAILURE = 11
    CONNECT_KEY_REFUSED = 12
    CONNECT_PARAMS_REFUSED = 13
    CONNECT_TIMEOUT = 14
    PROTOCOL_ERROR = 15
    ACTION_REFUSED = 20
    ACTION_TIMEOUT = 21
    NOT_CONNECTED = 22
    SEND_QUEUE_FULL = 23
    MESSAGE_TOO_LARGE = 24
    INTERNAL_ERROR = 99


class EventType(enum.IntEnum):
    CONVERSATION_FAILED = 0
    CONVERSATION_CONNECTED = 1
    CONVERSATION_INITIALIZED = 2
    CONVERSATION_STARTED = 3
    CONVERSATION_COMPLETED = 4
    SENTENCE_BEGIN = 5
    SENTENCE_END = 6
    DATA_OUTPUT_STARTED = 7
    DATA_OUTPUT_COMPLETED = 8
    BINARY = 9
    SOUND_LEVEL = 10
    DIALOG_STATE_CHANGED = 11
    INTERRUPT_ACCEPTED = 12
    INTERRUPT_DENIED = 13
    VOICE_INTERRUPT_ACCEPTED = 14
    VOICE_INTERRUPT_DENIED = 15
    CONNECTION_DISCONNECTED = 16
    CONNECTION_CONNECTED = 17
    HUMAN_SPEAKING_DETAIL = 18
    RESPONDING_DETAIL = 19
    NETWORK_STATUS = 20


class DialogState(enum.IntEnum):
    IDLE = 0
    LISTENING = 1
    RESPONDING = 2
    THINKING = 3
    INVALID = 4


class Action(enum.IntEnum):
    PLAYER_STARTED = 2
    PLAYER_STOPPED = 3
    START_HUMAN_SPEECH = 10
    STOP_HUMAN_SPEECH = 11


class LogLevel(enum.IntEnum):
    VERBOSE = 0
    DEBUG = 1
    INFO = 2
    WARNING = 3
    ERROR = 4
    NONE = 5


class ConvError(Exception):
    """A call the SDK refused or that failed; ``code`` is a RetCode."""

    def __init__(self, code, what=""):
        try:
            code = RetCode(code)
        except ValueError:
            pass
        self.code = code
        self.what = what
        name = code.name if isinstance(code, RetCode) else str(code)
        super().__init__(f"{what}: {name} ({int(code)})" if what else f"{name} ({int(code)})")


_native.set_error_type(ConvError)

Event = _native.Event
base64_from_file = _native.base64_from_file
random_uuid = _native.random_uuid


class Conversation:
    """One conversation with the dialog service.

    on_event: a callable taking an Event, called on an SDK thread (one event
        at a time, in order); None: events go to a queue (next_event).
    on_log: a callable taking (LogLevel, line) for the SDK's own log lines.
    loop: with on_event None, an asyncio loop: the queue is an asyncio.Queue
        of that loop (next_event_async).
    """

    def __init__(self, on_event=None, on_log=None, loop=None):
        self._queue = None
        self._async_queue = None
        if on_event is None:
            if loop is not None:
                self._async_queue = asyncio.Queue()
                put = self._async_queue.put_nowait
                on_event = lambda event: loop.call_soon_threadsafe(put, event)  # noqa: E731
            else:
                self._queue = queue.SimpleQueue()
                on_event = self._queue.put
        log = None
        if on_log is not None:
            log = lambda level, line: on_log(LogLevel(level), line)  # noqa: E731
        self._native = _native.Conversation(on_event, log)

    def connect(self, init_params):
        """Connects and starts the dialog; init_params is a dict or JSON text."""
        if not isinstance(init_params, str):
            init_params = json.dumps(init_params)
        self._native.connect(init_params)

    def send_audio(self, audio, timestamp_ms=0):
        self._native.send_audio(bytes(audio), timestamp_ms)

    def set_action(self, action, data=b""):
        """Speech actions wait for the service's answer (ConvError if refused)."""
        self._native.set_action(int(action), bytes(data))

    def send_response_data(self, document):
        self._native.send_response_data(_text(document))

    def update_message(self, document):
        self._native.update_message(_text(document))

    def disconnect(self):
        self._native.disconnect()

    def close(self):
        """Ends the conversation; no event comes after it returns."""
        self._native.close()

    @property
    def closed(self):
        return self._native.closed

    @property
    def version(self):
        return self._native.version()

    def next_event(self, timeout=None):
        """The next event from the queue; None after `timeout` seconds."""
        if self._queue is None:
            raise RuntimeError("events go to the callback or the asyncio queue")
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            return None

    async def next_event_async(self):
        if self._async_queue is None:
            raise RuntimeError("make the conversation with loop= to read events with asyncio")
        return await self._async_queue.get()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _text(document):
    return document if isinstance(document, str) else json.dumps(document)
