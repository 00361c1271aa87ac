"""The dashboard in a real browser, over a line of four slots with planned faults."""
from __future__ import annotations

import time
from typing import Any, Callable, Iterator

import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser import open_browser, requested_urls, screenshot_dir
from web_station import RECORD_STATES, TOKEN, Station, start_station
from nurva_station.web import WebConfig, WebServer

FAULT_TEXT = "Verify error at 0x0010"
WAIT_S = 10


@pytest.fixture(scope="module")
def driver() -> Iterator[Any]:
    yield from open_browser()


@pytest.fixture
def line() -> Iterator[Station]:
    running, _ = start_station(WebConfig(port=0, token=TOKEN),
                               faults={(2, 1): ("verify", FAULT_TEXT)}, fault_rate=0.1, seed=3,
                               done_s=0.8, fail_hold_s=3)
    yield running
    running.line.stop()
    running.server.stop()


def wait(driver: Any, what: Callable[[Any], Any], message: str) -> Any:
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.05).until(what)
    except TimeoutException:
        driver.save_screenshot(str(screenshot_dir() / f"failed-{int(time.time())}.png"))
        raise AssertionError(f"the page did not show: {message}") from None


def tile_state(driver: Any, slot: int) -> str:
    return driver.find_element(By.ID, f"slot-{slot}").get_attribute("data-state")


def text(driver: Any, element_id: str) -> str:
    return driver.find_element(By.ID, element_id).text


def open_page(driver: Any, station: Station) -> None:
    driver.get("about:blank")
    requested_urls(driver)  # forget the browser's own start-up requests
    driver.get(station.url)
    driver.execute_script("window.notReloaded = true")
    wait(driver, lambda d: text(d, "conn") == "Live", "the live connection")


def test_tiles_follow_the_line_live_and_counters_match_the_api(driver: Any, line: Station) -> None:
    open_page(driver, line)
    assert len(driver.find_elements(By.CSS_SELECTOR, "#slots .tile")) == 4
    line.line.start()
    # The page records every state each tile takes, so a short one is not missed between polls.
    driver.execute_script(RECORD_STATES)

    def went_working_then_pass(d: Any) -> bool:
        states = d.execute_script("return window.states")
        return all("working" in s and "pass" in s[s.index("working"):]
                   for tile, s in states.items() if tile != "slot-2")
    wait(driver, went_working_then_pass, "every passing slot going from working to pass")
    red = ("rgb(197, 34, 31)", "rgba(197, 34, 31, 1)")

    def failed_red(d: Any) -> bool:
        tile = d.find_element(By.ID, "slot-2")
        return FAULT_TEXT in tile.text and tile.value_of_css_property("background-color") in red
    wait(driver, failed_red, "slot 2 red with the fault's text")
    driver.save_screenshot(str(screenshot_dir() / "dashboard-live.png"))
    assert driver.execute_script("return window.notReloaded") is True

    line.line.stop()
    _, api, _ = line.call("GET", "/api/station")
    counters = api["counters"]
    wait(driver, lambda d: text(d, "c-units") == str(counters["units"]), "the API's unit count")
    assert text(driver, "c-pass") == str(counters["pass"])
    assert text(driver, "c-fail") == str(counters["fail"])
    assert text(driver, "c-yield") == f"{counters['yield']:.1f} %"
    shown = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#failures li")]
    assert shown == [f"{f['count']}×{f['step']}: {f['text']}" for f in counters["failures"][:6]]
    assert any(FAULT_TEXT in s for s in shown)
    wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#chart circle")) == counters["units"],
         "a point in the chart for every unit")

    outside = [u for u in requested_urls(driver) if not u.startswith(line.url)]
    assert outside == []


def test_pausing_from_the_page_stops_the_slot(driver: Any, line: Station) -> None:
    driver.get(line.url)
    driver.execute_script("sessionStorage.clear()")
    open_page(driver, line)
    line.line.start()
    driver.find_element(By.CSS_SELECTOR, "#slot-3 .toggle").click()
    wait(driver, lambda d: d.find_element(By.ID, "token-dialog").is_displayed(), "the token prompt")
    driver.find_element(By.ID, "token-input").send_keys(TOKEN)
    driver.find_element(By.ID, "token-ok").click()
    wait(driver, lambda d: tile_state(d, 3) == "paused", "slot 3 paused")
    assert "PAUSED" in driver.find_element(By.ID, "slot-3").text.upper()
    _, slots, _ = line.call("GET", "/api/slots")
    units = slots[2]["counters"]["units"]
    assert slots[2]["state"] == "paused"
    time.sleep(1.0)  # several cycles of the other slots
    _, slots, _ = line.call("GET", "/api/slots")
    assert slots[2]["counters"]["units"] == units
    assert any(s["counters"]["units"] > 0 for s in slots if s["slot"] != 3)
    driver.save_screenshot(str(screenshot_dir() / "dashboard-paused.png"))

    driver.find_element(By.CSS_SELECTOR, "#slot-3 .toggle").click()
    wait(driver, lambda d: tile_state(d, 3) in ("waiting", "working"), "slot 3 running again")


def test_a_stopped_station_shows_disconnected_and_reconnects(driver: Any, line: Station) -> None:
    open_page(driver, line)
    port = line.server.port
    line.server.stop()
    wait(driver, lambda d: d.find_element(By.ID, "conn").get_attribute("data-state") == "down",
         "the disconnected state")
    assert "reconnecting" in text(driver, "conn").lower()
    driver.save_screenshot(str(screenshot_dir() / "dashboard-disconnected.png"))
    line.server = WebServer(line.server.source, WebConfig(port=port, token=TOKEN)).start()
    wait(driver, lambda d: text(d, "conn") == "Live", "the connection back")
    assert len(driver.find_elements(By.CSS_SELECTOR, "#slots .tile")) == 4
    driver.save_screenshot(str(screenshot_dir() / "dashboard-reconnected.png"))
