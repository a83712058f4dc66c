#!/bin/sh
# Writes a stand-alone syslog-ng configuration to standard output; every
# source writes what it receives to DIR/recv.pipe and DIR/recv.json (one JSON
# object per message, the raw message under "raw").
#   usage: sng-conf.sh DIR UXSOCK TCP_PORT TLS_PORT PKI_DIR [TCP5424_PORT TLS5424_PORT] > DIR/syslog-ng.conf
# Sources: UNIX datagram UXSOCK, UNIX stream DIR/log.stream, newline-framed
# TCP and TLS on 127.0.0.1 (the plain network form), and, when their ports
# are given, RFC 5424 with octet counting over TCP and TLS. Absolute paths.
set -eu
D=$1 UX=$2 TCP=$3 TLS=$4 PKI=$5 TCP5424=${6:-} TLS5424=${7:-}
TLSOPTS="tls(key-file(\"$PKI/server.key\") cert-file(\"$PKI/server.pem\") peer-verify(optional-untrusted))"
cat <<CONF
@version: 3.38
options {
  keep-hostname(yes); chain-hostnames(no); use-dns(no); dns-cache(no); use-fqdn(no);
  keep-timestamp(yes); stats-freq(0); log-msg-size(65536); flush-lines(0); frac-digits(6);
};
source s_ux     { unix-dgram("$UX" flags(store-raw-message)); };
source s_stream { unix-stream("$D/log.stream" flags(store-raw-message)); };
source s_tcp    { network(transport("tcp") ip("127.0.0.1") port($TCP) flags(store-raw-message)); };
source s_tls    { network(transport("tls") ip("127.0.0.1") port($TLS) flags(store-raw-message)
                  $TLSOPTS); };
CONF
if [ -n "$TCP5424" ]; then
  cat <<CONF
source s_tcp5424 { syslog(transport("tcp") ip("127.0.0.1") port($TCP5424) flags(store-raw-message)); };
source s_tls5424 { syslog(transport("tls") ip("127.0.0.1") port($TLS5424) flags(store-raw-message)
                   $TLSOPTS); };
CONF
fi
cat <<CONF
source s_int    { internal(); };
destination d_pipe { file("$D/recv.pipe"
  template("\${SOURCE}|\${PRI}|\${ISODATE}|\${HOST}|\${PROGRAM}|\${PID}|\${MSG}\n")); };
destination d_json { file("$D/recv.json" template("\$(format-json src=\${SOURCE} pri=\${PRI}
  date=\${ISODATE} host=\${HOST} program=\${PROGRAM} pid=\${PID} msg=\${MSG} raw=\${RAWMSG})\n")); };
destination d_int  { file("$D/internal.log"); };
log { source(s_ux); source(s_stream); source(s_tcp); source(s_tls); destination(d_pipe); destination(d_json); };
CONF
if [ -n "$TCP5424" ]; then
  echo 'log { source(s_tcp5424); source(s_tls5424); destination(d_pipe); destination(d_json); };'
fi
echo 'log { source(s_int); destination(d_int); };'
