#!/usr/bin/env bash
# bench.sh: builds procmng in release mode (build-bench/), runs every benchmark
# on this machine beside the tools users would pick instead, and prints one
# table: our value, the peer's value measured in the same run, and the ratio.
#
#   bash scripts/bench.sh            the table (a few minutes)
#   BENCH_KEEP=1 bash scripts/bench.sh   keep the raw outputs (path printed)
#
# Needs root for the cgroup, CRI and engine figures (they are skipped
# otherwise); the engine ones start their own dockerd and containerd. Nothing here
# asserts timing; the figures are for reading.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
dir="$src/build-bench"
bash "$src/scripts/deps.sh"

echo "building (release) in $dir ..." >&2
cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPROCMNG_BUILD_BENCH=ON -DPROCMNG_BUILD_TESTS=OFF \
  >/dev/null
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
if ! out=$(cmake --build "$dir" -j"$jobs" 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
printf '%s\n' "$out" | grep -E 'warning|error' >&2 || true

raw="$(mktemp -d /tmp/procmng-bench.XXXXXX)"
if [ "${BENCH_KEEP:-}" = "" ]; then
  trap 'rm -rf "$raw"' EXIT
else
  echo "raw outputs in $raw" >&2
fi
b="$dir/bench"
failed=()

# run NAME ARGS...: the bench's FIGURE lines go to $raw/figures.
run() {
  local name="$1"; shift
  local log="$raw/$name${*// /_}"
  echo "running bench_$name $*" >&2
  if ! "$b/bench_$name" "$@" >"$log.out" 2>"$log.err"; then
    failed+=("bench_$name $*")
    tail -5 "$log.err" >&2 || true
  fi
  grep '^FIGURE ' "$log.out" >>"$raw/figures" || true
}

# callgrind NAME ARGS...: the bench counts named sections; its CALLGRIND lines
# say which sections make which figure.
callgrind() {
  local name="$1"; shift
  echo "running bench_$name $* under callgrind" >&2
  mkdir -p "$raw/cg-$name"
  if ! valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no --callgrind-out-file="$raw/cg-$name/out.%p" \
      "$b/bench_$name" "$@" >"$raw/$name-cg.out" 2>"$raw/$name-cg.err"; then
    failed+=("bench_$name $* (callgrind)")
    tail -5 "$raw/$name-cg.err" >&2 || true
    return 0
  fi
  # section name -> instructions
  for f in "$raw/cg-$name"/out.*; do
    awk '/^desc: Trigger: Client Request: /{sub(/^desc: Trigger: Client Request: /,""); name=$0}
         /^totals: /{if (name != "") print name, $2}' "$f"
  done >"$raw/cg-$name/sections"
  awk -v sections="$raw/cg-$name/sections" '
    BEGIN { while ((getline line < sections) > 0) { split(line, a, " "); ir[a[1]] = a[2] } }
    /^CALLGRIND / {
      line = $0; note = ""
      i = index(line, " note="); if (i > 0) { note = substr(line, i + 6); line = substr(line, 1, i - 1) }
      n = split(line, f, " "); delete kv
      for (j = 2; j <= n; j++) { k = index(f[j], "="); kv[substr(f[j], 1, k - 1)] = substr(f[j], k + 1) }
      if (!(kv["ours"] in ir) || !(kv["peer_value"] in ir)) next
      printf "FIGURE figure=%s ours=%.6g peer=%s peer_value=%.6g unit=%s better=%s note=%s\n",
        kv["figure"], ir[kv["ours"]] / kv["per"], kv["peer"], ir[kv["peer_value"]] / kv["per"],
        kv["unit"], kv["better"], note
    }' "$raw/$name-cg.out" >>"$raw/figures"
}

: >"$raw/figures"
start=$(date +%s)
run proc_table --memory
run proc_table --figures
callgrind proc_table --callgrind
run proc_list --figures
run proc_snapshot --figures
run tcp --figures
if [ "$(id -u)" -eq 0 ]; then
  run registry --figures
  run cri --figures
  run runtime --figures
  # The highest exec rate at which procmng watch still reads 99.9% of execs
  # complete, searched for each source (the kernel's feeds are root only).
  echo "running watch_rate.sh" >&2
  if ! WATCH_THRESHOLD=99.9 bash "$src/bench/watch_rate.sh" "$dir/tool/procmng" "$b/bench_exec_load" 5 \
      search >"$raw/watch_rate.out" 2>"$raw/watch_rate.err"; then
    failed+=("watch_rate.sh")
  fi
  grep -v '^FIGURE ' "$raw/watch_rate.out" >&2 || true
  grep '^FIGURE ' "$raw/watch_rate.out" >>"$raw/figures" || true
else
  echo "not root: the cgroup, registry, CRI, engine and watch figures are skipped" >&2
fi
end=$(date +%s)

host="$(nproc) cores, $(uname -r), $(awk '/MemTotal/{printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
echo
echo "procmng benchmarks on this machine ($host; $((end - start)) s)"
echo "ratio = ours / peer. For costs (better=lower) a ratio under 1 means we are cheaper;"
echo "for rates (better=higher) a ratio over 1 means we are faster. The throttling sleeps"
echo "the library makes (enumeration yields, snapshot batches) are shortened to 0 in every figure."
echo
awk '
  function fmt(v) {
    v = v + 0
    if (v == 0) return "0"
    a = v < 0 ? -v : v
    if (a >= 1e6) return sprintf("%.2fM", v / 1e6)
    if (a >= 1e4) return sprintf("%.0f", v)
    if (a >= 100) return sprintf("%.1f", v)
    if (a >= 1) return sprintf("%.2f", v)
    return sprintf("%.3g", v)
  }
  /^FIGURE / {
    line = $0; note = ""
    i = index(line, " note="); if (i > 0) { note = substr(line, i + 6); line = substr(line, 1, i - 1) }
    n = split(line, f, " "); delete kv
    for (j = 2; j <= n; j++) { k = index(f[j], "="); kv[substr(f[j], 1, k - 1)] = substr(f[j], k + 1) }
    rows++
    fig[rows] = kv["figure"]; ours[rows] = kv["ours"] + 0; peer[rows] = kv["peer"]; pv[rows] = kv["peer_value"] + 0
    unit[rows] = kv["unit"]; better[rows] = kv["better"]
    if (note != "") {
      if (!(note in noteid)) { notes++; noteid[note] = notes; notetext[notes] = note }
      nref[rows] = noteid[note]
    }
  }
  END {
    printf "%-34s %11s  %-16s %11s  %-14s %8s  %-6s %s\n", "figure", "ours", "peer", "peer value", "unit", "ratio", "faster", "note"
    # Rows grouped by the first component of the figure, groups in order of appearance.
    for (r = 1; r <= rows; r++) {
      split(fig[r], g, "/")
      if (!(g[1] in seen)) { seen[g[1]] = 1; groups++; group[groups] = g[1] }
      grp[r] = g[1]
    }
    for (q = 1; q <= groups; q++) {
      if (q > 1) print ""
      for (r = 1; r <= rows; r++) {
        if (grp[r] != group[q]) continue
        ratio = pv[r] != 0 ? ours[r] / pv[r] : 0
        who = "-"
        if (better[r] == "lower" && ours[r] > 0 && pv[r] > 0) who = ours[r] <= pv[r] ? "ours" : "peer"
        if (better[r] == "higher" && ours[r] > 0 && pv[r] > 0) who = ours[r] >= pv[r] ? "ours" : "peer"
        printf "%-34s %11s  %-16s %11s  %-14s %8s  %-6s %s\n", fig[r], fmt(ours[r]), peer[r], fmt(pv[r]), unit[r], fmt(ratio), who, nref[r] != "" ? "[" nref[r] "]" : ""
      }
    }
    print ""
    for (k = 1; k <= notes; k++) printf "[%d] %s\n", k, notetext[k]
  }' "$raw/figures"

if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
