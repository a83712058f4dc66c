#!/bin/sh
# Builds the formatter and configuration fuzz targets with clang's libFuzzer (ASan and UBSan on)
# and runs each for a bounded time. Usage: fuzz/build_and_run.sh [seconds [dir]]
# (default 20 s). Build output and the corpus go to dir (default
# $ORVIK_FUZZ_DIR, else /tmp/orvik-fuzz-$UID).
set -eu
seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${2:-${ORVIK_FUZZ_DIR:-/tmp/orvik-fuzz-$(id -u)}}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out"

# Only what the formatters need: no engine, no threads behind them.
sources="
  $root/src/fields/AnyValue.cpp
  $root/src/fields/Field.cpp
  $root/src/fields/Message.cpp
  $root/src/fields/Text.cpp
  $root/src/formatters/DefaultFormatter.cpp
  $root/src/formatters/JSON.cpp
  $root/src/formatters/JSONWriter.cpp
  $root/src/OwnedFields.cpp
  $root/src/engine/Error.cpp
  $root/tests/support/record_builder.cpp
"
# The configuration readers add the syslog options (built without TLS).
config_sources="
  $root/src/formatters/Config.cpp
  $root/src/targets/Duration.cpp
  $root/src/targets/OptionText.cpp
  $root/src/targets/Syslog.cpp
  $root/src/targets/SyslogClient.cpp
  $root/src/targets/SyslogConn.cpp
  $root/src/targets/SyslogFormat.cpp
  $root/src/targets/NoTls.cpp
"
for target in formatters_fuzz config_fuzz; do
  extra=
  [ "$target" = config_fuzz ] && extra=$config_sources
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/include" -I"$root/src" -I"$root/tests" \
    "$here/$target.cpp" $sources $extra -o "$out/$target"
  mkdir -p "$out/corpus-$target"
  "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$out/corpus-$target"
done
