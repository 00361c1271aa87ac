#!/usr/bin/env bash
# A production station on four virtual programmers in fixture mode: units are put in the
# sockets and taken away as on a line, a few with faults; the station programs each, gives
# it a serial number and records it in SQLite. At the end: the counters from the records.
#
#   scripts/run-station.sh [--units N] [--dir FOLDER]     (default: 20 units, a new folder)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

units=20
work=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --units) units="${2:?--units needs a number}"; shift 2 ;;
    --dir) work="${2:?--dir needs a folder}"; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "run-station.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$units" =~ ^[1-9][0-9]*$ ]] || { echo "run-station.sh: --units wants a number of 1 or more" >&2; exit 2; }

if [[ -z "$work" ]]; then
  work=$(mktemp -d /tmp/nurva-station-demo.XXXXXX)
else
  mkdir -p "$work"
  [[ -w "$work" ]] || { echo "run-station.sh: cannot write to $work" >&2; exit 2; }
fi

lib=build/native/lib/libnurva.so
sim=build/native/tools/sim/nurva-sim
if [[ ! -x "$sim" || ! -e "$lib" ]]; then
  echo "== building the library and the virtual programmer (build/native)"
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  cmake --preset native >/dev/null
  cmake --build --preset native -j2 --target nurva nurva-sim
fi

python=/usr/bin/python3
[[ -x $python ]] || python=python3
export NURVA_LIBRARY="$root/$lib" NURVA_VUSB_DIR="$work/bus" PYTHONDONTWRITEBYTECODE=1
export PYTHONPATH="$root/station:$root/python${PYTHONPATH:+:$PYTHONPATH}"

cp station/examples/demo-line.toml "$work/line.toml"
per=$(( (units + 3) / 4 ))
echo "== four virtual programmers in fixture mode on $work/bus"
echo "   a unit appears 1.5 s after the last was taken away and is taken away 1 s after its job;"
echo "   3 % of the units fail verify, 1 % lose their supply; $per units per socket"
"$root/$sim" --dir "$work/bus" --card "$work/cards" -n 4 --sample \
  --fixture --fixture-appear 1500 --fixture-remove 1000 --fixture-units "$per" \
  --fixture-fault verify-error=3 --fixture-fault power-down=1 --fixture-seed 1 \
  --fixture-log "$work/fixture.jsonl" --fixture-watch eeprom@0x100+8 >"$work/sim.log" 2>&1 &
sim_pid=$!
stop_sim() { kill -INT "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true; }
trap stop_sim EXIT
for _ in $(seq 100); do
  grep -q "programmer(s) on bus" "$work/sim.log" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; exit 1; }
  sleep 0.1
done

echo "== the station: $work/line.toml, records in $work/units.db; it stops after $units units (Ctrl-C stops early,"
echo "   after the units in progress are recorded)"
status=0
"$python" -m nurva_station run "$work/line.toml" --units "$units" || status=$?

echo "== the records"
"$python" -m nurva_station units "$work/line.toml" --format csv -o "$work/units.csv"
echo "   every unit: $work/units.csv; the fixture's log of every unit it saw: $work/fixture.jsonl"
echo "   counters again: PYTHONPATH=$PYTHONPATH $python -m nurva_station summary $work/line.toml"
exit $status
