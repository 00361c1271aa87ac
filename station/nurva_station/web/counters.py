"""The counters the dashboard shows, worked out from unit records."""
from __future__ import annotations

from collections import Counter
from datetime import datetime
from typing import Any, Iterable, Optional


def _when(text: Any) -> Optional[datetime]:
    if not text:
        return None
    try:
        return datetime.fromisoformat(str(text).replace("Z", "+00:00"))
    except ValueError:
        return None


def count(units: Iterable[dict[str, Any]]) -> dict[str, Any]:
    """units, pass, fail, yield (percent, None before the first unit), units_per_hour
    over the span from the first unit's start to the last unit's end, mean_cycle_s, and
    failures by step and text, most frequent first."""
    total = passes = fails = 0
    cycles: list[float] = []
    failures: Counter[tuple[str, str]] = Counter()
    first: Optional[datetime] = None
    last: Optional[datetime] = None
    for unit in units:
        total += 1
        if unit.get("result") == "pass":
            passes += 1
        else:
            fails += 1
            failures[(str(unit.get("step") or ""), str(unit.get("text") or unit.get("result") or ""))] += 1
        if unit.get("cycle_s") is not None:
            cycles.append(float(unit["cycle_s"]))
        start, end = _when(unit.get("start")), _when(unit.get("end"))
        if start is not None and (first is None or start < first):
            first = start
        if end is not None and (last is None or end > last):
            last = end
    span_h = (last - first).total_seconds() / 3600 if first and last and last > first else 0.0
    return {
        "units": total,
        "pass": passes,
        "fail": fails,
        "yield": round(100.0 * passes / total, 1) if total else None,
        "units_per_hour": round(total / span_h, 1) if span_h else None,
        "mean_cycle_s": round(sum(cycles) / len(cycles), 3) if cycles else None,
        "failures": [{"step": step, "text": text, "count": n}
                     for (step, text), n in sorted(failures.items(), key=lambda kv: (-kv[1], kv[0]))],
    }
