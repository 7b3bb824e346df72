#!/usr/bin/env bash
# Decoding speed against the ffmpeg command, in the same run on the same files:
#   nusk-decode FILE RATE --raw /dev/null
#   ffmpeg -threads 1 -i FILE -ar RATE -f f32le - > /dev/null
# Both decode the whole file to 32-bit float at RATE (resampling where the file's rate differs)
# and write it out. Each command runs RUNS times; the best time of each is compared.
#
# usage: bench/decode_vs_ffmpeg.sh [NUSK_DECODE] [RATE] [SECONDS] [RUNS]
#   NUSK_DECODE  default build/release/tools/nusk-decode (cmake --preset release && cmake --build
#                --preset release --target nusk-decode)
#   RATE         target rate, default 48000
#   SECONDS      length of the generated test files, default 120
#   RUNS         runs per command and file, default 5
set -euo pipefail
cd "$(dirname "$0")/.."

decoder=$(realpath "${1:-build/release/tools/nusk-decode}")
rate=${2:-48000}
secs=${3:-120}
runs=${4:-5}
[ -x "$decoder" ] || { echo "no decoder at $decoder: build the release preset first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
music="0.4*sin(2*PI*220*t)*sin(2*PI*0.5*t)+0.2*sin(2*PI*331*t)+0.05*random(0)"
music_r="0.3*sin(2*PI*277*t)+0.2*sin(2*PI*440*t)*sin(2*PI*0.3*t)+0.05*random(1)"
ff -f lavfi -i "aevalsrc=exprs='$music|$music_r':s=44100:d=$secs" \
  -f lavfi -i "aevalsrc=exprs='$music':s=48000:d=$secs" \
  -map 0 -c:a pcm_s16le "$work/stereo_44k_s16.wav" \
  -map 0 -c:a flac "$work/stereo_44k.flac" \
  -map 0 -c:a libmp3lame -b:a 192k "$work/stereo_44k.mp3" \
  -map 0 -c:a libvorbis -q:a 5 "$work/stereo_44k.ogg" \
  -map 0 -c:a adpcm_ms "$work/stereo_44k_msadpcm.wav" \
  -map 0 -c:a flac "$work/stereo_44k_flac.mkv" \
  -map 1 -c:a pcm_s24le "$work/mono_48k_s24.wav"

now_ns() { date +%s%N; }
# best_ms CMD...: the fastest of $runs runs, in milliseconds.
best_ms() {
  local best=-1 t0 t1 ms
  for ((i = 0; i < runs; i++)); do
    t0=$(now_ns)
    "$@" > /dev/null
    t1=$(now_ns)
    ms=$(((t1 - t0) / 1000000))
    if ((best < 0 || ms < best)); then best=$ms; fi
  done
  echo "$best"
}

printf '%s s files, target %s Hz, best of %s runs\n' "$secs" "$rate" "$runs"
printf '%-26s %12s %12s %8s\n' file nusk-decode ffmpeg ratio
total_n=0
total_f=0
for f in "$work"/*; do
  n=$(best_ms "$decoder" "$f" "$rate" --raw /dev/null)
  m=$(best_ms ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i "$f" -ar "$rate" -f f32le -)
  total_n=$((total_n + n))
  total_f=$((total_f + m))
  printf '%-26s %9s ms %9s ms %8s\n' "$(basename "$f")" "$n" "$m" \
    "$(awk -v a="$n" -v b="$m" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
printf '%-26s %9s ms %9s ms %8s\n' total "$total_n" "$total_f" \
  "$(awk -v a="$total_n" -v b="$total_f" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
echo "ratio = nusk-decode time / ffmpeg time (below 1.00: nusk-decode is faster)"
