#!/usr/bin/env bash
# build.sh [build-dir] [cmake args...]: configures when the directory has no
# configuration yet or the arguments differ from those it was configured with,
# then builds (PROCMNG_BUILD_TARGETS, when set, names the targets to build).
# Prints only warnings and errors (everything when the build fails).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$src/build}"; shift || true
stamp="$dir/procmng-configure-args"
if [ ! -f "$dir/CMakeCache.txt" ] || { [ $# -gt 0 ] && [ "$*" != "$(cat "$stamp" 2>/dev/null)" ]; }; then
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  printf '%s' "$*" >"$stamp"
fi
targets=()
for t in ${PROCMNG_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
if ! out=$(cmake --build "$dir" -j"$(nproc)" "${targets[@]}" 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
printf '%s\n' "$out" | grep -E 'warning|error' >&2 || true
