"""A PostgreSQL server of a test's own: initdb in a temporary folder, a Unix socket there,
no TCP port, stopped at the end. Run as the postgres user when the test runs as root
(the server refuses to run as root)."""
from __future__ import annotations

import glob
import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Iterator, List


def _bin(name: str) -> str:
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))
    if not found:
        raise RuntimeError(f"no PostgreSQL {name}: run scripts/setup.sh (it installs postgresql)")
    return found[-1]


def _as_server_user(args: List[str]) -> List[str]:
    return ["runuser", "-u", "postgres", "--", *args] if os.geteuid() == 0 else args


def postgres_server() -> Iterator[str]:
    """Yields a connection string for a fresh, empty server."""
    folder = Path(tempfile.mkdtemp(prefix="nurva-pg-"))
    data, sock = folder / "data", folder / "sock"
    sock.mkdir()
    if os.geteuid() == 0:
        shutil.chown(folder, "postgres")
        shutil.chown(sock, "postgres")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.STDOUT, "check": True, "timeout": 60}
    subprocess.run(_as_server_user([_bin("initdb"), "-D", str(data), "-U", "postgres", "--auth=trust",
                                    "--no-sync"]), **quiet)  # type: ignore[call-overload]
    subprocess.run(_as_server_user([_bin("pg_ctl"), "-D", str(data), "-w", "-t", "30", "-l", str(folder / "log"),
                                    "-o", f"-k {sock} -c listen_addresses='' -c fsync=off", "start"]),
                   **quiet)  # type: ignore[call-overload]
    try:
        yield f"host={sock} dbname=postgres user=postgres"
    finally:
        subprocess.run(_as_server_user([_bin("pg_ctl"), "-D", str(data), "-m", "immediate", "-w", "stop"]),
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=60)
        shutil.rmtree(folder, ignore_errors=True)
