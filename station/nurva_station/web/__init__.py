"""The station's dashboard and HTTP API."""
from .auth import WebConfig
from .server import WebServer, WebServerError
from .source import SLOT_STATES, StationSource, UnknownSlot

__all__ = ["SLOT_STATES", "StationSource", "UnknownSlot", "WebConfig", "WebServer", "WebServerError"]
