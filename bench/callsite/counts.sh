#!/usr/bin/env bash
# Instructions, loads and stores per logging call on the calling thread,
# counted by callgrind (repeatable to the instruction on any machine, unlike
# times). Each case runs twice, with 2,000 and 4,000 calls; the difference
# over 2,000 removes what the loop's set-up and the collection toggles cost.
# The figure includes the measuring loop's own increment, compare and
# branch, as a call site in a loop would.
#   bench/callsite/counts.sh BUILD_DIR [QUEUE]  (a build with ORVIK_BUILD_BENCHMARKS=ON;
#                                                QUEUE: the engine's MaxQueueSize, 1000)
set -euo pipefail
build=${1:?usage: counts.sh BUILD_DIR [QUEUE]}
queue=${2:-1000}
bin=$build/bench/callsite_counts
[[ -x $bin ]] || { echo "no $bin: build with -DORVIK_BUILD_BENCHMARKS=ON" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Prints "Ir Dr Dw" summed over the calling (main) thread's file.
count() {
  local which=$1 calls=$2 out=$tmp/$1.$2
  valgrind --tool=callgrind --cache-sim=yes --collect-atstart=no --separate-threads=yes \
    --callgrind-out-file="$out" "$bin" "$which" "$calls" "$queue" >/dev/null 2>&1
  # The main thread's file is the one with the "-01" suffix.
  awk '/^events:/ { for (i = 2; i <= NF; i++) col[$i] = i }
       /^summary:/ { print $col["Ir"], $col["Dr"], $col["Dw"] }' "$out"-01
}

printf '%-14s %12s %12s %12s\n' case instructions loads stores
for which in log-4 info-4 bound-2 disabled site-4 site-disabled; do
  read -r i1 r1 w1 < <(count "$which" 2000)
  read -r i2 r2 w2 < <(count "$which" 4000)
  awk -v c="$which" -v i="$((i2 - i1))" -v r="$((r2 - r1))" -v w="$((w2 - w1))" \
    'BEGIN { printf "%-14s %12.1f %12.1f %12.1f\n", c, i / 2000, r / 2000, w / 2000 }'
done
