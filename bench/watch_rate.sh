#!/usr/bin/env bash
# watch_rate.sh TOOL LOAD [SECONDS] [RATES...]: the exec rate `procmng watch`
# keeps up with. For each rate the load generator (bench_exec_load) forks and
# execs /bin/true for SECONDS; watch --json reads the kernel's events and feeds
# the library. A rate is kept up with when the kernel dropped no event, every
# exec of the load (and its end marker) was reported, and watch reported the load's end marker less
# than a second after the load finished. Prints one line per rate and a FIGURE
# line with the highest rate kept up with. Root only.
set -uo pipefail
tool="$1"; load="$2"; seconds="${3:-5}"; shift 3 || shift $#
rates=("$@"); [ ${#rates[@]} -eq 0 ] && rates=(1000 2000 3000 4000 5000)
dir="$(mktemp -d /tmp/procmng-tool-watchrate-$$.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
best=0
for rate in "${rates[@]}"; do
  out="$dir/watch.$rate.out"; err="$dir/watch.$rate.err"
  "$tool" watch --json --no-containers >"$out" 2>"$err" &
  watch=$!
  # Ready once it reports an exec of ours.
  ready="procmng-watchrate-ready-$$-$rate"
  for _ in $(seq 200); do
    /bin/echo "$ready" >/dev/null
    grep -q "$ready" "$out" 2>/dev/null && break
    sleep 0.05
  done
  "$load" "$rate" "$seconds" >"$dir/load.$rate" &
  loadpid=$!
  marker="procmng-load-end-$loadpid\""
  wait "$loadpid"
  ended=$(date +%s.%N)
  seen=""
  for _ in $(seq 600); do
    if tail -c 1048576 "$out" | grep -q "$marker"; then seen=$(date +%s.%N); break; fi
    sleep 0.05
  done
  kill -INT "$watch"; wait "$watch"
  made=$(awk '$1 == "execs" {print $2}' "$dir/load.$rate")
  achieved=$(awk '$1 == "execs" {print $6}' "$dir/load.$rate")
  reported=$(grep -c "\"ppid\":$loadpid[,}]" "$out")
  gone=$(grep "\"ppid\":$loadpid[,}]" "$out" | grep -c '"kind":"exec_gone"')
  drops=$(sed -n 's/.*kernel drops \([0-9]*\).*/\1/p' "$err" | tail -1)
  lag="none"; [ -n "$seen" ] && lag=$(echo "$seen - $ended" | bc)
  ok=no
  if [ "${drops:-1}" = 0 ] && [ "$reported" -ge $((made + 1)) ] && [ -n "$seen" ] && \
     [ "$(echo "$lag < 1" | bc)" = 1 ]; then
    ok=yes; best=$achieved
  fi
  read_pct=$(echo "scale=1; 100 * ($reported - $gone) / $reported" | bc)
  printf 'offered %5s/s achieved %5s/s: execs %6s reported %6s (read from /proc %5s%%, gone before read %5s) kernel drops %s lag %ss keeps up: %s\n' \
    "$rate" "$achieved" "$made" "$reported" "$read_pct" "$gone" "${drops:-?}" "$lag" "$ok"
done
echo "FIGURE figure=watch/execs_per_s_without_drops ours=$best peer=goal peer_value=2000 unit=execs/s better=higher note=procmng watch --json with the library fed per event; /bin/true forked and exec'd by one process for ${seconds} s per rate; an exec whose process is gone before its /proc entry is read is reported without a record"
