"""The dashboard's API served by a real station process on virtual programmers in fixture
mode, through the library."""
from __future__ import annotations

import re
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from line import LIBRARY, SIM, Sim, start_station, station_file  # noqa: E402
from web_station import Station, open_events, read_event  # noqa: E402

TOKEN = "line-token-1234"



def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.fixture
def running(tmp_path: Path) -> Iterator[tuple[Station, subprocess.Popen[bytes], Path]]:
    if not (Path(LIBRARY).exists() and Path(SIM).exists()):
        pytest.fail(f"no {LIBRARY} or {SIM}: build the native preset first (or set NURVA_LIBRARY, NURVA_SIM)")
    sim = Sim(tmp_path, 4, units=400, faults=["verify-error=10"], seed=11, appear_ms=150, remove_ms=150,
              job_speed="20")
    port = free_port()
    file = station_file(tmp_path / "station.toml", "records.db",
                        extra=f'\n[web]\nport = {port}\ntoken = "{TOKEN}"\n')
    out = tmp_path / "station.out"
    proc = start_station(file, sim.bus, out=out)
    until = time.monotonic() + 20
    while not re.search(r"dashboard: (\S+)", out.read_text()):
        assert proc.poll() is None and time.monotonic() < until, out.read_text()
        time.sleep(0.05)
    url = re.search(r"dashboard: (\S+)", out.read_text()).group(1)  # type: ignore[union-attr]
    assert url == f"http://127.0.0.1:{port}/"
    station = Station(None, None, url)
    yield station, proc, tmp_path / "records.db"
    proc.terminate()
    proc.wait(30)
    sim.stop()


def test_a_station_serves_its_slots_units_and_controls(running: Any) -> None:
    station, proc, db = running
    stream = open_events(station)
    kind, snapshot = read_event(stream)
    assert kind == "snapshot" and len(snapshot["slots"]) == 4
    numbers = [s["slot"] for s in snapshot["slots"]]
    states: set[str] = set()
    while not {"working", "pass"} <= states:
        kind, data = read_event(stream)
        if kind == "slot":
            states.add(data["state"])
    stream.close()

    status, slot, _ = station.call("POST", f"/api/slots/{numbers[0]}/pause", token=TOKEN)
    assert status == 200 and slot["pausing"] is True
    assert station.call("POST", f"/api/slots/{numbers[1]}/pause")[0] == 401
    end = time.monotonic() + 15
    while station.call("GET", "/api/slots")[1][0]["state"] != "paused":
        assert time.monotonic() < end, "the slot did not pause"
        time.sleep(0.05)
    paused_units = station.call("GET", "/api/slots")[1][0]["counters"]["units"]
    end = time.monotonic() + 15
    while station.call("GET", "/api/station")[1]["counters"]["units"] < paused_units + 6:
        assert time.monotonic() < end, "the other slots did not go on"
        time.sleep(0.1)
    slots = station.call("GET", "/api/slots")[1]
    assert slots[0]["state"] == "paused" and slots[0]["counters"]["units"] == paused_units
    assert slots[1]["state"] != "paused"

    _, units, _ = station.call("GET", "/api/units?limit=10000")
    _, info, _ = station.call("GET", "/api/station")
    conn = sqlite3.connect(db)
    recorded = conn.execute("SELECT serial, result FROM units WHERE result <> 'running' ORDER BY started").fetchall()
    conn.close()
    assert info["project"] == "DEMO.PACK" and info["serial"]["first"] == 1000
    assert info["serial"]["next"] > max(u["unit_serial"] or 0 for u in units)
    assert len(units) <= len(recorded)
    assert {(u["unit_serial"], u["result"]) for u in units} <= set(recorded)
    assert info["counters"]["units"] >= len(units) > 0
