#!/usr/bin/env bash
# Installs the Debian packages Orvik needs to build, test and run, and only
# those that are missing: one apt-get update, then one apt-get install.
# Everything it prints (its own lines, apt's and dpkg's) goes to standard
# error, so a caller's standard output holds only what the caller writes.
set -euo pipefail
exec 1>&2

packages=(
  cmake g++ make ninja-build pkg-config
  libgcc-12-dev          # libbacktrace for stack resolution
  libfmt-dev nlohmann-json3-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev  # libFuzzer targets
  rsyslog rsyslog-openssl   # real syslog server for tests and the main job
  rsyslog-relp              # rsyslog's imrelp input, the server of the RELP target's tests
  iproute2                  # ss: the syslog scripts check who listens on a port
  systemd                   # systemd-journald and journalctl for the journal target's tests
  # syslog-ng's libraries: its package conflicts with rsyslog, so it is
  # unpacked beside it (below) as a second peer for the syslog interop tests
  libivykis0 libnet1 libjson-c5 libpcre3 libwrap0 libglib2.0-0 libcap2
  libspdlog-dev             # peer in the side-by-side benchmark
  prometheus                # promtool checks the Prometheus metrics text
  python3
  doxygen                   # the API reference (scripts/docs.sh)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  # Installing rsyslog must not start a system daemon that takes /dev/log;
  # the scripts start their own instances with their own configuration.
  policy_made=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    policy_made=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if ((policy_made)); then "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d; fi
fi

# syslog-ng, unpacked (not installed: it would replace rsyslog) under
# /opt/orvik-syslog-ng; the syslog tests use it as a second server when present.
sng_root=/opt/orvik-syslog-ng
if [[ ! -x $sng_root/usr/sbin/syslog-ng ]]; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -qq syslog-ng-core 2>/dev/null &&
    "${sudo_cmd[@]}" dpkg -x syslog-ng-core_*.deb "$sng_root"); then
    echo "setup: unpacked syslog-ng into $sng_root"
  else
    echo "setup: syslog-ng not available; the tests that use it will be skipped"
  fi
  rm -rf "$tmp"
fi
