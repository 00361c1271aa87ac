"""The station's HTTP API over a running server: answers, refusals, and that a refused
request changes nothing."""
from __future__ import annotations

import csv
import io
import logging
import time
from typing import Any, Iterator, Optional

import pytest
from prometheus_client.parser import text_string_to_metric_families

from web_station import TOKEN, Station, open_events, read_event, start_station
from nurva_station.state import SlotState
from nurva_station.web import WebConfig, WebServer, WebServerError


def wait_for(condition: Any, timeout: float = 5.0) -> None:
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "condition not met in time"
        time.sleep(0.02)


@pytest.fixture(scope="module")
def ran() -> Iterator[Station]:
    """A line that ran a few units with two planned faults, then stopped: its answers stay put."""
    running, _ = start_station(WebConfig(port=0, token=TOKEN), step_s=0.03, wait_s=0.05,
                               done_s=0.05, faults={(1, 2): ("verify", "Verify error at 0x0100"),
                                                    (3, 1): ("program", "Program error at 0x0000")})
    running.line.start()
    wait_for(lambda: all(s["counters"]["units"] >= 3 for s in running.call("GET", "/api/slots")[1]))
    running.line.stop()
    yield running
    running.server.stop()


def test_station_slots_and_units_agree(ran: Station) -> None:
    _, station, _ = ran.call("GET", "/api/station")
    _, slots, _ = ran.call("GET", "/api/slots")
    _, units, _ = ran.call("GET", "/api/units?limit=10000")
    assert station["name"] == "line-1 station A" and station["project"] == "demo.nprj"
    assert station["serial"]["next"] > max(u["unit_serial"] for u in units)
    counters = station["counters"]
    assert counters["units"] == len(units) == sum(s["counters"]["units"] for s in slots)
    assert counters["fail"] == 2 and counters["pass"] == len(units) - 2
    assert counters["yield"] == round(100 * counters["pass"] / counters["units"], 2)
    assert sorted((f["step"], f["text"]) for f in counters["failures"]) == [
        ("program", "Program error at 0x0000"), ("verify", "Verify error at 0x0100")]
    assert [s["slot"] for s in slots] == [1, 2, 3, 4]
    assert {s["programmer"] for s in slots} == {f"NV00000{n}" for n in range(1, 5)}


@pytest.mark.parametrize("query, expect", [
    ("limit=3", lambda units: units[-3:]),
    ("", lambda units: units[-100:]),
    ("since=2000-01-01", lambda units: units),
    ("since=2999-01-01T00:00:00Z", lambda units: []),
])
def test_units_by_since_and_limit(ran: Station, query: str, expect: Any) -> None:
    _, everything, _ = ran.call("GET", "/api/units?limit=10000")
    status, units, _ = ran.call("GET", f"/api/units?{query}")
    assert status == 200 and units == expect(everything)


