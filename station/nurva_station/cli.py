"""nurva-station: runs a production station from its station file, checks the file, exports
the records and shows the counters.

    nurva-station run line.toml [--units N] [--json]
    nurva-station check line.toml
    nurva-station units line.toml [--since 2026-12-01] [--format csv|jsonl] [-o FILE]
    nurva-station summary line.toml [--json]
"""

from __future__ import annotations

import argparse
import csv
import json
import logging
import os
import signal
import sys
import threading
from typing import Any, Callable, Dict, List, Optional, TextIO

from . import config, counters
from .db import Database
from .state import Event

EXIT_OK, EXIT_FAIL, EXIT_USAGE = 0, 1, 2


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="nurva-station", description="A production station on NURVA programmers.")
    sub = p.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="program units on every slot until stopped (Ctrl-C ends after the units "
                                     "in progress)")
    run.add_argument("station_file")
    run.add_argument("--units", type=int, help="stop after this many units in all")
    run.add_argument("--json", action="store_true", help="print every event as a JSON line")
    run.add_argument("--library", help="the NURVA library file (default $NURVA_LIBRARY)")
    chk = sub.add_parser("check", help="check the station file and say what it sets")
    chk.add_argument("station_file")
    chk.add_argument("--json", action="store_true")
    units = sub.add_parser("units", help="export the unit records")
    units.add_argument("station_file")
    units.add_argument("--since", help="units ended at or after this time (ISO 8601, UTC)")
    units.add_argument("--format", choices=("csv", "jsonl"), default="csv")
    units.add_argument("-o", "--output", help="file to write (default: standard output)")
    units.add_argument("--all-stations", action="store_true", help="every station of the database, not only this one")
    line = sub.add_parser("line", help="serve the dashboard of every station sharing this station's database")
    line.add_argument("station_file")
    line.add_argument("--json", action="store_true")
    summ = sub.add_parser("summary", help="the counters from the records")
    summ.add_argument("station_file")
    summ.add_argument("--json", action="store_true")
    summ.add_argument("--all-stations", action="store_true")
    return p


def _error(msg: str, as_json: bool = False) -> None:
    if as_json:
        print(json.dumps({"error": msg}), flush=True)
    else:
        print(f"nurva-station: {msg}", file=sys.stderr, flush=True)


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    as_json = bool(getattr(args, "json", False))
    try:
        cfg = config.load(args.station_file)
    except config.StationFileError as e:
        _error(f"{e}; nothing was started", as_json)
        return EXIT_USAGE
    if args.command == "check":
        return _check(cfg, as_json)
    if args.command == "run":
        if args.units is not None and args.units < 1:
            _error("--units must be 1 or more", as_json)
            return EXIT_USAGE
        return _run(cfg, args.units, as_json, args.library)
    if args.command == "line":
        return _line(cfg, as_json)
    try:
        db = Database(cfg.database, cfg.name)
    except Exception as e:
        _error(f"cannot open the database {cfg.database}: {e}", as_json)
        return EXIT_FAIL
    try:
        rows = db.unit_rows(args.since if args.command == "units" else None,
                           None if args.all_stations else cfg.name)
    finally:
        db.close()
    if args.command == "summary":
        s = counters.summary(rows)
        print(json.dumps(s, indent=2) if as_json else counters.text(s))
        return EXIT_OK
    return _export(rows, args.format, args.output)


def _check(cfg: config.StationConfig, as_json: bool) -> int:
    facts = {"station": cfg.name, "database": cfg.database, "project": cfg.project_name,
             "project_file": cfg.project_file, "steps": list(cfg.steps), "trigger": cfg.trigger,
             "programmers": list(cfg.programmers) if cfg.programmers else "all",
             "serial": None if cfg.serial is None else {
                 "memory": cfg.serial.memory, "address": cfg.serial.address, "encoding": cfg.serial.encoding,
                 "first": cfg.serial.first, "last": cfg.serial.last, "step": cfg.serial.step}}
    print(json.dumps(facts) if as_json else "\n".join(f"{k}: {v}" for k, v in facts.items()))
    return EXIT_OK


CSV_FIELDS = ("id", "station", "slot", "programmer", "project", "project_checksum", "started", "ended", "serial",
              "result", "failed_step", "text", "steps")


def _export(rows: List[Dict[str, Any]], fmt: str, output: Optional[str]) -> int:
    if output:
        folder = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
            _error(f"cannot write {output}: {folder} is not a writable folder")
            return EXIT_USAGE
    out: TextIO = open(output, "w", newline="", encoding="utf-8") if output else sys.stdout
    try:
        if fmt == "jsonl":
            for r in rows:
                out.write(json.dumps(r) + "\n")
        else:
            w = csv.DictWriter(out, CSV_FIELDS)
            w.writeheader()
            for r in rows:
                w.writerow({**r, "steps": json.dumps(r["steps"])})
    finally:
        if output:
            out.close()
    return EXIT_OK


