from __future__ import annotations

import sys
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "python"))  # the nurva binding
sys.path.insert(0, str(Path(__file__).resolve().parent))

from nurva_station.web import WebConfig  # noqa: E402
from web_station import TOKEN, Station, start_station  # noqa: E402


@pytest.fixture
def station() -> Iterator[Station]:
    """Four slots, stopped until a test starts the line."""
    running, _ = start_station(WebConfig(port=0, token=TOKEN))
    yield running
    running.line.stop()
    running.server.stop()
