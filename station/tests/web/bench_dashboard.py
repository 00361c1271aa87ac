"""Benchmark of the dashboard: 16 slots, 5 browsers on the page, one stream reader.

    /usr/bin/python3 station/tests/web/bench_dashboard.py [--seconds 60] [--rate 100]

The station (its shared state, records and web server) runs in a child process that
changes slots at ``--rate`` changes a second, each change stamped with the monotonic
clock (one clock for all processes on Linux). This process reads the event stream and
takes the delay from each stamp to the event's arrival; it reads the child's CPU time
from /proc, and the JavaScript heap of each browser (after a garbage collection) once
warmed up and at the end, to show whether the page grows with the number of events.
"""
from __future__ import annotations

import argparse
import http.client
import json
import multiprocessing
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "python"))  # the nurva binding
sys.path.insert(0, str(Path(__file__).resolve().parent))

SLOTS = 16
BROWSERS = 5


def station_process(port_out: "multiprocessing.Queue[int]", seconds: float, rate: float) -> None:
    from fixture_line import STEPS, MemoryRecords, _iso
    from nurva_station.state import SlotState, StationState
    from nurva_station.web import WebConfig, WebServer
    from nurva_station.web.view import StationView

    state, records = StationState("bench"), MemoryRecords()
    for n in range(1, SLOTS + 1):
        state.add_slot(n, f"NV{n:06d}")
    view = StationView(state, records, lambda: {"project": "bench"}, STEPS)
    server = WebServer(view, WebConfig(port=0)).start()
    port_out.put(server.port)
    time.sleep(8)  # the browsers load the page
    changes, serial, started = 0, 1000, {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        n = changes % SLOTS + 1
        phase = (changes // SLOTS) % (len(STEPS) + 1)
        stamp = f"t={time.monotonic():.6f}"
        if phase < len(STEPS):
            if phase == 0:
                serial += 1
                started[n] = time.time()
            state.set_slot(n, SlotState.RUNNING, stamp, step=STEPS[phase], unit_serial=serial)
        else:
            now = time.time()
            result = "fail" if serial % 20 == 0 else "pass"
            records.add({"slot": n, "programmer": f"NV{n:06d}", "unit_serial": serial,
                         "start": _iso(started.get(n, now)), "end": _iso(now),
                         "cycle_s": round(now - started.get(n, now), 3), "result": result,
                         "step": "verify" if result == "fail" else None,
                         "text": "Verify error" if result == "fail" else None})
            state.unit_ended(n, result, None)
            state.set_slot(n, SlotState.DONE, stamp)
        changes += 1
        time.sleep(1 / rate)
    time.sleep(2)
    server.stop()


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def heap_mb(driver) -> float:  # type: ignore[no-untyped-def]
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    driver.execute_cdp_cmd("Performance.enable", {})
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return next(m["value"] for m in metrics if m["name"] == "JSHeapUsedSize") / 1e6


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=float, default=100, help="slot changes a second")
    parser.add_argument("--browsers", type=int, default=BROWSERS, help="pages open on the dashboard")
    args = parser.parse_args()
    from browser import open_browser

    ports: "multiprocessing.Queue[int]" = multiprocessing.Queue()
    child = multiprocessing.Process(target=station_process, args=(ports, args.seconds, args.rate))
    child.start()
    port = ports.get(timeout=20)
    makers = [open_browser() for _ in range(args.browsers)]
    drivers = [next(m) for m in makers]
    for d in drivers:
        d.get(f"http://127.0.0.1:{port}/")
    delays: list[float] = []
    stamps: set[str] = set()

    def read_stream() -> None:
        # Its own thread, so the heap readings never hold up the stream.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/api/events")
        stream = conn.getresponse()
        try:
            while True:
                line = stream.fp.readline()
                if not line:
                    return
                if line.startswith(b"data: "):
                    arrived = time.monotonic()
                    data = json.loads(line[6:])
                    text = data.get("text") if isinstance(data, dict) else None
                    # A slot's event repeats its last text when only its counters
                    # changed (a unit ended): the first arrival of a stamp is its delay.
                    if isinstance(text, str) and text.startswith("t=") and text not in stamps:
                        stamps.add(text)
                        delays.append(arrived - float(text[2:]))
        except OSError:
            pass

    reader = threading.Thread(target=read_stream, daemon=True)
    reader.start()
    while not delays:
        time.sleep(0.01)
    cpu0, wall0 = cpu_seconds(child.pid), time.monotonic()
    time.sleep(args.seconds * 0.25)
    heap_early = [heap_mb(d) for d in drivers]
    events_early = len(delays)
    while reader.is_alive() and time.monotonic() - wall0 < args.seconds - 0.5:
        time.sleep(0.1)
    cpu = (cpu_seconds(child.pid) - cpu0) / (time.monotonic() - wall0) * 100
    reader.join(args.seconds)
    heap_end = [heap_mb(d) for d in drivers]
    for m in makers:
        next(m, None)
    child.join(10)
    delays.sort()
    ms = [d * 1000 for d in delays]
    print(json.dumps({
        "slots": SLOTS, "browsers": args.browsers, "slot_changes": len(ms),
        "event_delay_ms": {"median": round(statistics.median(ms), 2),
                           "p90": round(ms[int(len(ms) * 0.90) - 1], 2),
                           "p99": round(ms[int(len(ms) * 0.99) - 1], 2), "max": round(ms[-1], 2)},
        "load_average_1min": round(os.getloadavg()[0], 1),
        "station_cpu_percent_of_a_core": round(cpu, 1),
        "page_heap_mb": {"events_then": events_early, "events_at_end": len(ms),
                         "after_quarter": [round(h, 2) for h in heap_early],
                         "at_end": [round(h, 2) for h in heap_end]},
    }, indent=2))


if __name__ == "__main__":
    main()
