"""The counters the dashboard shows: the station's own counters over the units the web
layer reads, under the names the API gives them."""
from __future__ import annotations

from typing import Any, Iterable

from .. import counters as station_counters


def count(units: Iterable[dict[str, Any]]) -> dict[str, Any]:
    """units, pass, fail, yield (percent, None before the first unit), units_per_hour,
    mean_cycle_s, and failures by step and text, most frequent first."""
    rows = [{"station": u.get("station", ""), "slot": u.get("slot"), "result": u.get("result"),
             "started": u.get("start"), "ended": u.get("end"), "failed_step": u.get("step"),
             "text": u.get("text")} for u in units]
    counted = station_counters.summary(rows)["all"]
    return {"units": counted["units"], "pass": counted["passes"], "fail": counted["fails"],
            "yield": counted["yield"], "units_per_hour": counted["units_per_hour"],
            "mean_cycle_s": counted["mean_cycle_s"], "failures": counted["failures"]}