def test_units_since_a_time_in_the_run(ran: Station) -> None:
    _, units, _ = ran.call("GET", "/api/units?limit=10000")
    middle = units[len(units) // 2]["end"]
    _, later, _ = ran.call("GET", "/api/units?since=" + middle.replace("+00:00", "Z"))
    assert later and all(u["end"] >= middle for u in later)
    assert len(later) < len(units)


def test_units_as_csv_hold_the_json_rows(ran: Station) -> None:
    _, units, _ = ran.call("GET", "/api/units?limit=5")
    status, text, headers = ran.call("GET", "/api/units.csv?limit=5")
    assert status == 200 and headers["Content-Type"].startswith("text/csv")
    rows = list(csv.DictReader(io.StringIO(text)))
    assert [(int(r["unit_serial"]), r["result"], r["text"]) for r in rows] == [
        (u["unit_serial"], u["result"], u["text"] or "") for u in units]


def test_metrics_count_what_the_slots_count(ran: Station) -> None:
    status, text, headers = ran.call("GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    samples = {(s.name, s.labels.get("slot"), s.labels.get("result")): s.value
               for family in text_string_to_metric_families(text) for s in family.samples}
    _, slots, _ = ran.call("GET", "/api/slots")
    for slot in slots:
        n = str(slot["slot"])
        assert samples[("nurva_station_units_total", n, None)] == slot["counters"]["units"]
        assert samples[("nurva_station_passes_total", n, None)] == slot["counters"]["pass"]
        assert samples[("nurva_station_fails_total", n, None)] == slot["counters"]["fail"]
    _, station, _ = ran.call("GET", "/api/station")
    counted = sum(v for (name, _, result), v in samples.items() if name == "nurva_station_cycle_seconds_count")
    assert counted == station["counters"]["units"]
    assert samples[("nurva_station_cycle_seconds_count", None, "fail")] == 2


# Each refused request: method, path, token, status, a word the message must hold.
BAD_REQUESTS = [
    ("POST", "/api/slots/9/pause", TOKEN, 404, "no slot 9"),
    ("POST", "/api/slots/0/resume", TOKEN, 404, "no slot 0"),
    ("POST", "/api/slots/x/pause", TOKEN, 400, "not a slot number"),
    ("POST", "/api/slots/1/explode", TOKEN, 404, "nothing at"),
    ("GET", "/api/slots/1/pause", TOKEN, 405, "use POST"),
    ("DELETE", "/api/station", TOKEN, 405, "use GET"),
    ("POST", "/api/units", TOKEN, 405, "use GET"),
    ("GET", "/api/units?since=yesterday", None, 400, "ISO 8601"),
    ("GET", "/api/units?limit=0", None, 400, "out of range"),
    ("GET", "/api/units?limit=lots", None, 400, "whole number"),
    ("GET", "/api/units.csv?limit=99999", None, 400, "out of range"),
    ("GET", "/api/units?limt=5", None, 400, "unknown parameter 'limt'"),
    ("GET", "/api/units?limit=1&limit=2", None, 400, "given twice"),
    ("GET", "/api/unknown", None, 404, "nothing at"),
    ("POST", "/api/slots/1/pause", None, 401, "Authorization: Bearer"),
    ("POST", "/api/slots/1/pause", "wrong-token", 403, "token is wrong"),
    ("POST", "/api/slots/1/resume", "", 401, "token is needed"),
]


def test_bad_requests_are_refused_in_json_and_change_nothing(ran: Station) -> None:
    before = [ran.call("GET", p)[1] for p in ("/api/slots", "/api/station", "/api/units?limit=10000")]
    for method, path, token, status, words in BAD_REQUESTS:
        got, body, headers = ran.call(method, path, token=token)
        assert (method, path, got) == (method, path, status)
        assert headers["Content-Type"].startswith("application/json"), path
        assert body["error"]["status"] == status and words in body["error"]["message"], body
    after = [ran.call("GET", p)[1] for p in ("/api/slots", "/api/station", "/api/units?limit=10000")]
    for slot in before[0] + after[0]:
        slot.pop("cycle_s"), slot.pop("since")
    assert after == before


def test_pause_and_resume_with_the_token(station: Station) -> None:
    status, slot, _ = station.call("POST", "/api/slots/2/pause", token=TOKEN)
    assert status == 200 and slot["slot"] == 2 and slot["pausing"] is True
    station.line.start()
    wait_for(lambda: station.call("GET", "/api/slots")[1][1]["state"] == "paused")
    time.sleep(0.5)
    slots = station.call("GET", "/api/slots")[1]
    assert slots[1]["counters"]["units"] == 0 and slots[1]["state"] == "paused"
    status, slot, _ = station.call("POST", "/api/slots/2/resume", token=TOKEN)
    assert status == 200 and slot["pausing"] is False
    wait_for(lambda: station.call("GET", "/api/slots")[1][1]["counters"]["units"] > 0)


def test_a_working_tile_moves_on_with_the_jobs_statuses(station: Station) -> None:
    """Steps erase, program, verify, serial: the bar follows the step and, inside a job
    step, the programmer's statuses; a new step starts from its own beginning."""
    state = station.line.state
    progress: list[Optional[int]] = []

    def show(**change: Any) -> None:
        state.set_slot(3, SlotState.RUNNING, "working", **change)
        progress.append(station.call("GET", "/api/slots")[1][2]["progress"])

    show(step="program")
    for status in (15, 21, 22):  # erasing, Flash, EEprom
        show(status=status)
    show(step="verify")
    show(status=24)
    assert progress == [25, 28, 32, 41, 50, 55], progress


def test_events_start_with_a_snapshot_and_bring_a_slot_change_within_200_ms(station: Station) -> None:
    stream = open_events(station)
    kind, snapshot = read_event(stream)
    assert kind == "snapshot" and [s["slot"] for s in snapshot["slots"]] == [1, 2, 3, 4]
    assert snapshot["station"]["name"] == "line-1 station A"
    delays = []
    for n in range(5):
        sent = time.monotonic()
        station.line.state.set_slot(4, message=f"change {n}")
        kind, slot = read_event(stream)
        delays.append(time.monotonic() - sent)
        assert kind == "slot" and slot["slot"] == 4 and slot["text"] == f"change {n}"
    # The median of a few, so one stall of a loaded machine does not decide it.
    median = sorted(delays)[len(delays) // 2]
    assert median < 0.2, f"a slot's change took {median * 1000:.0f} ms to arrive"
    stream.close()


def test_events_carry_each_finished_unit_and_the_new_counters(station: Station) -> None:
    stream = open_events(station)
    read_event(stream)
    station.line.start()
    kinds: list[str] = []
    while "unit" not in kinds or kinds[-1] != "station":
        kind, data = read_event(stream)
        kinds.append(kind)
        if kind == "unit":
            unit = data
    assert unit["result"] == "pass" and unit["unit_serial"] > 1000
    assert data["counters"]["units"] >= 1
    stream.close()


@pytest.mark.parametrize("host, public, token, read_status", [
    ("127.0.0.1", False, None, 200),
    ("::1", False, None, 200),
    ("localhost", False, None, 200),
    ("0.0.0.0", False, None, 401),
    ("192.168.7.20", False, "wrong", 403),
    ("192.168.7.20", False, TOKEN, 200),
    ("0.0.0.0", True, None, 200),
])
def test_who_may_read_depends_on_the_address(host: str, public: bool, token: Optional[str],
                                              read_status: int) -> None:
    from aiohttp.test_utils import make_mocked_request

    from nurva_station.web import auth
    config = WebConfig(host=host, token=TOKEN, public=public)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    reading = auth.check(make_mocked_request("GET", "/api/slots", headers=headers), config, acting=False)
    assert (reading.status if reading is not None else 200) == read_status
    acting = auth.check(make_mocked_request("POST", "/api/slots/1/pause", headers=headers), config, acting=True)
    assert (acting.status if acting is not None else 200) == (200 if token == TOKEN else 401 if token is None else 403)


def test_a_station_without_a_token_refuses_every_action() -> None:
    running, _ = start_station(WebConfig(port=0, token=None))
    try:
        status, body, _ = running.call("POST", "/api/slots/1/pause", token="anything")
        assert status == 403 and "set the web token in the station file" in body["error"]["message"]
        assert running.call("GET", "/api/slots")[1][0]["pausing"] is False
    finally:
        running.server.stop()


def test_the_token_is_never_logged(station: Station, caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.DEBUG):
        station.call("POST", "/api/slots/1/pause", token=TOKEN)
        station.call("POST", "/api/slots/1/pause", token=TOKEN + "x")
        wait_for(lambda: sum("/api/slots/1/pause" in r.getMessage() for r in caplog.records) >= 2)
    assert not any(TOKEN in r.getMessage() for r in caplog.records)


def test_a_taken_port_is_refused_with_the_reason(station: Station) -> None:
    with pytest.raises(WebServerError, match="choose another web address or port"):
        WebServer(station.server.source, WebConfig(port=station.server.port)).start()
