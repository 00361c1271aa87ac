"""JSON answers for refusals, one shape for all of them."""
from __future__ import annotations

from aiohttp import web


def json_error(status: int, message: str) -> web.Response:
    return web.json_response({"error": {"status": status, "message": message}}, status=status)


class BadRequest(Exception):
    """A request parameter is wrong; the text says which and what it should be."""
