"""Two stations of a line on one PostgreSQL database and one serial range."""

from __future__ import annotations

from pathlib import Path
from typing import Iterator

import psycopg
import pytest

from line import Postgres, Sim, start_station, station_file

FIRST = 70000


@pytest.fixture
def postgres() -> Iterator[Postgres]:
    server = Postgres()
    yield server
    server.stop()


def test_two_stations_share_one_range_and_one_record_table(tmp_path: Path, postgres: Postgres) -> None:
    sims, stations = [], []
    try:
        for i, name in enumerate(("line-1 A", "line-1 B")):
            folder = tmp_path / f"station{i}"
            folder.mkdir()
            sim = Sim(folder, 4, units=10, serial=f"4E52{i}001", faults=["verify-error=5"], seed=3 + i)
            sims.append(sim)
            file = station_file(folder / "line.toml", postgres.dsn, name=name, first=FIRST)
            stations.append(start_station(file, sim.bus, "--units", "40", out=folder / "station.out"))
        for i, proc in enumerate(stations):
            assert proc.wait(180) == 0, (tmp_path / f"station{i}" / "station.out").read_text()
    finally:
        for proc in stations:
            if proc.poll() is None:
                proc.kill()
        logs = [s.stop() for s in sims]

    with psycopg.connect(postgres.dsn) as conn:
        units = conn.execute("SELECT station, programmer, result, serial, id FROM units").fetchall()
        numbers = conn.execute("SELECT number, state, station, unit_id FROM serials ORDER BY number").fetchall()
    assert len(units) == 80 == sum(len(log) for log in logs)
    assert sorted({u[0] for u in units}) == ["line-1 A", "line-1 B"]
    # One range for both: every number once, none skipped, each unit's own.
    assert [n[0] for n in numbers] == list(range(FIRST, FIRST + len(numbers)))
    by_unit = {n[3]: n for n in numbers}
    for station, _, result, serial, unit_id in units:
        if result == "pass":
            assert by_unit[unit_id][:3] == (serial, "issued", station)
    passed = [u[3] for u in units if u[2] == "pass"]
    assert len(passed) == len(set(passed)) == sum(1 for log in logs for u in log if not u["faults"])
    assert {n[1] for n in numbers} <= {"issued", "void"}
