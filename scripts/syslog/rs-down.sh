#!/usr/bin/env bash
# Stops the rsyslogd started by rs-up.sh DIR: SIGTERM by pid, then waits (at
# most 10 s, then SIGKILL) until it is gone. A zombie counts as gone.
#   usage: rs-down.sh DIR
D=$1
P=$(cat "$D/rsyslogd.pid" 2>/dev/null) || exit 0
[[ -n $P ]] || exit 0
alive() { [[ -e /proc/$1 ]] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
kill -TERM "$P" 2>/dev/null || exit 0
i=0
while alive "$P" && ((i < 1000)); do
  i=$((i + 1))
  sleep 0.01
done
if alive "$P"; then
  kill -KILL "$P"
  echo "rs-down: had to SIGKILL $P" >&2
fi
exit 0
