"""Mistakes in the station file are refused with their line and key, before any programmer
is touched; serial numbers encode as the scheme says."""

from __future__ import annotations

from pathlib import Path

import pytest

from line import Sim, run_station, station_file
from nurva_station import config, serials

# (what is replaced in a good file, by what, the line and key named)
MISTAKES = [
    ('encoding = "u32le"', 'encoding = "u24le"', 14, "serial.encoding"),
    ("address = 0x100", 'address = "0x100"', 13, "serial.address"),
    ("last = 999999", "last = 999", 16, "serial.last"),
    ("last = 999999", "last = 4294967296", 16, "serial.last"),
    ('mode = "target"', 'mode = "foot pedal"', 19, "trigger.mode"),
    ("threshold = 2.5", "threshold = 0", 20, "trigger.threshold"),
    ('steps = ["erase", "program", "serial", "verify"]', 'steps = ["erase", "burn"]', 9, "unit.steps"),
    ('name = "DEMO.PACK"', 'name = "DEMO.PACK"\nfile = "x.pack"', 5, "project"),
    ('memory = "eeprom"', 'memory = "eeprom"\nmemroy = "flash"', 13, "serial.memroy"),
    ('name = "line-1"', 'name = "line-1"\nextra = 1', 3, "station.extra"),
    ("threshold = 2.5", "threshold = 2.5.1", 20, None),
]


def _file(tmp_path: Path, old: str, new: str) -> Path:
    good = station_file(tmp_path / "good.toml", "units.db")
    text = good.read_text()
    assert old in text
    bad = tmp_path / "bad.toml"
    bad.write_text(text.replace(old, new, 1))
    return bad


@pytest.mark.parametrize("old,new,line,key", MISTAKES)
def test_mistake_names_line_and_key(tmp_path: Path, old: str, new: str, line: int, key: str) -> None:
    with pytest.raises(config.StationFileError) as e:
        config.load(str(_file(tmp_path, old, new)))
    assert (e.value.line, e.value.key) == (line, key), str(e.value)


def test_good_file_and_flash_serial_within_a_page(tmp_path: Path) -> None:
    cfg = config.load(str(station_file(tmp_path / "good.toml", "units.db")))
    assert cfg.serial is not None and cfg.serial.range_name == "1000-999999/1"
    assert cfg.database == str(tmp_path / "units.db")
    with pytest.raises(config.StationFileError, match="one 256-byte page") as e:
        config.load(str(station_file(tmp_path / "f.toml", "units.db", memory="flash", address=0x7FFE)))
    assert e.value.key == "serial.address"


def test_refused_file_sends_nothing_to_the_programmers(tmp_path: Path) -> None:
    sim = Sim(tmp_path, 1, units=1, extra=["-v"])
    try:
        before = sim.out.read_text()
        done = run_station(_file(tmp_path, 'encoding = "u32le"', 'encoding = "u24le"'), sim.bus)
        after = sim.out.read_text()
    finally:
        sim.stop()
    assert done.returncode == 2
    assert "bad.toml:14: serial.encoding: must be one of" in done.stderr
    assert "nothing was started" in done.stderr
    assert after == before  # -v prints every packet: none came


ENCODED = [
    (0x12345678, "u32le", 0, "78563412"),
    (0x12345678, "u32be", 0, "12345678"),
    (0xBEEF, "u16le", 0, "EFBE"),
    (0xBEEF, "u16be", 0, "BEEF"),
    (4711, "ascii-dec", 6, "303034373131"),
    (0xAB, "ascii-hex", 4, "30304142"),
    (12345, "bcd", 6, "012345"),
    (12345, "bcd", 5, "012345"),
]


@pytest.mark.parametrize("number,encoding,width,hex_bytes", ENCODED)
def test_serial_encodings(number: int, encoding: str, width: int, hex_bytes: str) -> None:
    data = serials.encode(number, encoding, width)
    assert data.hex().upper() == hex_bytes
    assert serials.size(encoding, width) == len(data)
    assert serials.decode(data, encoding, width) == number


@pytest.mark.parametrize("number,encoding,width", [(0x10000, "u16le", 0), (10 ** 6, "ascii-dec", 6),
                                                  (-1, "u32le", 0), (100, "bcd", 2)])
def test_serial_that_does_not_fit_is_refused(number: int, encoding: str, width: int) -> None:
    with pytest.raises(ValueError):
        serials.encode(number, encoding, width)
