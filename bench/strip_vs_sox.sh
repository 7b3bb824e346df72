#!/usr/bin/env bash
# Renders the same 60-second stereo file through one full channel strip of the engine
# (nusk-render: three EQ bands, compressor, reverb) and through sox (equalizer x3, compand,
# reverb) in the same run, and prints the per-sample cost of each and their ratio.
# Usage: bench/strip_vs_sox.sh [BUILD_DIR]   (default build/release; needs the release preset)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
render="$build/tools/nusk-render"
[[ -x "$render" ]] || { echo "no $render: run 'cmake --preset release && cmake --build --preset release' first" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is not installed (scripts/bootstrap installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rate=48000
seconds=60
frames=$((rate * seconds))
raw=(-t raw -r "$rate" -c 2 -e floating-point -b 32 -L)

# Pink noise with a slow level swell, so the compressor works on both sides of its threshold.
sox -n "${raw[@]}" "$work/in.f32" synth "$seconds" pinknoise synth "$seconds" sine amod 0.25 \
  gain -6

effects='{"eq":{"enabled":true,"low_freq":120,"low_gain_db":4,"low_q":0.707,"mid_freq":900,"mid_gain_db":-3,"mid_q":1.5,"high_freq":8000,"high_gain_db":2,"high_q":0.707},
"compressor":{"enabled":true,"threshold_db":-20,"ratio":4,"attack_ms":10,"release_ms":100,"knee_db":6,"makeup_db":3},
"reverb":{"enabled":true,"room_size":0.6,"damping":0.5,"wet":0.3,"dry":1.0,"width":1.0}}'

# Cost of one run: the processor time (user + system) it used, in ns; processor time rather
# than wall time so that other load on the machine disturbs the comparison less. Best of five.
cpu_ns() {
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d\n", (a[1] + a[2]) * 1e9 }'
}
best_of() {
  local best=0 dt
  for _ in 1 2 3 4 5; do
    dt=$(cpu_ns "$@")
    if ((best == 0 || dt < best)); then best=$dt; fi
  done
  echo "$best"
}

nusk_ns=$(best_of "$render" --effects "$effects" --rate "$rate" --block 128 "$work/in.f32" "$work/nusk.f32")
sox_ns=$(best_of sox "${raw[@]}" "$work/in.f32" "${raw[@]}" "$work/sox.f32" \
  equalizer 120 0.707q 4 equalizer 900 1.5q -3 equalizer 8000 0.707q 2 \
  compand 0.01,0.1 6:-70,-70,-20,-20,0,-15 3 \
  reverb 60 50 100)

samples=$((frames * 2))
awk -v n="$nusk_ns" -v s="$sox_ns" -v k="$samples" 'BEGIN {
  printf "samples per run        %d (60 s stereo at 48 kHz)\n", k
  printf "nusk-render full strip %.2f ns/sample (%.3f s of processor time)\n", n / k, n / 1e9
  printf "sox strip              %.2f ns/sample (%.3f s of processor time)\n", s / k, s / 1e9
  printf "ratio nusk/sox         %.3f (goal: <= 0.5)\n", n / s
}'
