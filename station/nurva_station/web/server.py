"""The web server in its own thread, next to the station's slot threads.

``WebServer(source, config).start()`` returns once the socket is bound (or raises with
the reason); ``stop()`` ends the event streams and the thread within its time limit.
"""
from __future__ import annotations

import asyncio
import logging
import threading
from typing import Callable, Optional

from aiohttp import web

from .api import make_app
from .auth import WebConfig
from .hub import EventHub
from .source import StationSource

log = logging.getLogger("nurva_station.web")

START_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0
# The access log's line: no headers, so no token (and the API takes none in its URLs).
ACCESS_FORMAT = '%a "%r" %s %b %Tfs'


class WebServerError(RuntimeError):
    pass


class WebServer:
    def __init__(self, source: StationSource, config: WebConfig = WebConfig()) -> None:
        self.source = source
        self.config = config
        self.port: Optional[int] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._hub: Optional[EventHub] = None
        self._runner: Optional[web.AppRunner] = None
        self._thread: Optional[threading.Thread] = None
        self._ready = threading.Event()
        self._error: Optional[BaseException] = None
        self._unsubscribe: Optional[Callable[[], None]] = None

    @property
    def url(self) -> str:
        host = self.config.host
        if ":" in host:
            host = f"[{host}]"
        return f"http://{host}:{self.port}/"

    def start(self) -> "WebServer":
        self._thread = threading.Thread(target=self._run, name="station-web", daemon=True)
        self._thread.start()
        if not self._ready.wait(START_TIMEOUT_S):
            raise WebServerError(f"the web server did not start within {START_TIMEOUT_S:.0f} s")
        if self._error is not None:
            self._thread.join(STOP_TIMEOUT_S)
            raise WebServerError(
                f"cannot serve the dashboard on {self.config.host}:{self.config.port}: "
                f"{self._error}; choose another web address or port in the station file"
            ) from self._error
        assert self._hub is not None
        self._unsubscribe = self.source.subscribe(self._hub.publish)
        return self

    def _run(self) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        asyncio.set_event_loop(loop)
        try:
            loop.run_until_complete(self._serve())
        except BaseException as error:  # reported to start()
            self._error = error
            self._ready.set()
            return
        self._ready.set()
        try:
            loop.run_forever()
        finally:
            loop.run_until_complete(self._shutdown())
            loop.close()

    async def _serve(self) -> None:
        self._hub = EventHub(asyncio.get_running_loop())
        app = make_app(self.source, self.config, self._hub)
        self._runner = web.AppRunner(app, access_log_format=ACCESS_FORMAT)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.config.host, self.config.port,
                           shutdown_timeout=STOP_TIMEOUT_S / 2)
        await site.start()
        server = site._server  # the bound socket tells the port when 0 was asked
        sockets = getattr(server, "sockets", None) or []
        self.port = sockets[0].getsockname()[1] if sockets else self.config.port

    async def _shutdown(self) -> None:
        if self._hub is not None:
            self._hub.close()
            await asyncio.sleep(0)  # the streams see their end and return
        if self._runner is not None:
            await self._runner.cleanup()
        # Whatever is left (a stream whose client went away unseen) ends here, not at close.
        rest = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in rest:
            task.cancel()
        await asyncio.gather(*rest, return_exceptions=True)
        await asyncio.get_running_loop().shutdown_default_executor()

    def stop(self) -> None:
        if self._unsubscribe is not None:
            self._unsubscribe()
            self._unsubscribe = None
        if self._loop is not None and self._thread is not None and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(STOP_TIMEOUT_S)
            if self._thread.is_alive():
                log.warning("the web server did not stop within %.0f s", STOP_TIMEOUT_S)

    def __enter__(self) -> "WebServer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
