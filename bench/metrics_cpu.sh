#!/usr/bin/env bash
# The metrics command's CPU time: runs it once under /usr/bin/time against
# an rsyslog of its own. The daemon's socket is bound over /dev/log in a
# private mount namespace (with a /dev of its own holding the usual device
# nodes), so the machine's /dev/log, or its absence, is left as it is.
# Needs root and rsyslogd (scripts/setup.sh installs it).
#
#   bench/metrics_cpu.sh METRICS_BINARY WORK_DIR
set -euo pipefail

if [[ ${1:-} == --inside ]]; then
  # In the namespace: $2 socket, $3 work dir, $4 binary.
  sock=$2 work=$3 bin=$4
  mkdir -p "$work/origdev"
  mount --bind /dev "$work/origdev"
  mount -t tmpfs tmpfs /dev
  for f in null zero random urandom full tty; do
    touch "/dev/$f"
    mount --bind "$work/origdev/$f" "/dev/$f"
  done
  touch /dev/log
  mount --bind "$sock" /dev/log
  exec /usr/bin/time -v "$bin" >"$work/stdout" 2>"$work/stderr"
fi

bin=$(realpath "$1")
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work" processInternalMessages="on")
module(load="imuxsock" SysSock.Use="off")
template(name="line" type="string" string="%syslogtag%%msg%\n")
ruleset(name="recv") { action(type="omfile" file="$work/syslog.log" template="line") }
input(type="imuxsock" Socket="$work/log" ruleset="recv" RateLimit.Interval="0")
CONF
rsyslogd -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" 2>>"$work/rsyslogd.stderr"
for _ in $(seq 500); do
  [[ -s $work/rsyslogd.pid && -S $work/log ]] && break
  sleep 0.02
done
pid=$(cat "$work/rsyslogd.pid")
trap 'kill -TERM "$pid" 2>/dev/null || true' EXIT
status=0
unshare -m --propagation private "$0" --inside "$work/log" "$work" "$bin" || status=$?
echo "exit status $status"
grep -E "User time|System time|Elapsed|Maximum resident" "$work/stderr"
