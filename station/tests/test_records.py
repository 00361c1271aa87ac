"""The records without programmers: serial numbers through a unit's life and a station's
death, the export and the counters."""

from __future__ import annotations

import csv
import io
import json
from contextlib import redirect_stdout
from pathlib import Path

import pytest

from line import station_file
from nurva_station import cli, config
from nurva_station.db import Database, RangeExhausted, StepRecord


@pytest.fixture
def scheme(tmp_path: Path) -> config.SerialScheme:
    cfg = config.load(str(station_file(tmp_path / "line.toml", "units.db", first=10, last=14)))
    assert cfg.serial is not None
    return config.SerialScheme(**{**cfg.serial.__dict__, "step": 2})


def test_numbers_issued_void_and_used_up(tmp_path: Path, scheme: config.SerialScheme) -> None:
    db = Database(str(tmp_path / "units.db"), "A")
    db.ensure_range(scheme)
    db.ensure_range(scheme)  # a second station on the range changes nothing
    step = [StepRecord("serial", 1, "ok", 0.01)]
    good, bad, dying = (db.begin_unit(0, "4E520001", "P", "c") for _ in range(3))
    assert [db.allocate(scheme, u) for u in (good, bad, dying)] == [10, 12, 14]
    with pytest.raises(RangeExhausted, match="10 to 14 is used up"):
        db.allocate(scheme, db.begin_unit(1, "4E520002", "P", "c"))
    db.finish_unit(good, step, "pass", None, "", 10)
    db.finish_unit(bad, step, "fail", "verify", "verify error", 12)
    db.close()

    again = Database(str(tmp_path / "units.db"), "A")  # the station starts again after dying
    assert again.recover() == (2, 1)  # the dying unit and the one that never got a number
    states = {r["number"]: r["state"] for r in again.serial_rows()}
    assert states == {10: "issued", 12: "void", 14: "void"}
    results = sorted((r["result"], r["serial"] or 0) for r in again.unit_rows(station="A"))
    assert results == [("fail", 0), ("interrupted", 0), ("interrupted", 0), ("pass", 10)]
    assert Database(str(tmp_path / "units.db"), "B").recover() == (0, 0)  # another station's rows stay


def test_export_and_counters(tmp_path: Path, scheme: config.SerialScheme) -> None:
    file = station_file(tmp_path / "line.toml", "units.db")
    db = Database(str(tmp_path / "units.db"), "line-1")
    outcomes = [("pass", None, ""), ("fail", "verify", "verify error"), ("fail", "program", "Device Power down"),
                ("fail", "verify", "verify error"), ("pass", None, "")]
    for i, (result, step, text) in enumerate(outcomes):
        unit = db.begin_unit(i % 2, f"4E52000{i % 2}", "DEMO.PACK", "c")
        db.finish_unit(unit, [StepRecord("erase", 1, "chip erased", 0.02)], result, step, text, None)
    db.close()

    out = io.StringIO()
    with redirect_stdout(out):
        assert cli.main(["units", str(file), "--format", "csv"]) == 0
    rows = list(csv.DictReader(io.StringIO(out.getvalue())))
    # Units that began in the same instant may come in either order.
    assert sorted(r["result"] for r in rows) == sorted(o[0] for o in outcomes)
    assert json.loads(rows[0]["steps"]) == [{"step": "erase", "code": 1, "text": "chip erased", "duration": 0.02}]

    out = io.StringIO()
    with redirect_stdout(out):
        assert cli.main(["units", str(file), "--format", "jsonl", "--since", "2999-01-01"]) == 0
    assert out.getvalue() == ""

    out = io.StringIO()
    with redirect_stdout(out):
        assert cli.main(["summary", str(file), "--json"]) == 0
    s = json.loads(out.getvalue())["stations"]["line-1"]
    assert (s["all"]["units"], s["all"]["passes"], s["all"]["fails"], s["all"]["yield"]) == (5, 2, 3, 40.0)
    assert s["all"]["failures"][0] == {"step": "verify", "text": "verify error", "count": 2}
    assert [(k, g["units"]) for k, g in s["slots"].items()] == [("0", 3), ("1", 2)]


def test_export_to_a_folder_that_does_not_exist_is_refused(tmp_path: Path) -> None:
    file = station_file(tmp_path / "line.toml", "units.db")
    assert cli.main(["units", str(file), "-o", str(tmp_path / "no" / "such" / "units.csv")]) == 2
