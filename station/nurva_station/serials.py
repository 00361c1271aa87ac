"""Serial numbers as bytes in a unit's memory."""

from __future__ import annotations

import struct
from typing import Dict, Optional, Tuple

# encoding -> (struct format or None, the largest number it holds for a width)
ENCODINGS = ("u32le", "u32be", "u16le", "u16be", "ascii-dec", "ascii-hex", "bcd")
_FIXED: Dict[str, Tuple[str, int]] = {
    "u32le": ("<I", 0xFFFFFFFF),
    "u32be": (">I", 0xFFFFFFFF),
    "u16le": ("<H", 0xFFFF),
    "u16be": (">H", 0xFFFF),
}


def needs_width(encoding: str) -> bool:
    return encoding not in _FIXED


def largest(encoding: str, width: int) -> int:
    """The largest number ``encoding`` holds at ``width`` (characters, or BCD digits)."""
    if encoding in _FIXED:
        return _FIXED[encoding][1]
    base = 16 if encoding == "ascii-hex" else 10
    return int(base ** width - 1)


def size(encoding: str, width: int) -> int:
    """Bytes the number takes in memory."""
    if encoding in _FIXED:
        return struct.calcsize(_FIXED[encoding][0])
    if encoding == "bcd":
        return (width + 1) // 2
    return width


def encode(number: int, encoding: str, width: int = 0) -> bytes:
    """The bytes of ``number``; ValueError when it does not fit."""
    if number < 0 or number > largest(encoding, width):
        raise ValueError(f"{number} does not fit {encoding}" + (f" of width {width}" if needs_width(encoding) else ""))
    if encoding in _FIXED:
        return struct.pack(_FIXED[encoding][0], number)
    if encoding == "ascii-dec":
        return str(number).zfill(width).encode("ascii")
    if encoding == "ascii-hex":
        return format(number, "X").zfill(width).encode("ascii")
    if encoding == "bcd":
        digits = str(number).zfill(width + (width % 2))
        return bytes(int(digits[i]) << 4 | int(digits[i + 1]) for i in range(0, len(digits), 2))
    raise ValueError(f"unknown encoding {encoding}")


def decode(data: bytes, encoding: str, width: int = 0) -> Optional[int]:
    """The number ``data`` holds, or None when it holds none in this encoding."""
    data = bytes(data[: size(encoding, width)])
    try:
        if encoding in _FIXED:
            return int(struct.unpack(_FIXED[encoding][0], data)[0])
        if encoding == "ascii-dec":
            return int(data.decode("ascii")) if data.isdigit() else None
        if encoding == "ascii-hex":
            text = data.decode("ascii")
            return int(text, 16) if all(c in "0123456789ABCDEF" for c in text) else None
        if encoding == "bcd":
            digits = "".join(f"{b >> 4}{b & 15}" for b in data)
            return int(digits) if digits.isdigit() and all(b >> 4 < 10 and b & 15 < 10 for b in data) else None
    except (struct.error, UnicodeDecodeError, ValueError):
        return None
    return None
