#!/usr/bin/env bash
# Starts a private rsyslogd (daemon mode) with a generated configuration and
# waits, at most 10 s, until all its inputs listen. Prints the daemon's pid.
#   usage: rs-up.sh DIR TCP_PORT TLS_PORT PKI_DIR [UXSOCK] [ossl|gtls]
# UXSOCK defaults to DIR/log.sock. Stop it with rs-down.sh DIR.
set -euo pipefail
mkdir -p "$1"
D=$(cd "$1" && pwd) PKI=$(cd "$4" && pwd) TCP=$2 TLS=$3
UX=${5:-$D/log.sock} DRV=${6:-ossl}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -f "$D/rsyslogd.pid"
"$here/rsyslog-conf.sh" "$D" "$UX" "$TCP" "$TLS" "$PKI" "$DRV" >"$D/rsyslog.conf"
# The parent returns once the child runs; errors go to the stderr it inherits.
rsyslogd -f "$D/rsyslog.conf" -i "$D/rsyslogd.pid" 2>>"$D/stderr.log"
# rsyslogd keeps running when a port is taken (it skips that input), so check
# that the listening sockets belong to this daemon.
end=$((SECONDS + 10))
mine() { ss -Hltnp "sport = :$1" | grep -q "pid=$(cat "$D/rsyslogd.pid" 2>/dev/null),"; }
until [[ -s $D/rsyslogd.pid && -S $UX && -S $D/log.stream ]] && mine "$TCP" && mine "$TLS"; do
  if ((SECONDS >= end)); then
    echo "rsyslogd not ready (see $D/internal.log, $D/stderr.log)" >&2
    "$here/rs-down.sh" "$D"
    exit 1
  fi
  sleep 0.02
done
cat "$D/rsyslogd.pid"
