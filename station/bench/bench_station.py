"""The station's own cost per unit and its idle CPU, against virtual programmers in
fixture mode (a benchmark, not a test).

    /usr/bin/python3 station/bench/bench_station.py [--units-per-slot 6] [--idle-seconds 10]

Own cost of a unit = the time from one unit's start to the next on the same slot, minus
the programmer's time in the unit's steps and the fixture's two delays (taken away after
the release, next unit placed). What is left is the station's: noticing the unit (two
polls of the supply), the records, the release, the waits between.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from line import Sim, run_station, sqlite_rows, start_station, station_file  # noqa: E402

APPEAR_MS, REMOVE_MS = 100, 100
POLL = 0.01
IDLE_POLL = 0.2  # the station file's default
STEPS = ("erase", "program", "serial", "verify")


def own_cost(slots: int, per_slot: int, job_speed: str) -> dict:
    folder = Path(tempfile.mkdtemp(prefix="station-bench-"))
    sim = Sim(folder, slots, units=per_slot, appear_ms=APPEAR_MS, remove_ms=REMOVE_MS, job_speed=job_speed)
    try:
        file = station_file(folder / "line.toml", "units.db", steps=STEPS, poll=POLL)
        done = run_station(file, sim.bus, "--units", str(slots * per_slot), timeout=900)
        assert done.returncode == 0, done.stdout + done.stderr
    finally:
        sim.stop()
    rows = sqlite_rows(folder / "units.db", "SELECT slot, started, steps FROM units ORDER BY slot, started")
    costs, jobs = [], []
    for (slot, started, steps), (slot2, started2, _) in zip(rows, rows[1:]):
        if slot != slot2:
            continue
        cycle = (datetime.fromisoformat(started2) - datetime.fromisoformat(started)).total_seconds()
        job = sum(s["duration"] for s in json.loads(steps))
        jobs.append(job)
        costs.append(cycle - job - (APPEAR_MS + REMOVE_MS) / 1000)
    return {"slots": slots, "units": len(rows), "job_s_median": round(statistics.median(jobs), 4),
            "own_cost_ms_median": round(1000 * statistics.median(costs), 1),
            "own_cost_ms_p90": round(1000 * sorted(costs)[int(0.9 * (len(costs) - 1))], 1),
            "limit_ms": round(max(20.0, 0.02 * 1000 * statistics.median(jobs)), 1)}


def idle_cpu(slots: int, seconds: float) -> dict:
    folder = Path(tempfile.mkdtemp(prefix="station-idle-"))
    sim = Sim(folder, slots, units=0)
    proc = None
    try:
        file = station_file(folder / "line.toml", "units.db", steps=STEPS, poll=IDLE_POLL)
        proc = start_station(file, sim.bus, out=folder / "station.out")
        until = time.monotonic() + 300
        while (folder / "station.out").read_text().count("waiting for a unit") < slots:
            assert time.monotonic() < until and proc.poll() is None, (folder / "station.out").read_text()
            time.sleep(0.2)
        time.sleep(1)
        tick = os.sysconf("SC_CLK_TCK")

        def cpu() -> float:
            fields = Path(f"/proc/{proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / tick

        c0, t0 = cpu(), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu(), time.monotonic()
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(30)
        sim.stop()
    return {"slots": slots, "poll_s": IDLE_POLL, "seconds": round(t1 - t0, 1), "cpu_percent": round(100 * (c1 - c0) / (t1 - t0), 2)}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--units-per-slot", type=int, default=6)
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--job-speed", default="2")
    a = ap.parse_args()
    for slots in (1, 16):
        print(json.dumps({"own_cost": own_cost(slots, a.units_per_slot, a.job_speed)}), flush=True)
    print(json.dumps({"idle": idle_cpu(16, a.idle_seconds)}), flush=True)


if __name__ == "__main__":
    main()
