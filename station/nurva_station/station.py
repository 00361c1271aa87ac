"""The station: the programmers found, a slot for each, the records, the summary."""

from __future__ import annotations

import hashlib
import logging
import os
from typing import Callable, List, Optional

import nurva

from .config import StationConfig
from .db import Database
from .slot import Slot
from .state import SlotState, StationState
from .steps import UnitContext

log = logging.getLogger("nurva_station")


class StationError(Exception):
    """The station cannot start: what is wrong and what to do."""


class Station:
    def __init__(self, cfg: StationConfig, *, unit_limit: Optional[int] = None, library: Optional[str] = None,
                 on_unit: Optional[Callable[[int, UnitContext, str], None]] = None) -> None:
        self.cfg = cfg
        self.state = StationState(cfg.name, unit_limit)
        self.library = library
        self.on_unit = on_unit
        self.db: Optional[Database] = None
        self.slots: List[Slot] = []
        self.recovered = (0, 0)
        self.checksum = ""

    def open(self) -> None:
        """Opens the records, finds the programmers and puts the project on their cards;
        StationError when something is missing (nothing has been programmed then)."""
        try:
            self.db = Database(self.cfg.database, self.cfg.name)
        except Exception as e:
            raise StationError(f"cannot open the database {self.cfg.database}: {e}") from None
        self.recovered = self.db.recover()
        if self.cfg.serial is not None:
            self.db.ensure_range(self.cfg.serial)
        try:
            host = nurva.Nurva(self.library)
        except nurva.LibraryNotFound as e:
            raise StationError(f"{e}; install the library or set NURVA_LIBRARY") from None
        # Discovery drops every link: it runs here only, before any slot works.
        found = host.discover()
        serials = host.serials()
        wanted = list(self.cfg.programmers) if self.cfg.programmers else serials
        missing = [s for s in wanted if s not in serials]
        if missing:
            raise StationError(f"programmer(s) {', '.join(missing)} not found (found: {', '.join(serials) or 'none'}); "
                               "plug them in or change [slots] programmers")
        if not wanted:
            raise StationError("no programmer found; plug one in (or start nurva-sim) and try again")
        progs = [(serials.index(s), s) for s in wanted]
        if found.channels < len(serials):
            log.warning("discovery listed %d channels for %d serial numbers", found.channels, len(serials))
        self.checksum = self._checksum(host.programmer(progs[0][0]))
        for index, (channel, serial) in enumerate(progs):
            prog = host.programmer(channel)
            self._put_project(prog, serial)
            self.state.add_slot(index, serial)
            self.slots.append(Slot(index, serial, prog, self.cfg, self.db, self.state, self.checksum, self.on_unit))

    def _checksum(self, prog: nurva.Programmer) -> str:
        h = hashlib.sha256()
        if self.cfg.project_file:
            with open(self.cfg.project_file, "rb") as f:
                h.update(f.read())
        else:
            params = prog.project_params(self.cfg.project_name)
            if not params.ok:
                raise StationError(f"project {self.cfg.project_name} cannot be read on programmer "
                                   f"{prog.channel}: {params.text}; put it on the cards or give [project] file")
            h.update("\n".join(params.value).encode())
        return h.hexdigest()[:16]

    def _put_project(self, prog: nurva.Programmer, serial: str) -> None:
        on_card = prog.check_file(self.cfg.project_name)
        if on_card.ok:
            return
        if not self.cfg.project_file:
            raise StationError(f"programmer {serial}: project {self.cfg.project_name} is not on its card "
                               f"({on_card.text}); put it there or give [project] file")
        log.info("downloading %s to programmer %s", os.path.basename(self.cfg.project_file), serial)
        done = prog.download(self.cfg.project_file)
        if not done.ok:
            raise StationError(f"programmer {serial}: download of {self.cfg.project_file} failed: {done.text}")

    def run(self) -> None:
        """Runs every slot until the unit limit is reached, the station is stopped or no
        slot is left working."""
        for s in self.slots:
            s.start()
        while any(s.thread.is_alive() for s in self.slots):
            self.state.wait_change(0.5)
        self.state.stop()

    def stop(self) -> None:
        """Asks every slot to stop after its current unit."""
        self.state.stop()

    def faulted(self) -> List[int]:
        return [s.index for s in self.state.snapshot().slots if s.state == SlotState.FAULT]

    def close(self) -> None:
        for s in self.slots:
            s.join(5)
        if self.db:
            self.db.close()
