"""The steps of a unit, each one call (or a job) on the slot's programmer.

A step returns its record (the library's code and text, its duration) and whether it
succeeded. The serial step also leaves the number it took in the unit's context, so the
record says which number the unit holds, or which one is void.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

import nurva

from .config import StationConfig
from .db import Database, RangeExhausted, StepRecord

_MEMORY = {"eeprom": nurva.tMemType.isEEprom, "flash": nurva.tMemType.isFlash, "usrrow": nurva.tMemType.isUsrRow}
PAGE = nurva.PAGE_SIZE


@dataclass
class UnitContext:
    unit_id: str
    serial: Optional[int] = None            # the number this unit took from the range
    range_exhausted: bool = False
    job_seconds: float = 0.0                 # time spent in the programmer's jobs and calls
    records: List[StepRecord] = field(default_factory=list)


Outcome = Tuple[bool, Optional[int], str]  # succeeded, code, text


def _reply(r: "nurva.Reply[Any]") -> Outcome:
    return r.ok, r.res, r.text


StatusListener = Callable[[int], None]


def _job(start: Callable[[float], nurva.Job], timeout: float, on_status: Optional[StatusListener]) -> Outcome:
    job = start(timeout)
    try:
        for status in job.statuses(timeout):
            if on_status is not None and status.res is not None:
                on_status(status.res)
        final = job.wait()
    except nurva.JobTimeout:
        return False, job.last.res, f"no final status within {timeout:g} s (last: {job.last.text})"
    return job.ok, final.res, final.text


class StepRunner:
    def __init__(self, cfg: StationConfig, db: Database, prog: nurva.Programmer,
                 on_status: Optional[StatusListener] = None) -> None:
        """``on_status`` hears each new status of the programmer's jobs (program, verify)."""
        self.cfg = cfg
        self.db = db
        self.prog = prog
        self._image: Dict[int, bytes] = {}
        t = cfg.job_timeout
        self._steps: Dict[str, Callable[[UnitContext], Outcome]] = {
            "erase": lambda u: _reply(prog.erase()),
            "program": lambda u: _job(prog.program, t, on_status),
            "verify": lambda u: _job(prog.verify, t, on_status),
            "fuses": lambda u: _reply(prog.program_fuses()),
            "lockbits": lambda u: _reply(prog.program_lock_bits()),
            "serial": self._serial,
            "readback": self._readback,
        }

    def run(self, name: str, unit: UnitContext) -> Tuple[StepRecord, bool]:
        """Runs step ``name`` and adds its record to the unit's."""
        started = time.monotonic()
        try:
            ok, code, text = self._steps[name](unit)
        except (ValueError, OSError) as e:  # the binding refused an argument, or the library failed
            ok, code, text = False, None, f"{type(e).__name__}: {e}"
        duration = time.monotonic() - started
        record = StepRecord(name, code, text, duration)
        unit.records.append(record)
        if name != "serial":
            unit.job_seconds += duration
        return record, ok

    # The serial number: taken from the range, written with a block, read back.

    def _serial(self, unit: UnitContext) -> Outcome:
        scheme = self.cfg.serial
        assert scheme is not None
        try:
            number = self.db.allocate(scheme, unit.unit_id)
        except RangeExhausted as e:
            unit.range_exhausted = True
            return False, None, str(e)
        unit.serial = number
        data = scheme.encode(number)
        memory = _MEMORY[scheme.memory]
        began = time.monotonic()
        try:
            if memory == nurva.tMemType.isEEprom:
                written = self.prog.write_block(memory, scheme.address, data)
                if not written.ok:
                    return _reply(written)
                back = self.prog.read_back(memory, scheme.address, len(data))
                if not back.ok:
                    return False, back.res, "serial number not confirmed: " + back.text
                got = back.value
            else:
                page, offset = scheme.address - scheme.address % PAGE, scheme.address % PAGE
                before = self.prog.read_back(memory, page)
                if not before.ok:
                    return False, before.res, "page of the serial number not read: " + before.text
                block = bytearray(before.value)
                block[offset:offset + len(data)] = data
                written = self.prog.write_block(memory, page, bytes(block))
                if not written.ok:
                    return _reply(written)
                back = self.prog.read_back(memory, page)
                if not back.ok:
                    return False, back.res, "serial number not confirmed: " + back.text
                got = back.value[offset:offset + len(data)]
        finally:
            unit.job_seconds += time.monotonic() - began
        if got != data:
            return False, written.res, f"serial number {number} reads back as {got.hex().upper()}"
        return True, written.res, f"serial number {number}"

    # Read back and compare: the target's Flash against the project's image.

    def _readback(self, unit: UnitContext) -> Outcome:
        flash = nurva.tMemType.isFlash
        last: Optional["nurva.Reply[bytes]"] = None
        for address in range(0, self.cfg.readback_bytes, PAGE):
            # The project's image does not change while the station runs: read once.
            if address not in self._image:
                image = self.prog.read_file_block(flash, address, PAGE)
                if not image.ok:
                    return False, image.res, "project image not read: " + image.text
                self._image[address] = image.value
            expected = self._image[address]
            target = self.prog.read_back(flash, address)
            if not target.ok:
                return False, target.res, target.text
            if expected != target.value:
                at = next(i for i, (a, b) in enumerate(zip(expected, target.value)) if a != b)
                return False, target.res, f"Flash differs from the project at 0x{address + at:X}"
            last = target
        assert last is not None
        return True, last.res, f"{self.cfg.readback_bytes} bytes of Flash match the project"

