"""Whole runs of the station against virtual programmers in fixture mode."""

from __future__ import annotations

import json
import os
import re
import signal
import sqlite3
import time
from collections import defaultdict
from pathlib import Path
from typing import Any, Dict, List

import subprocess

from line import PYTHON, Sim, env, run_station, sqlite_rows, start_station, station_file
from nurva_station import serials

FIRST = 5000


def _match(log: List[Dict[str, Any]], records: List[Dict[str, Any]]) -> List[tuple]:
    """Pairs every unit the fixture saw with the station's record of it: per programmer,
    in order."""
    by_prog: Dict[str, List[Dict[str, Any]]] = defaultdict(list)
    for r in sorted(records, key=lambda r: r["started"]):
        by_prog[r["programmer"]].append(r)
    seen: Dict[str, List[Dict[str, Any]]] = defaultdict(list)
    for u in sorted(log, key=lambda u: u["unit"]):
        seen[u["programmer"]].append(u)
    assert sorted(by_prog) == sorted(seen)
    pairs = []
    for prog, units in seen.items():
        assert len(units) == len(by_prog[prog]), f"programmer {prog}: {len(units)} units, {len(by_prog[prog])} records"
        pairs += list(zip(units, by_prog[prog]))
    return pairs


def _records(db: Path) -> List[Dict[str, Any]]:
    rows = sqlite_rows(db, "SELECT programmer, started, result, failed_step, serial, id, steps FROM units")
    return [{"programmer": r[0], "started": r[1], "result": r[2], "failed_step": r[3], "serial": r[4], "id": r[5],
             "steps": json.loads(r[6])} for r in rows]


def test_four_slots_sixty_units_with_injected_faults(tmp_path: Path) -> None:
    sim = Sim(tmp_path, 4, units=15, faults=["verify-error=3", "power-down=2"], seed=11, watch="eeprom@0x100+4")
    try:
        file = station_file(tmp_path / "line.toml", "units.db", encoding="bcd", width=8, first=FIRST)
        done = run_station(file, sim.bus, "--units", "60")
    finally:
        log = sim.stop()
    assert done.returncode == 0, done.stdout + done.stderr
    assert len(log) == 60

    records = _records(tmp_path / "units.db")
    assert len(records) == 60
    faulty = [u for u in log if u["faults"]]
    assert faulty, "the seed must give some faulty units, or the test shows nothing"

    voids_expected = set()
    for unit, rec in _match(log, records):
        assert [s["step"] for s in rec["steps"]][0] == "erase"
        assert all({"code", "text", "duration"} <= set(s) for s in rec["steps"])
        if not unit["faults"]:
            assert rec["result"] == "pass", rec
            # The unit's memory holds its number in the chosen encoding.
            assert unit["bytes"] == serials.encode(rec["serial"], "bcd", 8).hex().upper()
        elif "power-down" in unit["faults"]:
            assert (rec["result"], rec["failed_step"], rec["serial"]) == ("fail", "program", None)
        else:  # verify-error: the serial number's write is tried and the cell reads back wrong
            assert (rec["result"], rec["failed_step"], rec["serial"]) == ("fail", "serial", None)
            voids_expected.add(rec["id"])

    numbers = sqlite_rows(tmp_path / "units.db", "SELECT number, state, unit_id FROM serials ORDER BY number")
    # One number per unit that reached the serial step, in order from the first, no gap.
    assert [n for n, _, _ in numbers] == list(range(FIRST, FIRST + len(numbers)))
    assert {u for _, state, u in numbers if state == "void"} == voids_expected
    issued = {u: n for n, state, u in numbers if state == "issued"}
    assert len(issued) == sum(1 for r in records if r["result"] == "pass")
    assert all(issued[r["id"]] == r["serial"] for r in records if r["result"] == "pass")
    assert not [1 for _, state, _ in numbers if state not in ("issued", "void")]


