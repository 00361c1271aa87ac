"""Starting the web server for a running station or for its line."""
from __future__ import annotations

from typing import Any, Mapping

from .auth import WebConfig
from .line import DatabaseLineRecords, LineView
from .server import WebServer
from .view import StationView


def serve_station(station: Any, web: Mapping[str, Any]) -> WebServer:
    """The dashboard of an opened station (its state, records and station file);
    ``web`` is the station file's web table."""
    cfg, db = station.cfg, station.db

    def info() -> dict[str, Any]:
        facts: dict[str, Any] = {"name": cfg.name, "project": cfg.project_name, "steps": list(cfg.steps)}
        if cfg.serial is not None:
            facts["serial"] = {"first": cfg.serial.first, "last": cfg.serial.last,
                               "step": cfg.serial.step, "next": db.next_serial(cfg.serial)}
        return facts

    view = StationView(station.state, db, info, tuple(cfg.steps))
    return WebServer(view, WebConfig.from_table(web)).start()


def serve_line(db: Any, name: str, web: Mapping[str, Any]) -> WebServer:
    """Every station sharing the database ``db`` on one page."""
    return WebServer(LineView(DatabaseLineRecords(db), name), WebConfig.from_table(web)).start()
