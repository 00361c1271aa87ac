"""A scripted stand-in for the station's slot workers: it drives the station's real
shared state (and an in-memory record list) the way the workers do, so the web layer is
tested on the station's own state, listeners and controls at a chosen speed and with
faults planned per unit."""
from __future__ import annotations

import random
import threading
import time
from datetime import datetime, timezone
from typing import Any, Optional

from nurva_station.state import SlotState, StationState

STEPS = ("erase", "program", "verify", "serial")


class MemoryRecords:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._units: list[dict[str, Any]] = []

    def add(self, unit: dict[str, Any]) -> None:
        with self._lock:
            self._units.append(unit)

    def insert_first(self, unit: dict[str, Any]) -> None:
        """A record that sorts before the others (a unit started earlier, ended later)."""
        with self._lock:
            self._units.insert(0, unit)

    def units(self, since: Optional[datetime], limit: int) -> list[dict[str, Any]]:
        with self._lock:
            chosen = [u for u in self._units
                      if since is None or datetime.fromisoformat(u["end"]) >= since]
        return chosen[-limit:]


def _iso(t: float) -> str:
    return datetime.fromtimestamp(t, timezone.utc).isoformat()


class ScriptedLine:
    """``slots`` programmers; each unit takes ``step_s`` per step and is taken away
    ``done_s`` after it ended (``fail_hold_s`` after a failure); ``faults`` maps
    (slot, unit number on that slot, from 1) to (step, text); ``fault_rate`` fails other
    units at random (seeded) in the verify step."""

    def __init__(self, state: StationState, records: MemoryRecords, slots: int = 4,
                 step_s: float = 0.15, wait_s: float = 0.2, done_s: float = 0.4,
                 faults: Optional[dict[tuple[int, int], tuple[str, str]]] = None,
                 fault_rate: float = 0.0, seed: int = 7, fail_hold_s: Optional[float] = None) -> None:
        self.state, self.records = state, records
        self.step_s, self.wait_s, self.done_s = step_s, wait_s, done_s
        self.fail_hold_s = done_s if fail_hold_s is None else fail_hold_s
        self.faults = dict(faults or {})
        self.fault_rate = fault_rate
        self._random = random.Random(seed)
        self._random_lock = threading.Lock()
        self._stop = threading.Event()
        self._serial = 1000
        self._serial_lock = threading.Lock()
        self.indexes = list(range(1, slots + 1))
        for index in self.indexes:
            state.add_slot(index, f"NV{index:06d}")
        self._threads = [threading.Thread(target=self._work, args=(i,), daemon=True)
                         for i in self.indexes]

    def start(self) -> "ScriptedLine":
        for thread in self._threads:
            thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        for thread in self._threads:
            if thread.is_alive():
                thread.join(5)

    def _next_serial(self) -> int:
        with self._serial_lock:
            self._serial += 1
            return self._serial

    def _fault(self, index: int, number: int) -> Optional[tuple[str, str]]:
        planned = self.faults.get((index, number))
        if planned:
            return planned
        with self._random_lock:
            hit = self._random.random() < self.fault_rate
        return ("verify", "Verify error at 0x0100") if hit else None

    def _work(self, index: int) -> None:
        state, number = self.state, 0
        while not self._stop.is_set():
            if state.pause_wanted(index):
                state.set_slot(index, SlotState.PAUSED, "paused", clear_unit=True)
                while state.pause_wanted(index) and not self._stop.wait(0.02):
                    pass
                continue
            state.set_slot(index, SlotState.WAITING, "waiting for a unit", clear_unit=True)
            if self._stop.wait(self.wait_s):
                return
            number += 1
            serial = self._next_serial()
            fault = self._fault(index, number)
            start = time.time()
            failed: Optional[tuple[str, str]] = None
            for step in STEPS:
                state.set_slot(index, SlotState.RUNNING, step, step=step, unit_serial=serial)
                if self._stop.wait(self.step_s):
                    return
                if fault and fault[0] == step:
                    failed = fault
                    break
            end = time.time()
            result = "fail" if failed else "pass"
            self.records.add({
                "slot": index, "programmer": f"NV{index:06d}", "unit_serial": serial,
                "start": _iso(start), "end": _iso(end), "cycle_s": round(end - start, 3),
                "result": result, "step": failed[0] if failed else None,
                "text": failed[1] if failed else None})
            state.unit_ended(index, result, failed[0] if failed else None)
            state.set_slot(index, SlotState.DONE, failed[1] if failed else "pass",
                           step=failed[0] if failed else None)
            if self._stop.wait(self.fail_hold_s if failed else self.done_s):
                return
