from __future__ import annotations

import json
import sys
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Iterator, Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from fixture_line import STEPS, MemoryRecords, ScriptedLine  # noqa: E402
from nurva_station.state import StationState  # noqa: E402
from nurva_station.web import WebConfig, WebServer  # noqa: E402
from nurva_station.web.view import StationView  # noqa: E402

TOKEN = "s3cret-token"


class Station:
    """A running web server over a scripted line, and plain HTTP calls to it."""

    def __init__(self, line: ScriptedLine, server: WebServer) -> None:
        self.line, self.server = line, server

    @property
    def url(self) -> str:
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


@pytest.fixture
def station() -> Iterator[Station]:
    """Four slots, stopped until a test starts the line."""
    running, _ = start_station(WebConfig(port=0, token=TOKEN))
    yield running
    running.line.stop()
    running.server.stop()
