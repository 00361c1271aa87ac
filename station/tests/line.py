"""A line for the station's tests: virtual programmers in fixture mode, station files and
the station run as its own process, through the real library."""

from __future__ import annotations

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "native"
LIBRARY = os.environ.get("NURVA_LIBRARY", str(BUILD / "lib" / "libnurva.so"))
SIM = os.environ.get("NURVA_SIM", str(BUILD / "tools" / "sim" / "nurva-sim"))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

sys.path.insert(0, str(ROOT / "station"))
sys.path.insert(0, str(ROOT / "python"))

# Fast jobs and short fixture delays: a unit takes some tens of milliseconds. The gap
# between two units stays long against the station's poll (10 ms), so that a loaded
# machine does not make a slot miss it (it would then wait for a unit to go that is the
# next one).
JOB_SPEED = "50"


class Sim:
    """nurva-sim serving `count` programmers in fixture mode on a bus of its own."""

    def __init__(self, folder: Path, count: int, *, units: int, faults: Sequence[str] = (), seed: int = 7,
                 appear_ms: int = 300, remove_ms: int = 30, watch: str = "eeprom@0x100+8", serial: str = "4E520001",
                 job_speed: str = JOB_SPEED, extra: Sequence[str] = ()) -> None:
        self.bus = folder / "bus"
        self.log = folder / "fixture.jsonl"
        self.out = folder / "sim.out"
        args = [SIM, "--dir", str(self.bus), "--card", str(folder / "cards"), "-n", str(count), "--serial", serial,
                "--sample", "--job-speed", job_speed, "--fixture", "--fixture-appear", str(appear_ms),
                "--fixture-remove", str(remove_ms), "--fixture-units", str(units), "--fixture-seed", str(seed),
                "--fixture-log", str(self.log), "--fixture-watch", watch, *extra]
        for f in faults:
            args += ["--fixture-fault", f]
        self._out = open(self.out, "w")
        self.proc = subprocess.Popen(args, stdout=self._out, stderr=subprocess.STDOUT)
        until = time.monotonic() + 10
        while "programmer(s) on bus" not in self.out.read_text():
            if self.proc.poll() is not None or time.monotonic() > until:
                raise RuntimeError("nurva-sim did not start: " + self.out.read_text())
            time.sleep(0.02)

    def stop(self) -> List[Dict[str, Any]]:
        """Stops the simulator and returns the fixture's log: one dict per unit it saw."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(10)
        self._out.close()
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]


def station_file(path: Path, database: str, *, name: str = "line-1", steps: Sequence[str] = (
        "erase", "program", "serial", "verify"), memory: str = "eeprom", address: int = 0x100,
                 encoding: str = "u32le", width: Optional[int] = None, first: int = 1000, last: int = 999999,
                 poll: float = 0.01, project_file: Optional[str] = None, extra: str = "") -> Path:
    width_line = f"width = {width}\n" if width is not None else ""
    path.write_text(f"""[station]
name = "{name}"
database = "{database}"

[project]
{f'file = "{project_file}"' if project_file else 'name = "DEMO.PACK"'}

[unit]
steps = {json.dumps(list(steps))}

[serial]
memory = "{memory}"
address = {address:#x}
encoding = "{encoding}"
{width_line}first = {first}
last = {last}

[trigger]
mode = "target"
threshold = 2.5
poll = {poll}
{extra}""")
    if "[web]" not in extra:
        # A port of the system's choosing, so that stations of tests running side by side
        # never compete for the dashboard's default port.
        with path.open("a") as f:
            f.write("\n[web]\nport = 0\n")
    return path


def env(bus: Path) -> Dict[str, str]:
    e = dict(os.environ)
    e.update(NURVA_VUSB_DIR=str(bus), NURVA_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1",
             PYTHONPATH=os.pathsep.join([str(ROOT / "station"), str(ROOT / "python")]))
    return e


def start_station(file: Path, bus: Path, *args: str, out: Optional[Path] = None) -> "subprocess.Popen[bytes]":
    sink = open(out, "wb") if out else subprocess.DEVNULL
    return subprocess.Popen([PYTHON, "-m", "nurva_station", "run", str(file), *args], env=env(bus),
                            stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT)


def run_station(file: Path, bus: Path, *args: str, timeout: float = 120) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([PYTHON, "-m", "nurva_station", "run", str(file), *args], env=env(bus), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def sqlite_rows(db: Path, sql: str, args: Sequence[Any] = ()) -> List[tuple]:
    conn = sqlite3.connect(db, timeout=30)
    try:
        return conn.execute(sql, tuple(args)).fetchall()
    finally:
        conn.close()


PG_BIN = Path(os.environ.get("NURVA_PG_BIN", "/usr/lib/postgresql/15/bin"))


class Postgres:
    """A PostgreSQL server of the test's own: initdb in a temporary folder, listening only
    on a Unix socket there, stopped and removed by stop(). As root, the server runs as
    nobody (it refuses root), in a folder of its own that nobody can reach."""

    def __init__(self) -> None:
        import pwd
        import tempfile

        folder = Path(tempfile.mkdtemp(prefix="nurva-station-pg-"))
        self.folder = folder
        self.data = folder / "pgdata"
        self.sock = folder / "pgsock"
        self.sock.mkdir(parents=True)
        self._as: List[str] = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for p in (folder, self.sock):
                os.chown(p, nobody.pw_uid, nobody.pw_gid)
            self._as = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        self._run([str(PG_BIN / "initdb"), "-D", str(self.data), "-U", "station", "--auth=trust", "-E", "UTF8",
                   "--no-sync"])
        self._run([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-l", str(folder / "pg.log"), "-w", "-t", "60",
                   "-o", f"-k {self.sock} -c listen_addresses='' -c fsync=off", "start"])
        self.dsn = f"host={self.sock} dbname=postgres user=station"

    def _run(self, args: List[str]) -> None:
        done = subprocess.run(self._as + args, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {done.stdout}{done.stderr}")

    def stop(self) -> None:
        import shutil

        try:
            self._run([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-m", "fast", "-w", "stop"])
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
