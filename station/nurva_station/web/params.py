"""Query parameters of the unit listings, checked before anything is read."""
from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Mapping, Optional

from .errors import BadRequest

DEFAULT_LIMIT = 100
MAX_LIMIT = 10000
UNIT_PARAMS = ("since", "limit")


@dataclass(frozen=True)
class UnitQuery:
    since: Optional[datetime]
    limit: int


def parse_since(text: str) -> datetime:
    """ISO 8601 date or date and time; a time without a zone is taken as UTC."""
    value = text.strip()
    if value.endswith(("Z", "z")):
        value = value[:-1] + "+00:00"
    try:
        when = datetime.fromisoformat(value)
    except ValueError:
        raise BadRequest(f"since '{text}' is not a date and time: give ISO 8601, "
                         "e.g. 2026-12-13T08:00:00Z") from None
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    return when


def parse_limit(text: str) -> int:
    try:
        limit = int(text)
    except ValueError:
        raise BadRequest(f"limit '{text}' is not a whole number: give 1 to {MAX_LIMIT}") from None
    if not 1 <= limit <= MAX_LIMIT:
        raise BadRequest(f"limit {limit} is out of range: give 1 to {MAX_LIMIT}")
    return limit


def unit_query(query: Mapping[str, str]) -> UnitQuery:
    unknown = sorted(set(query) - set(UNIT_PARAMS))
    if unknown:
        raise BadRequest(f"unknown parameter '{unknown[0]}': the unit listing takes "
                         "'since' and 'limit'")
    if hasattr(query, "getall"):
        for name in UNIT_PARAMS:
            if len(query.getall(name, [])) > 1:  # type: ignore[attr-defined]
                raise BadRequest(f"parameter '{name}' is given twice: give it once")
    since = parse_since(query["since"]) if query.get("since") else None
    limit = parse_limit(query["limit"]) if "limit" in query else DEFAULT_LIMIT
    return UnitQuery(since, limit)


def parse_slot(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise BadRequest(f"slot '{text}' is not a slot number: use a number from /api/slots") from None
