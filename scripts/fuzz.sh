#!/usr/bin/env bash
# fuzz.sh [seconds] [target...]: builds the libFuzzer targets of fuzz/ with
# clang into build-fuzz/ and runs each for the given time (default 60 s, or
# FUZZ_SECONDS), all targets unless some are named (fuzz_cgroup or cgroup).
# Seeds come from fuzz/corpus/<target>/ and fuzz/regressions/<target>/ (inputs
# that once found a fault; CTest replays both without clang, see
# fuzz/CMakeLists.txt); what the fuzzer learns stays in
# build-fuzz/corpus/<target>/ and crashes land in build-fuzz/artifacts/.
# Fails when any target crashed, leaked, timed out or ran out of memory.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-${FUZZ_SECONDS:-60}}"; shift || true
dir="$src/build-fuzz"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -E"
PROCMNG_DEPS_EXTRA="clang libclang-rt-14-dev ${PROCMNG_DEPS_EXTRA:-}" bash "$src/scripts/deps.sh"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPROCMNG_BUILD_FUZZ=ON -DPROCMNG_BUILD_TESTS=OFF >/dev/null
fi
if ! out=$(cmake --build "$dir" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target fuzz_all 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
printf '%s\n' "$out" | grep -E 'warning|error' >&2 || true

targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("fuzz_${t#fuzz_}"); done
else
  for f in "$src"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

json_targets="container_info_request containerd_info deploy_info docker_inspect engine_info image_inspect
  k8s_info_message metadata_info sandbox_spec"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
mkdir -p "$dir/artifacts"
failed=()
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  seeds="$src/fuzz/corpus/$name"
  work="$dir/corpus/$name"
  mkdir -p "$work" "$seeds"
  # JSON readers take documents of up to 5 MiB, and a deep one is only a fault
  # past a few hundred KB: their inputs may be that long.
  max_len=65536
  case " $json_targets " in *" $name "*) max_len=6291456 ;; esac
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-")
  [ -f "$src/fuzz/dict/$name.dict" ] && args+=(-dict="$src/fuzz/dict/$name.dict")
  log="$dir/artifacts/$name.log"
  echo "== $t: ${secs} s" >&2
  regress="$src/fuzz/regressions/$name"
  [ -d "$regress" ] || regress=""
  if $SUDO "$dir/fuzz/$t" "${args[@]}" "$work" "$seeds" $regress >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|cov: ' "$log" | tail -3 >&2 || true
  else
    failed+=("$t")
    grep -E -A30 'ERROR: |runtime error|==ERROR|deadly signal|Test unit written' "$log" | head -60 >&2 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (logs and inputs in $dir/artifacts/)" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran ${secs} s each without a finding" >&2
