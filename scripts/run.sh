#!/usr/bin/env bash
# The main job: installs what is missing, builds the project and runs the
# `metrics` load-test command (about two minutes). Where no local syslog
# service listens on /dev/log, an rsyslog of our own listens there for the
# run and keeps a copy of what it receives in the build folder; where one
# already listens, that one is used and nothing is changed.
# Usage: scripts/run.sh        Exit status: the command's (0, 1 or 2).
# Standard output holds the command's records and nothing else: whatever
# the set-up, the build and this script print goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh >&2

build="$root/build/run"
mkdir -p "$build"
echo "run: building into $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target metrics >"$build/build.log" 2>&1 ||
  { tail -n 50 "$build/build.log" >&2; exit 1; }

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi

syslog_dir="$build/syslog"
rsyslog_pid=""
made_socket=0
stop_rsyslog() {
  if [[ -n $rsyslog_pid ]]; then
    "${as_root[@]}" kill -TERM "$rsyslog_pid" 2>/dev/null || true
    for _ in $(seq 1000); do
      [[ -e /proc/$rsyslog_pid ]] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$rsyslog_pid/stat" \
        2>/dev/null || break
      sleep 0.01
    done
    rsyslog_pid=""
  fi
  # rsyslog removes its socket on exit; this covers a daemon that did not.
  if ((made_socket)) && [[ -S /dev/log ]]; then "${as_root[@]}" rm -f /dev/log; fi
  made_socket=0
}
trap stop_rsyslog EXIT

if [[ -e /dev/log ]]; then
  echo "run: a syslog service already listens on /dev/log; the summary record goes there" >&2
else
  mkdir -p "$syslog_dir"
  rm -f "$syslog_dir/rsyslogd.pid" "$syslog_dir/syslog.log"
  # A configuration of our own: it never reads /etc/rsyslog.conf, takes only
  # /dev/log and writes only below the build folder.
  cat >"$syslog_dir/rsyslog.conf" <<CONF
global(workDirectory="$syslog_dir" processInternalMessages="on")
module(load="imuxsock" SysSock.Use="off")
ruleset(name="recv") {
  action(type="omfile" file="$syslog_dir/syslog.log")
}
input(type="imuxsock" Socket="/dev/log" ruleset="recv")
*.* action(type="omfile" file="$syslog_dir/rsyslogd-internal.log")
CONF
  # The daemon's parent returns once its inputs listen.
  "${as_root[@]}" rsyslogd -f "$syslog_dir/rsyslog.conf" -i "$syslog_dir/rsyslogd.pid" \
    >>"$syslog_dir/rsyslogd.stderr" 2>&1
  made_socket=1
  for _ in $(seq 500); do
    [[ -s $syslog_dir/rsyslogd.pid && -S /dev/log ]] && break
    sleep 0.02
  done
  if [[ ! -s $syslog_dir/rsyslogd.pid || ! -S /dev/log ]]; then
    echo "run: rsyslogd did not start; see $syslog_dir/rsyslogd.stderr" >&2
    exit 1
  fi
  rsyslog_pid=$(cat "$syslog_dir/rsyslogd.pid")
  echo "run: started rsyslogd (pid $rsyslog_pid) on /dev/log for this run" >&2
fi

echo "run: metrics (records on standard output, metrics on standard error)" >&2
status=0
"$build/test/cmd/metrics/metrics" || status=$?

if [[ -n $rsyslog_pid ]]; then
  stop_rsyslog
  echo "run: stopped rsyslogd; the syslog copy of this run is in $syslog_dir/syslog.log" >&2
fi
echo "run: metrics exited with status $status" >&2
exit "$status"
