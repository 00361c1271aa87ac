"""The station's live state: what every slot is doing, for the console and the web view.

All of it sits behind one lock. Slot workers change it only through the methods below,
each a short critical section that copies values in or out; no I/O, database or
programmer call ever runs while the lock is held. Listeners are called after the lock
is let go, on the thread that made the change, with a snapshot (plain data they may keep).

    state = StationState("line-1")
    state.add_listener(lambda event: print(event.kind, event.slot))
    snap = state.snapshot()          # StationSnapshot, safe to read from any thread
"""

from __future__ import annotations

import enum
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional


class SlotState(str, enum.Enum):
    STARTING = "starting"      # opening the project, downloading it to the card
    WAITING = "waiting"        # no unit in the socket; waiting for one (or for a manual start)
    RUNNING = "running"        # a unit's steps are running
    DONE = "done"              # the unit's result is shown; waiting for it to be taken away
    PAUSED = "paused"          # no new unit is started until it is resumed
    FAULT = "fault"            # the programmer does not answer (unplugged); the others go on
    STOPPED = "stopped"        # the worker has ended


@dataclass(frozen=True)
class SlotSnapshot:
    index: int
    programmer: str                       # the programmer's serial number
    state: SlotState
    message: str = ""                     # what the slot shows: the step running, the fault, the result
    step: Optional[str] = None            # the step running now
    unit_serial: Optional[int] = None     # the serial number of the unit on it
    last_result: Optional[str] = None     # "pass", "fail" or "interrupted"
    last_failed_step: Optional[str] = None
    units: int = 0                        # units finished by this slot since the start
    passes: int = 0
    since: float = 0.0                    # time.time() of the last state change
    pause_wanted: bool = False            # paused, or pausing once the unit on it ends
    status: Optional[int] = None          # the programmer's last job status in the running step


@dataclass(frozen=True)
class StationSnapshot:
    name: str
    slots: List[SlotSnapshot]
    units: int
    passes: int
    stopping: bool
    message: str = ""                     # a station-wide message (range exhausted, stopping)


@dataclass(frozen=True)
class Event:
    """A change: ``kind`` is "slot" (a slot's state or message), "unit" (a unit ended,
    ``result`` set) or "station" (the station's message or stop)."""

    kind: str
    slot: Optional[int]
    station: StationSnapshot
    result: Optional[str] = None


Listener = Callable[[Event], None]


@dataclass
class _Slot:
    programmer: str
    state: SlotState = SlotState.STARTING
    message: str = ""
    step: Optional[str] = None
    unit_serial: Optional[int] = None
    last_result: Optional[str] = None
    last_failed_step: Optional[str] = None
    units: int = 0
    passes: int = 0
    since: float = field(default_factory=time.time)
    pause_wanted: bool = False
    start_wanted: bool = False
    status: Optional[int] = None


