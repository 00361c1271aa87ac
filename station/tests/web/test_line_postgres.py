"""nurva-station line over a PostgreSQL database shared by two stations."""
from __future__ import annotations

import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from line import PYTHON, env, station_file  # noqa: E402
from nurva_station.db import FAIL, PASS, Database  # noqa: E402
from pg_server import postgres_server  # noqa: E402
from web_station import Station, free_port, open_events, read_event  # noqa: E402


@pytest.fixture(scope="module")
def dsn() -> Iterator[str]:
    yield from postgres_server()


def record(db: Database, slot: int, result: str, serial: int, text: str = "") -> None:
    unit = db.begin_unit(slot, f"4E52000{slot}", "DEMO.PACK", "c0ffee")
    db.finish_unit(unit, [], result, "verify" if result == FAIL else None, text, serial)


def test_the_line_serves_every_station_of_the_database(dsn: str, tmp_path: Path) -> None:
    a, b = Database(dsn, "station-a"), Database(dsn, "station-b")
    record(a, 0, PASS, 1000)
    record(b, 0, FAIL, 1001, "Verify error at 0x0100")
    record(a, 1, PASS, 1002)
    port = free_port()
    file = station_file(tmp_path / "line.toml", dsn, name="station-a", extra=f"\n[web]\nport = {port}\n")
    out = tmp_path / "line.out"
    with open(out, "wb") as sink:
        proc = subprocess.Popen([PYTHON, "-m", "nurva_station", "line", str(file)], env=env(tmp_path),
                                stdout=sink, stderr=subprocess.STDOUT)
    try:
        until = time.monotonic() + 20
        while "dashboard: " not in out.read_text():
            assert proc.poll() is None and time.monotonic() < until, out.read_text()
            time.sleep(0.05)
        line = Station(None, None, re.search(r"dashboard: (\S+)", out.read_text()).group(1))  # type: ignore[union-attr]
        _, info, _ = line.call("GET", "/api/station")
        assert info["stations"] == ["station-a", "station-b"]
        assert (info["counters"]["units"], info["counters"]["pass"], info["counters"]["fail"]) == (3, 2, 1)
        _, tiles, _ = line.call("GET", "/api/slots")
        assert [(t["programmer"], t["state"], t["counters"]["units"]) for t in tiles] == [
            ("station-a", "pass", 2), ("station-b", "fail", 1)]
        assert tiles[1]["text"] == "Verify error at 0x0100"

        stream = open_events(line)
        read_event(stream)
        record(b, 1, PASS, 1003)
        kind, unit = read_event(stream)
        assert (kind, unit["station"], unit["unit_serial"]) == ("unit", "station-b", 1003)
        stream.close()
        assert line.call("POST", "/api/slots/1/pause", token="whatever")[0] in (403, 409)
    finally:
        proc.terminate()
        assert proc.wait(15) == 0, out.read_text()
        a.close()
        b.close()
