#!/usr/bin/env bash
# Installs what building, testing and running procmng need on Debian 12.
# Quiet and quick when everything is already there.
set -euo pipefail

PKGS=(g++ cmake make pkg-config git
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      libjsoncpp-dev rapidjson-dev libpcre3-dev libssl-dev openssl libcurl4-openssl-dev
      libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
      procps libproc2-dev python3-psutil strace valgrind iproute2 util-linux
      docker.io podman busybox-static
      clang bpftool libbpf-dev libelf-dev zlib1g-dev)
if [ "${PROCMNG_DEPS_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$PROCMNG_DEPS_EXTRA"
  PKGS+=("${extra[@]}")
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
