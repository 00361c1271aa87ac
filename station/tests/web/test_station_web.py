"""The dashboard's API served by a real station process on virtual programmers in fixture
mode, through the library."""
from __future__ import annotations

import re
import sqlite3
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from browser import open_browser, requested_urls, screenshot_dir  # noqa: E402
from line import LIBRARY, SIM, Sim, start_station, station_file  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402
from web_station import RECORD_STATES, Station, free_port, open_events, read_event  # noqa: E402

TOKEN = "line-token-1234"



@pytest.fixture
def running(tmp_path: Path) -> Iterator[tuple[Station, subprocess.Popen[bytes], Path]]:
    if not (Path(LIBRARY).exists() and Path(SIM).exists()):
        pytest.fail(f"no {LIBRARY} or {SIM}: build the native preset first (or set NURVA_LIBRARY, NURVA_SIM)")
    sim = Sim(tmp_path, 4, units=400, faults=["verify-error=10"], seed=11, appear_ms=150, remove_ms=150,
              job_speed="20")
    port = free_port()
    file = station_file(tmp_path / "station.toml", "records.db",
                        extra=f'\n[web]\nport = {port}\ntoken = "{TOKEN}"\n')
    out = tmp_path / "station.out"
    proc = start_station(file, sim.bus, out=out)
    until = time.monotonic() + 20
    while not re.search(r"dashboard: (\S+)", out.read_text()):
        assert proc.poll() is None and time.monotonic() < until, out.read_text()
        time.sleep(0.05)
    url = re.search(r"dashboard: (\S+)", out.read_text()).group(1)  # type: ignore[union-attr]
    assert url == f"http://127.0.0.1:{port}/"
    station = Station(None, None, url)
    yield station, proc, tmp_path / "records.db"
    proc.terminate()
    proc.wait(30)
    sim.stop()


def test_a_station_serves_its_slots_units_and_controls(running: Any) -> None:
    station, proc, db = running
    stream = open_events(station)
    kind, snapshot = read_event(stream)
    assert kind == "snapshot" and len(snapshot["slots"]) == 4
    numbers = [s["slot"] for s in snapshot["slots"]]
    states: set[str] = set()
    while not {"working", "pass"} <= states:
        kind, data = read_event(stream)
        if kind == "slot":
            states.add(data["state"])
    stream.close()

    status, slot, _ = station.call("POST", f"/api/slots/{numbers[0]}/pause", token=TOKEN)
    assert status == 200 and slot["pausing"] is True
    assert station.call("POST", f"/api/slots/{numbers[1]}/pause")[0] == 401
    end = time.monotonic() + 15
    while station.call("GET", "/api/slots")[1][0]["state"] != "paused":
        assert time.monotonic() < end, "the slot did not pause"
        time.sleep(0.05)
    paused_units = station.call("GET", "/api/slots")[1][0]["counters"]["units"]
    end = time.monotonic() + 15
    while station.call("GET", "/api/station")[1]["counters"]["units"] < paused_units + 6:
        assert time.monotonic() < end, "the other slots did not go on"
        time.sleep(0.1)
    slots = station.call("GET", "/api/slots")[1]
    assert slots[0]["state"] == "paused" and slots[0]["counters"]["units"] == paused_units
    assert slots[1]["state"] != "paused"

    _, units, _ = station.call("GET", "/api/units?limit=10000")
    _, info, _ = station.call("GET", "/api/station")
    conn = sqlite3.connect(db)
    recorded = conn.execute("SELECT serial, result FROM units WHERE result <> 'running' ORDER BY started").fetchall()
    conn.close()
    assert info["project"] == "DEMO.PACK" and info["serial"]["first"] == 1000
    assert info["serial"]["next"] > max(u["unit_serial"] or 0 for u in units)
    assert len(units) <= len(recorded)
    assert {(u["unit_serial"], u["result"]) for u in units} <= set(recorded)
    assert info["counters"]["units"] >= len(units) > 0


@pytest.fixture(scope="module")
def driver() -> Iterator[Any]:
    yield from open_browser()


def test_the_page_follows_a_station_on_virtual_programmers(running: Any, driver: Any) -> None:
    station, proc, _ = running
    driver.get("about:blank")
    requested_urls(driver)
    driver.get(station.url)
    WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "conn").text == "Live")
    assert len(driver.find_elements(By.CSS_SELECTOR, "#slots .tile")) == 4
    driver.execute_script(RECORD_STATES)
    WebDriverWait(driver, 15, 0.05).until(lambda d: all(
        "working" in s and "pass" in s[s.index("working"):]
        for s in d.execute_script("return window.states").values()))

    # Paused, the station stands still and the page can be held against the API.
    for slot in station.call("GET", "/api/slots")[1]:
        assert station.call("POST", f"/api/slots/{slot['slot']}/pause", token=TOKEN)[0] == 200
    WebDriverWait(driver, 20, 0.1).until(lambda d: all(
        t.get_attribute("data-state") == "paused" for t in d.find_elements(By.CSS_SELECTOR, "#slots .tile")))
    counters = station.call("GET", "/api/station")[1]["counters"]
    WebDriverWait(driver, 5, 0.1).until(
        lambda d: d.find_element(By.ID, "c-units").text == str(counters["units"]))
    assert driver.find_element(By.ID, "c-fail").text == str(counters["fail"])
    driver.save_screenshot(str(screenshot_dir() / "dashboard-station-paused.png"))

    proc.terminate()
    proc.wait(30)
    WebDriverWait(driver, 10, 0.1).until(
        lambda d: d.find_element(By.ID, "conn").get_attribute("data-state") == "down")
    assert [u for u in requested_urls(driver) if not u.startswith(station.url)] == []
