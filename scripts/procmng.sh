#!/usr/bin/env bash
# The main job: installs what is missing, builds, runs the procmng tool against
# the live host. Arguments go to the tool (default: ps).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -E"
bash "$src/scripts/deps.sh"
bash "$src/scripts/build.sh" "$src/build" >&2
[ $# -eq 0 ] && set -- ps
exec $SUDO "$src/build/tool/procmng" "$@"
