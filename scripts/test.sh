#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test, then
# runs every test again under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh address; PROCMNG_TEST_NO_ASAN=1 leaves that run out) and
# the container side's tests and the churn soak under ThreadSanitizer
# (PROCMNG_TEST_NO_TSAN=1).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -E"
bash "$src/scripts/deps.sh" test
bash "$src/scripts/build.sh" "$src/build" -DPROCMNG_BUILD_TESTS=ON
(cd "$src/build" && $SUDO ctest --output-on-failure -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))")
if [ "${PROCMNG_TEST_NO_ASAN:-}" != "1" ]; then
  bash "$src/scripts/sanitize.sh" address
fi
if [ "${PROCMNG_TEST_NO_TSAN:-}" != "1" ]; then
  bash "$src/scripts/sanitize.sh" thread -R '^(processor|messages|soak)\.'
fi
