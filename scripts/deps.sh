#!/usr/bin/env bash
# deps.sh [tool|test]: installs what is missing on Debian 12.
#   tool  what building and running the library and the procmng tool need
#   test  that, and what the tests, benchmarks and packaging checks need (the default)
# PROCMNG_DEPS_EXTRA adds packages. Quiet and quick when everything is there.
set -euo pipefail

set_name="${1:-test}"
TOOL_PKGS=(g++ make cmake pkg-config
           libjsoncpp-dev rapidjson-dev libpcre3-dev libssl-dev libcurl4-openssl-dev
           libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
           clang bpftool libbpf-dev libelf-dev zlib1g-dev)
# Container engines the tests drive (they start their own daemons), sanitizer
# and benchmark peers, the package build (dpkg-shlibdeps, file) and its lint.
TEST_PKGS=(googletest libgtest-dev libgmock-dev libbenchmark-dev
           openssl procps libproc2-dev python3-psutil strace valgrind iproute2 util-linux
           docker.io podman busybox-static
           dpkg-dev file lintian)
case "$set_name" in
  tool) PKGS=("${TOOL_PKGS[@]}") ;;
  test) PKGS=("${TOOL_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *) echo "usage: $0 [tool|test]" >&2; exit 2 ;;
esac
if [ "${PROCMNG_DEPS_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$PROCMNG_DEPS_EXTRA"
  PKGS+=("${extra[@]}")
fi

# One dpkg-query for all: a package it does not know is missing too.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${PKGS[@]}" 2>/dev/null |
            awk '$1 == "ii" { print $2 }' || true)
missing=()
for p in "${PKGS[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive

# Debian's docker.io, containerd and podman start system services from their
# maintainer scripts, and the tests start daemons of their own. On a host with
# systemd, a service the install enabled or started that was not there before
# is stopped and disabled again; while installing, a policy-rc.d (when the host
# has none) refuses every start.
# Sockets and timers first, so none of them starts its service again.
UNITS=(docker.socket podman.socket podman-auto-update.timer
       docker.service containerd.service podman.service podman-restart.service)
systemd=0
[ -d /run/systemd/system ] && command -v systemctl >/dev/null && systemd=1
declare -A was_active=() was_enabled=()
if [ $systemd -eq 1 ]; then
  for u in "${UNITS[@]}"; do
    was_active[$u]=$(systemctl is-active "$u" 2>/dev/null || true)
    was_enabled[$u]=$(systemctl is-enabled "$u" 2>/dev/null || true)
  done
fi
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# procmng deps.sh: no service starts while it installs\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
  trap '$SUDO rm -f "$policy"' EXIT
fi

$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

if [ $own_policy -eq 1 ]; then
  $SUDO rm -f "$policy"
  trap - EXIT
fi
if [ $systemd -eq 1 ]; then
  for u in "${UNITS[@]}"; do
    now_enabled=$(systemctl is-enabled "$u" 2>/dev/null || true)
    if [ "$now_enabled" = enabled ] && [ "${was_enabled[$u]}" != enabled ]; then
      $SUDO systemctl disable --quiet "$u" || true
    fi
    if [ "$(systemctl is-active "$u" 2>/dev/null || true)" = active ] &&
       [ "${was_active[$u]}" != active ]; then
      $SUDO systemctl stop "$u" || true
    fi
  done
fi
