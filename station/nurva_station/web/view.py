"""The station's live state and records as the web layer reads them.

``StationView(state, records, info)`` wraps the station's shared state (slots, controls,
change listeners) and its records (``records.units(since, limit)``: finished units as
dicts, oldest first). ``info()`` gives the station's fixed facts: project, serial range
and the next number. The listener does little work on the slot's thread: it copies the
snapshot into plain dicts and hands them to the server's loop; the records are read on a
thread of the view's own.
"""
from __future__ import annotations

import threading
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from typing import Any, Callable, Optional, Protocol

from nurva import TPrgResult

from ..state import Event, SlotSnapshot, SlotState, StationState
from . import counters as counters_mod
from .source import Listener, UnknownSlot

ALL_UNITS = 1_000_000

# How far a job step has come when the programmer reports a status: erasing first, then
# each memory in turn (Flash, EEprom, user row).
_R = TPrgResult
STATUS_PROGRESS: dict[int, float] = {
    _R.eraChip: 0.1, _R.eraFlash: 0.1, _R.eraEEp: 0.1, _R.eraUsrRow: 0.1,
    _R.prgFlash: 0.3, _R.prgEEp: 0.65, _R.prgUsrRow: 0.85,
    _R.verifyFlash: 0.2, _R.verifyEEp: 0.6, _R.verifyUsrRow: 0.85,
}
RECENT_UNITS = 200  # enough to find a slot's newest unit among all slots' latest


class Records(Protocol):
    def units(self, since: Optional[datetime], limit: int) -> list[dict[str, Any]]: ...


def _tile_state(slot: SlotSnapshot) -> str:
    if slot.state is SlotState.RUNNING:
        return "working"
    if slot.state is SlotState.DONE:
        return "pass" if slot.last_result == "pass" else "fail"
    return slot.state.value


class StationView:
    def __init__(self, state: StationState, records: Records,
                 info: Callable[[], dict[str, Any]] = dict, steps: tuple[str, ...] = ()) -> None:
        self._state = state
        self._records = records
        self._info = info
        self._steps = steps
        self._lock = threading.Lock()
        self._cycles: dict[int, Optional[float]] = {}  # slot -> last finished unit's cycle time
        self._station_queued = False

    def _slot_dict(self, slot: SlotSnapshot, now: float) -> dict[str, Any]:
        tile = _tile_state(slot)
        progress = None
        if tile == "working" and slot.step in self._steps:
            done = self._steps.index(slot.step) + STATUS_PROGRESS.get(slot.status or 0, 0.0)
            progress = round(100 * done / len(self._steps))
        with self._lock:
            last_cycle = self._cycles.get(slot.index)
        cycle = round(now - slot.since, 1) if tile == "working" else last_cycle
        return {
            "slot": slot.index,
            "programmer": slot.programmer,
            "state": tile,
            "step": slot.step if tile in ("working", "fail") else None,
            "progress": progress,
            "unit_serial": slot.unit_serial,
            "cycle_s": cycle,
            "since": slot.since,
            "text": slot.message,
            "pausing": slot.pause_wanted and tile != "paused",
            "counters": {"units": slot.units, "pass": slot.passes, "fail": slot.units - slot.passes},
        }

    def station(self) -> dict[str, Any]:
        snap = self._state.snapshot()
        info = dict(self._info())
        info.setdefault("name", snap.name)
        info["message"] = snap.message
        info["stopping"] = snap.stopping
        info["counters"] = counters_mod.count(self._records.units(None, ALL_UNITS))
        return info

    def slots(self) -> list[dict[str, Any]]:
        now = time.time()
        return [self._slot_dict(s, now) for s in self._state.snapshot().slots]

    def units(self, since: Optional[datetime], limit: int) -> list[dict[str, Any]]:
        return self._records.units(since, limit)

    def _index(self, slot: int) -> int:
        if slot not in {s.index for s in self._state.snapshot().slots}:
            raise UnknownSlot(f"there is no slot {slot}")
        return slot

    def pause(self, slot: int) -> None:
        self._state.pause(self._index(slot))

    def resume(self, slot: int) -> None:
        self._state.resume(self._index(slot))

    def _unit_ended(self, listener: Listener, index: int) -> None:
        mine = [u for u in self._records.units(None, RECENT_UNITS) if u.get("slot") == index]
        if mine:
            with self._lock:
                self._cycles[index] = mine[-1].get("cycle_s")
            listener("unit", mine[-1])

    def _station_changed(self, listener: Listener) -> None:
        with self._lock:
            self._station_queued = False
        listener("station", self.station())

    def subscribe(self, listener: Listener) -> Callable[[], None]:
        # Reading the records and counting them is left to a thread of the view's own:
        # the slot that reports a change goes straight back to its unit.
        reads = ThreadPoolExecutor(1, thread_name_prefix="station-web-reads")

        def station_later() -> None:
            # Counting reads every record: units that end while a count waits share it.
            with self._lock:
                if self._station_queued:
                    return
                self._station_queued = True
            reads.submit(self._station_changed, listener)

        def on_event(event: Event) -> None:
            if event.kind == "unit" and event.slot is not None:
                reads.submit(self._unit_ended, listener, event.slot)
                station_later()
            elif event.kind == "station":
                station_later()
            if event.slot is not None:
                now = time.time()
                for slot in event.station.slots:
                    if slot.index == event.slot:
                        listener("slot", self._slot_dict(slot, now))

        def unsubscribe() -> None:
            self._state.remove_listener(on_event)
            reads.shutdown(wait=True, cancel_futures=True)
        self._state.add_listener(on_event)
        return unsubscribe
