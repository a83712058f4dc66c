#!/usr/bin/env bash
# Makes throw-away test certificates in DIR (created if missing):
#   ca.pem/ca.key            a CA
#   server.pem/server.key    from the CA for IP 127.0.0.1, ::1 and DNS localhost
#   otherca.pem              an unrelated CA (a server cert must not verify against it)
#   wrongname.pem/.key       from the CA, but for DNS not-this-host.invalid only
# usage: mk-pki.sh DIR
set -euo pipefail
mkdir -p "$1"
cd "$1"
q() { "$@" 2>/dev/null || { echo "mk-pki: failed: $*" >&2; exit 1; }; }
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Orvik Test Syslog CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf '%s\n' 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost' 'basicConstraints=CA:FALSE' \
  'keyUsage=digitalSignature,keyEncipherment' 'extendedKeyUsage=serverAuth' >server.ext
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 3650 -extfile server.ext
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout otherca.key -out otherca.pem -days 3650 \
  -subj "/CN=Orvik Other CA" -addext "basicConstraints=critical,CA:TRUE"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout wrongname.key -out wrongname.csr \
  -subj "/CN=not-this-host.invalid"
printf '%s\n' 'subjectAltName=DNS:not-this-host.invalid' 'extendedKeyUsage=serverAuth' >wrongname.ext
q openssl x509 -req -in wrongname.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out wrongname.pem \
  -days 3650 -extfile wrongname.ext
chmod 600 ./*.key
