"""What the web layer reads from a running station, and the events it forwards.

The station (or the line view) hands the server one object with these methods. Every
method may be called from the server's thread while the station's slot threads run, so
each returns plain data (dicts, lists, numbers, strings) that the caller may keep.

Events reach the server through the callback given to ``subscribe``; it may be called
from any thread and must not block. An event is ``(kind, data)`` with kind one of:

* ``"slot"``: ``data`` is the slot's dict as ``slots()`` returns it, after a change;
* ``"unit"``: ``data`` is a finished unit's record as ``units()`` returns it;
* ``"station"``: ``data`` is ``station()`` after the counters changed.
"""
from __future__ import annotations

from datetime import datetime
from typing import Any, Callable, Optional, Protocol

Event = tuple[str, dict[str, Any]]
Listener = Callable[[str, dict[str, Any]], None]

# Slot states a tile shows; anything else is drawn as a fault.
SLOT_STATES = ("waiting", "working", "pass", "fail", "paused", "fault")


class UnknownSlot(LookupError):
    """The slot number names no slot of this station."""


class Refused(Exception):
    """The source does not take this action; the text says where it can be done."""


class StationSource(Protocol):
    def station(self) -> dict[str, Any]:
        """name, project, actions (False when pause and resume are refused), serial {first, last, step, next}, counters {units, pass, fail,
        yield, units_per_hour, mean_cycle_s, failures: [{step, text, count}]}"""

    def slots(self) -> list[dict[str, Any]]:
        """One dict per slot, in slot order: slot (number), programmer (serial), state,
        step (current step name or None), progress (0..100 or None), unit_serial,
        cycle_s (last or running cycle time), text (the failing step's text or the
        fault's), counters {units, pass, fail}."""

    def units(self, since: Optional[datetime], limit: int) -> list[dict[str, Any]]:
        """Finished units ending at or after ``since`` (all when None), oldest first,
        at most ``limit`` of the newest: slot, programmer, unit_serial, start, end
        (ISO 8601 text), cycle_s, result ("pass", "fail", "interrupted"), step, text."""

    def pause(self, slot: int) -> None:
        """Pause the slot after its current unit; UnknownSlot for a bad number."""

    def resume(self, slot: int) -> None:
        """Resume a paused slot; UnknownSlot for a bad number."""

    def subscribe(self, listener: Listener) -> Callable[[], None]:
        """Call ``listener(kind, data)`` on every event until the returned function is
        called."""
