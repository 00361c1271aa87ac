"""One slot: a worker thread for one programmer.

It loops: wait for a unit, run the steps, record the result, wait until the unit is taken
away, again. Everything it shares with the other slots goes through the station's state
(one lock, see state.py) and the database (a connection per thread); the programmer is
its own channel, which no other thread calls.
"""

from __future__ import annotations

import logging
import threading
import time
from typing import Any, Callable, Optional

import nurva

from .config import StationConfig
from .db import FAIL, PASS, Database
from .state import SlotState, StationState
from .steps import StepRunner, UnitContext

log = logging.getLogger("nurva_station.slot")

# Present: the supply at or above the threshold for this many polls in a row.
PRESENT_POLLS = 2


class Slot:
    def __init__(self, index: int, serial: str, prog: nurva.Programmer, cfg: StationConfig, db: Database,
                 state: StationState, project_checksum: str,
                 on_unit: Optional[Callable[[int, UnitContext, str], None]] = None) -> None:
        self.index = index
        self.serial = serial
        self.prog = prog
        self.cfg = cfg
        self.db = db
        self.state = state
        self.checksum = project_checksum
        self.on_unit = on_unit
        self.runner = StepRunner(cfg, db, prog,
                                 on_status=lambda code: self.state.set_slot(self.index, status=code))
        self.thread = threading.Thread(target=self._main, name=f"slot-{index}", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def join(self, timeout: Optional[float] = None) -> None:
        if self.thread.ident is not None:  # started
            self.thread.join(timeout)

    # States

    def _set(self, state: SlotState, message: str, **kw: object) -> None:
        self.state.set_slot(self.index, state, message, **kw)  # type: ignore[arg-type]

    def _fault(self, what: str, reply: "nurva.Reply[Any]") -> None:
        self._set(SlotState.FAULT, f"programmer {self.serial} {what}: {reply.text} ({reply.res}); "
                                   "check its cable and restart the station to take it back")
        log.error("slot %d: %s", self.index, self.state.slot(self.index).message)

    def _main(self) -> None:
        try:
            self._loop()
        except Exception as e:  # a bug must not pass silently: the slot shows it and stops
            log.exception("slot %d stopped", self.index)
            self._set(SlotState.FAULT, f"slot stopped by an error: {e}")
            return
        if self.state.slot_state(self.index) != SlotState.FAULT:
            self._set(SlotState.STOPPED, "stopped", clear_unit=True)

    def _loop(self) -> None:
        self._set(SlotState.STARTING, f"opening {self.cfg.project_name}")
        opened = self.prog.open_file(self.cfg.project_name)
        if not opened.ok:
            # The open also reports the socket's state (an empty socket reads "power down"):
            # what counts is whether the project is open now.
            state = self.prog.file_state()
            if not (state.ok and state.value and state.value.upper() == self.cfg.project_name.upper()):
                self._fault(f"cannot open the project {self.cfg.project_name}", opened)
                return
        while not self.state.no_more_units():
            if self.state.pause_wanted(self.index):
                self._set(SlotState.PAUSED, "paused")
                while self.state.pause_wanted(self.index) and not self.state.stopping:
                    self.state.wait_change(0.5)
                continue
            present = self._wait_for_unit()
            if present is None:
                return  # fault
            if not present:
                continue  # paused or stopping meanwhile
            if not self.state.claim_unit():
                return  # the unit limit is reached or the station stops
            self._unit()
            if self.state.slot_state(self.index) == SlotState.FAULT:
                return
            if self.state.no_more_units():
                return
            if not self._wait_until_gone():
                return

    # The trigger

    def _wait_for_unit(self) -> Optional[bool]:
        """True once a unit is there; False when the slot is to pause or the station stops;
        None when the programmer does not answer."""
        self._set(SlotState.WAITING, "waiting for a unit" if self.cfg.trigger == "target" else "press start",
                  clear_unit=True)
        above = 0
        while not self.state.no_more_units() and not self.state.pause_wanted(self.index):
            if self.cfg.trigger == "manual":
                if self.state.take_start(self.index):
                    return True
                self.state.wait_change(self.cfg.poll)
                continue
            volts = self.prog.target_voltage()
            if not volts.ok:
                self._fault("does not answer", volts)
                return None
            above = above + 1 if volts.value >= self.cfg.threshold else 0
            if above >= PRESENT_POLLS:
                return True
            time.sleep(self.cfg.poll)
        return False

    def _wait_until_gone(self) -> bool:
        if self.cfg.trigger == "manual":
            return True
        while not self.state.stopping:
            volts = self.prog.target_voltage()
            if not volts.ok:
                self._fault("does not answer", volts)
                return False
            if volts.value < self.cfg.threshold:
                return True
            time.sleep(self.cfg.poll)
        return False

    # A unit

    def _unit(self) -> None:
        unit = UnitContext(self.db.begin_unit(self.index, self.serial, self.cfg.project_name, self.checksum))
        started = time.monotonic()
        result, failed_step, text = PASS, None, ""
        self._set(SlotState.RUNNING, "unit in the socket")
        for name in self.cfg.steps:
            self._set(SlotState.RUNNING, name, step=name)
            record, ok = self.runner.run(name, unit)
            if unit.serial is not None:
                self._set(SlotState.RUNNING, name, unit_serial=unit.serial)
            if not ok:
                result, failed_step, text = FAIL, name, record.text
                break
        self.db.finish_unit(unit.unit_id, unit.records, result, failed_step, text, unit.serial)
        self.state.unit_ended(self.index, result, failed_step)
        shown = f"pass, serial number {unit.serial}" if result == PASS and unit.serial is not None else (
            "pass" if result == PASS else f"FAIL at {failed_step}: {text}")
        self._set(SlotState.DONE, shown + "; take the unit away")
        log.info("slot %d: %s (%.2f s)", self.index, shown, time.monotonic() - started)
        if self.on_unit:
            self.on_unit(self.index, unit, result)
        # Released once recorded: the fixture (or the operator) takes the unit away after
        # this, and the slot watches for it to go from here on.
        released = self.prog.release_target()
        if unit.range_exhausted:
            self.state.set_message(f"{text}: no new unit is started; give the station a new range")
            self.state.stop()
        if not released.ok:
            # Whether the programmer is gone or only the release failed: ask it.
            check = self.prog.check()
            if not check.ok:
                self._fault("does not answer", check)