def _serve_web(start: Callable[[], Any], as_json: bool) -> Any:
    """Starts the dashboard and says where it is; a station whose dashboard cannot start
    (its port taken) goes on programming and says so."""
    from .web import WebServerError

    try:
        server = start()
    except WebServerError as e:
        _error(f"{e}; the station goes on without its dashboard", as_json)
        return None
    print(json.dumps({"event": "web", "url": server.url}) if as_json else f"dashboard: {server.url}", flush=True)
    return server


def _line(cfg: config.StationConfig, as_json: bool) -> int:
    from .web.serve import serve_line

    try:
        db = Database(cfg.database, cfg.name)
    except Exception as e:
        _error(f"cannot open the database {cfg.database}: {e}", as_json)
        return EXIT_FAIL
    server = _serve_web(lambda: serve_line(db, "Line", cfg.web), as_json)
    if server is None:
        db.close()
        return EXIT_FAIL
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    server.stop()
    db.close()
    return EXIT_OK


def _run(cfg: config.StationConfig, units: Optional[int], as_json: bool, library: Optional[str]) -> int:
    from .station import Station, StationError
    from .web.serve import serve_station

    logging.basicConfig(level=logging.WARNING, format="nurva-station: %(message)s")
    station = Station(cfg, unit_limit=units, library=library)
    lock = threading.Lock()

    def show(event: Event) -> None:
        snap = event.station
        if event.kind == "slot" and event.slot is not None:
            s = next(x for x in snap.slots if x.index == event.slot)
            line = {"event": "slot", "slot": s.index, "programmer": s.programmer, "state": s.state.value,
                    "message": s.message}
        elif event.kind == "unit":
            s = next(x for x in snap.slots if x.index == event.slot)
            line = {"event": "unit", "slot": s.index, "result": event.result, "serial": s.unit_serial,
                    "units": snap.units, "passes": snap.passes}
        else:
            line = {"event": "station", "message": snap.message, "stopping": snap.stopping}
        with lock:
            if as_json:
                print(json.dumps(line), flush=True)
            elif event.kind == "slot" and line["state"] not in ("running",):
                print(f"slot {line['slot']} ({line['programmer']}): {line['state']}: {line['message']}", flush=True)
            elif event.kind == "unit":
                print(f"slot {line['slot']}: unit {line['units']} {line['result']}"
                      f"{'' if line['serial'] is None else ', serial ' + str(line['serial'])}", flush=True)
            elif event.kind == "station" and line["message"]:
                print(f"station: {line['message']}", flush=True)

    station.state.add_listener(show)
    interrupted = []

    def on_signal(signum: int, _frame: Any) -> None:
        interrupted.append(signum)
        with lock:
            msg = "stopping: the units in progress are finished and recorded first"
            print(json.dumps({"event": "station", "message": msg}) if as_json else f"nurva-station: {msg}",
                  flush=True)
        station.stop()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        station.open()
    except StationError as e:
        _error(f"{e}; nothing was programmed", as_json)
        station.close()
        return EXIT_FAIL
    if station.recovered != (0, 0):
        msg = (f"recovered from an earlier stop: {station.recovered[0]} unit(s) recorded as interrupted, "
               f"{station.recovered[1]} serial number(s) void")
        print(json.dumps({"event": "station", "message": msg}) if as_json else f"nurva-station: {msg}", flush=True)
    server = _serve_web(lambda: serve_station(station, cfg.web), as_json)
    threading.Thread(target=_read_commands, args=(station, sys.stdin, as_json, lock), name="commands",
                     daemon=True).start()
    station.run()
    if server is not None:
        server.stop()
    faulted = station.faulted()
    assert station.db is not None
    rows = station.db.unit_rows(station=cfg.name)
    station.close()
    s = counters.summary(rows)
    if as_json:
        print(json.dumps({"event": "summary", **s}), flush=True)
    else:
        print(counters.text(s), flush=True)
    if faulted:
        _error(f"slot(s) {', '.join(map(str, faulted))} in fault: check those programmers", as_json)
        return EXIT_FAIL
    return EXIT_OK


COMMANDS = "start SLOT (manual trigger), pause SLOT, resume SLOT, stop"


def _read_commands(station: Any, stream: TextIO, as_json: bool, lock: threading.Lock) -> None:
    """Commands on standard input, one a line; the thread ends with the input."""
    for raw in stream:
        words = raw.split()
        if not words:
            continue
        problem = ""
        if words == ["stop"]:
            station.stop()
        elif len(words) == 2 and words[0] in ("start", "pause", "resume") and words[1].isdigit():
            slot = int(words[1])
            if slot >= len(station.slots):
                problem = f"no slot {slot}; the slots are 0 to {len(station.slots) - 1}"
            else:
                getattr(station.state, "start_unit" if words[0] == "start" else words[0])(slot)
        else:
            problem = f"unknown command {raw.strip()!r}; the commands are: {COMMANDS}"
        if problem:
            with lock:
                _error(problem, as_json)
