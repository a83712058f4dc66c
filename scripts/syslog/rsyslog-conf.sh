#!/bin/sh
# Writes a stand-alone rsyslog configuration (it never reads /etc/rsyslog.conf)
# to standard output. Every input writes what it receives to DIR/recv.pipe
# (one line of fields separated by "|") and DIR/recv.json (one JSON object per
# message, with the raw message under "raw").
#   usage: [MAXMSG=64k] rsyslog-conf.sh DIR UXSOCK TCP_PORT TLS_PORT PKI_DIR [ossl|gtls] > DIR/rsyslog.conf
# Inputs: UNIX datagram socket UXSOCK, UNIX stream socket DIR/log.stream,
# TCP on 127.0.0.1:TCP_PORT, TLS (server authentication only) on
# 127.0.0.1:TLS_PORT with PKI_DIR/{ca.pem,server.pem,server.key}.
# Paths must be absolute: rsyslogd changes its directory to /.
set -eu
D=$1 UX=$2 TCP=$3 TLS=$4 PKI=$5 DRV=${6:-ossl} MAX=${MAXMSG:-64k}
cat <<CONF
global(workDirectory="$D" maxMessageSize="$MAX"
       processInternalMessages="on"
       defaultNetstreamDriverCAFile="$PKI/ca.pem"
       defaultNetstreamDriverCertFile="$PKI/server.pem"
       defaultNetstreamDriverKeyFile="$PKI/server.key")
template(name="pipe" type="string"
  string="%inputname%|%pri%|%timereported:::date-rfc3339%|%hostname%|%syslogtag%|%programname%|%procid%|%msg%\n")
template(name="json" type="list" option.jsonf="on") {
  property(outname="input" name="inputname"    format="jsonf")
  property(outname="pri"   name="pri"          format="jsonf")
  property(outname="time"  name="timereported" format="jsonf" dateFormat="rfc3339")
  property(outname="host"  name="hostname"     format="jsonf")
  property(outname="tag"   name="syslogtag"    format="jsonf")
  property(outname="prog"  name="programname"  format="jsonf")
  property(outname="pid"   name="procid"       format="jsonf")
  property(outname="msg"   name="msg"          format="jsonf")
  property(outname="raw"   name="rawmsg"       format="jsonf")
}
ruleset(name="recv") {
  action(type="omfile" file="$D/recv.pipe" template="pipe")
  action(type="omfile" file="$D/recv.json" template="json")
}
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$UX" ruleset="recv" CreatePath="on" RateLimit.Interval="0"
      IgnoreTimestamp="off" UseSysTimeStamp="off")
module(load="imptcp")
input(type="imptcp" path="$D/log.stream" unlink="on" ruleset="recv" name="stream")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$TCP" name="tcp" ruleset="recv")
input(type="imtcp" address="127.0.0.1" port="$TLS" name="tls" ruleset="recv"
      streamDriver.name="$DRV" streamDriver.mode="1" streamDriver.authMode="anon")
*.* action(type="omfile" file="$D/internal.log")
CONF
