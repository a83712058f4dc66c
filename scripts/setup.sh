#!/usr/bin/env bash
# Installs the Debian packages Orvik needs to build, test and run, and only
# those that are missing: one apt-get update, then one apt-get install.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgcc-12-dev          # libbacktrace for stack resolution
  libfmt-dev nlohmann-json3-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev  # libFuzzer targets
  rsyslog rsyslog-openssl   # real syslog server for tests and the main job
  libspdlog-dev             # peer in the side-by-side benchmark
  python3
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
