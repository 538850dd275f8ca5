#!/usr/bin/env bash
# watch_rate.sh TOOL LOAD [SECONDS] [RATES...]: the exec rate at which
# `procmng watch` reports at least 99.9% of execs complete (path, arguments
# and parent), for each event source, and the tool's CPU time per exec.
#
# For each source (WATCH_SOURCES, default "bpf connector") and each offered
# rate, load generators (bench_exec_load: fork and exec /bin/true, which lives
# about a millisecond) run for SECONDS; one generator per 5,000 execs/s, and
# "max" runs three flat out (each asked for 20,000/s, more than one reaches,
# so a run lasts longer than SECONDS). watch --json --no-containers feeds the
# library.
# An exec counts as complete when its "exec" line has a path and the load as
# its parent; "exec_gone" lines (the connector read /proc too late) and execs
# never reported count against it. CPU: the tool's user + system time over the
# load, divided by the load's execs (other execs on the host ride along, so
# on a busy host this is an upper bound). Prints one line per run and FIGURE
# lines. Root only.
set -uo pipefail
tool="$1"; load="$2"; seconds="${3:-5}"; shift 3 || shift $#
rates=("$@"); [ ${#rates[@]} -eq 0 ] && rates=(1000 5000 10000 15000 max)
read -r -a sources <<<"${WATCH_SOURCES:-bpf connector}"
dir="$(mktemp -d /tmp/procmng-tool-watchrate-$$.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

for src in "${sources[@]}"; do
  best=0; best_cpu=""
  for rate in "${rates[@]}"; do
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
      "$load" "$each" "$seconds" >"$dir/load.$src.$rate.$g" &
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
    ok=no
    if [ -n "$seen" ] && [ "$(echo "$complete * 1000 >= $made * 999" | bc)" = 1 ]; then
      ok=yes
      if [ "$(echo "$achieved > $best" | bc)" = 1 ]; then best=$achieved; best_cpu=$cpu_us; fi
    fi
    printf '%-9s offered %10s/s (%s gen) achieved %6.0f/s: execs %7s complete %7s (%6s%%) kernel drops %s queue drops %s lag %ss cpu %s us/exec 99.9%%: %s\n' \
      "$src" "$rate" "$gens" "$achieved" "$made" "$complete" "$pct" "${drops:-?}" "${qdrops:-?}" \
      "$lag" "$cpu_us" "$ok"
  done
  echo "FIGURE figure=watch/$src/execs_per_s_999_complete ours=$best peer=goal peer_value=15000 unit=execs/s better=higher note=procmng watch --json --source=$src; /bin/true forked and exec'd by up to three generators for ${seconds} s per rate; complete = an exec line with path and the load as parent"
  echo "FIGURE figure=watch/$src/cpu_us_per_exec ours=${best_cpu:-none} unit=us better=lower note=the tool's user+system time per exec of the load at the highest rate with 99.9% complete; other execs of the host are included"
done
