"""The station file (TOML): read, checked and refused with the line and key of a mistake
before any programmer is touched.

    [station]
    name = "line-1"
    database = "units.db"             # an SQLite file, or "postgresql://..." / "host=... dbname=..."

    [project]
    file = "blink.pack"               # a PC project file, downloaded to every card that lacks it
    # name = "BLINK.PACK"             # or a project already on the cards

    [unit]
    steps = ["erase", "program", "serial", "verify", "readback"]

    [serial]
    memory = "eeprom"                 # eeprom, flash or usrrow
    address = 0x100
    encoding = "u32le"                # u32le u32be u16le u16be ascii-dec ascii-hex bcd
    first = 1000
    last = 999999

    [trigger]
    mode = "target"                   # or "manual"
    threshold = 2.5                   # volts

    [slots]
    programmers = "all"               # or a list of programmer serial numbers
"""

from __future__ import annotations

import os
import re
import tomllib
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from . import serials

STEPS = ("erase", "program", "verify", "fuses", "lockbits", "serial", "readback")
MEMORIES = ("eeprom", "flash", "usrrow")

# Every table and its keys: key -> (types allowed, required)
_SCHEMA: Dict[str, Dict[str, Tuple[Tuple[type, ...], bool]]] = {
    "station": {"name": ((str,), True), "database": ((str,), True)},
    "project": {"file": ((str,), False), "name": ((str,), False)},
    "unit": {"steps": ((list,), True), "job_timeout": ((int, float), False), "readback_bytes": ((int,), False)},
    "serial": {
        "memory": ((str,), True), "address": ((int,), True), "encoding": ((str,), True), "width": ((int,), False),
        "first": ((int,), True), "last": ((int,), True), "step": ((int,), False),
    },
    "trigger": {"mode": ((str,), True), "threshold": ((int, float), False), "poll": ((int, float), False)},
    "slots": {"programmers": ((str, list), False)},
    "web": {"address": ((str,), False), "port": ((int,), False), "token": ((str,), False),
            "public": ((bool,), False)},
}
_REQUIRED_TABLES = ("station", "project", "unit", "trigger")


class StationFileError(Exception):
    """A mistake in the station file: where it is and what is wrong."""

    def __init__(self, path: str, line: Optional[int], key: Optional[str], problem: str) -> None:
        self.path, self.line, self.key, self.problem = path, line, key, problem
        where = path + (f":{line}" if line else "") + (f": {key}" if key else "")
        super().__init__(f"{where}: {problem}")


@dataclass(frozen=True)
class SerialScheme:
    memory: str
    address: int
    encoding: str
    width: int
    first: int
    last: int
    step: int

    @property
    def size(self) -> int:
        return serials.size(self.encoding, self.width)

    def encode(self, number: int) -> bytes:
        return serials.encode(number, self.encoding, self.width)

    def decode(self, data: bytes) -> Optional[int]:
        return serials.decode(data, self.encoding, self.width)

    @property
    def range_name(self) -> str:
        """The range's key in the database: stations with the same range share it."""
        return f"{self.first}-{self.last}/{self.step}"


@dataclass(frozen=True)
class StationConfig:
    path: str
    name: str
    database: str
    project_file: Optional[str]
    project_name: str
    steps: Tuple[str, ...]
    serial: Optional[SerialScheme]
    trigger: str
    threshold: float
    poll: float
    programmers: Optional[Tuple[str, ...]]  # None: every programmer found
    job_timeout: float = 120.0
    readback_bytes: int = 1024
    lines: Dict[str, int] = field(default_factory=dict, compare=False, repr=False)
    web: Dict[str, Any] = field(default_factory=dict, compare=False, repr=False)  # the [web] table

    @property
    def postgres(self) -> bool:
        return is_postgres(self.database)


def is_postgres(database: str) -> bool:
    return database.startswith(("postgresql://", "postgres://")) or "dbname=" in database


