"""The line view: every station sharing one record database, on the dashboard's page.

Each station of the line takes a tile (its last unit's result, its own counters); the
counters above are the line's. The records are read again every ``poll_s`` seconds and
what is new goes out as events. A line view acts on nothing: pausing is done on the
station's own page.
"""
from __future__ import annotations

import threading
from datetime import datetime
from typing import Any, Callable, Optional, Protocol

from . import counters as counters_mod
from .source import Listener, Refused

ALL_UNITS = 1_000_000
POLL_S = 2.0


class LineRecords(Protocol):
    def units(self, since: Optional[datetime], limit: int) -> list[dict[str, Any]]:
        """Finished units of every station, oldest first, each with its "station"."""


def _key(unit: dict[str, Any]) -> Any:
    return unit.get("id") or (unit.get("station"), unit.get("slot"), unit.get("start"))


class DatabaseLineRecords:
    """Every station's finished units from the station database shared by the line."""

    def __init__(self, db: Any) -> None:
        self._db = db

    def units(self, since: Optional[datetime], limit: int) -> list[dict[str, Any]]:
        rows = self._db.unit_rows(since.isoformat() if since else None)
        out = []
        for r in rows[-limit:]:
            start, end = r["started"], r["ended"]
            cycle = ((datetime.fromisoformat(end) - datetime.fromisoformat(start)).total_seconds()
                     if start and end else None)
            out.append({"id": r["id"], "station": r["station"], "project": r["project"],
                        "slot": r["slot"], "programmer": r["programmer"], "unit_serial": r["serial"],
                        "start": start, "end": end, "cycle_s": cycle, "result": r["result"],
                        "step": r["failed_step"], "text": r["text"]})
        return out


class LineView:
    def __init__(self, records: LineRecords, name: str = "Line", poll_s: float = POLL_S) -> None:
        self._records = records
        self._name = name
        self._poll_s = poll_s

    def _stations(self, units: list[dict[str, Any]]) -> list[str]:
        return sorted({str(u.get("station", "")) for u in units})

    def station(self) -> dict[str, Any]:
        units = self._records.units(None, ALL_UNITS)
        return {"name": self._name, "project": ", ".join(sorted({str(u["project"]) for u in units
                                                                 if u.get("project")})),
                "actions": False, "stations": self._stations(units),
                "counters": counters_mod.count(units)}

    def slots(self) -> list[dict[str, Any]]:
        units = self._records.units(None, ALL_UNITS)
        tiles = []
        for number, name in enumerate(self._stations(units), 1):
            mine = [u for u in units if str(u.get("station", "")) == name]
            last = mine[-1]
            counted = counters_mod.count(mine)
            tiles.append({
                "slot": number, "programmer": name,
                "state": "pass" if last.get("result") == "pass" else "fail",
                "step": last.get("step"), "progress": None, "unit_serial": last.get("unit_serial"),
                "cycle_s": last.get("cycle_s"), "text": last.get("text") or "", "pausing": False,
                "counters": {k: counted[k] for k in ("units", "pass", "fail")}})
        return tiles

    def units(self, since: Optional[datetime], limit: int) -> list[dict[str, Any]]:
        return self._records.units(since, limit)

    def pause(self, slot: int) -> None:
        raise Refused("the line view shows the stations and pauses nothing: "
                      "pause a slot on its station's own page")

    resume = pause

    def subscribe(self, listener: Listener) -> Callable[[], None]:
        stop = threading.Event()

        def poll() -> None:
            # Stations end units out of the order they started them: new ones are found
            # by key, not by position.
            seen = {_key(u) for u in self._records.units(None, ALL_UNITS)}
            while not stop.wait(self._poll_s):
                fresh = [u for u in self._records.units(None, ALL_UNITS) if _key(u) not in seen]
                if not fresh:
                    continue
                seen.update(_key(u) for u in fresh)
                for unit in fresh:
                    listener("unit", unit)
                changed = {str(u.get("station", "")) for u in fresh}
                for tile in self.slots():
                    if tile["programmer"] in changed:
                        listener("slot", tile)
                listener("station", self.station())

        thread = threading.Thread(target=poll, name="line-view-poll", daemon=True)
        thread.start()

        def unsubscribe() -> None:
            stop.set()
            thread.join(self._poll_s + 1)
        return unsubscribe
