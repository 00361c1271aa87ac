#!/bin/sh
# Runs a host program against virtual programmers on a bus of their own:
#   run-with-sim.sh NURVA_SIM WORKDIR COUNT [--sim ARG]... [--expect TEXT] [--exit N] PROGRAM [ARGS...]
# serves COUNT programmers with the sample project (DEMO.PACK, open) on their cards in
# WORKDIR (each --sim ARG is passed on to the simulator, e.g. --sim --fault=verify-error),
# runs PROGRAM with NURVA_VUSB_DIR set to that bus, its output shown as it comes, and
# stops the simulator. WORKDIR "-" is a new folder under $TMPDIR (default /tmp), removed
# afterwards; any other WORKDIR must be missing, empty, or one this script made before
# (it marks them): a folder with other contents is refused, not cleared. Without
# --expect and --exit it exits with PROGRAM's status; with them, 0 when PROGRAM ended with
# status N (default 0) and its output holds TEXT, else 1.
set -u
if [ $# -lt 4 ]; then
  echo "usage: run-with-sim.sh NURVA_SIM WORKDIR|- COUNT [--sim ARG]... [--expect TEXT] [--exit N] PROGRAM [ARGS...]" >&2
  exit 2
fi
sim=$1 work=$2 count=$3
shift 3
expect="" want="" simargs=""
while :; do
  case "${1:-}" in
    --sim) simargs="$simargs $2"; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    --exit) want=$2; shift 2 ;;
    *) break ;;
  esac
done
marker=.run-with-sim
own=""
if [ "$work" = "-" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/run-with-sim.XXXXXX") || exit 2
  own=yes
elif [ -d "$work" ] && [ -n "$(ls -A "$work")" ] && [ ! -f "$work/$marker" ]; then
  echo "run-with-sim.sh: $work holds files this script did not make; give an empty or new folder, or - for one under ${TMPDIR:-/tmp}" >&2
  exit 2
fi
# A folder of ours from an earlier run: its bus, cards and output go.
rm -rf "$work/bus" "$work/cards" "$work/sim.log" "$work/out.txt" "$work/rc"
mkdir -p "$work/bus" "$work/cards" || exit 2
: >"$work/$marker"
# Jobs 20 times faster than a real programmer; everything else at its own pace.
# shellcheck disable=SC2086  # the simulator's extra arguments are words
"$sim" --dir "$work/bus" --card "$work/cards" -n "$count" --sample --job-speed 20 $simargs >"$work/sim.log" 2>&1 &
sim_pid=$!
stop() {
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  if [ -n "$own" ]; then rm -rf "$work"; fi
}
trap stop EXIT
trap 'echo "run-with-sim.sh: interrupted; the simulator is stopped" >&2; exit 130' INT TERM
# The programmers are served once their sockets are there (up to 10 s).
last=$(printf 'nurva-sim-%02d' $((count - 1)))
i=0
while [ ! -S "$work/bus/$last" ]; do
  if [ $i -ge 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "the simulator did not serve $count programmer(s):" >&2
    cat "$work/sim.log" >&2
    exit 2
  fi
  sleep 0.1
  i=$((i + 1))
done
# The output streams through tee; the program's own status comes through a file.
{
  NURVA_VUSB_DIR="$work/bus" "$@" 2>&1
  echo $? >"$work/rc"
} | tee "$work/out.txt"
rc=$(cat "$work/rc" 2>/dev/null || echo 1)
if [ -n "$expect$want" ]; then
  if [ "$rc" -ne "${want:-0}" ]; then
    echo "run-with-sim.sh: exit status $rc, wanted ${want:-0}" >&2
    exit 1
  fi
  if [ -n "$expect" ] && ! grep -qF -- "$expect" "$work/out.txt"; then
    echo "run-with-sim.sh: the output lacks \"$expect\"" >&2
    exit 1
  fi
  exit 0
fi
exit "$rc"