_TABLE = re.compile(r"^\s*\[\s*([A-Za-z0-9_.-]+)\s*\]")
_KEY = re.compile(r"^\s*([A-Za-z0-9_-]+)\s*=")


def _key_lines(text: str) -> Dict[str, int]:
    """Line numbers of tables ("serial") and their keys ("serial.first")."""
    lines: Dict[str, int] = {}
    table = ""
    for number, line in enumerate(text.splitlines(), start=1):
        m = _TABLE.match(line)
        if m:
            table = m.group(1)
            lines.setdefault(table, number)
            continue
        m = _KEY.match(line)
        if m:
            lines.setdefault(f"{table}.{m.group(1)}" if table else m.group(1), number)
    return lines


def load(path: str) -> StationConfig:
    """Reads and checks the station file; StationFileError names the first mistake."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise StationFileError(path, None, None, f"cannot read the station file: {e.strerror}") from None
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except UnicodeDecodeError:
        raise StationFileError(path, None, None, "the station file is not UTF-8 text") from None
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column \d+\)", str(e))
        line = int(m.group(1)) if m else None
        raise StationFileError(path, line, None, f"not valid TOML: {re.sub(r' [(]at .*[)]$', '', str(e))}") from None
    return _check(path, data, _key_lines(text))


def _check(path: str, data: Dict[str, Any], lines: Dict[str, int]) -> StationConfig:
    def fail(key: str, problem: str) -> StationFileError:
        table = key.split(".")[0]
        return StationFileError(path, lines.get(key, lines.get(table)), key, problem)

    for table, value in data.items():
        if table not in _SCHEMA:
            raise fail(table, f"unknown table; the station file has {', '.join(_SCHEMA)}")
        if not isinstance(value, dict):
            raise fail(table, "must be a table ([" + table + "])")
        for key, v in value.items():
            spec = _SCHEMA[table].get(key)
            if spec is None:
                raise fail(f"{table}.{key}", f"unknown key; [{table}] takes {', '.join(_SCHEMA[table])}")
            types = spec[0]
            if not isinstance(v, types) or (isinstance(v, bool) and bool not in types):
                kinds = " or ".join({str: "a text", int: "a whole number", float: "a number",
                                     list: "a list", bool: "true or false"}[t] for t in types)
                raise fail(f"{table}.{key}", f"must be {kinds}")
        for key, (_, required) in _SCHEMA[table].items():
            if required and key not in value:
                raise fail(table, f"[{table}] needs the key {key}")
    for table in _REQUIRED_TABLES:
        if table not in data:
            raise StationFileError(path, None, table, f"the station file needs a [{table}] table")

    st, proj, unit, trig = data["station"], data["project"], data["unit"], data["trigger"]
    if not st["name"].strip():
        raise fail("station.name", "must not be empty")

    base = os.path.dirname(os.path.abspath(path))
    project_file = proj.get("file")
    if ("file" in proj) == ("name" in proj):
        raise fail("project", "give either file (a PC project file) or name (a project on the cards)")
    if project_file is not None:
        project_file = os.path.join(base, project_file)
        if not os.path.isfile(project_file):
            raise fail("project.file", f"no such file: {project_file}")
        project_name = os.path.basename(project_file)
    else:
        project_name = proj["name"]
    if not project_name or any(c in project_name for c in "/\\\0"):
        raise fail("project.name", "must be a plain file name")

    steps = unit["steps"]
    if not steps:
        raise fail("unit.steps", "lists no step")
    for s in steps:
        if s not in STEPS:
            raise fail("unit.steps", f"unknown step {s!r}; the steps are {', '.join(STEPS)}")
    if len(set(steps)) != len(steps):
        raise fail("unit.steps", "names a step twice")
    job_timeout = float(unit.get("job_timeout", 120.0))
    if job_timeout <= 0:
        raise fail("unit.job_timeout", "must be more than 0 seconds")
    readback_bytes = unit.get("readback_bytes", 1024)
    if readback_bytes <= 0 or readback_bytes % 256:
        raise fail("unit.readback_bytes", "must be a positive multiple of 256")

    scheme = _serial(data.get("serial"), fail)
    if "serial" in steps and scheme is None:
        raise fail("unit.steps", "the serial step needs a [serial] table")

    mode = trig["mode"]
    if mode not in ("target", "manual"):
        raise fail("trigger.mode", "must be target or manual")
    threshold = float(trig.get("threshold", 2.5))
    if not 0 < threshold <= 10.23:
        raise fail("trigger.threshold", "must be a supply voltage from above 0 to 10.23 volts")
    poll = float(trig.get("poll", 0.2))
    if not 0.005 <= poll <= 10:
        raise fail("trigger.poll", "must be from 0.005 to 10 seconds")

    programmers: Optional[Tuple[str, ...]] = None
    chosen = data.get("slots", {}).get("programmers", "all")
    if isinstance(chosen, str):
        if chosen != "all":
            raise fail("slots.programmers", 'must be "all" or a list of programmer serial numbers')
    else:
        if not chosen or not all(isinstance(s, str) and re.fullmatch(r"[0-9A-Fa-f]{1,8}", s) for s in chosen):
            raise fail("slots.programmers", "must list programmer serial numbers (up to 8 hexadecimal digits)")
        programmers = tuple(s.upper().zfill(8) for s in chosen)
        if len(set(programmers)) != len(programmers):
            raise fail("slots.programmers", "names a programmer twice")

    web = data.get("web", {})
    if web:
        from .web import WebConfig  # the web server's own check of its table

        try:
            WebConfig.from_table(web)
        except ValueError as e:
            key, _, problem = str(e).partition(": ")
            raise fail(key, problem) from None

    database = st["database"]
    if not is_postgres(database):
        database = os.path.join(base, database)
    return StationConfig(path, st["name"], database, project_file, project_name, tuple(steps), scheme, mode,
                         threshold, poll, programmers, job_timeout, readback_bytes, lines, dict(web))


def _serial(table: Optional[Dict[str, Any]], fail: Any) -> Optional[SerialScheme]:
    if table is None:
        return None
    memory, encoding = table["memory"], table["encoding"]
    if memory not in MEMORIES:
        raise fail("serial.memory", f"must be one of {', '.join(MEMORIES)}")
    if encoding not in serials.ENCODINGS:
        raise fail("serial.encoding", f"must be one of {', '.join(serials.ENCODINGS)}")
    width = table.get("width", 0)
    if serials.needs_width(encoding):
        if "width" not in table or not 1 <= width <= 20:
            raise fail("serial.width", f"{encoding} needs a width of 1 to 20 characters or digits")
    elif "width" in table:
        raise fail("serial.width", f"{encoding} has a fixed width; leave width out")
    address = table["address"]
    if not 0 <= address <= 0xFFFFFF:
        raise fail("serial.address", "must be from 0 to 0xFFFFFF")
    size = serials.size(encoding, width)
    if memory == "eeprom" and size > 256:
        raise fail("serial.width", "an EEprom serial number is at most 256 bytes")
    if memory != "eeprom" and address % 256 + size > 256:
        raise fail("serial.address", "the serial number must lie within one 256-byte page")
    first, last, step = table["first"], table["last"], table.get("step", 1)
    if first < 0:
        raise fail("serial.first", "must not be negative")
    if last < first:
        raise fail("serial.last", "must not be below first")
    if step < 1:
        raise fail("serial.step", "must be 1 or more")
    if last > serials.largest(encoding, width):
        raise fail("serial.last", f"does not fit {encoding}" + (f" of width {width}" if width else ""))
    return SerialScheme(memory, address, encoding, width, first, last, step)


def programmer_list(cfg: StationConfig) -> List[str]:
    return list(cfg.programmers or ())
