"""Fan-out of the station's events to every open event stream.

The station's threads publish; the server's event loop delivers. Each event is encoded
once and queued for every client; a client that falls behind by QUEUE_LIMIT events is
dropped (its page reconnects and starts again from a fresh snapshot) so one stalled
browser never holds memory or slows the others.
"""
from __future__ import annotations

import asyncio
import itertools
import json
from typing import Any, Optional

QUEUE_LIMIT = 1000

# Put in a client's queue to end its stream.
CLOSE = b""


def encode(kind: str, data: Any, event_id: Optional[int] = None) -> bytes:
    head = f"id: {event_id}\n" if event_id is not None else ""
    body = json.dumps(data, separators=(",", ":"), default=str)
    return f"{head}event: {kind}\ndata: {body}\n\n".encode()


class EventHub:
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._clients: set[asyncio.Queue[bytes]] = set()
        self._ids = itertools.count(1)
        self._closed = False
        self._listeners: list[Any] = []

    # Any thread.
    def publish(self, kind: str, data: dict[str, Any]) -> None:
        if self._closed:
            return
        try:
            self._loop.call_soon_threadsafe(self._deliver, kind, data)
        except RuntimeError:
            pass  # the loop has stopped: the server is going down

    def add_listener(self, listener: Any) -> None:
        """``listener(kind, data)`` runs on the loop for every event (the metrics)."""
        self._listeners.append(listener)

    # Loop thread only from here on.
    def _deliver(self, kind: str, data: dict[str, Any]) -> None:
        for listener in self._listeners:
            listener(kind, data)
        if not self._clients:
            return
        message = encode(kind, data, next(self._ids))
        for queue in list(self._clients):
            if queue.qsize() >= QUEUE_LIMIT:
                self._drop(queue)
            else:
                queue.put_nowait(message)

    def _drop(self, queue: asyncio.Queue[bytes]) -> None:
        self._clients.discard(queue)
        while not queue.empty():
            queue.get_nowait()
        queue.put_nowait(CLOSE)

    def connect(self) -> asyncio.Queue[bytes]:
        queue: asyncio.Queue[bytes] = asyncio.Queue()
        if self._closed:
            queue.put_nowait(CLOSE)
        else:
            self._clients.add(queue)
        return queue

    def disconnect(self, queue: asyncio.Queue[bytes]) -> None:
        self._clients.discard(queue)

    @property
    def client_count(self) -> int:
        return len(self._clients)

    def close(self) -> None:
        self._closed = True
        for queue in list(self._clients):
            self._drop(queue)
