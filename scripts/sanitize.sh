#!/usr/bin/env bash
# sanitize.sh [address|thread] [ctest args...]: builds the whole tree with
# AddressSanitizer and UndefinedBehaviorSanitizer (address, the default, in
# build-asan/) or ThreadSanitizer (thread, in build-tsan/) and runs the test
# suite under it. Any sanitizer report fails its test. Extra arguments go to
# ctest (e.g. -R '^proc\.' to run one area: each case is an entry <area>.<Suite>.<Case>).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-address}"; shift || true
case "$mode" in
  address) dir="$src/build-asan" ;;
  thread)  dir="$src/build-tsan" ;;
  *) echo "usage: $0 [address|thread] [ctest args...]" >&2; exit 2 ;;
esac
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -E"
bash "$src/scripts/deps.sh"
bash "$src/scripts/build.sh" "$dir" -DPROCMNG_SANITIZE="$mode"

# Stop at the first report with its stack; a report fails the test program.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:print_summary=1:handle_abort=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=1:${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="print_suppressions=0:${LSAN_OPTIONS:-}"
# An area may keep suppressions beside its tests (tests/<area>/tsan.supp,
# lsan.supp, ubsan.supp) for libraries that are not instrumented; the
# sanitizers take one file each, so they are joined.
for kind in tsan lsan ubsan; do
  files=("$src"/tests/*/"$kind".supp)
  [ -f "${files[0]}" ] || continue
  cat "${files[@]}" >"$dir/$kind.supp"
  case "$kind" in
    tsan)  TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$dir/tsan.supp" ;;
    lsan)  LSAN_OPTIONS="$LSAN_OPTIONS:suppressions=$dir/lsan.supp" ;;
    ubsan) UBSAN_OPTIONS="$UBSAN_OPTIONS:suppressions=$dir/ubsan.supp" ;;
  esac
done

cd "$dir"
start=$(date +%s)
rc=0
$SUDO ctest --output-on-failure -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" "$@" || rc=$?
echo "sanitize.sh $mode: $(( $(date +%s) - start )) s of tests" >&2
exit $rc
