"""The line view over shared records, and the station file's web table."""
from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, Iterator

import pytest

from web_station import Station, open_events, read_event
from fixture_line import MemoryRecords
from nurva_station.web import WebConfig, WebServer
from nurva_station.web.line import LineView


def unit(station: str, serial: int, result: str, text: Any = None) -> dict[str, Any]:
    return {"station": station, "project": "demo.nprj", "slot": 1, "unit_serial": serial,
            "start": "2026-12-13T08:00:00+00:00", "end": f"2026-12-13T08:00:{serial % 60:02d}+00:00",
            "cycle_s": 5.0, "result": result, "step": "verify" if text else None, "text": text}


@pytest.fixture
def line() -> Iterator[tuple[Station, MemoryRecords]]:
    records = MemoryRecords()
    for u in (unit("A", 1, "pass"), unit("B", 2, "fail", "Verify error"), unit("A", 3, "pass")):
        records.add(u)
    server = WebServer(LineView(records, "Line 1", poll_s=0.05), WebConfig(port=0, token="line-token")).start()
    yield Station(None, server), records  # type: ignore[arg-type]
    server.stop()


def test_the_line_shows_each_station_and_the_line_counters(line: tuple[Station, MemoryRecords]) -> None:
    station, _ = line
    _, info, _ = station.call("GET", "/api/station")
    assert info["name"] == "Line 1" and info["actions"] is False and info["stations"] == ["A", "B"]
    assert (info["counters"]["units"], info["counters"]["fail"]) == (3, 1)
    _, tiles, _ = station.call("GET", "/api/slots")
    assert [(t["programmer"], t["state"], t["unit_serial"], t["counters"]["units"]) for t in tiles] == [
        ("A", "pass", 3, 2), ("B", "fail", 2, 1)]
    assert tiles[1]["text"] == "Verify error"
    status, body, _ = station.call("POST", "/api/slots/1/pause", token="line-token")
    assert status == 409 and "station's own page" in body["error"]["message"]


def test_a_new_record_of_any_station_reaches_the_stream(line: tuple[Station, MemoryRecords]) -> None:
    station, records = line
    stream = open_events(station)
    read_event(stream)
    late = unit("A", 0, "pass")  # started before the others, ended after them
    late["start"] = "2026-12-13T07:59:00+00:00"
    records.add(unit("C", 4, "fail", "Erase error"))
    kinds: dict[str, Any] = {}
    while "station" not in kinds:
        kind, data = read_event(stream)
        kinds[kind] = data
    assert kinds["unit"]["unit_serial"] == 4
    assert kinds["slot"]["programmer"] == "C" and kinds["slot"]["state"] == "fail"
    assert kinds["station"]["counters"]["units"] == 4
    records.insert_first(late)
    kind, data = read_event(stream)
    assert (kind, data["start"]) == ("unit", late["start"])
    stream.close()


@pytest.mark.parametrize("table, expect", [
    ({}, WebConfig()),
    ({"address": "0.0.0.0", "port": 9000, "token": "12345678", "public": True},
     WebConfig("0.0.0.0", 9000, "12345678", True)),
    ({"adress": "0.0.0.0"}, "web.adress: unknown key"),
    ({"port": "8080"}, "web.port: must be a int"),
    ({"port": True}, "web.port: must be a int"),
    ({"port": 70000}, "web.port: 70000 is not a port"),
    ({"token": "short"}, "web.token: use at least 8"),
    ({"public": "yes"}, "web.public: must be a bool"),
])
def test_the_station_files_web_table(table: dict[str, Any], expect: Any) -> None:
    if isinstance(expect, str):
        with pytest.raises(ValueError, match=expect):
            WebConfig.from_table(table)
    else:
        assert WebConfig.from_table(table) == expect


@pytest.mark.parametrize("web, key, problem", [
    ("port = 70000", "web.port", "is not a port"),
    ("public = 1", "web.public", "must be true or false"),
    ("tokn = \"abcdefgh\"", "web.tokn", "unknown key"),
])
def test_a_wrong_web_table_is_refused_with_its_line(tmp_path: Any, web: str, key: str, problem: str) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from line import station_file
    from nurva_station import config

    file = station_file(tmp_path / "station.toml", "records.db", extra=f"\n[web]\n{web}\n")
    line_no = file.read_text().splitlines().index(web) + 1
    with pytest.raises(config.StationFileError) as refused:
        config.load(str(file))
    assert (refused.value.key, refused.value.line) == (key, line_no)
    assert problem in refused.value.problem
