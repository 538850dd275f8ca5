#!/usr/bin/env bash
# build.sh [build-dir] [extra cmake args...]: configures once and builds.
# Prints only warnings and errors (everything when the build fails).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$src/build}"; shift || true
if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
if ! out=$(cmake --build "$dir" -j"$(nproc)" 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
printf '%s\n' "$out" | grep -E 'warning|error' >&2 || true
