"""The station's records: units and serial numbers, in SQLite or PostgreSQL with one schema.

Every slot thread uses a connection of its own. A serial number moves from "allocated"
(taken from the range, in one transaction) to "issued" (written, confirmed and recorded
with a passing unit) or "void" (never issued again: the unit failed after its write was
tried, or the station died before the unit ended). The range only counts up, so no number
is handed out twice, whatever happens to the station or its neighbours on the line.
"""

from __future__ import annotations

import json
import sqlite3
import threading
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .config import SerialScheme, is_postgres

SCHEMA = (
    """CREATE TABLE IF NOT EXISTS units (
        id TEXT PRIMARY KEY,
        station TEXT NOT NULL,
        slot INTEGER NOT NULL,
        programmer TEXT NOT NULL,
        project TEXT NOT NULL,
        project_checksum TEXT NOT NULL,
        started TEXT NOT NULL,
        ended TEXT,
        steps TEXT NOT NULL,
        serial BIGINT,
        result TEXT NOT NULL,
        failed_step TEXT,
        text TEXT
    )""",
    "CREATE INDEX IF NOT EXISTS units_ended ON units (ended)",
    """CREATE TABLE IF NOT EXISTS serials (
        number BIGINT PRIMARY KEY,
        range_name TEXT NOT NULL,
        state TEXT NOT NULL,
        station TEXT NOT NULL,
        unit_id TEXT,
        allocated TEXT NOT NULL
    )""",
    """CREATE TABLE IF NOT EXISTS serial_ranges (
        name TEXT PRIMARY KEY,
        next_number BIGINT NOT NULL,
        last_number BIGINT NOT NULL,
        step BIGINT NOT NULL
    )""",
)

RUNNING, PASS, FAIL, INTERRUPTED = "running", "pass", "fail", "interrupted"
# A PostgreSQL advisory lock key, so that stations starting together create the schema once.
_SCHEMA_LOCK = 0x4E5256


class RangeExhausted(Exception):
    """The serial range has no number left."""


def now_text() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds")


@dataclass(frozen=True)
class StepRecord:
    name: str
    code: Optional[int]
    text: str
    duration: float  # seconds

    def as_dict(self) -> Dict[str, Any]:
        return {"step": self.name, "code": self.code, "text": self.text, "duration": round(self.duration, 4)}


