#!/usr/bin/env bash
# Two side-by-side figures of the viewer's options, against devsim at 115200 baud (the link
# allows 11520 / (1 + 76) = 149.6 lines per second), each pair run in turn (A B A B ...):
#   plot:      frames per second offscreen with --plot against without it
#   full-rate: valid lines per second with --full-rate in an Xvfb window (presents wait for the
#              display) against offscreen (nothing waits); skipped without Xvfb
# Each figure is the viewer's own --stats; the median of the runs is printed with the spread.
# Usage: bench/viewer/features.sh [build directory] [runs] [frames]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
frames=${3:-1200}
export SDL_AUDIODRIVER=dummy
cmake --build "$build" --target viewer devsim > /dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$build/app/3dtest.qm1" "$build/app/front.png" "$work/"
"$build/tools/devsim" --baud 115200 --busy > "$work/devsim.out" &
for _ in $(seq 50); do [ -s "$work/devsim.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$work/devsim.out")

# viewer_figure <what: fps|lines> <driver env> <viewer options...>: one run's figure.
viewer_figure() {
  local what=$1 environment=$2
  shift 2
  (cd "$work" && env $environment "$OLDPWD/$build/app/viewer" --stats "$@" "$port") 2> "$work/stats" > /dev/null
  case "$what" in
    fps) awk -F': ' '/^frames per second/ {print $2}' "$work/stats" ;;
    lines) awk -F': ' '/^valid lines/ {v = $2} /^loop seconds/ {s = $2} END {printf "%.2f\n", v / s}' "$work/stats" ;;
  esac
}

median() { sort -g | awk '{a[NR] = $1} END {printf "median %.2f (min %.2f, max %.2f)", a[int((NR + 1) / 2)], a[1], a[NR]}'; }

# compare <label> <what> <env A> <options A> <env B> <options B>
compare() {
  local label=$1 what=$2 envA=$3 optionsA=$4 envB=$5 optionsB=$6
  : > "$work/a"; : > "$work/b"; : > "$work/ratio"
  for _ in $(seq "$runs"); do
    a=$(viewer_figure "$what" "$envA" $optionsA)
    b=$(viewer_figure "$what" "$envB" $optionsB)
    echo "$a" >> "$work/a"; echo "$b" >> "$work/b"
    awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f\n", 100 * a / b}' >> "$work/ratio"
  done
  echo "$label"
  echo "  A ($optionsA, $envA): $(median < "$work/a")"
  echo "  B ($optionsB, $envB): $(median < "$work/b")"
  echo "  A / B in %, pair by pair: $(median < "$work/ratio")"
}

compare "frames per second with the plot (A) and without (B), offscreen" fps \
  SDL_VIDEODRIVER=offscreen "--frames $frames --plot" SDL_VIDEODRIVER=offscreen "--frames $frames"
if command -v Xvfb > /dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" > /dev/null 2>&1 &
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.05; done
  display=:$(head -n 1 "$work/display")
  # About the same span of time: the window draws at the display's 60 frames a second.
  compare "valid lines per second with --full-rate in an Xvfb window (A) and offscreen (B)" lines \
    "DISPLAY=$display" "--full-rate --frames $((frames * 60 / 150))" SDL_VIDEODRIVER=offscreen "--full-rate --frames $frames"
fi
