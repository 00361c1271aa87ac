"""Who may read and who may act.

Reading is open when the server listens on a loopback address or the station file makes
the dashboard public; otherwise it needs the station's token, as actions always do. The
token travels only in the Authorization header, never in a URL, and is never logged.
"""
from __future__ import annotations

import hmac
import ipaddress
from dataclasses import dataclass
from typing import Any, Mapping, Optional

from aiohttp import web

from .errors import json_error


@dataclass(frozen=True)
class WebConfig:
    host: str = "127.0.0.1"
    port: int = 8080
    token: Optional[str] = None
    public: bool = False

    @classmethod
    def from_table(cls, table: Mapping[str, Any]) -> "WebConfig":
        """From the station file's web table (address, port, token, public); a wrong
        key or value raises ValueError naming the key."""
        keys = {"address": str, "port": int, "token": str, "public": bool}
        for key, value in table.items():
            if key not in keys:
                raise ValueError(f"web.{key}: unknown key; the web table takes "
                                 f"{', '.join(keys)}")
            if not isinstance(value, keys[key]) or (keys[key] is int and isinstance(value, bool)):
                raise ValueError(f"web.{key}: must be a {keys[key].__name__}")
        port = table.get("port", cls.port)
        if not 0 <= port <= 65535:
            raise ValueError(f"web.port: {port} is not a port (0 to 65535)")
        token = table.get("token")
        if token is not None and len(token) < 8:
            raise ValueError("web.token: use at least 8 characters")
        return cls(host=table.get("address", cls.host), port=port, token=token,
                   public=table.get("public", False))

    @property
    def reading_needs_token(self) -> bool:
        return not (self.public or is_loopback(self.host))


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check(request: web.Request, config: WebConfig, acting: bool) -> Optional[web.Response]:
    """None when the request may go on, else the refusal to send."""
    if not acting and not config.reading_needs_token:
        return None
    if not config.token:
        return json_error(403, "this station has no web token, so its slots cannot be "
                               "paused or resumed over HTTP: set the web token in the station file")
    header = request.headers.get("Authorization", "")
    scheme, _, given = header.partition(" ")
    if scheme.lower() != "bearer" or not given.strip():
        response = json_error(401, "a token is needed: send 'Authorization: Bearer <token>' "
                                   "with the token from the station file")
        response.headers["WWW-Authenticate"] = 'Bearer realm="station"'
        return response
    if not hmac.compare_digest(given.strip().encode(), config.token.encode()):
        return json_error(403, "the token is wrong: use the token from the station file")
    return None
