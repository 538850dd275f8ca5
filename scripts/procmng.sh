#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, the host
# stand-in, libcri.so and the tool (no tests), and runs the procmng tool
# against the live host. Arguments go to the tool (default: ps).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -E"
bash "$src/scripts/deps.sh" tool
# The tool's targets only, in a tree of its own or one the test command set up.
args=()
[ -f "$src/build/CMakeCache.txt" ] || args=(-DPROCMNG_BUILD_TESTS=OFF)
PROCMNG_BUILD_TARGETS="procmng_tool cri" bash "$src/scripts/build.sh" "$src/build" "${args[@]}" >&2
[ $# -eq 0 ] && set -- ps
exec $SUDO "$src/build/tool/procmng" "$@"
