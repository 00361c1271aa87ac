"""A running web server over a scripted line, and plain HTTP calls to it."""
from __future__ import annotations

import http.client
import json
import socket
import urllib.error
import urllib.request
from typing import Any, Optional

from fixture_line import STEPS, MemoryRecords, ScriptedLine
from nurva_station.state import StationState
from nurva_station.web import WebConfig, WebServer
from nurva_station.web.view import StationView

TOKEN = "s3cret-token"

# Run in the page: it records every state each tile takes, so a short one is not missed
# between a test's polls (window.states: tile id -> states in order).
RECORD_STATES = """
    window.states = {};
    for (const tile of document.querySelectorAll('#slots .tile')) {
      window.states[tile.id] = [tile.dataset.state];
      new MutationObserver(() => {
        const seen = window.states[tile.id];
        if (seen[seen.length - 1] !== tile.dataset.state) seen.push(tile.dataset.state);
      }).observe(tile, {attributes: true, attributeFilter: ['data-state']});
    }"""


class Station:
    """A running web server over a scripted line, and plain HTTP calls to it."""

    def __init__(self, line: Optional[ScriptedLine], server: Optional[WebServer],
                 url: Optional[str] = None) -> None:
        self.line, self.server, self._url = line, server, url

    @property
    def url(self) -> str:
        if self._url:
            return self._url
        assert self.server is not None
        return self.server.url

    def call(self, method: str, path: str, token: Optional[str] = None,
             body: Optional[bytes] = None) -> tuple[int, Any, dict[str, str]]:
        request = urllib.request.Request(self.url.rstrip("/") + path, method=method, data=body)
        if token:
            request.add_header("Authorization", f"Bearer {token}")
        try:
            with urllib.request.urlopen(request, timeout=5) as answer:
                status, raw, headers = answer.status, answer.read(), dict(answer.headers)
        except urllib.error.HTTPError as error:
            status, raw, headers = error.code, error.read(), dict(error.headers)
        text = raw.decode()
        if headers.get("Content-Type", "").startswith("application/json"):
            return status, json.loads(text), headers
        return status, text, headers


def start_station(config: WebConfig, **line_options: Any) -> tuple[Station, StationState]:
    state = StationState("line-1 station A")
    records = MemoryRecords()
    line = ScriptedLine(state, records, **line_options)
    info = {"name": "line-1 station A", "project": "demo.nprj",
            "serial": {"first": 1001, "last": 9999, "step": 1}}

    def station_info() -> dict[str, Any]:
        facts = dict(info)
        facts["serial"] = dict(info["serial"], next=line._serial + 1)  # type: ignore[arg-type]
        return facts

    view = StationView(state, records, station_info, STEPS)
    server = WebServer(view, config).start()
    return Station(line, server), state


def read_event(conn: http.client.HTTPResponse) -> tuple[str, Any]:
    kind, data = "", []
    while True:
        line = conn.fp.readline().decode().rstrip("\n")
        if not line:
            if data:
                return kind, json.loads("".join(data))
            continue
        if line.startswith("event: "):
            kind = line[7:]
        elif line.startswith("data: "):
            data.append(line[6:])


def open_events(station: Station, token: Optional[str] = None) -> http.client.HTTPResponse:
    host, port = station.url.split("//")[1].rstrip("/").rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=5)
    conn.request("GET", "/api/events", headers={"Authorization": f"Bearer {token}"} if token else {})
    answer = conn.getresponse()
    assert answer.status == 200 and answer.headers["Content-Type"] == "text/event-stream"
    return answer


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])
