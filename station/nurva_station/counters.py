"""Counters worked out from the unit records (nothing is counted separately)."""

from __future__ import annotations

from collections import Counter
from datetime import datetime
from typing import Any, Dict, Iterable, List, Optional


def _t(text: Optional[str]) -> Optional[datetime]:
    return datetime.fromisoformat(text) if text else None


def _group(units: List[Dict[str, Any]]) -> Dict[str, Any]:
    total = len(units)
    passes = sum(1 for u in units if u["result"] == "pass")
    starts = [t for t in (_t(u["started"]) for u in units) if t]
    ends = [t for t in (_t(u["ended"]) for u in units) if t]
    span = (max(ends) - min(starts)).total_seconds() if starts and ends else 0.0
    cycles = [(e - s).total_seconds() for s, e in ((_t(u["started"]), _t(u["ended"])) for u in units) if s and e]
    failures: Counter[tuple[str, str]] = Counter()
    for u in units:
        if u["result"] != "pass":
            failures[(u["failed_step"] or u["result"], u["text"] or "")] += 1
    return {
        "units": total,
        "passes": passes,
        "fails": total - passes,
        "yield": round(100.0 * passes / total, 2) if total else None,
        "units_per_hour": round(total * 3600 / span, 1) if span > 0 else None,
        "mean_cycle_s": round(sum(cycles) / len(cycles), 3) if cycles else None,
        "failures": [{"step": s, "text": t, "count": n}
                     for (s, t), n in sorted(failures.items(), key=lambda kv: (-kv[1], kv[0]))],
    }


def summary(units: Iterable[Dict[str, Any]]) -> Dict[str, Any]:
    """Per station and per slot of each station, from finished unit records."""
    rows = list(units)
    out: Dict[str, Any] = {"all": _group(rows), "stations": {}}
    for station in sorted({u["station"] for u in rows}):
        mine = [u for u in rows if u["station"] == station]
        out["stations"][station] = {
            "all": _group(mine),
            "slots": {slot: _group([u for u in mine if u["slot"] == slot]) for slot in sorted({u["slot"] for u in mine})},
        }
    return out


def text(s: Dict[str, Any]) -> str:
    def line(name: str, g: Dict[str, Any]) -> str:
        y = "-" if g["yield"] is None else f"{g['yield']:.1f} %"
        uph = "-" if g["units_per_hour"] is None else f"{g['units_per_hour']:.0f}"
        cyc = "-" if g["mean_cycle_s"] is None else f"{g['mean_cycle_s']:.2f} s"
        return f"{name:<24} units {g['units']:>5}  pass {g['passes']:>5}  fail {g['fails']:>4}  yield {y:>7}  " \
               f"units/h {uph:>6}  cycle {cyc}"

    out = []
    for station, st in s["stations"].items():
        out.append(line(f"station {station}", st["all"]))
        for slot, g in st["slots"].items():
            out.append(line(f"  slot {slot}", g))
        for f in st["all"]["failures"]:
            out.append(f"  {f['count']:>4} x {f['step']}: {f['text']}")
    if len(s["stations"]) != 1:
        out.append(line("all stations", s["all"]))
    return "\n".join(out) if out else "no units recorded"