def test_killed_station_leaves_no_number_twice_and_an_interrupted_unit(tmp_path: Path) -> None:
    # Slower jobs, so that the station is killed in the middle of a unit.
    sim = Sim(tmp_path, 2, units=40, job_speed="5", appear_ms=300, remove_ms=10, watch="flash@0x7F00+4")
    db = tmp_path / "units.db"
    file = station_file(tmp_path / "line.toml", "units.db", memory="flash", address=0x7F10, encoding="ascii-hex",
                        width=4, first=0x100, last=0xFFFF, steps=("erase", "program", "verify", "serial", "readback"))
    try:
        first = start_station(file, sim.bus, out=tmp_path / "first.out")
        killed_in = None
        until = time.monotonic() + 60
        while killed_in is None and time.monotonic() < until:
            time.sleep(0.005)
            try:
                finished = sqlite_rows(db, "SELECT count(*) FROM units WHERE result <> 'running'")[0][0]
                # A unit whose number is taken but not yet recorded: the worst moment to die.
                caught = sqlite_rows(db, "SELECT u.id, s.number FROM units u JOIN serials s ON s.unit_id = u.id "
                                         "WHERE u.result = 'running' AND s.state = 'allocated'")
            except sqlite3.OperationalError:  # the station has not made its tables yet
                continue
            if finished >= 3 and caught:
                os.kill(first.pid, signal.SIGKILL)
                killed_in = caught[0]
        first.wait(10)
        assert killed_in is not None, (tmp_path / "first.out").read_text()

        again = run_station(file, sim.bus, "--units", "4")
        assert again.returncode == 0, again.stdout + again.stderr
        # The unit caught, and the other slot's when it too was in the middle of one.
        recovered = re.search(r"(\d+) unit\(s\) recorded as interrupted", again.stdout)
        assert recovered and 1 <= int(recovered.group(1)) <= 2, again.stdout
    finally:
        log = sim.stop()

    unit_id, number = killed_in
    assert sqlite_rows(db, "SELECT result FROM units WHERE id = ?", (unit_id,)) == [("interrupted",)]
    assert sqlite_rows(db, "SELECT state FROM serials WHERE number = ?", (number,)) == [("void",)]
    assert sqlite_rows(db, "SELECT count(*) FROM units WHERE result = 'running'") == [(0,)]
    issued = sqlite_rows(db, "SELECT serial FROM units WHERE result = 'pass'")
    assert len(issued) == len(set(issued)) >= 7
    assert all(n > number for (n,) in sqlite_rows(db, "SELECT number FROM serials WHERE allocated > "
                                                      "(SELECT allocated FROM serials WHERE number = ?)", (number,)))
    # Every unit taken away holds the number recorded for it.
    passed = {r[0]: r[1] for r in sqlite_rows(db, "SELECT programmer || '/' || started, serial FROM units "
                                                  "WHERE result = 'pass'")}
    assert passed
    for u in log:
        if u["removed"] and u["bytes"] != "FFFFFFFF":
            assert int(bytes.fromhex(u["bytes"]).decode(), 16) in passed.values()


def test_station_started_before_any_unit_waits_for_one(tmp_path: Path) -> None:
    # The sockets are still empty while the slots open the project.
    sim = Sim(tmp_path, 1, units=1, appear_ms=6000)
    try:
        done = run_station(station_file(tmp_path / "line.toml", "units.db"), sim.bus, "--units", "1")
    finally:
        log = sim.stop()
    assert done.returncode == 0, done.stdout + done.stderr
    assert sqlite_rows(tmp_path / "units.db", "SELECT result, serial FROM units") == [("pass", 1000)]
    assert log[0]["bytes"].startswith("E8030000")


def test_unplugged_programmer_faults_its_slot_and_the_other_goes_on(tmp_path: Path) -> None:
    sim = Sim(tmp_path, 1, units=30, extra=["--programmer", "fault=unplug-after-ms=5000"])
    # A PC project file the cards lack: downloaded to each at start.
    (tmp_path / "blink.pack").write_bytes((tmp_path / "cards" / "4E520001" / "DEMO.PACK").read_bytes())
    try:
        file = station_file(tmp_path / "line.toml", "units.db", project_file="blink.pack")
        done = run_station(file, sim.bus, "--units", "30")
    finally:
        sim.stop()
    assert done.returncode == 1, done.stdout + done.stderr
    assert "fault: programmer 4E520002" in done.stdout
    assert "slot(s) 1 in fault" in done.stderr
    assert "blink.pack" in [p.name.lower() for p in (tmp_path / "cards" / "4E520001").iterdir()]
    rows = sqlite_rows(tmp_path / "units.db", "SELECT slot, result FROM units")
    assert len(rows) == 30 and ("1", "running") not in rows
    assert sum(1 for slot, result in rows if slot == 0 and result == "pass") >= 20
    assert not [r for r in rows if r[1] == "running"]


def test_manual_trigger_and_pause_by_command(tmp_path: Path) -> None:
    sim = Sim(tmp_path, 1, units=5)
    db = tmp_path / "units.db"
    file = station_file(tmp_path / "line.toml", "units.db").read_text().replace('mode = "target"', 'mode = "manual"')
    (tmp_path / "line.toml").write_text(file)

    def units() -> int:
        try:
            return sqlite_rows(db, "SELECT count(*) FROM units WHERE result = 'pass'")[0][0]
        except sqlite3.OperationalError:
            return 0

    def wait_for(n: int, seconds: float) -> bool:
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if units() >= n:
                return True
            time.sleep(0.02)
        return False

    proc = subprocess.Popen([PYTHON, "-m", "nurva_station", "run", str(tmp_path / "line.toml"), "--units", "2"],
                            env=env(sim.bus), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    assert proc.stdin is not None
    try:
        time.sleep(3)  # no unit starts without the command
        assert units() == 0
        proc.stdin.write("start 0\n")
        proc.stdin.flush()
        assert wait_for(1, 30)
        proc.stdin.write("pause 0\nstart 0\nstart 7\n")
        proc.stdin.flush()
        assert not wait_for(2, 1.5)  # paused: the start waits
        proc.stdin.write("resume 0\n")
        proc.stdin.flush()
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        sim.stop()
    assert proc.returncode == 0, out
    assert units() == 2
    assert "slot 0 (4E520001): paused" in out
    assert "no slot 7; the slots are 0 to 0" in out
