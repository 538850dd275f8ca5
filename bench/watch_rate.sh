#!/usr/bin/env bash
# watch_rate.sh TOOL LOAD [SECONDS] [RATES...|search]: the exec rate at which
# `procmng watch` reports at least WATCH_THRESHOLD percent (default 99.9) of
# execs complete (path, arguments and parent), for each event source, and the
# tool's CPU time per exec.
#
# For each source (WATCH_SOURCES, default "bpf connector") and each offered
# rate, load generators (bench_exec_load, each starting a tiny static program
# built here that exits at once) run for SECONDS; one generator per 5,000
# execs/s, and "max" runs three flat out (each asked for 20,000/s). With "search" instead of rates, the
# offered rate doubles from 1,000/s while the threshold holds (up to
# WATCH_SEARCH_MAX, default 32,000/s), then WATCH_SEARCH_STEPS (default 3)
# halvings of the interval between the last rate that held and the first that
# did not. watch --json --no-containers feeds the library.
# An exec counts as complete when its "exec" line has a path and the load as
# its parent; "exec_gone" lines (the connector read /proc too late) and execs
# never reported count against it. CPU: the tool's user + system time over the
# load, divided by the load's execs (other execs on the host ride along, so
# on a busy host this is an upper bound). Prints one line per run and FIGURE
# lines: the highest achieved rate that held the threshold, and in search mode
# also the highest that held 99.9% among the rates tried. Root only.
set -uo pipefail
tool="$1"; load="$2"; seconds="${3:-5}"; shift 3 || shift $#
rates=("$@"); [ ${#rates[@]} -eq 0 ] && rates=(1000 5000 10000 15000 max)
threshold="${WATCH_THRESHOLD:-99.9}"
read -r -a sources <<<"${WATCH_SOURCES:-bpf connector}"
dir="$(mktemp -d /tmp/procmng-tool-watchrate-$$.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
# The program each exec starts: no loader, no libc, one system call, so the
# generators spend their time on the execs themselves. /bin/true where no
# static build is possible.
prog=/bin/true
if [ "$(uname -m)" = x86_64 ]; then
  cat >"$dir/exit0.c" <<'EOF'
void _start(void)
{
    __asm__ volatile("mov $231, %eax\n\txor %edi, %edi\n\tsyscall"); /* exit_group(0) */
}
EOF
  cc -O2 -static -nostdlib -o "$dir/exit0" "$dir/exit0.c" 2>/dev/null && "$dir/exit0" && prog="$dir/exit0"
fi
echo "exec'd program: $prog; load: $(uptime)" >&2
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# ge A B: A >= B as decimals.
ge() { [ "$(echo "$1 >= $2" | bc)" = 1 ]; }

# run_rate SOURCE RATE: one run; sets held (the threshold held), achieved,
# pct and cpu_us, and prints the run's line.
run_rate() {
  local src="$1" rate="$2" gens each out err watch ready pids g p made complete drops qdrops ended seen
  local pending left from size start chunk cpu0 cpu1 lag line_bytes
  if [ "$rate" = max ]; then gens=3; each=20000
  else gens=$(( (rate + 4999) / 5000 )); each=$(( rate / gens )); fi
  out="$dir/watch.$src.$rate.out"; err="$dir/watch.$src.$rate.err"
  "$tool" watch --json --no-containers --source="$src" >"$out" 2>"$err" &
  watch=$!
  ready="procmng-watchrate-ready-$$-$src-$rate"
  for _ in $(seq 200); do
    /bin/echo "$ready" >/dev/null
    grep -q "$ready" "$out" 2>/dev/null && break
    sleep 0.05
  done
  cpu0=$(cpu_ticks "$watch")
  pids=()
  for g in $(seq "$gens"); do
    "$load" "$each" "$seconds" "$prog" >"$dir/load.$src.$rate.$g" &
    pids+=($!)
  done
  wait "${pids[@]}"
  ended=$(date +%s.%N)
  # Each end marker is looked for in the output written since the last look
  # (with an overlap for a line cut in two); the output can be large.
  seen=""; pending=("${pids[@]}"); from=0
  for _ in $(seq 600); do
    size=$(stat -c %s "$out")
    start=$(( from > 65536 ? from - 65536 : 0 ))
    chunk=$(tail -c +$((start + 1)) "$out" | head -c $((size - start)) | grep -o 'procmng-load-end-[0-9]*"' || true)
    from=$size
    left=()
    for p in "${pending[@]}"; do
      grep -q "procmng-load-end-$p\"" <<<"$chunk" || left+=("$p")
    done
    pending=("${left[@]}")
    if [ ${#pending[@]} -eq 0 ]; then seen=$(date +%s.%N); break; fi
    sleep 0.05
  done
  cpu1=$(cpu_ticks "$watch")
  kill -INT "$watch"; wait "$watch"
  made=0; achieved=0; complete=0
  for g in $(seq "$gens"); do
    p=${pids[$((g - 1))]}
    made=$(( made + $(awk '$1 == "execs" {print $2 + 1}' "$dir/load.$src.$rate.$g") ))
    achieved=$(echo "$achieved + $(awk '$1 == "execs" {print $6}' "$dir/load.$src.$rate.$g")" | bc)
    complete=$(( complete + $(grep "\"ppid\":$p[,}]" "$out" | grep '"kind":"exec"' |
                              grep -c '"path":"/') ))
  done
  drops=$(sed -n 's/.*kernel drops \([0-9]*\).*/\1/p' "$err" | tail -1)
  qdrops=$(sed -n 's/.*queue drops \([0-9]*\).*/\1/p' "$err" | tail -1)
  pct=$(echo "scale=2; 100 * $complete / $made" | bc)
  cpu_us=$(echo "scale=1; ($cpu1 - $cpu0) * 1000000 / $hz / $made" | bc)
  lag="none"; [ -n "$seen" ] && lag=$(echo "$seen - $ended" | bc)
  held=no
  if [ -n "$seen" ] && ge "100 * $complete" "$threshold * $made"; then held=yes; fi
  held999=no
  if [ -n "$seen" ] && ge "1000 * $complete" "999 * $made"; then held999=yes; fi
  line_bytes=$(grep "\"ppid\":${pids[0]}[,}]" "$out" | grep '"kind":"exec"' | head -1000 |
               awk '{n += length($0) + 1} END {printf "%d", NR ? n / NR : 0}')
  bytes_seen=$line_bytes
  printf '%-9s offered %10s/s (%s gen) achieved %6.0f/s: execs %7s complete %7s (%6s%%) kernel drops %s queue drops %s lag %ss cpu %s us/exec line %s B %s%%: %s\n' \
    "$src" "$rate" "$gens" "$achieved" "$made" "$complete" "$pct" "${drops:-?}" "${qdrops:-?}" \
    "$lag" "$cpu_us" "$line_bytes" "$threshold" "$held"
  rm -f "$out" "$err" "$dir"/load.*
}

# note RATE: remember a run's result in best (threshold) and best999.
note_run() {
  ge "$achieved" "$top" && top=$achieved
  if [ "$held" = yes ] && ge "$achieved" "$best"; then best=$achieved; best_cpu=$cpu_us; fi
  if [ "$held999" = yes ] && ge "$achieved" "$best999"; then best999=$achieved; best999_cpu=$cpu_us; fi
}

search=no; [ "${rates[0]}" = search ] && search=yes
tag="${threshold//./}"
for src in "${sources[@]}"; do
  best=0; best_cpu=""; best999=0; best999_cpu=""; top=0
  if [ "$search" = yes ]; then
    limit="${WATCH_SEARCH_MAX:-32000}"
    lo=0; hi=""; failed=""; rate=1000
    while [ "$rate" -le "$limit" ]; do
      run_rate "$src" "$rate"; note_run
      if [ "$held" = yes ]; then lo=$rate; rate=$(( rate * 2 )); else hi=$rate; failed=$rate; break; fi
    done
    if [ -n "$hi" ]; then
      for _ in $(seq "${WATCH_SEARCH_STEPS:-3}"); do
        mid=$(( (lo + hi) / 2 / 250 * 250 ))
        { [ "$mid" -le "$lo" ] || [ "$mid" -ge "$hi" ]; } && break
        run_rate "$src" "$mid"; note_run
        if [ "$held" = yes ]; then lo=$mid; else hi=$mid; fi
      done
    fi
    if [ -z "$failed" ]; then
      how="offered rate doubled from 1000/s to $limit/s, the threshold held at every one"
    elif [ "$lo" = 0 ]; then
      how="the threshold failed at 1000/s and at every lower rate tried, down to $hi/s"
    else
      how="offered rate doubled from 1000/s until it failed at $failed/s, then the interval halved ${WATCH_SEARCH_STEPS:-3} times"
    fi
  else
    for rate in "${rates[@]}"; do
      run_rate "$src" "$rate"; note_run
    done
    how="offered rates ${rates[*]}"
  fi
  common="procmng watch --json --source=$src; $(basename "$prog") started by generators of up to 5000/s each for ${seconds} s per rate ($how); complete = an exec line with path and the load as parent; the load reached at most ${top}/s; its exec lines averaged ${bytes_seen:-0} bytes (their command chains carry this script's ancestry); the figure is the highest achieved rate"
  echo "FIGURE figure=watch/$src/execs_per_s_${tag}_complete ours=$best peer=goal peer_value=15000 unit=execs/s better=higher note=$common at which ${threshold}% were complete"
  echo "FIGURE figure=watch/$src/cpu_us_per_exec_${tag} ours=${best_cpu:-0} unit=us better=lower note=the tool's user+system time per exec of the load at the highest rate with ${threshold}% complete; other execs of the host are included"
  if [ "$tag" != 999 ]; then
    echo "FIGURE figure=watch/$src/execs_per_s_999_complete ours=$best999 peer=goal peer_value=15000 unit=execs/s better=higher note=$common at which 99.9% were complete, among the rates tried"
  fi
done
