#!/usr/bin/env bash
# Code and compile time per logging call site: compiles a file with 100
# enabled call sites (four values each, one function a site; once through
# the level shortcuts, once through ORVIK_SITE_INFO) and the same file with
# none at -O2, and prints the .text bytes per site and the
# ratio of the compile times (best of three each).
#   bench/callsite/sites.sh [CXX]     (run from anywhere; uses include/ of this tree)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
cxx=${1:-g++}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

gen() {  # gen FORM N FILE
  local form=$1 n=$2 f=$3
  {
    echo '#include "orvik/Logger.h"'
    # One function a site, as call sites stand in real code.
    for ((i = 0; i < n; i++)); do
      echo "void site$i(const orvik::Logger& log, int id, int rnd, int count) {"
      if [[ $form == info ]]; then
        echo "  log.Info(\"message $i\", orvik::Int32(\"id\", id), orvik::Int(\"rnd\", rnd), orvik::Int32(\"count\", count), orvik::String(\"good\", \"Woot!\"));"
      else
        echo "  ORVIK_SITE_INFO(log, \"message $i\", Int32(\"id\", id), Int(\"rnd\", rnd), Int32(\"count\", count), String(\"good\", \"Woot!\"));"
      fi
      echo '}'
    done
  } >"$f"
}

best_time() {  # best of three compile times in seconds
  local f=$1 best=
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N)
    "$cxx" -std=c++20 -O2 -I"$root/include" -c "$f" -o "${f%.cpp}.o"
    e=$(date +%s.%N)
    best=$(awk -v a="$best" -v b="$(echo "$e - $s" | bc)" 'BEGIN { if (a == "" || b < a) print b; else print a }')
  done
  echo "$best"
}
text() { size -A "$1" | awk '$1 ~ /^\.text/ { s += $2 } END { print s + 0 }'; }
gen info 0 "$tmp/s0.cpp"
t0=$(best_time "$tmp/s0.cpp")
b0=$(text "$tmp/s0.o")
# The level shortcut (log.Info(...)), then the constant-site macro
# (ORVIK_SITE_INFO), each against the same file with no site.
for form in info site; do
  gen "$form" 100 "$tmp/$form.cpp"
  t100=$(best_time "$tmp/$form.cpp")
  b100=$(text "$tmp/$form.o")
  awk -v form="$form" -v b100="$b100" -v b0="$b0" -v t100="$t100" -v t0="$t0" 'BEGIN {
    printf "%s: code per call site: %.0f bytes (.text %d with 100 sites, %d with none)\n", form, (b100 - b0) / 100, b100, b0
    printf "%s: compile time: %.2f s with 100 sites, %.2f s with none: %.2fx\n", form, t100, t0, t100 / t0
  }'
done