class Database:
    """The records of one station (``station`` names it in every row it writes)."""

    def __init__(self, target: str, station: str) -> None:
        self.target = target
        self.station = station
        self.postgres = is_postgres(target)
        self._local = threading.local()
        self._all: List[Any] = []
        self._all_lock = threading.Lock()
        if self.postgres:
            import psycopg  # Debian's python3-psycopg; only stations on PostgreSQL need it

            self._psycopg = psycopg
        self._create_schema()

    # Connections

    def _conn(self) -> Any:
        conn = getattr(self._local, "conn", None)
        if conn is None:
            if self.postgres:
                conn = self._psycopg.connect(self.target, autocommit=True)
            else:
                conn = sqlite3.connect(self.target, isolation_level=None, timeout=30, check_same_thread=False)
                conn.execute("PRAGMA journal_mode=WAL")
                conn.execute("PRAGMA synchronous=FULL")
            self._local.conn = conn
            with self._all_lock:
                self._all.append(conn)
        return conn

    def close(self) -> None:
        with self._all_lock:
            conns, self._all = self._all, []
        for c in conns:
            try:
                c.close()
            except Exception:
                pass
        self._local = threading.local()

    def _sql(self, sql: str) -> str:
        return sql.replace("?", "%s") if self.postgres else sql

    class _Tx:
        def __init__(self, db: "Database") -> None:
            self.db = db
            self.conn = db._conn()

        def run(self, sql: str, args: Sequence[Any] = ()) -> Any:
            return self.conn.execute(self.db._sql(sql), tuple(args))

    def _in_tx(self, work: Any) -> Any:
        """Runs ``work(tx)`` in one transaction (SQLite: taken for writing at once)."""
        tx = Database._Tx(self)
        if self.postgres:
            with tx.conn.transaction():
                return work(tx)
        tx.conn.execute("BEGIN IMMEDIATE")
        try:
            result = work(tx)
        except BaseException:
            tx.conn.execute("ROLLBACK")
            raise
        tx.conn.execute("COMMIT")
        return result

    def _create_schema(self) -> None:
        def work(tx: Database._Tx) -> None:
            if self.postgres:
                tx.run("SELECT pg_advisory_xact_lock(?)", (_SCHEMA_LOCK,))
            for statement in SCHEMA:
                tx.run(statement)

        self._in_tx(work)

    # Start of a station

    def recover(self) -> Tuple[int, int]:
        """Marks what this station left unfinished when it died: its running units as
        interrupted, the numbers it allocated and never recorded as void. Returns both counts."""

        def work(tx: Database._Tx) -> Tuple[int, int]:
            ended = now_text()
            units = tx.run(
                "UPDATE units SET result = ?, ended = ?, text = ? WHERE station = ? AND result = ?",
                (INTERRUPTED, ended, "the station stopped while the unit was in progress", self.station, RUNNING),
            ).rowcount
            voided = tx.run("UPDATE serials SET state = 'void' WHERE station = ? AND state = 'allocated'",
                            (self.station,)).rowcount
            return units, voided

        result: Tuple[int, int] = self._in_tx(work)
        return result

    def ensure_range(self, scheme: SerialScheme) -> None:
        self._in_tx(lambda tx: tx.run(
            "INSERT INTO serial_ranges (name, next_number, last_number, step) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (name) DO NOTHING", (scheme.range_name, scheme.first, scheme.last, scheme.step)))

    # A unit

    def begin_unit(self, slot: int, programmer: str, project: str, checksum: str) -> str:
        unit_id = uuid.uuid4().hex
        self._in_tx(lambda tx: tx.run(
            "INSERT INTO units (id, station, slot, programmer, project, project_checksum, started, steps, result) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (unit_id, self.station, slot, programmer, project, checksum, now_text(), "[]", RUNNING)))
        return unit_id

    def allocate(self, scheme: SerialScheme, unit_id: str) -> int:
        """Takes the next number of the range for ``unit_id``; RangeExhausted when none is left."""

        def work(tx: Database._Tx) -> int:
            row = tx.run(
                "UPDATE serial_ranges SET next_number = next_number + step "
                "WHERE name = ? AND next_number <= last_number RETURNING next_number - step",
                (scheme.range_name,),
            ).fetchone()
            if row is None:
                raise RangeExhausted(f"the serial range {scheme.first} to {scheme.last} is used up")
            number = int(row[0])
            tx.run("INSERT INTO serials (number, range_name, state, station, unit_id, allocated) "
                   "VALUES (?, ?, 'allocated', ?, ?, ?)", (number, scheme.range_name, self.station, unit_id, now_text()))
            return number

        number: int = self._in_tx(work)
        return number

    def finish_unit(self, unit_id: str, steps: List[StepRecord], result: str, failed_step: Optional[str],
                    text: str, serial: Optional[int]) -> None:
        """Records the unit's end and its serial number's fate in one transaction: the
        number is issued with a passing unit and void with any other."""

        def work(tx: Database._Tx) -> None:
            tx.run("UPDATE units SET ended = ?, steps = ?, serial = ?, result = ?, failed_step = ?, text = ? "
                   "WHERE id = ?", (now_text(), json.dumps([s.as_dict() for s in steps]),
                                    serial if result == PASS else None, result, failed_step, text, unit_id))
            if serial is not None:
                tx.run("UPDATE serials SET state = ? WHERE number = ? AND unit_id = ?",
                       ("issued" if result == PASS else "void", serial, unit_id))

        self._in_tx(work)

    # Reading

    def next_serial(self, scheme: SerialScheme) -> Optional[int]:
        row = self._conn().execute(self._sql("SELECT next_number, last_number FROM serial_ranges WHERE name = ?"),
                                   (scheme.range_name,)).fetchone()
        return None if row is None else int(row[0])

    def serial_rows(self) -> List[Dict[str, Any]]:
        rows = self._conn().execute(self._sql(
            "SELECT number, state, station, unit_id FROM serials ORDER BY number")).fetchall()
        return [{"number": int(r[0]), "state": r[1], "station": r[2], "unit_id": r[3]} for r in rows]

    def unit_rows(self, since: Optional[str] = None, station: Optional[str] = None,
                  finished: bool = True) -> List[Dict[str, Any]]:
        """Unit records, oldest first: every station's unless ``station`` is given."""
        where, args = [], []
        if finished:
            where.append("result <> ?")
            args.append(RUNNING)
        if since:
            where.append("ended >= ?")
            args.append(since)
        if station:
            where.append("station = ?")
            args.append(station)
        sql = ("SELECT id, station, slot, programmer, project, project_checksum, started, ended, steps, serial, "
               "result, failed_step, text FROM units" + (" WHERE " + " AND ".join(where) if where else "")
               + " ORDER BY started, id")
        out = []
        for r in self._conn().execute(self._sql(sql), tuple(args)).fetchall():
            out.append({"id": r[0], "station": r[1], "slot": r[2], "programmer": r[3], "project": r[4],
                        "project_checksum": r[5], "started": r[6], "ended": r[7], "steps": json.loads(r[8]),
                        "serial": None if r[9] is None else int(r[9]), "result": r[10], "failed_step": r[11],
                        "text": r[12]})
        return out

    def units(self, since: Optional[datetime], limit: int) -> List[Dict[str, Any]]:
        """This station's finished units for the web view: the newest ``limit``, oldest first."""
        rows = self.unit_rows(since.astimezone(timezone.utc).isoformat() if since else None, self.station)
        out = []
        for r in rows[-limit:] if limit > 0 else []:
            start, end = r["started"], r["ended"]
            cycle = (datetime.fromisoformat(end) - datetime.fromisoformat(start)).total_seconds() if end else None
            out.append({"slot": r["slot"], "programmer": r["programmer"], "unit_serial": r["serial"], "start": start,
                        "end": end, "cycle_s": cycle, "result": r["result"], "step": r["failed_step"],
                        "text": r["text"]})
        return out
