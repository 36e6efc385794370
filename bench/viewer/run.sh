#!/usr/bin/env bash
# Frame rate of the viewer against devsim, headless (nothing waits for a vertical blank).
#   paced:   devsim at 115200 baud; the link allows 11520 / (1 + 76) = 149.6 frames per second
#   unpaced: devsim answers at once; what the loop itself sustains
#   "serial device" runs: the same with the device executing every call before it returns
#   (QV_SERIAL_DEVICE=1), for comparison with its default deferred execution
#   "device on its own core": the simulator stands in for hardware, which has a processor of its
#   own; here it gets the last core to itself and the viewer the others (taskset), so that the
#   viewer's threads never delay the simulated device's answers (needs 2 or more cores)
# Also the CPU time per frame and the time from process start to the first poll.
# Usage: bench/viewer/run.sh [build directory] [paced frames] [unpaced frames]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
paced_frames=${2:-1500}
unpaced_frames=${3:-20000}
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
cmake --build "$build" --target viewer devsim > /dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# The viewer draws the sample model from the folder it runs in.
cp "$build/app/3dtest.qm1" "$build/app/front.png" "$work/"

run() {  # run <label> <frames> <devsim options...>
  local label=$1 frames=$2
  shift 2
  ${DEVICE_CORE:+taskset -c "$DEVICE_CORE"} "$build/tools/devsim" "$@" > "$work/devsim.out" &
  local simulator=$!
  for _ in $(seq 50); do [ -s "$work/devsim.out" ] && break; sleep 0.05; done
  local port
  port=$(head -n 1 "$work/devsim.out")
  (cd "$work" && ${VIEWER_CORES:+taskset -c "$VIEWER_CORES"} "$OLDPWD/$build/app/viewer" --frames "$frames" --stats "$port") 2> "$work/stats"
  kill "$simulator"; wait "$simulator" 2>/dev/null || true
  local fps cpu first valid
  fps=$(awk -F': ' '/^frames per second/ {print $2}' "$work/stats")
  cpu=$(awk -F': ' '/^cpu ms per frame/ {print $2}' "$work/stats")
  first=$(awk -F': ' '/^first poll ms/ {print $2}' "$work/stats")
  valid=$(awk -F': ' '/^valid lines/ {print $2}' "$work/stats")
  echo "$label: frames $frames, valid $valid, fps $fps, cpu ms/frame $cpu, first poll ms $first"
  case "$label" in
    paced*) awk -v f="$fps" -v l="$label" 'BEGIN { printf "%s: %.1f %% of the 149.6 fps link limit\n", l, 100 * f / (11520 / 77) }' ;;
  esac
}

run paced "$paced_frames" --baud 115200 --busy
cores=$(nproc)
if [ "$cores" -ge 2 ] && command -v taskset > /dev/null; then
  DEVICE_CORE=$((cores - 1)) VIEWER_CORES=0-$((cores - 2)) run "paced, device on its own core" "$paced_frames" --baud 115200 --busy
fi
QV_SERIAL_DEVICE=1 run "paced, serial device" "$paced_frames" --baud 115200 --busy
run unpaced "$unpaced_frames" --baud 0
QV_SERIAL_DEVICE=1 run "unpaced, serial device" "$unpaced_frames" --baud 0
