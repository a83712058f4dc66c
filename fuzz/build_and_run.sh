#!/bin/sh
# Builds the formatter and configuration fuzz targets with clang's libFuzzer (ASan and UBSan on)
# and runs each for a bounded time. Usage: fuzz/build_and_run.sh [seconds [dir]]
# (default 20 s). Build output and the corpus go to dir (default
# $ORVIK_FUZZ_DIR, else /tmp/orvik-fuzz-$UID). Each source is compiled once,
# JOBS at a time (default: the number of cores), and the two targets run side
# by side when there are two cores or more.
set -eu
seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${2:-${ORVIK_FUZZ_DIR:-/tmp/orvik-fuzz-$(id -u)}}
cxx=${CXX_FUZZ:-clang++}
jobs=${JOBS:-$(nproc)}
mkdir -p "$out/obj"

# Only what the formatters need: no engine, no threads behind them.
sources="
  src/fields/AnyValue.cpp
  src/fields/Field.cpp
  src/fields/Message.cpp
  src/fields/Text.cpp
  src/formatters/DefaultFormatter.cpp
  src/formatters/JSON.cpp
  src/formatters/JSONWriter.cpp
  src/OwnedFields.cpp
  src/engine/Error.cpp
  tests/support/record_builder.cpp
  fuzz/no_engine.cpp
"
# The configuration readers add the syslog options (built without TLS).
config_sources="
  src/formatters/Config.cpp
  src/targets/Duration.cpp
  src/targets/OptionText.cpp
  src/targets/Syslog.cpp
  src/targets/SyslogClient.cpp
  src/targets/SyslogConn.cpp
  src/targets/SyslogFormat.cpp
  src/targets/NoTls.cpp
  src/engine/Sync.cpp
"
obj() { echo "$out/obj/$(echo "$1" | tr / _).o"; }

# Every source once, in parallel: each line is "source object".
for src in $sources $config_sources fuzz/formatters_fuzz.cpp fuzz/config_fuzz.cpp; do
  echo "$root/$src $(obj "$src")"
done | xargs -P "$jobs" -L 1 sh -c '
  exec "$0" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all \
    -I"$1/include" -I"$1/src" -I"$1/tests" -c "$2" -o "$3"' "$cxx" "$root"

link() {  # target, then its sources
  target=$1
  shift
  objects=
  for src in "$@"; do objects="$objects $(obj "$src")"; done
  # shellcheck disable=SC2086
  "$cxx" -fsanitize=fuzzer,address,undefined $objects -o "$out/$target"
}
# shellcheck disable=SC2086
link formatters_fuzz fuzz/formatters_fuzz.cpp $sources
# shellcheck disable=SC2086
link config_fuzz fuzz/config_fuzz.cpp $sources $config_sources

run() {
  mkdir -p "$out/corpus-$1"
  "$out/$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$out/corpus-$1" >"$out/$1.log" 2>&1
}
show() {  # the whole log of a failed run, the closing statistics of a passed one
  echo "==> [fuzz] $1 (exit $2)"
  if [ "$2" -eq 0 ]; then tail -n 12 "$out/$1.log"; else cat "$out/$1.log"; fi
}
if [ "$jobs" -ge 2 ]; then
  status_f=0
  status_c=0
  run formatters_fuzz &
  pid_f=$!
  run config_fuzz || status_c=$?
  wait "$pid_f" || status_f=$?
else
  status_f=0
  status_c=0
  run formatters_fuzz || status_f=$?
  run config_fuzz || status_c=$?
fi
show formatters_fuzz "$status_f"
show config_fuzz "$status_c"
[ "$status_f" -eq 0 ] && [ "$status_c" -eq 0 ]