class StationState:
    """The shared state of one station process."""

    def __init__(self, name: str, unit_limit: Optional[int] = None) -> None:
        self.name = name
        self._lock = threading.Lock()
        self._slots: Dict[int, _Slot] = {}
        self._listeners: List[Listener] = []
        self._units = 0
        self._passes = 0
        self._claimed = 0
        self._unit_limit = unit_limit
        self._stopping = False
        self._message = ""
        self._changed = threading.Condition(self._lock)

    # Listeners

    def add_listener(self, listener: Listener) -> None:
        with self._lock:
            self._listeners.append(listener)

    def remove_listener(self, listener: Listener) -> None:
        with self._lock:
            if listener in self._listeners:
                self._listeners.remove(listener)

    def _notify(self, kind: str, slot: Optional[int], result: Optional[str] = None) -> None:
        with self._lock:
            listeners = list(self._listeners)
            snap = self._snapshot_locked()
        event = Event(kind, slot, snap, result)
        for listener in listeners:
            try:
                listener(event)
            except Exception:  # a broken listener must not stop a slot
                pass

    # Reading

    def _snapshot_locked(self) -> StationSnapshot:
        slots = [
            SlotSnapshot(i, s.programmer, s.state, s.message, s.step, s.unit_serial, s.last_result,
                         s.last_failed_step, s.units, s.passes, s.since, s.pause_wanted, s.status)
            for i, s in sorted(self._slots.items())
        ]
        return StationSnapshot(self.name, slots, self._units, self._passes, self._stopping, self._message)

    def snapshot(self) -> StationSnapshot:
        with self._lock:
            return self._snapshot_locked()

    def slot(self, index: int) -> SlotSnapshot:
        for s in self.snapshot().slots:
            if s.index == index:
                return s
        raise KeyError(index)

    # Controls (console, web view): each only marks the wish; the slot's worker acts on it
    # between units, never in the middle of a step.

    def pause(self, index: int) -> None:
        with self._lock:
            self._slots[index].pause_wanted = True
            self._changed.notify_all()
        self._notify("slot", index)

    def resume(self, index: int) -> None:
        with self._lock:
            self._slots[index].pause_wanted = False
            self._changed.notify_all()
        self._notify("slot", index)

    def start_unit(self, index: int) -> None:
        """The manual trigger: the slot starts a unit when it next waits for one."""
        with self._lock:
            self._slots[index].start_wanted = True
            self._changed.notify_all()
        self._notify("slot", index)

    def pause_wanted(self, index: int) -> bool:
        with self._lock:
            return self._slots[index].pause_wanted

    def take_start(self, index: int) -> bool:
        """Whether a manual start was asked for (and forgets it)."""
        with self._lock:
            wanted = self._slots[index].start_wanted
            self._slots[index].start_wanted = False
            return wanted

    # Slot workers

    def add_slot(self, index: int, programmer: str) -> None:
        with self._lock:
            self._slots[index] = _Slot(programmer)
        self._notify("slot", index)

    def set_slot(self, index: int, state: Optional[SlotState] = None, message: Optional[str] = None, *,
                 step: Optional[str] = None, unit_serial: Optional[int] = None, clear_unit: bool = False,
                 status: Optional[int] = None) -> None:
        """Changes a slot's state and what it shows; ``step`` and ``unit_serial`` are kept
        unless given (``clear_unit`` empties both). A new step forgets the job status of the
        one before; ``status`` is the running job's latest."""
        with self._lock:
            s = self._slots[index]
            if state is not None and state != s.state:
                s.state = state
                s.since = time.time()
            if message is not None:
                s.message = message
            if clear_unit:
                s.step = None
                s.unit_serial = None
                s.status = None
            if step is not None:
                s.step = step
                s.status = None
            if status is not None:
                s.status = status
            if unit_serial is not None:
                s.unit_serial = unit_serial
            self._changed.notify_all()
        self._notify("slot", index)

    def slot_state(self, index: int) -> SlotState:
        with self._lock:
            return self._slots[index].state

    def claim_unit(self) -> bool:
        """Takes one unit from the limit (``--units``); False once it is used up or the
        station is stopping. Every claim is followed by ``unit_ended`` or ``unclaim``."""
        with self._lock:
            if self._stopping:
                return False
            if self._unit_limit is not None and self._claimed >= self._unit_limit:
                return False
            self._claimed += 1
            return True

    def unclaim(self) -> None:
        with self._lock:
            self._claimed -= 1
            self._changed.notify_all()

    def unit_ended(self, index: int, result: str, failed_step: Optional[str]) -> None:
        with self._lock:
            s = self._slots[index]
            s.units += 1
            s.last_result = result
            s.last_failed_step = failed_step
            self._units += 1
            if result == "pass":
                s.passes += 1
                self._passes += 1
            self._changed.notify_all()
        self._notify("unit", index, result)

    def no_more_units(self) -> bool:
        """True when the station stops or every unit of the limit is taken."""
        with self._lock:
            return self._stopping or (self._unit_limit is not None and self._claimed >= self._unit_limit)

    def limit_reached(self) -> bool:
        with self._lock:
            return self._unit_limit is not None and self._units >= self._unit_limit

    # The station

    def set_message(self, message: str) -> None:
        with self._lock:
            self._message = message
        self._notify("station", None)

    def stop(self) -> None:
        with self._lock:
            self._stopping = True
            self._changed.notify_all()
        self._notify("station", None)

    @property
    def stopping(self) -> bool:
        with self._lock:
            return self._stopping

    def wait_change(self, timeout: float) -> None:
        """Waits until something changes or ``timeout`` seconds pass."""
        with self._lock:
            self._changed.wait(timeout)


__all__ = ["Event", "Listener", "SlotSnapshot", "SlotState", "StationSnapshot", "StationState"]
