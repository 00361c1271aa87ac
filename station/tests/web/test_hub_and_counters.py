"""The event fan-out's limits and the counters worked out from records."""
from __future__ import annotations

import asyncio
from typing import Any

import pytest

from nurva_station.web import hub as hub_mod
from nurva_station.web.counters import count


def test_a_client_that_falls_behind_is_dropped_and_the_others_go_on() -> None:
    async def run() -> None:
        hub = hub_mod.EventHub(asyncio.get_running_loop())
        slow, quick = hub.connect(), hub.connect()
        for n in range(hub_mod.QUEUE_LIMIT + 5):
            hub.publish("slot", {"slot": 1, "n": n})
            await asyncio.sleep(0)
            while not quick.empty():
                assert quick.get_nowait() != hub_mod.CLOSE
        assert hub.client_count == 1
        assert slow.qsize() == 1 and slow.get_nowait() == hub_mod.CLOSE
        hub.close()
        assert quick.get_nowait() == hub_mod.CLOSE
        late = hub.connect()
        assert late.get_nowait() == hub_mod.CLOSE
    asyncio.run(run())


def test_an_event_is_encoded_as_one_server_sent_event() -> None:
    assert hub_mod.encode("slot", {"text": "a\nb"}, 7) == b'id: 7\nevent: slot\ndata: {"text":"a\\nb"}\n\n'


def unit(result: str, start: str, end: str, cycle: float, step: Any = None, text: Any = None) -> dict[str, Any]:
    return {"result": result, "start": f"2026-12-13T{start}+00:00", "end": f"2026-12-13T{end}+00:00",
            "cycle_s": cycle, "step": step, "text": text}


@pytest.mark.parametrize("units, expect", [
    ([], {"units": 0, "pass": 0, "fail": 0, "yield": None, "units_per_hour": None,
          "mean_cycle_s": None, "failures": []}),
    ([unit("pass", "08:00:00", "08:00:10", 10)],
     {"units": 1, "pass": 1, "fail": 0, "yield": 100.0, "units_per_hour": 360.0,
      "mean_cycle_s": 10.0, "failures": []}),
    ([unit("pass", "08:00:00", "08:10:00", 600), unit("fail", "08:10:00", "08:20:00", 600, "verify", "E1"),
      unit("fail", "08:20:00", "08:30:00", 600, "erase", "E2"),
      unit("fail", "08:30:00", "08:40:00", 600, "verify", "E1"),
      unit("interrupted", "08:40:00", "09:00:00", 1200)],
     {"units": 5, "pass": 1, "fail": 4, "yield": 20.0, "units_per_hour": 5.0, "mean_cycle_s": 720.0,
      "failures": [{"step": "verify", "text": "E1", "count": 2},
                   {"step": "erase", "text": "E2", "count": 1},
                   {"step": "interrupted", "text": "", "count": 1}]}),
])
def test_counters_from_records(units: list[dict[str, Any]], expect: dict[str, Any]) -> None:
    assert count(units) == expect
