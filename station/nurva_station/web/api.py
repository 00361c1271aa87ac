"""The HTTP answers: JSON for the line's systems and the page, CSV for spreadsheets,
the event stream, the Prometheus text and the page's own files."""
from __future__ import annotations

import asyncio
import csv
import io
import json
from pathlib import Path
from typing import Any, Awaitable, Callable

from aiohttp import web

from . import auth, hub as hub_mod, params
from .errors import BadRequest, json_error
from .metrics import StationMetrics
from .source import Refused, StationSource, UnknownSlot

STATIC = Path(__file__).parent / "static"
KEEPALIVE_S = 15.0
SNAPSHOT_UNITS = 500  # the units a page gets when it connects, for its chart
CSV_COLUMNS = ("slot", "programmer", "unit_serial", "start", "end", "cycle_s", "result", "step", "text")

SOURCE = "nurva_source"
CONFIG = "nurva_config"
HUB = "nurva_hub"
METRICS = "nurva_metrics"

Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]
ACTIONS = ("pause", "resume")


@web.middleware
async def answer_in_json(request: web.Request, handler: Handler) -> web.StreamResponse:
    """Refusals of every kind as JSON, access checked before the handler runs."""
    path = request.path
    if path.startswith("/api/") or path == "/metrics":
        acting = request.method == "POST"
        refusal = auth.check(request, request.app[CONFIG], acting)
        if refusal is not None:
            return refusal
    try:
        return await handler(request)
    except BadRequest as error:
        return json_error(400, str(error))
    except Refused as error:
        return json_error(409, str(error))
    except UnknownSlot as error:
        return json_error(404, str(error.args[0]) if error.args else "no such slot")
    except web.HTTPMethodNotAllowed as error:
        allowed = ", ".join(sorted(error.allowed_methods))
        return json_error(405, f"{request.method} is not allowed on {path}: use {allowed}")
    except web.HTTPNotFound:
        return json_error(404, f"nothing at {path}: the API is under /api/ (station, slots, "
                               "units, units.csv, events) and /metrics")
    except web.HTTPException as error:
        if error.status < 400:
            raise
        return json_error(error.status, error.reason)


def known_slot(request: web.Request) -> int:
    slot = params.parse_slot(request.match_info["n"])
    numbers = [s["slot"] for s in request.app[SOURCE].slots()]
    if slot not in numbers:
        raise UnknownSlot(f"there is no slot {slot}: this station has slots "
                          f"{', '.join(map(str, numbers)) or 'none'}")
    return slot


async def index(request: web.Request) -> web.StreamResponse:
    return web.FileResponse(STATIC / "index.html", headers={"Cache-Control": "no-cache"})


async def read(fn: Callable[..., Any], *args: Any) -> Any:
    """A read of the station (its records may be a database) off the event loop, which
    keeps delivering events meanwhile."""
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


async def station(request: web.Request) -> web.Response:
    return web.json_response(await read(request.app[SOURCE].station), dumps=_dumps)


async def slots(request: web.Request) -> web.Response:
    return web.json_response(await read(request.app[SOURCE].slots), dumps=_dumps)


async def units(request: web.Request) -> web.Response:
    query = params.unit_query(request.query)
    return web.json_response(await read(request.app[SOURCE].units, query.since, query.limit), dumps=_dumps)


async def units_csv(request: web.Request) -> web.Response:
    query = params.unit_query(request.query)
    out = io.StringIO()
    writer = csv.DictWriter(out, CSV_COLUMNS, extrasaction="ignore", lineterminator="\n")
    writer.writeheader()
    for unit in await read(request.app[SOURCE].units, query.since, query.limit):
        writer.writerow({k: ("" if unit.get(k) is None else unit.get(k)) for k in CSV_COLUMNS})
    return web.Response(text=out.getvalue(), content_type="text/csv",
                        headers={"Content-Disposition": 'attachment; filename="units.csv"'})


def _action(name: str) -> Handler:
    async def act(request: web.Request) -> web.Response:
        slot = await read(known_slot, request)
        source = request.app[SOURCE]
        await read(getattr(source, name), slot)
        current = next(s for s in await read(source.slots) if s["slot"] == slot)
        return web.json_response(current)
    return act


async def events(request: web.Request) -> web.StreamResponse:
    hub = request.app[HUB]
    queue = hub.connect()
    try:
        response = web.StreamResponse(headers={
            "Content-Type": "text/event-stream", "Cache-Control": "no-cache",
            "X-Accel-Buffering": "no"})
        await response.prepare(request)
        source = request.app[SOURCE]
        snapshot = {"station": await read(source.station), "slots": await read(source.slots),
                    "units": await read(source.units, None, SNAPSHOT_UNITS)}
        await response.write(b"retry: 1000\n\n" + hub_mod.encode("snapshot", snapshot))
        while True:
            try:
                message = await asyncio.wait_for(queue.get(), KEEPALIVE_S)
            except asyncio.TimeoutError:
                message = b": keepalive\n\n"
            if message == hub_mod.CLOSE:
                break
            await response.write(message)
        return response
    finally:
        hub.disconnect(queue)


async def metrics(request: web.Request) -> web.Response:
    body, content_type = request.app[METRICS].render()
    response = web.Response(body=body)
    response.headers["Content-Type"] = content_type
    return response


def _dumps(data: Any) -> str:
    return json.dumps(data, default=str)


def make_app(source: StationSource, config: auth.WebConfig, hub: hub_mod.EventHub) -> web.Application:
    app = web.Application(middlewares=[answer_in_json])
    app[SOURCE] = source
    app[CONFIG] = config
    app[HUB] = hub
    app[METRICS] = StationMetrics(source)
    hub.add_listener(app[METRICS].on_event)
    app.router.add_get("/", index)
    app.router.add_static("/static/", STATIC, append_version=False)
    app.router.add_get("/api/station", station)
    app.router.add_get("/api/slots", slots)
    app.router.add_get("/api/units", units)
    app.router.add_get("/api/units.csv", units_csv)
    app.router.add_get("/api/events", events)
    for name in ACTIONS:
        app.router.add_post(f"/api/slots/{{n}}/{name}", _action(name))
    app.router.add_get("/metrics", metrics)
    return app
