"""The station in the Prometheus text format.

Units, passes and fails per slot come from the station's counters at each scrape (they
come from the records, so they only grow while the station runs). The cycle-time
histogram counts the units finished while this server has been up, by result.
"""
from __future__ import annotations

from typing import Any, Iterator

from prometheus_client import CollectorRegistry, Histogram, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.exposition import CONTENT_TYPE_LATEST

from .source import StationSource

CYCLE_BUCKETS = (1, 2, 5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 300, 600)


class _SlotCollector:
    def __init__(self, source: StationSource) -> None:
        self._source = source

    def collect(self) -> Iterator[Metric]:
        families = {
            "units": CounterMetricFamily("nurva_station_units", "Units finished on the slot",
                                         labels=["slot", "programmer"]),
            "pass": CounterMetricFamily("nurva_station_passes", "Units that passed on the slot",
                                        labels=["slot", "programmer"]),
            "fail": CounterMetricFamily("nurva_station_fails", "Units that failed on the slot",
                                        labels=["slot", "programmer"]),
        }
        state = GaugeMetricFamily("nurva_station_slot_state", "1 for the slot's current state",
                                  labels=["slot", "programmer", "state"])
        for slot in self._source.slots():
            labels = [str(slot["slot"]), str(slot.get("programmer") or "")]
            counters = slot.get("counters") or {}
            for key, family in families.items():
                family.add_metric(labels, float(counters.get(key, 0)))
            state.add_metric(labels + [str(slot.get("state"))], 1.0)
        yield from families.values()
        yield state


class StationMetrics:
    def __init__(self, source: StationSource) -> None:
        self.registry = CollectorRegistry(auto_describe=True)
        self.registry.register(_SlotCollector(source))  # type: ignore[arg-type]
        self.cycle = Histogram("nurva_station_cycle_seconds", "Cycle time of finished units",
                               ["result"], buckets=CYCLE_BUCKETS, registry=self.registry)

    def on_event(self, kind: str, data: dict[str, Any]) -> None:
        if kind == "unit" and data.get("cycle_s") is not None:
            self.cycle.labels(str(data.get("result", "unknown"))).observe(float(data["cycle_s"]))

    def render(self) -> tuple[bytes, str]:
        return generate_latest(self.registry), CONTENT_TYPE_LATEST
