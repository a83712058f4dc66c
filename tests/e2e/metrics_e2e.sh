#!/usr/bin/env bash
# Runs the real metrics command for its full length against an rsyslog of
# our own on /dev/log, checks its three outputs and its exit status, then
# runs it again with no syslog socket at all and checks that it aborts.
# Needs root and a machine where nothing owns /dev/log (exit 77: skipped).
# usage: metrics_e2e.sh METRICS_BINARY WORK_DIR
set -uo pipefail

bin=$1
work=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: creating /dev/log needs root"
  exit 77
fi
if [[ -e /dev/log ]]; then
  echo "skipped: /dev/log already exists; this test only runs where it can own it"
  exit 77
fi
if ! command -v rsyslogd >/dev/null; then
  echo "skipped: rsyslogd is not installed (scripts/setup.sh installs it)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work" processInternalMessages="on")
module(load="imuxsock" SysSock.Use="off")
template(name="line" type="string" string="%syslogtag%%msg%\n")
ruleset(name="recv") {
  action(type="omfile" file="$work/syslog.log" template="line")
}
input(type="imuxsock" Socket="/dev/log" ruleset="recv" RateLimit.Interval="0")
*.* action(type="omfile" file="$work/rsyslogd-internal.log")
CONF

pid=""
alive() { [[ -e /proc/$1 ]] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
stop_rsyslog() {
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1000); do alive "$pid" || break; sleep 0.01; done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    pid=""
  fi
  # Only ever our own socket: the test refused to start when one existed.
  [[ -S /dev/log ]] && rm -f /dev/log
  return 0
}
trap stop_rsyslog EXIT

rsyslogd -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" 2>>"$work/rsyslogd.stderr"
for _ in $(seq 500); do
  [[ -s $work/rsyslogd.pid && -S /dev/log ]] && break
  sleep 0.02
done
if [[ ! -s $work/rsyslogd.pid || ! -S /dev/log ]]; then
  echo "rsyslogd did not come up; see $work/rsyslogd.stderr and $work/rsyslogd-internal.log"
  exit 1
fi
pid=$(cat "$work/rsyslogd.pid")

echo "run 1: the full load against rsyslog (pid $pid), about two minutes"
"$bin" >"$work/run1.stdout" 2>"$work/run1.stderr"
status1=$?
# The action file is complete once the daemon has exited.
stop_rsyslog

rc=0
python3 "$here/check_metrics_run.py" full "$status1" "$work/run1.stdout" "$work/run1.stderr" \
  "$work/syslog.log" || rc=1

echo "run 2: no syslog socket"
if [[ -e /dev/log ]]; then
  echo "FAIL: /dev/log still exists after stopping rsyslog"
  exit 1
fi
"$bin" >"$work/run2.stdout" 2>"$work/run2.stderr"
status2=$?
python3 "$here/check_metrics_run.py" nosyslog "$status2" "$work/run2.stdout" "$work/run2.stderr" ||
  rc=1

if ((rc != 0)); then
  echo "outputs kept in $work"
  tail -n 20 "$work/run1.stderr"
fi
exit $rc
